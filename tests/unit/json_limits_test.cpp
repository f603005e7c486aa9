#include "platform/json_limits.hpp"

#include <gtest/gtest.h>

namespace kavelo {
namespace {

std::string nested(std::size_t depth, std::string_view inner = "0") {
  std::string out;
  for (std::size_t i = 0; i < depth; ++i) out += i % 2 ? "{\"k\":" : "[";
  out += inner;
  for (std::size_t i = depth; i-- > 0;) out += i % 2 ? "}" : "]";
  return out;
}

TEST(JsonLimits, DepthCountsOnlyBracketsOutsideStrings) {
  struct Case {
    std::string text;
    std::size_t depth;
  } cases[] = {
      {"", 0},
      {"42", 0},
      {R"("[[[{{{")", 0},
      {R"(["\"[[[", "\\", [1]])", 2},
      {R"({"a":"}}}]]]","b":{"c":[]}})", 3},
      {nested(64), 64},
      {nested(64, ""), 64},
      {nested(10, R"("]]]]")"), 10},
      {"[]" "[[]]" "[]", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(json_nesting_depth(c.text), c.depth) << c.text;
  // The count stops soon after the bound, whatever follows.
  EXPECT_EQ(json_nesting_depth(nested(100000)), kJsonMaxDepth + 1);
}

TEST(JsonLimits, BoundsRefuseDeepAndLargeTextsWithTheirReason) {
  EXPECT_EQ(json_bounds_violation(nested(64)), std::nullopt);
  EXPECT_EQ(json_bounds_violation(nested(65)), "nested deeper than 64 levels");
  EXPECT_EQ(json_bounds_violation(nested(100000)), "nested deeper than 64 levels");
  const std::string at_limit = "\"" + std::string(kJsonMaxBytes - 2, 'x') + "\"";
  EXPECT_EQ(json_bounds_violation(at_limit), std::nullopt);
  EXPECT_EQ(json_bounds_violation(at_limit + " "), "larger than 8388608 bytes");
}

TEST(JsonLimits, BoundedParseGivesNothingForDeepOrInvalidTexts) {
  EXPECT_EQ(parse_bounded_json(R"({"a":[1,{"b":null}]})"), nlohmann::json::parse(R"({"a":[1,{"b":null}]})"));
  EXPECT_EQ(parse_bounded_json(nested(64)), nlohmann::json::parse(nested(64)));
  EXPECT_EQ(parse_bounded_json(nested(65)), std::nullopt);
  EXPECT_EQ(parse_bounded_json(nested(100000)), std::nullopt);
  EXPECT_EQ(parse_bounded_json("{\"a\":"), std::nullopt);
  EXPECT_EQ(parse_bounded_json(nested(3), 2), std::nullopt);
}

}  // namespace
}  // namespace kavelo
