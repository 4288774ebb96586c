#include "support/daemon.h"

#include <algorithm>
#include <csignal>
#include <set>

#include <sqlite3.h>

#include "base/scope_guard.h"
#include "support/runtime_test.h"

namespace kelvaron::test {
namespace {

/// Nothing that the developer has set for a daemon of their own reaches this one.
auto environment_with(std::map<std::string, std::optional<std::string>> variables) {
  variables.insert({{"KELVARON_CONFIG", "kelvaron.toml"},
                    {"KELVARON_API_KEY", std::string(Daemon::api_key)},
                    {"NO_COLOR", "1"},
                    {"no_proxy", "*"}});
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    if (text.starts_with("KELVARON_")) variables.emplace(text.substr(0, text.find('=')), std::nullopt);
  }
  return variables;
}

}  // namespace

Daemon::Daemon(Options options) : options_(std::move(options)), rtp_ports_(2 * options_.rtp_pairs) {
  start();
}

Daemon::~Daemon() {
  if (!running_) return;
  if (const auto status = process().exit_status()) ADD_FAILURE() << "the daemon ended unasked, with status " << *status;
  if (testing::Test::HasFailure() || std::uncaught_exceptions() > 0) return;
  EXPECT_NO_THROW(stop());
}

std::string Daemon::configuration() const {
  const std::pair<std::string_view, std::string> defaults[] = {
      {"http_port", fmt::to_string(http_port())},
      {"sip_port", fmt::to_string(sip_address().port)},
      {"rtp_port_range", fmt::format("'{}'", rtp_ports_.range())},
      {"bind_ip", "'127.0.0.1'"},
      {"stun_server", "''"},
  };
  const std::string given = "\n" + options_.config;
  std::string text = given.contains("[ai]") ? "[daemon]\n" : "[ai]\n[daemon]\n";
  for (const auto& [key, value] : defaults) {
    if (!given.contains(fmt::format("\n{} =", key))) text += fmt::format("{} = {}\n", key, value);
  }
  return text + given;
}

bool Daemon::has_started() const {
  const HttpReply ready = get("/ready");
  return ready.status != 0 && std::ranges::all_of(ready.json().at("checks"), [&](const Json& check) {
           return check["name"] == "disk" || check["ok"] == true;
         });
}

void Daemon::execute(const std::string& sql) const {
  sqlite3* database = nullptr;
  const int opened = sqlite3_open_v2((data_dir() / "kelvaron.db").c_str(), &database, SQLITE_OPEN_READWRITE, nullptr);
  const base::ScopeGuard close([database] { sqlite3_close(database); });
  sqlite3_busy_timeout(database, static_cast<int>(test::patience / 1ms));
  if (opened != SQLITE_OK || sqlite3_exec(database, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    throw std::runtime_error(fmt::format("cannot run {}: {}", sql, sqlite3_errmsg(database)));
  }
}

void Daemon::freeze_a_call_in_progress() const {
  execute(
      "INSERT INTO calls (call_id, direction, trunk, destination, status, created_at, updated_at) "
      "VALUES ('frozen', 'outbound', 'carrier', '100', 'in_progress', strftime('%Y-%m-%dT%H:%M:%S', 'now'),"
      " strftime('%Y-%m-%dT%H:%M:%S', 'now'));"
      "CREATE TRIGGER frozen BEFORE UPDATE ON calls BEGIN SELECT RAISE(ABORT, 'frozen'); END;");
}

void Daemon::start() {
  directory_.write("kelvaron.toml", configuration());
  std::vector<std::string> command = options_.launcher;
  command.emplace_back(options_.program.empty() ? KELVAROND_PATH : options_.program);
  runs_.emplace_back(ChildProcess::Options{command, environment_with(options_.environment), directory_.path()});
  running_ = true;
  if (options_.until == Until::Spawned) return;
  if (!eventually([this] { return process().exit_status() || has_started(); }) || process().exit_status()) {
    throw std::runtime_error("the daemon did not become ready: " + get("/ready").body);
  }
}

int Daemon::wait_for_exit() {
  running_ = false;
  const int status = process().wait();
  EXPECT_THAT(process().error_output(), testing::Not(testing::ContainsRegex("Sanitizer|runtime error:")));
  return status;
}

void Daemon::stop() {
  process().signal(SIGTERM);
  EXPECT_EQ(wait_for_exit(), 0);
}

void Daemon::kill() {
  process().signal(SIGKILL);
  EXPECT_EQ(wait_for_exit(), 128 + SIGKILL);
}

void Daemon::restart() {
  stop();
  start();
}

std::string Daemon::url(std::string_view target) const {
  return fmt::format("http://127.0.0.1:{}{}", http_port(), target);
}

HttpReply Daemon::call(std::string method, std::string target, const Json& body) const {
  return send({.method = std::move(method),
               .target = std::move(target),
               .body = body.is_null() ? "" : base::dump_json(body),
               .headers = {{"X-API-Key", std::string(api_key)}, {"Content-Type", "application/json"}}});
}

std::optional<double> Daemon::metric(std::string_view series) const {
  const std::string text = get("/metrics").body;
  const std::string start = fmt::format("\n{} ", series);
  const size_t found = text.find(start);
  if (found == std::string::npos) return std::nullopt;
  return std::stod(text.substr(found + start.size()));
}

std::vector<Json> Daemon::cdr_lines() const {
  std::set<std::filesystem::path> days;
  std::error_code none_yet;
  for (const auto& entry : std::filesystem::directory_iterator(data_dir() / "cdr", none_yet)) {
    if (entry.path().extension() == ".journal") days.insert(entry.path());
  }
  std::vector<Json> lines;
  for (const auto& day : days) {
    const std::string text = base::read_file(day).value_or("");
    auto pieces = base::split(text, '\n');
    pieces.pop_back();  // Nothing, or a line that is still being written.
    for (const std::string_view line : pieces) lines.push_back(Json::parse(line));
  }
  return lines;
}

Json Daemon::wait_for_cdr(std::string_view call_id) const {
  Json cdr;
  const auto written = [&] {
    for (Json& line : cdr_lines()) {
      if (line["cdr"]["call_id"] == call_id) cdr = line["cdr"];
    }
    return !cdr.is_null();
  };
  if (!eventually(written)) throw std::runtime_error(fmt::format("no CDR was written for {}", call_id));
  return cdr;
}

}  // namespace kelvaron::test
