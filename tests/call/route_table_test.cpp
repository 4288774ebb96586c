#include "call/route_table.h"

#include <gmock/gmock.h>

namespace kelvaron::call {
namespace {

using Kind = store::CallError::Kind;

core::InboundRouteConfig configured(std::string trunk, std::string did) {
  return {std::move(trunk), std::move(did), core::StaticHandler{}};
}

InboundRoute from_api(std::string trunk, std::string did, std::string url = "http://hook") {
  return InboundRoute::from_upsert({std::move(trunk), std::move(did), {std::move(url)}}, {}).value();
}

TEST(RouteTable, TheMostSpecificPatternWinsAndUnusableEntriesAreSkipped) {
  const auto table = RouteTable::load(
      {configured("any", "*"), configured("six", "*456789"), configured("bad", "*12"), configured("seven", "*3456789")},
      {{.trunk = "exact", .did = "+33 123456789", .handler_type = "webhook"},
       {.trunk = "odd", .did = "1", .handler_type = "Webhook"}});
  EXPECT_EQ(table->len(), 4);
  for (const auto& [did, trunk] : {std::pair{"+33123456789;npdi=1", "exact"},
                                   {"03456789", "seven"},
                                   {"456789", "six"},
                                   {"1", "any"},
                                   {"bob", "any"}}) {
    EXPECT_EQ(table->lookup(did).value().trunk, trunk) << did;
  }
  EXPECT_FALSE(RouteTable::load({configured("six", "*456789")}, {})->lookup("bob"));
}

TEST(RouteTable, AnApiRouteShadowsOnlyItsOwnTrunksAndEveryChangeCanBeUndone) {
  const auto table = RouteTable::load({configured("a", "100")}, {});
  const auto url = [&] { return std::get<core::WebhookHandler>(table->lookup("100").value().handler).url; };
  EXPECT_EQ(table->upsert_api_route(from_api("b", "100")).error().text(),
            "did pattern '100' already routed by config route (trunk 'a')");
  EXPECT_EQ(table->delete_api_route("a", "100").error().kind(), Kind::Conflict);
  EXPECT_EQ(table->delete_api_route("b", "100").error().kind(), Kind::NotFound);

  EXPECT_FALSE(table->upsert_api_route(from_api("a", "1 00", "http://first")).value());
  EXPECT_EQ(table->list().back().shadowed, true);
  const auto previous = table->upsert_api_route(from_api("a", "+100", "http://second")).value();
  EXPECT_EQ(url(), "http://second");
  table->restore_api_route("a", "100", previous);
  EXPECT_EQ(url(), "http://first");

  table->push_api_route(table->delete_api_route("a", "100").value());
  EXPECT_EQ(url(), "http://first");
  table->restore_api_route("a", "100", std::nullopt);
  EXPECT_TRUE(std::holds_alternative<core::StaticHandler>(table->lookup("100").value().handler));
}

TEST(InboundRoute, AViewShowsNeitherQueryNorCredentials) {
  EXPECT_EQ(
      base::write_json(from_api(" t ", " *123456 ", " https://user:p@ss@host/a@b?token=1 ").view(false)),
      R"({"trunk":"t","did":"*123456","source":"api","handler":{"type":"webhook","url":"https://…@host/a@b?…"}})");
  EXPECT_EQ(redact_url_query("http://host/a@b"), "http://host/a@b");
}

TEST(InboundRoute, TheHandlerIsReadWholeBeforeItsType) {
  const auto read = [](std::string_view handler) {
    const auto upsert = base::read_json<InboundRouteUpsert>(fmt::format(R"(["t","1",{}])", handler));
    return upsert ? upsert->handler.url : upsert.error().reason;
  };
  const std::pair<const char*, const char*> cases[] = {
      {R"({"url":"u","other":1,"type":"webhook"})", "u"},
      {R"(["webhook","u"])", "u"},
      {R"({"url":1,"type":"static"})", "unknown variant `static`, expected `webhook`"},
      {R"({"url":"u"})", "missing field `type`"},
      {"[]", "missing field `type`"},
      {R"({"type":"webhook"})", "missing field `url`"},
      {R"({"type":"webhook","url":null})", "invalid type: null, expected a string"},
      {R"({"url":{"a":1},"type":"webhook"})", "invalid type: map, expected a string"},
      {R"({"type":"webhook","url":"u","url":"u"})", "duplicate field `url`"},
      {R"(["webhook"])", "invalid length 0, expected struct variant InboundRouteHandlerSpec::Webhook with 1 element"},
  };
  for (const auto& [handler, outcome] : cases) EXPECT_EQ(read(handler), outcome);
}

}  // namespace
}  // namespace kelvaron::call
