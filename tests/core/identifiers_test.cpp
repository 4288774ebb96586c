#include <gtest/gtest.h>

#include "core/did_pattern.h"
#include "core/safe_id.h"

namespace kelvaron::core {
namespace {

TEST(DidPattern, RanksExactOverLongerSuffixOverAny) {
  const std::string number = normalize_did("+33 (1) 23-45-67-89;ext=7");
  ASSERT_EQ(number, "33123456789");
  std::optional<DidRank> previous;
  for (const char* text : {" * ", "* 456789", "*33123456789", "+33123456789"}) {
    const auto rank = DidPattern::parse(text).value().matches(number);
    EXPECT_GT(rank, previous) << text;
    previous = rank;
  }
  for (const char* text : {"123456789", "0033123456789", "*331234"}) {
    EXPECT_FALSE(DidPattern::parse(text).value().matches(number)) << text;
  }
  EXPECT_EQ(DidPattern::parse("* 45-67-89").value().to_string(), "*456789");
}

TEST(SafeId, NothingUnsafeBecomesAPathComponent) {
  for (const std::string& id : {std::string(128, 'a'), std::string("a.b-c_d.")}) EXPECT_EQ(safe_id_or_hash(id), id);
  for (const std::string& id : std::vector<std::string>{"", ".a", "a..b", "a/b", "a@b", "é", std::string(129, 'a')}) {
    EXPECT_FALSE(is_safe_id(id)) << id;
    EXPECT_TRUE(is_safe_id(safe_id_or_hash(id))) << id;
  }
  EXPECT_EQ(safe_id_or_hash("/"), "rec-af63a24c860189fe");
  EXPECT_EQ(encode_path_component(".."), "%2E%2E");
  EXPECT_EQ(encode_path_component("a.b~/ %é"), "a.b~%2F%20%25%C3%A9");
}

}  // namespace
}  // namespace kelvaron::core
