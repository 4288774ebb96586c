#include "store/db/schema.h"

#include <array>

#include "base/log.h"

namespace kelvaron::store {
namespace {

constexpr std::array steps{
    // Version 1
    R"sql(
CREATE TABLE IF NOT EXISTS calls (
    call_id         TEXT PRIMARY KEY,
    direction       TEXT NOT NULL,
    trunk           TEXT NOT NULL,
    destination     TEXT NOT NULL,
    caller_id       TEXT,
    agent_id        TEXT,
    status          TEXT NOT NULL DEFAULT 'queued',
    callback_url    TEXT,
    recording       INTEGER NOT NULL DEFAULT 0,
    payload         TEXT NOT NULL DEFAULT '{}',
    max_attempts    INTEGER NOT NULL DEFAULT 1,
    delay_minutes   INTEGER NOT NULL DEFAULT 30,
    call_window     TEXT,
    timezone        TEXT NOT NULL DEFAULT 'Europe/Paris',
    current_attempt INTEGER NOT NULL DEFAULT 0,
    next_attempt_at TEXT,
    created_at      TEXT NOT NULL,
    updated_at      TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_calls_due ON calls(status, next_attempt_at);

CREATE TABLE IF NOT EXISTS attempts (
    id               INTEGER PRIMARY KEY AUTOINCREMENT,
    call_id          TEXT NOT NULL REFERENCES calls(call_id),
    attempt_number   INTEGER NOT NULL,
    started_at       TEXT NOT NULL,
    ended_at         TEXT,
    result           TEXT,
    duration_seconds INTEGER NOT NULL DEFAULT 0,
    sip_final_code   INTEGER
);
CREATE INDEX IF NOT EXISTS idx_attempts_call ON attempts(call_id);

CREATE TABLE IF NOT EXISTS cdr (
    call_id          TEXT PRIMARY KEY REFERENCES calls(call_id),
    start_time       TEXT NOT NULL,
    end_time         TEXT NOT NULL,
    duration_seconds INTEGER NOT NULL DEFAULT 0,
    answered         INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS call_routes (
    caller_number TEXT PRIMARY KEY,
    trunk_number  TEXT NOT NULL,
    call_id       TEXT NOT NULL,
    agent_id      TEXT,
    created_at    TEXT NOT NULL,
    expires_at    TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_routes_expires ON call_routes(expires_at);
)sql",
    // Version 2
    R"sql(
DROP INDEX IF EXISTS idx_routes_expires;
DROP TABLE IF EXISTS call_routes;
)sql",
    // Version 3
    R"sql(
ALTER TABLE calls DROP COLUMN max_attempts;
ALTER TABLE calls DROP COLUMN delay_minutes;
ALTER TABLE calls DROP COLUMN call_window;
ALTER TABLE calls DROP COLUMN timezone;
ALTER TABLE calls DROP COLUMN current_attempt;
)sql",
    // Version 4
    R"sql(
DROP TABLE IF EXISTS cdr;
CREATE TABLE cdr (
    call_id          TEXT PRIMARY KEY REFERENCES calls(call_id),
    direction        TEXT NOT NULL DEFAULT 'outbound',
    trunk            TEXT NOT NULL DEFAULT '',
    destination      TEXT NOT NULL DEFAULT '',
    caller_id        TEXT,
    agent_id         TEXT,
    setup_time       TEXT NOT NULL,
    answer_time      TEXT,
    end_time         TEXT NOT NULL,
    pdd_ms           INTEGER,
    ring_secs        INTEGER,
    duration_secs    INTEGER NOT NULL DEFAULT 0,
    billsec          INTEGER NOT NULL DEFAULT 0,
    answered         INTEGER NOT NULL DEFAULT 0,
    disposition      TEXT NOT NULL DEFAULT 'FAILED',
    sip_code         INTEGER,
    released_by      TEXT,
    codec            TEXT,
    rtp_in_packets   INTEGER NOT NULL DEFAULT 0,
    rtp_out_packets  INTEGER NOT NULL DEFAULT 0,
    ttft_ms          INTEGER
);
CREATE INDEX IF NOT EXISTS idx_cdr_setup ON cdr(setup_time);
CREATE INDEX IF NOT EXISTS idx_cdr_endpoint ON cdr(trunk, setup_time);
)sql",
    // Version 5
    R"sql(
CREATE TABLE IF NOT EXISTS recordings (
    call_id     TEXT PRIMARY KEY REFERENCES calls(call_id),
    token       TEXT NOT NULL,
    expires_at  TEXT NOT NULL,
    created_at  TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_recordings_expires ON recordings(expires_at);
)sql",
    // Version 6
    R"sql(
ALTER TABLE cdr ADD COLUMN backend TEXT;
ALTER TABLE cdr ADD COLUMN model TEXT;
)sql",
    // Version 7
    R"sql(
CREATE TABLE IF NOT EXISTS endpoints (
    name                    TEXT PRIMARY KEY,
    host                    TEXT NOT NULL,
    outbound_proxy          TEXT,
    username                TEXT,
    auth_username           TEXT,
    password                TEXT,
    number                  TEXT NOT NULL DEFAULT '',
    transport               TEXT NOT NULL DEFAULT 'udp',
    register                INTEGER NOT NULL DEFAULT 1,
    expiry                  INTEGER NOT NULL DEFAULT 3600,
    options_keepalive_secs  INTEGER NOT NULL DEFAULT 0,
    active                  INTEGER NOT NULL DEFAULT 1,
    created_at              TEXT NOT NULL,
    updated_at              TEXT NOT NULL
);
)sql",
    // Version 8
    R"sql(
CREATE TABLE IF NOT EXISTS inbound_routes (
    trunk         TEXT NOT NULL,
    did_key       TEXT NOT NULL,
    did           TEXT NOT NULL,
    handler_type  TEXT NOT NULL DEFAULT 'webhook',
    handler_url   TEXT NOT NULL,
    created_at    TEXT NOT NULL,
    updated_at    TEXT NOT NULL,
    PRIMARY KEY (trunk, did_key)
);
)sql",
    // Version 9
    R"sql(
CREATE TABLE IF NOT EXISTS callback_outbox (
    call_id       TEXT PRIMARY KEY,
    url           TEXT NOT NULL,
    payload       TEXT NOT NULL,
    status        TEXT NOT NULL DEFAULT 'pending',
    attempts      INTEGER NOT NULL DEFAULT 0,
    next_retry_at TEXT NOT NULL,
    last_error    TEXT,
    created_at    TEXT NOT NULL,
    updated_at    TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_outbox_due ON callback_outbox(status, next_retry_at);
)sql",
};

SqliteResult<> run_steps(Connection& connection, int64_t version) {
  for (const char* step : migration_steps().subspan(std::max<int64_t>(version, 0))) TRY(connection.execute_batch(step));
  return connection.execute_batch(fmt::format("PRAGMA user_version = {}", steps.size()));
}

}  // namespace

std::span<const char* const> migration_steps() {
  return steps;
}

SqliteResult<> migrate(Connection& connection) {
  TRY_ASSIGN(const int64_t version, connection.query_integer("PRAGMA user_version"));
  if (version >= std::ssize(steps)) return {};
  TRY(connection.execute("BEGIN"));
  if (auto migrated = run_steps(connection, version); !migrated) {
    std::ignore = connection.execute("ROLLBACK");
    return migrated;
  }
  TRY(connection.execute("COMMIT"));
  LOG_INFO(db_log_target, "sqlite schema migrated", {"from", version}, {"to", steps.size()});
  return {};
}

}  // namespace kelvaron::store
