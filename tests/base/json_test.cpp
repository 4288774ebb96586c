#include <gmock/gmock.h>

#include "base/json_record.h"

namespace kelvaron::base {
namespace {

struct Item {
  std::string name;
  std::optional<uint8_t> size;
  std::optional<Json> extra;

  static const JsonRecord& json_record() {
    static const JsonRecord record{
        "Item",
        {json_member<&Item::name>("name"), json_member<&Item::size>("size"),
         json_member<&Item::extra>("extra").defaulted().also_named("more").omitted_when_absent()}};
    return record;
  }
};

struct Order {
  std::vector<Item> items;
  float gain = 0.15F;
  bool urgent = false;

  static const JsonRecord& json_record() {
    static const JsonRecord record{"Order",
                                   {json_member<&Order::items>("items"), json_member<&Order::gain>("gain").defaulted(),
                                    json_member<&Order::urgent>("urgent").defaulted()}};
    return record;
  }
};

TEST(JsonRecord, ReadsEveryAcceptedFormAndWritesTheDeclaredOrder) {
  const std::pair<const char*, const char*> cases[] = {
      {R"( {"items":[]} )", R"({"items":[],"gain":0.15,"urgent":false})"},
      {R"([[["a",1]],2,true])", R"({"items":[{"name":"a","size":1}],"gain":2.0,"urgent":true})"},
      {"{\"x\":[{\"y\":\"\xff\"},[]],\"x\":{},\"gain\":1e39,\"items\":[]}",
       R"({"items":[],"gain":null,"urgent":false})"},
      {R"({"items":[{"more":{"b":1,"a":-2.5,"b":[null]},"name":"\ud83d\ude00\/\n\u0001"}]})",
       R"({"items":[{"name":"😀/\n\u0001","size":null,"extra":{"a":-2.5,"b":[null]}}],"gain":0.15,"urgent":false})"},
  };
  for (const auto& [text, written] : cases) {
    const auto order = read_json<Order>(text);
    ASSERT_TRUE(order) << text << ": " << order.error().to_string();
    EXPECT_EQ(write_json(*order), written);
  }
  EXPECT_EQ(dump_json(to_json_value(Order{})), R"({"gain":0.15,"items":[],"urgent":false})");
}

TEST(JsonRecord, TellsSyntaxErrorsFromDataErrorsAndNamesThePlace) {
  using enum JsonError::Kind;
  const std::tuple<const char*, JsonError::Kind, const char*> cases[] = {
      {"{\n}", Data, "missing field `items` at line 2 column 1"},
      {R"({"items":[{"name":"a"},{}]})", Data, "items[1]: missing field `name`"},
      {R"({"items":[{"extra":null,"more":)", Data, "items[0]: duplicate field `extra`"},
      {R"({"items":[],"urgent":null})", Data, "urgent: invalid type: null, expected a boolean"},
      {R"({"items":[{"size":256}]})", Data, "items[0].size: invalid value: integer `256`, expected u8"},
      {R"({"items":[{"size":1.0}]})", Data, "items[0].size: invalid type: floating point"},
      {R"({"items":[["a"]]})", Data, "items[0]: invalid length 1, expected struct Item with 3 elements"},
      {"7", Data, "invalid type: number, expected struct Order"},
      {"", Syntax, "EOF while parsing a value at line 1 column 0"},
      {"not json", Syntax, "expected ident"},
      {"[[],1,true,4]", Syntax, "trailing characters"},
      {R"({"items":[]}x)", Syntax, "trailing characters"},
      {R"({"items":[],})", Syntax, "trailing comma"},
      {R"({"items":[],"x":[1 2]})", Syntax, "x: expected `,` or `]`"},
      {R"({"items":[],"gain":01})", Syntax, "gain: invalid number"},
      {"{\"items\":[{\"name\":\"\xff\"}]}", Syntax, "items[0].name: invalid unicode"},
      {R"({"items":[{"name":"\ud800"}]})", Syntax, "items[0].name: lone surrogate"},
  };
  for (const auto& [text, kind, start] : cases) {
    const auto order = read_json<Order>(text);
    ASSERT_FALSE(order) << text;
    EXPECT_EQ(order.error().kind, kind) << text;
    EXPECT_THAT(order.error().to_string_with_path(), testing::StartsWith(start));
  }
}

TEST(JsonRecord, NoNestingOverflowsTheStack) {
  const std::string deep = std::string(1'000'000, '[') + std::string(1'000'000, ']');
  EXPECT_TRUE(read_json<Item>(R"({"skipped":)" + deep + R"(,"name":"a"})"));
  EXPECT_EQ(read_json<Item>(R"({"name":"a","extra":)" + deep + "}").error().reason, "recursion limit exceeded");
}

}  // namespace
}  // namespace kelvaron::base
