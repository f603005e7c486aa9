/*
 * Tests the argument helpers, the one-line JSON writer and subcommand dispatch. arg returns the
 * element after the first match of a name anywhere in the list, and integer_option and flag_option
 * read the value after an option, falling back to a default or to off. output_line writes compact
 * JSON with keys sorted and slashes escaped, or an encode error for invalid UTF-8. run gives the
 * usage error for anything but an exact subcommand, and then makes no platform call.
 */
#include "deploy/desktop/pim/frame.hpp"

#include <gtest/gtest.h>

#include "deploy/desktop/pim/commands.hpp"
#include "deploy/desktop/pim/memory_store.hpp"

namespace kavelo::pim {
namespace {

// Repeated names and option-like values show that lookup takes the first match and never skips
// values that look like options; "--query" first sits at index 2, so its value is "--limit".
const Args query_args{"/bin/kavelo-pim", "contacts", "--query", "--limit", "--limit", "5", "--query", "later"};

TEST(Arg, SearchesTheWholeListAndTakesTheFirstOccurrence) {
  EXPECT_EQ(arg(query_args, "--query"), "--limit");
  EXPECT_EQ(arg(query_args, "--limit"), "--limit");  // the element after the first "--limit"
  EXPECT_EQ(arg(query_args, "contacts"), "--query");  // the subcommand is searched too
  EXPECT_EQ(arg(query_args, "/bin/kavelo-pim"), "contacts");
  EXPECT_EQ(arg(query_args, "later"), std::nullopt);  // last element: no value
  EXPECT_EQ(arg(query_args, "--missing"), std::nullopt);
  EXPECT_EQ(arg({"p", "events", "--limit=5"}, "--limit"), std::nullopt);  // "=" does not join
  EXPECT_EQ(arg({"p", "events", "--query", ""}, "--query"), "");
  EXPECT_EQ(arg({"p", "events", "--Query", "x"}, "--query"), std::nullopt);
}

// Fifty is the default and no accepted text parses to it, so any rejection shows as 50; one past
// either int64 limit is rejected rather than wrapped.
TEST(IntegerOption, AcceptsOnlySignedDecimalIntegersInRange) {
  const struct {
    const char* text;
    std::int64_t expected;
  } cases[] = {
      {"5", 5},          {"+7", 7},       {"007", 7},  {"-3", -3},  {"0", 0},   {"-0", 0},
      {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
      {" 7", 50},        {"7 ", 50},      {"7.0", 50}, {"1e3", 50}, {"", 50},   {"+", 50},
      {"-", 50},         {"+-5", 50},     {"--5", 50}, {"1,000", 50}, {"٣", 50}, {"abc", 50},
      {"9223372036854775808", 50},        {"-9223372036854775809", 50},
  };
  for (const auto& c : cases)
    EXPECT_EQ(integer_option({"p", "events", "--limit", c.text}, "--limit", 50), c.expected) << c.text;
  // An option in last place has no value, so the default is used.
  EXPECT_EQ(integer_option({"p", "events", "--limit"}, "--limit", 50), 50);  // last: absent
  EXPECT_EQ(integer_option({"p", "events"}, "--limit", 25), 25);
}

TEST(FlagOption, IsOnOnlyForExactlyOne) {
  EXPECT_TRUE(flag_option({"p", "event-create", "--all-day", "1"}, "--all-day"));
  // Only the exact text "1" turns the flag on, so "01" and " 1" are off.
  for (const char* off : {"true", "01", "", "yes", "0", " 1"})
    EXPECT_FALSE(flag_option({"p", "event-create", "--all-day", off}, "--all-day")) << off;
  EXPECT_FALSE(flag_option({"p", "event-create", "--all-day"}, "--all-day"));
}

TEST(OutputLine, IsCompactSortedAtEveryDepthAndEscapesSlashes) {
  // Keys go in out of order at two depths and inside an array, so sorting is checked at every
  // level; "a\\/b" escapes its backslash and its slash separately.
  const json value = {{"zeta", {{"b", true}, {"a", json::array({"x/y", "a\\/b"})}}},
                      {"all_day", false},
                      {"attendees", json::array({json{{"y", "1"}, {"x", "2"}}})}};
  EXPECT_EQ(output_line(value),
            R"({"all_day":false,"attendees":[{"x":"2","y":"1"}],"zeta":{"a":["x\/y","a\\\/b"],"b":true}})"
            "\n");
}

TEST(OutputLine, KeepsOneLineAndWritesNonAsciiAsItself) {
  // Line breaks and control bytes are escaped, so the output stays on one line.
  EXPECT_EQ(output_line(json{{"notes", "one\ntwo\r\tq\"\x01"}}), "{\"notes\":\"one\\ntwo\\r\\tq\\\"\\u0001\"}\n");
  EXPECT_EQ(output_line(json{{"title", "Café 🎉"}}), "{\"title\":\"Café 🎉\"}\n");
}

TEST(OutputLine, InvalidUtf8GivesTheEncodeError) {
  // The bad text is nested inside an array of objects, yet the whole answer becomes the error.
  for (const char* bad : {"\xff", "ab\xc3", "\xed\xa0\x80", "\xc0\xaf"})
    EXPECT_EQ(output_line(json{{"events", json::array({json{{"title", bad}}})}}), "{\"error\":\"encode\"}\n");
}

TEST(Dispatch, AnythingButAnExactSubcommandIsTheUsageError) {
  MemoryPlatform platform{StoreData{}};
  const json usage = {{"error", "usage"}, {"usage", usage_text}};
  // A case difference, a trailing space, a prefix of a subcommand, or an option before the
  // subcommand each count as usage.
  for (const Args& args : {Args{"p"}, Args{"p", ""}, Args{"p", "Status"}, Args{"p", "status "}, Args{"p", "list"},
                           Args{"p", "event"}, Args{"p", "--limit", "status"}})
    EXPECT_EQ(run(args, platform), usage) << json(args).dump();
  // Each option is searched with a trailing space, so "--start" is not matched by "--start-day".
  EXPECT_EQ(usage_text.substr(0, usage_text.find('\n')),
            "kavelo-pim status | events | contacts | event-create | reminders-list | reminder-create");
  // Every option a subcommand reads is named.
  for (const char* option : {"--from", "--to", "--limit", "--query", "--title", "--start", "--end", "--all-day",
                             "--start-day", "--end-day", "--location", "--notes", "--calendar", "--before", "--due",
                             "--list"})
    EXPECT_NE(usage_text.find(std::string(option) + " "), std::string_view::npos) << option;
  // A usage answer never reaches the platform.
  EXPECT_TRUE(platform.calls().empty());
}

}  // namespace
}  // namespace kavelo::pim
