#include <gmock/gmock.h>

#include <tuple>

#include "sip/sdp.h"
#include "sip/stack/digest.h"
#include "sip/stack/key_press_info.h"
#include "sip/stack/parser.h"
#include "sip/stack/uri.h"
#include "support/sip_text.h"

namespace kelvaron::sip {
namespace {

using namespace std::string_literals;
using testing::HasSubstr;

const net::SocketAddress source = *net::SocketAddress::parse("192.0.2.1:5070");

std::string replaced(std::string text, std::string_view old, std::string_view with) {
  return text.replace(text.find(old), old.size(), with);
}

std::string repeated(std::string_view piece, size_t times) {
  std::string text;
  while (times-- > 0) text += piece;
  return text;
}

TEST(Message, ReadsWhatIsTortuousButLegal) {
  const auto message = parse_message(
      "\r\nINVITE sip:user;par=u%40example.net@[2001:db8::1]:5062;unknown SIP/2.0\r\n"
      "TO :\r\n sip:b@example.com ;   tag    = 1918\r\n"
      "from   : \"J \\\\\\\"<x>;tag=no, \"  <sip:a@example.com;tag=uri>\r\n  ;\r\n\ttag = 98asjd8\r\n"
      "i: word%ZK-!.*_+'@word`~)(><:\\/\"][?}{\r\n"
      "cseq: 0009\r\n  INVITE\r\n"
      "v  : SIP  /   2.0\r\n /UDP\r\n    192.0.2.2 ; branch  =  390skdjuw ; rport, SIP/2.0/TCP spindle;branch=2\r\n"
      "Call-Info: ;;,,<unclosed\r\n"
      "l   : 4\r\n\r\nbodyINVITE and more",
      source);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->defect, "");
  EXPECT_EQ(message->target.user(), "user;par=u@example.net");
  EXPECT_EQ(message->target.host(), "2001:db8::1");
  EXPECT_EQ(message->to.tag, "1918");
  EXPECT_EQ(message->from.tag, "98asjd8");
  EXPECT_EQ(message->cseq, 9);
  EXPECT_EQ(message->via.branch, "390skdjuw");
  EXPECT_EQ(message->body, "body");
  EXPECT_THAT(make_response(*message, 200).serialize(),
              HasSubstr(";received=192.0.2.1;rport=5070, SIP/2.0/TCP spindle;branch=2\r\n"));
}

TEST(Message, TellsWhatCanBeRefusedFromWhatMustBeDropped) {
  const std::string good = test::sip_message(
      "OPTIONS sip:b@h SIP/2.0",
      {"Via: SIP/2.0/UDP h;branch=1", "To: <sip:b@h>", "From: <sip:a@h>;tag=1", "Call-ID: c", "CSeq: 1 OPTIONS"});
  ASSERT_EQ(parse_message(good, source)->defect, "");
  const std::pair<std::string, std::string> refused[] = {
      {"sip:b@h SIP", "<sip:b@h> SIP"},
      {"sip:b@h SIP", "sip:b@h; lr SIP"},
      {"sip:b@h SIP", "sip:b@h:99999 SIP"},
      {"SIP/2.0\r", "SIP/7.0\r"},
      {"From: <sip:a@h>;tag=1\r\n", ""},
      {"<sip:b@h>", "\"unclosed <sip:b@h"},
      {"<sip:b@h>", "<sip:b@h" + repeated(";p", 3000) + ">"},
      {"Call-ID: c", "Call-ID: c\r\ni: d"},
      {"Call-ID: c", "Call-ID: c\0d"s},
      {"Call-ID: c", "Call-ID: c\r\nno colon"},
      {"Call-ID: c", "Call-ID: c" + repeated("\r\nX: y", 300)},
      {"1 OPTIONS", "1 INVITE"},
      {"1 OPTIONS", "36893488147419103232 OPTIONS"},
      {"Length: 0", "Length: -999"},
      {"Length: 0", "Length: 9999"},
  };
  for (const auto& [old, with] : refused) {
    EXPECT_NE(parse_message(replaced(good, old, with), source).value().defect, "") << with;
  }
  const std::pair<std::string, std::string> dropped[] = {
      {good, "\r\n\r\n"},
      {"Via", "Xia"},
      {"SIP/2.0/UDP h;branch=1", ";;,;,,"},
      {"branch=1", "branch=1" + repeated(";p", 3000)},
      {"Call-ID: c", "Call-ID: c\r\nX: " + repeated(",", 60000)},
      {"OPTIONS sip:b@h SIP/2.0", "SIP/2.0 4294967301 Huge"},
      {"OPTIONS sip:b@h SIP/2.0", "SIP/2.0 200 OK\r\nCSeq: 2 BYE"},
  };
  for (const auto& [old, with] : dropped) EXPECT_FALSE(parse_message(replaced(good, old, with), source)) << with;
}

TEST(Message, NothingBreaksOutOfAUriOrAHeader) {
  EXPECT_EQ(Uri::make("+33*1#;x@evil>", "[::1]:5060")->to_string(), "sip:+33*1%23%3Bx%40evil%3E@[::1]:5060");
  EXPECT_EQ(Uri::make("", "host")->to_string(), "sip:host");
  EXPECT_FALSE(Uri::make("1\r\nX: y", "host"));
  for (const char* host : {"", "a\r\nb", "a>b", "a@b", "a b"}) EXPECT_FALSE(Uri::make("1", host)) << host;

  const Message request{.method = "INFO", .uri = "sip:h", .headers = {{"Subject", "a\r\nX: y"}}};
  EXPECT_THAT(request.serialize(), HasSubstr("Subject: a  X: y\r\n"));
}

// A user is unescaped whole. Shown, it is kept as sent where unescaping would hide, cut or alter something.
TEST(Uri, AUserIsReadWholeAndShownAsSentWhereItsEscapesWouldHideSomething) {
  const std::tuple<const char*, std::string, std::string> cases[] = {
      {"sip:%2B33611;p=u%40x@h", "+33611;p=u@x", "+33611;p=u@x"},
      {"SIP:%C3%A9:secret@h", "é", "é"},
      {"sip:a%zz%4@h", "a%zz%4", "a%zz%4"},
      {"tel:%2B33611;phone-context=x", "+33611", "+33611"},
      {"sip:+33611%0044@h", "+33611\00044"s, "+33611%0044"},
      {"sip:1%0d%0AX@h", "1\r\nX", "1%0d%0AX"},
      {"sip:1%7F@h", "1\x7f", "1%7F"},
      {"sip:1%C2%85@h", "1\u0085", "1%C2%85"},
      {"sip:1%E2%80%AE2@h", "1\u202e2", "1%E2%80%AE2"},
      {"sip:%EF%BB%BF1@h", "\ufeff1", "%EF%BB%BF1"},
      {"sip:1%E2%80%8B2@h", "1\u200b2", "1%E2%80%8B2"},
      {"sip:1%FF@h", "1\xff", "1%FF"},
      {"tel:+33%0044", "+33\00044"s, "+33%0044"},
  };
  for (const auto& [text, user, shown] : cases) {
    const Uri uri = Uri::parse(text).value();
    EXPECT_EQ(uri.user(), user) << text;
    EXPECT_EQ(uri.shown_user(), shown) << text;
  }
}

TEST(Digest, GivesTheAnswerOfRfc2617AndSkipsWhatItCannotAnswer) {
  const auto challenge = DigestChallenge::parse(
      R"(Digest realm="testrealm@host.com", qop="auth,auth-int", nonce="dcd98b7102dd2f0e8b11d0f600bfb0c093")");
  EXPECT_THAT(
      challenge->answer({"Mufasa", "Circle Of Life"}, {.method = "GET", .uri = "/dir/index.html"}, 1, "0a4f113b"),
      HasSubstr(R"(response="6629fae49393a05397450978507c4ef1")"));
  for (const char* value : {R"(Basic realm="r")", R"(Digest realm="r")", R"(Digest nonce="n", algorithm=SHA-256)",
                            R"(Digest nonce="n", qop="auth-int")"}) {
    EXPECT_FALSE(DigestChallenge::parse(value)) << value;
  }
}

TEST(KeyPressInfo, ReadsBothBodiesThatPhonesSend) {
  const std::tuple<const char*, const char*, std::optional<char>> cases[] = {
      {"application/dtmf-relay", "Signal=5\r\nDuration=160\r\n", '5'},
      {"Application/DTMF-Relay; charset=x", "Duration=100\nsignal = #\n", '#'},
      {"application/dtmf", " * ", '*'},
      {"application/dtmf", "d", 'D'},
      {"application/dtmf-relay", "Signal=12\r\n", std::nullopt},
      {"application/dtmf-relay", "Duration=160", std::nullopt},
      {"application/dtmf", "E", std::nullopt},
      {"text/plain", "5", std::nullopt},
      {"", "", std::nullopt},
  };
  for (const auto& [type, body, key] : cases) EXPECT_EQ(info_key_press(type, body), key) << type << " " << body;
}

TEST(Sdp, FindsTheAudioOfWhatPeersSend) {
  const std::string usual = test::sdp_text(source, "18 8 0 101");
  const std::vector<net::IpAddress> broadcasts{net::IpAddress::parse("192.0.2.255").value()};
  const std::pair<std::string, std::string> cases[] = {
      {usual, "192.0.2.1:5070 PCMA Some(101)"},
      {"v=0\ns=\n\nc=IN IP4 10.0.0.1\nm=audio 4 RTP/AVP 0 96 97\na=rtpmap:96 telephone-event/48000\n"
       "a=rtpmap:97 TELEPHONE-EVENT/8000\nc=IN IP6 2001:db8::1",
       "[2001:db8::1]:4 PCMU Some(97)"},
      {replaced(usual, "m=", "m=audio 9 RTP/SAVP 0\r\nm=audio 0 RTP/AVP 0\r\nm="), "192.0.2.1:5070 PCMA Some(101)"},
      {"hello", "parse failed: not a session description"},
      {usual + repeated("a=x\r\n", 300), "parse failed: too many lines"},
      {replaced(usual, "m=audio", "m=image"), "no media description"},
      {replaced(usual, "5070", "70000"), "no media description"},
      {replaced(usual, "c=", "i="), "no connection address"},
      {replaced(usual, "18 8 0", "18 9"), "no G.711 codec offered: 18 9 101"},
      {replaced(usual, "c=IN IP4 192.0.2.1", "c=IN IP4 239.255.0.1"), "multicast connection address 239.255.0.1"},
      {replaced(usual, "c=IN IP4 192.0.2.1", "c=IN IP6 ff0e::1"), "multicast connection address ff0e::1"},
      {replaced(usual, "c=IN IP4 192.0.2.1", "c=IN IP6 ::ffff:224.0.0.1"),
       "multicast connection address ::ffff:224.0.0.1"},
      {replaced(usual, "c=IN IP4 192.0.2.1", "c=IN IP4 224.2.1.1/127"), "multicast connection address 224.2.1.1"},
      {replaced(usual, "c=IN IP4 192.0.2.1", "c=IN IP4 255.255.255.255"),
       "broadcast connection address 255.255.255.255"},
      {replaced(usual, "c=IN IP4 192.0.2.1", "c=IN IP4 192.0.2.255"), "broadcast connection address 192.0.2.255"},
      {replaced(usual, "c=IN IP4 192.0.2.1", "c=IN IP6 ::ffff:192.0.2.255"),
       "broadcast connection address ::ffff:192.0.2.255"},
      {replaced(usual, "c=IN IP4 192.0.2.1", "c=IN IP4 192.0.2.254"), "192.0.2.254:5070 PCMA Some(101)"},
      {replaced(usual, "c=IN IP4 192.0.2.1", "c=IN IP4 0.0.0.0"), "0.0.0.0:5070 PCMA Some(101)"},
      {replaced(usual, "c=IN IP4 192.0.2.1", "c=IN IP4 223.255.255.254"), "223.255.255.254:5070 PCMA Some(101)"},
  };
  for (const auto& [text, expected] : cases) {
    const auto sdp = parse_remote_sdp(text, broadcasts);
    EXPECT_EQ(sdp ? fmt::format("{} {} {}", sdp->rtp, sdp->codec, base::debug_text(sdp->telephone_event))
                  : sdp.error().detail(),
              expected);
  }
}

TEST(Sdp, OffersEachCodecOnceAndAnswersEveryStream) {
  using core::Codec;
  EXPECT_THAT(build_sdp_offer(source, {Codec::Pcma, Codec::Pcmu, Codec::Pcma}, 101),
              testing::EndsWith("s=kelvaron\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\nm=audio 5070 RTP/AVP 8 0 101\r\n"
                                "a=rtpmap:8 PCMA/8000\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:101 telephone-event/8000\r\n"
                                "a=fmtp:101 0-16\r\na=ptime:20\r\na=sendrecv\r\n"));
  const auto offer = parse_remote_sdp(test::sdp_text(source, "0", "inactive") + "m=video 6 RTP/AVP 96 97\r\n", {});
  EXPECT_THAT(build_sdp_answer(*net::SocketAddress::parse("[::1]:8"), *offer),
              testing::EndsWith("c=IN IP6 ::1\r\nt=0 0\r\nm=audio 8 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=ptime:20\r\n"
                                "a=inactive\r\nm=video 0 RTP/AVP 96\r\n"));
}

TEST(Sdp, AHoldIsTakenFromTheDirectionOrTheUnspecifiedAddressOfAnOfferOrAnAnswer) {
  const auto offer = parse_remote_sdp(test::sdp_text(source, "0"), {});
  SdpSession session(build_sdp_answer(source, *offer), *offer);
  const net::SocketAddress nowhere{net::IpAddress::parse("0.0.0.0").value(), 4000};
  enum class Step { Offer, Answer, BadAnswer };
  const std::tuple<Step, std::string, bool> steps[] = {
      {Step::Offer, test::sdp_text(source, "0", "sendonly"), true},
      {Step::Offer, test::sdp_text(source, "0", "recvonly"), false},
      {Step::Offer, test::sdp_text(source, "0", "inactive"), true},
      {Step::Offer, test::sdp_text(source, "0"), false},
      {Step::Offer, test::sdp_text(nowhere, "0"), true},
      // Asked for an offer, we make one, and the hold lasts until the answer says otherwise.
      {Step::Offer, "", true},
      {Step::Answer, test::sdp_text(source, "0"), false},
      {Step::Offer, "", false},
      {Step::Answer, test::sdp_text(source, "0", "inactive"), true},
      {Step::Offer, "", true},
      {Step::BadAnswer, test::sdp_text(source, "8"), true},
      {Step::BadAnswer, test::sdp_text(*net::SocketAddress::parse("[2001:db8::1]:4000"), "0"), true},
      {Step::Answer, test::sdp_text(source, "0", "recvonly"), false},
      {Step::Answer, test::sdp_text(nowhere, "0"), true},
  };
  for (const auto& [step, text, holds] : steps) {
    if (step == Step::Offer) {
      ASSERT_TRUE(session.respond_to(text, {})) << text;
    } else {
      EXPECT_EQ(session.take_answer(text, {}).has_value(), step == Step::Answer) << text;
    }
    EXPECT_EQ(session.peer_holds(), holds) << text;
  }
  // A first offer may not know its address yet.
  EXPECT_FALSE(is_hold(*parse_remote_sdp(test::sdp_text(nowhere, "0"), {})));
}

}  // namespace
}  // namespace kelvaron::sip
