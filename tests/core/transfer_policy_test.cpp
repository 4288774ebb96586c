#include "core/transfer_policy.h"

#include <gmock/gmock.h>

namespace kelvaron::core {
namespace {

using Texts = std::vector<std::string>;

void expect_decisions(const TransferConfig& config, const Texts& allowed, const Texts& refused,
                      const Texts& number_hosts = {"gw1"}) {
  const TransferPolicy policy = TransferPolicy::from_config(config, number_hosts).value();
  for (const std::string& destination : allowed) EXPECT_TRUE(policy.is_allowed(destination)) << destination;
  for (const std::string& destination : refused) EXPECT_FALSE(policy.is_allowed(destination)) << destination;
}

TEST(TransferPolicy, AllowsWhatEachKindOfPatternNames) {
  expect_decisions({}, {}, {"+331", "a@b", ""});
  expect_decisions({.allow = {" <sip:Alice@GW1> "}}, {"SIP:alice@gw1", " <alice@gw1> "},
                   {"sips:alice@gw1", "sip:alice@gw1;transport=udp", "<>"});
  expect_decisions({.allow = {"+33*"}}, {"+33123", "sip:+33123@gw1;user=phone", "+33123@gw1"},
                   {"0033123", "sip:33123@gw1", "+34"});
  expect_decisions({.allow = {"+33123"}}, {"+33123", "sip:+33123@gw1", "+33123@gw1"}, {"+331234", "+3312"});
  expect_decisions({.allow = {"*@GW1"}}, {"sip:x@Gw1:5060;user=phone"}, {"x@a.gw1", "x@gw1.", "gw1", "sip:@gw1"});
  expect_decisions({.allow = {"alice@gw1:5060"}}, {"sip:alice@gw1", "alice@gw1:5060"}, {"Alice@gw1", "alice@gw1:5070"});
}

// A number pattern lets the number go where the trunk would dial it, never to a server of the model's choosing.
TEST(TransferPolicy, ANumberPatternHoldsOnlyAtTheHostsThatDialNumbers) {
  const Texts elsewhere = {
      "sip:+33123456789@evil.example", "sips:+33123456789@evil.example",    "sip:+33123456789@evil.example;user=phone",
      "+33123456789@evil.example",     "sip:+33123456789@gw1.evil.example", "sip:+33123456789@[::2]"};
  const Texts at_trunk = {"+33123456789",
                          "sip:+33123456789@GW1",
                          "sip:+33123456789@gw1:5070;user=phone",
                          "+33123456789@proxy:5080",
                          "sips:+33123456789@proxy",
                          "sip:+33123456789@[::1]:5060"};
  for (const std::string pattern : {"+33*", "+33123456789"}) {
    expect_decisions({.allow = {pattern}}, at_trunk, elsewhere, {"gw1:5070", "proxy:5080", "[::1]"});
    expect_decisions({.allow = {pattern}}, {"+33123456789"}, {"sip:+33123456789@gw1", "+33123456789@gw1"}, {});
  }
  // Another port is another server.
  expect_decisions({.allow = {"+33*"}}, {}, {"sip:+33123456789@gw1:5071"}, {"gw1:5070"});
  // A pattern that names the host lets the number go there.
  expect_decisions({.allow = {"+33*", "*@pbx.example", "sip:+34123@far.example"}},
                   {"sip:+33123456789@pbx.example", "sip:+34123@far.example"},
                   {"sip:+33123456789@far.example", "sip:+34123@evil.example"}, {});
}

TEST(TransferPolicy, RefusesWhatCouldAlterTheRequest) {
  expect_decisions({.allow = {"+33*", "*@gw1"}}, {},
                   {"+331\r\nX: y", "sip:a@gw1;x\r\nX:y", "+331\n", "a b@gw1", "a\u00a0b@gw1", "\"a\"@gw1",
                    "<a@gw1;x>>", "a@gw1;x>,<sip:b", "a@gw1;maddr=evil", "a@gw1;lr;M%61ddr=evil", "a@gw1:5060@evil",
                    "+33-899", "+33;899", "sip:+33.899@gw1", "sip:%2B33-899@gw1"});
}

// A SIP URI is ASCII. What does not show, a digit of another script, and a "+" number that begins with 0 (no country
// code does) would reach another number at a gateway that keeps the digits, raw or escaped, and at either end.
TEST(TransferPolicy, RefusesWhatSipCannotSpell) {
  const TransferPolicy policy =
      TransferPolicy::from_config({.allow = {"+*", "*@pbx.test"}, .deny = {"+33899*"}}, {"pbx.test"}).value();
  for (const std::string_view destination : {
           "sip:0033\u200b899123456@pbx.test",
           "sip:0033\ufeff899123456@pbx.test",
           "sip:0033\u2060899123456@pbx.test",
           "sip:0033\u00ad899123456@pbx.test",
           "sip:0033%E2%80%8B899123456@pbx.test",
           "sip:0033%ef%bb%bf899123456@pbx.test",
           "sip:0033%C2%AD899123456@pbx.test",
           "sip:0033899123456%F3%A0%80%81@pbx.test",
           "sip:\uff10\uff10\uff13\uff13899123456@pbx.test",
           "sip:%EF%BC%90033899123456@pbx.test",
           "sip:0033%D9%A3899123456@pbx.test",
           "sip:0033%00899123456@pbx.test",
           "sip:0033%1b899123456@pbx.test",
           "sip:0033%7F899123456@pbx.test",
           "sip:0033%C2%85899123456@pbx.test",
           "sip:0033%FF899123456@pbx.test",
           "sip:%EF%BC%8B33899123456@pbx.test",
           "sip:0033899123456@pbx.t\u00e9st",
           "+33123456789\u00a0",
           "\u3000+33123456789",
           "+0033899123456",
           "sip:+0033899123456@pbx.test",
           "sip:%2B0033899123456@pbx.test",
           "sip:000033899123456@pbx.test",
       }) {
    EXPECT_EQ(policy.check(destination), fail(TransferRefusal::Malformed)) << destination;
  }
  // An escaped letter of another script is no digit, and a number may still begin with 00.
  for (const std::string_view destination :
       {"sip:0033123456789@pbx.test", "sip:%C3%A9ric@pbx.test", " <sip:0033123456789@pbx.test> ", "+33123456789"}) {
    EXPECT_TRUE(policy.check(destination)) << destination;
  }
}

TEST(TransferPolicy, DenyHoldsUnderEverySpelling) {
  expect_decisions({.allow = {"+*", "*@gw1"}, .deny = {"sip:ceo@gw1", "+33899*", "+4412"}},
                   {"sip:desk@gw1", "+33898", "+44123"},
                   {"sip:ceo@gw1", "sip:ceo@gw1;x", "sip:ceo@gw1:5060", "sips:ceo@gw1", "SIP:ceo@GW1?a=b",
                    "sip:c%65o@gw1", "sip:ceo:pw@gw1", "+338991", "sip:%2B338991@gw1", "+4412@gw1"});
  // A port or parameters in the pattern narrow nothing: the party stays denied however it is reached.
  expect_decisions({.allow = {"*@gw1"}, .deny = {"sip:ceo@gw1:5060", "<sips:cfo@GW1;transport=tls>"}},
                   {"sip:desk@gw1:5060", "sips:desk@gw1"},
                   {"sip:ceo@gw1:5060;x", "sips:ceo@gw1:5060", "sip:ceo@gw1", "ceo@gw1:5070", "sip:cfo@gw1",
                    "cfo@gw1:5061;transport=tcp"});
  // A scheme is read without regard to case, in a pattern as in a destination.
  expect_decisions({.allow = {"*@gw1"}, .deny = {"SIP:ceo@gw1", "Sips:cfo@gw1"}}, {"sip:desk@gw1"},
                   {"sip:ceo@gw1", "ceo@gw1", "sips:ceo@gw1", "SIP:ceo@gw1", "cfo@gw1", "sip:cfo@gw1:5060"});
  expect_decisions({.allow = {"SIP:alice@gw1"}}, {"sip:alice@gw1", "alice@gw1", "SiP:alice@gw1"}, {"sip:bob@gw1"});
}

// Trunks dial "+" as "00" and drop the visual separators, so a denied number stays denied in those spellings. An
// allow is read as written.
TEST(TransferPolicy, ADeniedNumberIsComparedAsItWouldBeDialled) {
  expect_decisions({.allow = {"*@pbx", "+*"}, .deny = {"+33899*", "+4412"}},
                   {"sip:0033898123@pbx", "sip:0899123@pbx", "sip:33899123@pbx", "sip:+441@pbx", "sip:004413@pbx"},
                   {"sip:0033899123@pbx", "0033899123@pbx", "sips:00-33-899-123@pbx;user=phone", "sip:0033.899.123@pbx",
                    "sip:(0033)899123@pbx", "sip:%30033899123@pbx", "sip:004412@pbx", "sip:00(44)12@pbx", "+33899123",
                    "sip:0033%20899%20123@pbx", "sip:0033%09899123@pbx"},
                   {"pbx"});
  // A tel URI has no host: with one, it is a spelling that the patterns cannot read.
  expect_decisions({.allow = {"*@pbx"}, .deny = {"+33899*"}}, {},
                   {"tel:+33899123@pbx", "TEL:0033899123@pbx", "tel:+33123@pbx", "<Tel:+33899123@pbx>"}, {"pbx"});
  expect_decisions({.allow = {"+33*"}}, {"+33899"}, {"0033899", "sip:0033899@gw1"});
}

// Carriers drop the national prefix after the country code, "+33 (0)899", so a denied number stays denied with it,
// where the country has one to drop. Italy keeps its 0: +39 0899 is a line in Salerno, +39 899 a premium number.
TEST(TransferPolicy, ADeniedNumberIsComparedAsCarriersReadIt) {
  expect_decisions({.allow = {"+*", "*@pbx"},
                    .deny = {"+33899*", "+4490*", "+49900", "+3690*", "+39899*", "+1900*", "+7809*", "+37090*",
                             "+42390*", "+99365*"}},
                   {"+33123456789", "+330123456789", "+390899123456", "+3906123456", "+36090123", "+12125551234",
                    "+37061234567", "+4232345678", "+99312345678"},
                   {"+330899123456", "sip:+330899123456@gw1", "sip:00330899123@pbx", "sip:0033(0)899123@pbx",
                    "sip:%2B330899@pbx", "+33899", "+440901234", "+490900", "+3606901", "+39899123", "+11900123",
                    "+119005551234", "sip:00119005551234@pbx", "+370090012345", "+42309002222", "+993865123456"},
                   {"gw1"});
  // Under +7 the prefix 8 also begins numbers, which all have ten digits: an 8 is dropped only from eleven.
  // Makhachkala, +7 8722, is no Kazakh number in 722.
  expect_decisions({.allow = {"+*"}, .deny = {"+7809*", "+7722*"}},
                   {"+78121234567", "+78722123456", "+78001234567", "+78809123456", "+7880912345", "+7880912345678"},
                   {"+78091234567", "+788091234567", "+77221234567", "+787221234567"});
  expect_decisions({.allow = {"+*"}, .deny = {"+788121234567"}}, {"+7812123456", "+78812123456"},
                   {"+78121234567", "+788121234567"});
  // A pattern written with the prefix holds for the number without it, and the other way round.
  expect_decisions({.allow = {"+*"}, .deny = {"+330899*", "+44020"}}, {"+33898", "+440201", "+44201"},
                   {"+33899123", "+330899123", "+4420", "+44020"});
}

// A deny in national form holds for the number dialled in that form, which only the trunk's country can read: the
// international form needs its own deny.
TEST(TransferPolicy, ADenyNamesANumberInNationalForm) {
  expect_decisions({.allow = {"*@pbx", "+*"}, .deny = {"0899*", "<112>", "0033898*"}},
                   {"sip:0898123@pbx", "sip:899123@pbx", "sip:1120@pbx", "+33899123", "sip:+33899123@pbx"},
                   {"sip:0899123@pbx", "0-899-123@pbx", "sip:%30899123@pbx", "sip:112@pbx", "sips:112@pbx:5061",
                    "+33898123", "sip:0033-898@pbx"},
                   {"pbx"});
  const TransferConfig national_allow{.allow = {"0899*"}};
  EXPECT_THAT(TransferPolicy::from_config(national_allow).error().to_string(),
              testing::HasSubstr("unrecognized pattern format '0899*'"));
  // Fifteen digits is as long as a number gets, however it is spelt.
  expect_decisions({.allow = {"*@pbx", "+*"}, .deny = {"123456789012345", "00987654321098765"}},
                   {"sip:12345678901234@pbx", "+98765432109876"}, {"sip:123456789012345@pbx", "+987654321098765"},
                   {"pbx"});
  for (const std::string deny : {"0899a*", "08*9*", "1234567890123456", "0 899*", "00"}) {
    EXPECT_FALSE(TransferPolicy::from_config({.deny = {deny}})) << deny;
  }
}

TEST(TransferPolicy, GivesBackTheDestinationThatItMatchedAndSaysWhyNot) {
  const TransferPolicy policy =
      TransferPolicy::from_config({.allow = {"*@pbx", "+33*"}, .deny = {"sip:boss@pbx"}}).value();
  const std::pair<const char*, Result<std::string, TransferRefusal>> cases[] = {
      {"sip:desk@pbx", "sip:desk@pbx"},
      {" <sip:desk@pbx;transport=udp> ", "sip:desk@pbx;transport=udp"},
      {"+33123", "+33123"},
      {"sip:desk@pbx?Replaces=a%40pbx%3Bto-tag%3D1%3Bfrom-tag%3D2", fail(TransferRefusal::UriHeaders)},
      {"<sip:desk@pbx?X-Injected=yes>", fail(TransferRefusal::UriHeaders)},
      {"+33123?", fail(TransferRefusal::UriHeaders)},
      {"sip:boss@pbx", fail(TransferRefusal::NotAllowed)},
      {"sip:desk@elsewhere", fail(TransferRefusal::NotAllowed)},
      {"desk@pbx;maddr=evil", fail(TransferRefusal::Malformed)},
      {"", fail(TransferRefusal::Malformed)},
  };
  for (const auto& [destination, expected] : cases) EXPECT_EQ(policy.check(destination), expected) << destination;
}

TEST(TransferPattern, SaysWhatIsWrongWithIt) {
  const std::pair<const char*, const char*> cases[] = {
      {" <> ", "pattern cannot be empty"},
      {"< sip:a@b >", "pattern ' sip:a@b ' contains whitespace"},
      {"+", "invalid E.164 pattern '+'"},
      {"+1234567890123456", "invalid E.164 pattern"},
      {"+1*2*", "invalid E.164 prefix pattern"},
      {"sips:", "invalid SIP URI 'sips:' (empty body)"},
      {"SIP:", "invalid SIP URI 'SIP:' (empty body)"},
      {"*@a@b", "invalid wildcard domain pattern"},
      {"@b", "invalid user@domain pattern"},
      {"*.gw1", "unrecognized pattern format '*.gw1'"},
  };
  for (const auto& [text, error] : cases) {
    const auto pattern = TransferPattern::parse(text);
    ASSERT_FALSE(pattern) << text;
    EXPECT_THAT(pattern.error().to_string(), testing::StartsWith(error));
  }
}

}  // namespace
}  // namespace kelvaron::core
