// The operations of Db on what start-up loads back: recordings, inbound routes and endpoints.

#include "store/db/db.h"
#include "store/timestamp.h"

namespace kelvaron::store {
namespace {

auto endpoint_columns(EndpointRecord& record) {
  return std::tie(record.name, record.host, record.outbound_proxy, record.username, record.auth_username,
                  record.password, record.number, record.transport, record.registers, record.expiry,
                  record.options_keepalive_secs, record.active, record.created_at, record.updated_at);
}

}  // namespace

Db::Reply<> Db::upsert_recording(RecordingRow row) const {
  return execute(
      "INSERT INTO recordings (call_id, token, expires_at, created_at) VALUES (?1,?2,?3,?4) "
      "ON CONFLICT(call_id) DO UPDATE SET token=excluded.token, expires_at=excluded.expires_at",
      row.call_id, row.token, row.expires_at, row.created_at);
}

Db::Reply<> Db::delete_recording(std::string call_id) const {
  return execute("DELETE FROM recordings WHERE call_id=?1", std::move(call_id));
}

Db::Reply<std::vector<RecordingRow>> Db::list_recordings() const {
  return list<RecordingRow>("SELECT call_id, token, expires_at FROM recordings ORDER BY expires_at ASC, call_id ASC",
                            [](RecordingRow& row) { return std::tie(row.call_id, row.token, row.expires_at); });
}

Db::Reply<> Db::upsert_inbound_route(InboundRouteRow row) const {
  return execute(
      "INSERT INTO inbound_routes (trunk, did_key, did, handler_type, handler_url, created_at, updated_at) "
      "VALUES (?1,?2,?3,?4,?5,?6,?7) ON CONFLICT(trunk, did_key) DO UPDATE SET did=excluded.did, "
      "handler_type=excluded.handler_type, handler_url=excluded.handler_url, updated_at=excluded.updated_at",
      row.trunk, row.did_key, row.did, row.handler_type, row.handler_url, row.created_at, row.updated_at);
}

Db::Reply<bool> Db::delete_inbound_route(std::string trunk, std::string did_key) const {
  return call<bool>([trunk = std::move(trunk), did_key = std::move(did_key)](Connection& sql) -> CallResult<bool> {
    TRY(sql.execute("DELETE FROM inbound_routes WHERE trunk=?1 AND did_key=?2", trunk, did_key));
    return sql.changes() > 0;
  });
}

Db::Reply<std::vector<InboundRouteRow>> Db::list_inbound_routes() const {
  return list<InboundRouteRow>(
      "SELECT trunk, did_key, did, handler_type, handler_url, created_at, updated_at FROM inbound_routes "
      "ORDER BY trunk, did_key",
      [](InboundRouteRow& row) {
        return std::tie(row.trunk, row.did_key, row.did, row.handler_type, row.handler_url, row.created_at,
                        row.updated_at);
      });
}

Db::Reply<> Db::insert_endpoint(EndpointRecord record) const {
  return call([record = std::move(record)](Connection& sql) mutable {
    const auto inserted = sql.execute_with(
        "INSERT INTO endpoints (name, host, outbound_proxy, username, auth_username, password, number, transport, "
        "register, expiry, options_keepalive_secs, active, created_at, updated_at) "
        "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14)",
        endpoint_columns(record));
    return duplicate_on_conflict(inserted, record.name);
  });
}

Db::Reply<> Db::update_endpoint(EndpointRecord record) const {
  return execute(
      "UPDATE endpoints SET host=?2, outbound_proxy=?3, username=?4, auth_username=?5, password=?6, number=?7, "
      "transport=?8, register=?9, expiry=?10, options_keepalive_secs=?11, active=?12, updated_at=?13 WHERE name=?1",
      record.name, record.host, record.outbound_proxy, record.username, record.auth_username, record.password,
      record.number, record.transport, record.registers, record.expiry, record.options_keepalive_secs, record.active,
      now_timestamp());
}

Db::Reply<> Db::set_endpoint_active(std::string name, bool active) const {
  return execute("UPDATE endpoints SET active=?2, updated_at=?3 WHERE name=?1", std::move(name), active,
                 now_timestamp());
}

Db::Reply<> Db::delete_endpoint(std::string name) const {
  return execute("DELETE FROM endpoints WHERE name=?1", std::move(name));
}

Db::Reply<std::vector<EndpointRecord>> Db::list_endpoints() const {
  return list<EndpointRecord>(
      "SELECT name, host, outbound_proxy, username, auth_username, password, number, transport, register, expiry, "
      "options_keepalive_secs, active, created_at, updated_at FROM endpoints ORDER BY name ASC",
      endpoint_columns);
}

}  // namespace kelvaron::store
