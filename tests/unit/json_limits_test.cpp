/*
 * Checks the guards this program puts around JSON text before and while it is parsed. The guards
 * are the nesting depth, the byte size, a refusal for settings files whose parsed value would be
 * much larger than the text, and a shape estimate of the memory a parse takes. Most cases are
 * built by two helpers: one nests arrays and objects to a chosen depth, and one repeats a
 * formatted item many times. The memory test compares the estimate against the glibc allocator's
 * own counters.
 */
#include "platform/json_limits.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <fmt/format.h>

namespace kavelo {
namespace {

// Alternates arrays and keyed objects around `inner`. For example, nested(3) gives `[{"k":[0]}]`,
// so `depth` is both the number of openers and the nesting depth.
std::string nested(std::size_t depth, std::string_view inner = "0") {
  std::string out;
  for (std::size_t i = 0; i < depth; ++i) out += i % 2 ? "{\"k\":" : "[";
  out += inner;
  // `i-- > 0` walks i from depth-1 down to 0, so each closer mirrors the opener made at the same
  // i.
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
  // The last case concatenates to `[][[]][]`, which expects the deepest point (2) and not the sum
  // of all openers.
  for (const auto& c : cases) EXPECT_EQ(json_nesting_depth(c.text), c.depth) << c.text;
  // The count stops soon after the bound, whatever follows.
  EXPECT_EQ(json_nesting_depth(nested(100000)), kJsonMaxDepth + 1);
}

TEST(JsonLimits, BoundsRefuseDeepAndLargeTextsWithTheirReason) {
  EXPECT_EQ(json_bounds_violation(nested(64)), std::nullopt);
  EXPECT_EQ(json_bounds_violation(nested(65)), "nested deeper than 64 levels");
  EXPECT_EQ(json_bounds_violation(nested(100000)), "nested deeper than 64 levels");
  // A quote, kJsonMaxBytes-2 letters and a quote make exactly kJsonMaxBytes bytes, so one added
  // space tips it over the limit.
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
  // With a second argument of 2, a text only three levels deep already gives nothing.
  EXPECT_EQ(parse_bounded_json(nested(3), 2), std::nullopt);
}

// Texts of the same size and very different shapes: how many times its size a value would take in memory is
// what decides, not the size alone; a small file always reads.
TEST(JsonLimits, ASettingsFileWhoseValueWouldTakeManyTimesItsSizeIsRefused) {
  // Joins n items with commas between `open` and `close`, formatting each item with its index i.
  // Doubled braces become literal braces and `{:012x}` becomes a 12-digit hex. For example,
  // repeat("[", "[]", "]", 3) is `[[],[],[]]`.
  auto repeat = [](std::string_view open, std::string_view item, std::string_view close, std::size_t n) {
    std::string text(open);
    for (std::size_t i = 0; i < n; ++i) text += fmt::format("{}{}", i ? "," : "", fmt::format(fmt::runtime(item), i));
    return text + std::string(close);
  };
  struct Case {
    const char* name;
    std::string text;
    bool refused;
  } cases[] = {
      {"empty arrays", repeat("[", "[]", "]", 1'000'000), true},
      {"empty objects in a record", repeat(R"({"setup_progress":[)", "{{}}", "]}", 1'000'000), true},
      {"members of empty objects", repeat("[", R"({{"a":{{}}}})", "]", 400'000), true},
      {"tiny members", repeat("{", R"("{}":1)", "}", 400'000), false},
      {"small numbers", repeat("[", "{}", "]", 1'000'000), false},
      {"server ids, one a line", repeat("[\n", "    \"{:012x}\"", "\n]", 200'000), false},
      {"member keys", repeat("{", R"("{:012x}":"0123456789abcdef0123456789abcdef0123456789a")", "}", 50'000), false},
      {"long texts", repeat("[", "\"{:0>2000}\"", "]", 2'000), false},
      {"a small file of empty arrays", repeat("[", "[]", "]", 1000), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto refusal = settings_json_refusal(c.text);
    // On failure, prints the refusal text (or "read") with the size, so the ratio can be judged.
    EXPECT_EQ(refusal.has_value(), c.refused) << (refusal ? *refusal : "read") << " (" << c.text.size() << " bytes)";
    if (refusal) {
      EXPECT_TRUE(refusal->starts_with("its value would take ")) << *refusal;
    }
  }
  EXPECT_EQ(settings_json_refusal("\xEF\xBB\xBF{}"), "expected value at line 1 column 1");
  // A depth refusal carries the bound's wording rather than a memory estimate.
  EXPECT_EQ(settings_json_refusal(std::string(65, '[') + std::string(65, ']')), "nested deeper than 64 levels");
  EXPECT_EQ(settings_json_refusal("{\"a\":"), std::nullopt) << "text that is not JSON is the parser's to refuse";
}

// The estimate is not below what the parse really takes from the allocator, for every shape the bound is about.
TEST(JsonLimits, TheShapesMemoryIsNoLessThanTheParseTakes) {
#if defined(__SANITIZE_ADDRESS__)
  // mallinfo2 reports the glibc arena, which does not see blocks taken by the sanitizer's
  // allocator.
  GTEST_SKIP() << "the sanitizer's allocator keeps its own books";
#else
  // Small blocks and those the allocator maps on their own (a large array).
  auto in_use = [] {
    // uordblks is the bytes in use in the arena and hblkhd the bytes in separately mapped blocks.
    // Their sum is the live heap.
    const auto info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
  };
  // Each item is repeated 20,000 times in one array, so per-element cost dominates any fixed
  // overhead.
  for (const std::string item : {"[]", "{}", "1", "\"\"", "\"0123456789abcdef0\"", "{\"a\":1}",
                                 "{\"0123456789abcdef0\":\"0123456789abcdef0\"}", "[[1],[2]]"}) {
    SCOPED_TRACE(item);
    std::string text = "[";
    for (int i = 0; i < 20'000; ++i) text += (i ? "," : "") + item;
    text += "]";
    const auto shape = json_shape(text);
    ASSERT_TRUE(shape);
    const std::size_t before = in_use();
    const auto value = nlohmann::json::parse(text);
    // `value` is still alive here, so the difference is what the parsed tree holds.
    const std::size_t taken = in_use() - before;
    EXPECT_GE(shape->memory, taken) << "the estimate is below what the parse took";
    // The estimate must lie between the real cost and three times it.
    EXPECT_LE(shape->memory, 3 * taken) << "the estimate is far above what the parse took";
  }
#endif
}

// Names are counted as the text gives them: an object that gives one twice keeps it once.
TEST(JsonLimits, ANameGivenTwiceIsCountedAsGiven) {
  // The text gives six names (a, b, c, c, a, d). The parsed value keeps one of each duplicate,
  // leaving four members: a, b, c and d.
  const std::string text = R"({"a":1,"b":{"c":2,"c":3},"a":[{"d":4}]})";
  const auto shape = json_shape(text);
  ASSERT_TRUE(shape);
  EXPECT_EQ(shape->names, 6u);
  EXPECT_EQ(json_member_count(nlohmann::json::parse(text)), 4u);
  // A truncated text has no shape.
  EXPECT_EQ(json_shape("{\"a\":"), std::nullopt);
}

}  // namespace
}  // namespace kavelo
