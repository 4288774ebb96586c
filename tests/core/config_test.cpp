#include <gmock/gmock.h>

#include "base/scope_guard.h"
#include "core/config_loader.h"
#include "core/payload_limits.h"
#include "support/scoped_variable.h"
#include "support/temp_dir.h"

namespace kelvaron::core {
namespace {

using test::ScopedVariable;
using testing::HasSubstr;
using testing::Not;

// `text` goes on in the [daemon] table.
ConfigResult<Config> parse(std::string_view text) {
  return parse_config(fmt::format("[ai]\n[daemon]\n{}", text));
}

std::string error_of(const ConfigResult<Config>& result) {
  return result ? "no error" : result.error().to_string();
}

TEST(Config, ReadsValuesAndKeepsDefaultsBesideThem) {
  const auto config = parse(R"(
    http_port = 65535
    http_host = 1979-05-27
    unlisted = { any = [1] }
    [ai.openai]
    max_nudges = 255
    playout_ms = "not a key here"
    [media]
    latch_policy = "any"
    noise = { office = "a.ulaw" }
    [firewall]
    active_port_timeout_secs = 5
    [transfer]
    mode = " hairpin "
    [[trunk]]
    name = "a"
    registrar = "r"
    username = "u"
    password = "p"
    number = "n"
    register = false
    [[inbound_route]]
    trunk = "a"
    did = "+33 1"
    handler = { type = "webhook", url = "http://x", objectives = 1 }
    [[inbound_route]]
    trunk = "b"
    did = "*"
    handler = { type = "static", objectives = "o", first_message = "", proxy_tools = [] }
  )");
  ASSERT_TRUE(config) << error_of(config);
  EXPECT_EQ(config->daemon.http_port, 65535);
  EXPECT_EQ(config->daemon.http_host, "1979-05-27");
  EXPECT_EQ(config->daemon.sip_port, 5060);
  EXPECT_FALSE(config->ai.gemini);
  EXPECT_EQ(config->ai.openai->max_nudges, 255);
  EXPECT_EQ(config->ai.openai->barge_in_ms, 200);
  EXPECT_EQ(config->media.latch_policy, LatchPolicy::Any);
  EXPECT_EQ(config->media.noise.at("office"), "a.ulaw");
  EXPECT_TRUE(config->transfer.is_hairpin());
  EXPECT_EQ(config->trunk.at(0),
            (TrunkConfig{
                .name = "a", .registrar = "r", .username = "u", .password = "p", .number = "n", .registers = false}));
  EXPECT_EQ(config->inbound_route.at(0).handler, InboundHandler(WebhookHandler{"http://x"}));
  EXPECT_EQ(config->inbound_route.at(1).handler,
            InboundHandler(StaticHandler{.objectives = "o", .proxy_tools = std::vector<std::string>{}}));
}

TEST(Config, ReportsTheFirstFault) {
  const std::string route = "[[inbound_route]]\ntrunk='t'\nhandler={type='webhook',url=''}\n";
  const std::pair<std::string, std::string> cases[] = {
      {"http_port = 65536", "TOML parse error at unknown position: invalid value: integer `65536`, expected u16"},
      {"max_concurrent_calls = -1", "invalid value: integer `-1`, expected usize"},
      {"sip_port = true\nhttp_port = '80'", R"(invalid type: string "***", expected u16)"},
      {"extra_allowed_cidrs = ['a', 1.5]", "invalid type: floating point `1.5`, expected a string"},
      {"[trunk]", "invalid type: map, expected a sequence"},
      {"[[media]]", "invalid type: sequence, expected struct MediaConfig"},
      {"[[trunk]]\nname='a'\nregistrar='r'", "missing field `username`"},
      {"[[trunk]]\nregister=1", "invalid type: integer `1`, expected a boolean"},
      {"[firewall]\nmode='Nftables'", "unknown variant `Nftables`, expected `disabled` or `nftables`"},
      {"[media]\nlatch_policy='SDP-IP'", "unknown variant `SDP-IP`, expected one of `sdp-ip`, `any`, `sdp-or-sip-ip`"},
      {"[[inbound_route]]\nhandler='static'", "expected internally tagged enum InboundHandler"},
      {"[[inbound_route]]\nhandler={url=1}", "missing field `type`"},
      {"[[inbound_route]]\nhandler={type='Static',objectives=1}", "unknown variant `Static`"},
      {"rtp_port_range = '1-2-3'", "invalid rtp_port_range '1-2-3': expected format 'start-end'"},
      {"rtp_port_range = ' 65536 -x'", "invalid rtp_port_range ' 65536 -x': '65536' is not a valid u16"},
      {"rtp_port_range = '+5 - 5'", "start (5) must be less than end (5)"},
      {"[firewall]\nmode='nftables'\nactive_port_timeout_secs=29", "must be between 30 and 3600 seconds"},
      {"[transfer]\nmode=' Refer'", "invalid configuration: unknown transfer.mode 'Refer' (only"},
      {"[transfer]\nallow=['+33*',' abc']\ndeny=['']",
       "invalid transfer.allow pattern ' abc': unrecognized pattern format 'abc'"},
      {route + "did='*12345'", "inbound_route: suffix pattern '*12345' must contain at least 6 digits (got 5)"},
      {route + "did=' '", "inbound_route: did pattern '' contains no digits"},
      {route + "did='123'\n" + route + "did=' +1-23'", "duplicate inbound_route did '+1-23'"},
      {"a = 'é' x", "TOML parse error at 23..24: "},
  };
  for (const auto& [text, error] : cases) EXPECT_THAT(error_of(parse(text)), HasSubstr(error)) << text;
  EXPECT_THAT(error_of(parse_config("")), HasSubstr("missing field `daemon`"));
}

TEST(Config, NoErrorShowsASecret) {
  const std::string values[] = {"4815",       "48.15",
                                "[4815]",     "4815x",
                                "t4815",      "t'4815",
                                "2020-48-15", "\"4815",
                                "'a'4815",    "481548154815481548154815",
                                "0x48z",      "'48'\npassword='48'\napi_key='48'",
                                "1e48154815"};
  for (const std::string& value : values) {
    for (const char* key : {"[[trunk]]\npassword = ", "[ai.gemini]\napi_key = "}) {
      const std::string error = error_of(parse(key + value));
      ASSERT_THAT(error, testing::StartsWith("TOML parse error")) << value;
      EXPECT_THAT(error.substr(error.find(':')), Not(HasSubstr("48"))) << value;
    }
  }
}

TEST(Config, InterpolatesTheEnvironmentOnce) {
  const ScopedVariable nested("TEST_NESTED", "\"${TEST_EMPTY}");
  const ScopedVariable empty("TEST_EMPTY", "");
  const auto config = parse("extra_allowed_cidrs = ['a${TEST_NESTED}b$${TEST_EMPTY}', '$$ $1 ${open $']");
  ASSERT_TRUE(config) << error_of(config);
  EXPECT_THAT(config->daemon.extra_allowed_cidrs, testing::ElementsAre("a\"${TEST_EMPTY}b$", "$$ $1 ${open $"));
  EXPECT_EQ(error_of(parse("z = '${TEST_Z}'\na = {b = '${TEST_A}'}")),
            "environment variable 'TEST_A' required by config interpolation is not set");
}

TEST(Config, LoadsTheNamedFileOrSaysWhyNot) {
  const auto load = [](const std::string& path) {
    const ScopedVariable variable("KELVARON_CONFIG", path);
    return load_config();
  };
  const test::TempDir directory;
  EXPECT_EQ(error_of(load("")), R"(config file not found (tried: [""]))");
  EXPECT_EQ(load(directory.path()).error().kind(), ConfigError::Kind::Read);
  EXPECT_THAT(error_of(load(directory.write("c.toml", "\xff"))), HasSubstr("': stream did not contain valid UTF-8"));

  const auto example = load(KELVARON_SOURCE_DIR "/config.example.toml");
  ASSERT_TRUE(example) << error_of(example);
  EXPECT_EQ(example->daemon.stun_server, "");
  EXPECT_FALSE(example->trunk.at(0).registers);
  EXPECT_EQ(example->inbound_route.at(0).did, "*");
  EXPECT_EQ(example->media.latch_policy, LatchPolicy::SdpOrSipIp);
}

TEST(Config, WithoutANamedFileTriesTheDefaultPathsInOrder) {
  if (std::filesystem::exists("/etc/kelvaron/config.toml")) GTEST_SKIP() << "this machine has a configuration";
  const test::TempDir directory;
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(directory.path());
  const base::ScopeGuard restore([&] { std::filesystem::current_path(previous); });
  const auto load = [](const std::optional<std::string>& named) {
    const ScopedVariable variable("KELVARON_CONFIG", named);
    return load_config();
  };

  EXPECT_EQ(error_of(load(std::nullopt)),
            R"(config file not found (tried: ["./config.toml", "/etc/kelvaron/config.toml"]))");
  std::filesystem::create_directory("config.toml");
  EXPECT_THAT(error_of(load(std::nullopt)), testing::StartsWith("failed to read config file './config.toml': "));

  std::filesystem::remove("config.toml");
  directory.write("config.toml", "[daemon]\nhttp_port = 7061\n[ai]\n");
  EXPECT_EQ(load(std::nullopt).value().daemon.http_port, 7061);
  EXPECT_EQ(load("\xff").value().daemon.http_port, 7061);  // Not UTF-8: as if unset.
  EXPECT_EQ(error_of(load("absent.toml")), R"(config file not found (tried: ["absent.toml"]))");
}

// A pair is an even RTP port and the odd RTCP port above it, both in the range.
TEST(PortRange, CountsTheEvenPortsBelowItsEnd) {
  const std::pair<const char*, size_t> cases[] = {
      {"20002-40001", 10000}, {"10001-10003", 1}, {"40001-40002", 0}, {"10000-10001", 1}, {"60000-65535", 2768}};
  for (const auto& [text, pairs] : cases) EXPECT_EQ(parse_port_range(text).value().pair_count(), pairs) << text;
}

TEST(PayloadLimits, ComeFromTheFileThenTheEnvironmentThenTheDefault) {
  const ScopedVariable objectives("KELVARON_MAX_OBJECTIVES_LEN", " +300 ");
  const ScopedVariable first_message("KELVARON_MAX_FIRST_MESSAGE_LEN", "1000");
  const ScopedVariable url("KELVARON_MAX_URL_LEN", "0");
  const ScopedVariable tools("KELVARON_MAX_PROXY_TOOLS", "-5");
  const auto config = parse("[limits.payload]\nobjectives-len = 0\nfirst-message-len = 500\nshort_field_len = 1");
  EXPECT_EQ(resolve_payload_limits(config.value().limits.payload), (PayloadLimits{300, 500, 2048, 256, 256}));
}

}  // namespace
}  // namespace kelvaron::core
