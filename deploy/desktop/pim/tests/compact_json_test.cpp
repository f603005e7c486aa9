// The compact form of a store file against the library's own reading of the same text: the same values, and a
// change written into the text with every other byte kept, for texts of odd shapes and values at every bound of
// the form.
#include "deploy/desktop/pim/compact_json.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "deploy/desktop/pim/commands.hpp"
#include "deploy/desktop/pim/file_store.hpp"
#include "time_zone.hpp"

namespace kavelo::pim {
namespace {

using nlohmann::json;

// Lengths and numbers on each side of every place where the form's head changes its size.
const std::vector<std::size_t> lengths = {0, 1, 23, 24, 25, 255, 256, 65535, 65536, 70000};
const std::vector<std::string> numbers = {
    "0", "-0", "1", "23", "24", "25", "255", "256", "65535", "65536", "4294967295", "4294967296",
    "18446744073709551615", "-1", "-24", "-25", "-256", "-257", "-65536", "-65537", "-4294967296", "-4294967297",
    "-9223372036854775808", "0.0", "-0.0", "1.5", "1e300", "2.5e-308", "18446744073709551616", "123456789.125"};

// Texts whose written form the library decides: duplicate keys (the last one stands), keys out of order and
// beyond ASCII, escapes, empty and nested containers, every kind of value.
std::vector<std::string> odd_texts() {
  std::vector<std::string> texts = {
      R"({})",
      R"({"b": 1, "a": 2, "b": 3, "a": {"y": [], "x": {}, "y": [1, {"z": null}]}})",
      R"({"\u00e9": 1, "Z": 2, "a": 3, "": 4, "\u0000": 5, "\ud83d\ude00": 6, "ab": 7, "a\u0000b": 8})",
      R"({"x": "a\"b\\c\n\r\t\b\f\u0001\u001f\u007f/\u00e9\ud83d\ude00 end"})",
      R"({"e": {}, "f": [], "g": [{}], "h": null, "t": true, "u": false, "n": [[[], [[{}]]], {"a": [{"b": []}]}]})",
      R"({"list": [1, "two", null, true, false, 1.25, {"k": "v"}, [3]], "object": {"list": [{"a": 1, "a": 2}]}})",
  };
  std::string all = R"({"numbers": [)";
  for (std::size_t i = 0; i < numbers.size(); ++i) all += (i ? "," : "") + numbers[i];
  all += "], \"texts\": [";
  for (std::size_t i = 0; i < lengths.size(); ++i) all += fmt::format("{}\"{}\"", i ? "," : "", std::string(lengths[i], 'x'));
  all += "], \"keys\": {";
  for (std::size_t i = 0; i < lengths.size(); ++i)
    all += fmt::format("{}\"{}\": {}", i ? "," : "", std::string(lengths[i], 'k'), i);
  texts.push_back(all + "}}");
  return texts;
}

// The text `edited_text` gives, whole.
std::optional<std::string> written(std::string_view text, const compact::Edit& edit, std::size_t bound) {
  const auto doc = compact::Document::read(text);
  if (!doc) return "not read";
  const auto edited = compact::edited_text(text, *doc, edit, bound);
  if (!edited) return std::nullopt;
  return std::string(edited->before) + edited->inserted + std::string(edited->after);
}

// A change is written into the text as it stands: every other byte stays (numbers as written, members of one
// name, a byte-order mark, spaces, escapes), and the change goes where a reader takes it from (the last member of
// a name).
TEST(CompactJson, AChangeKeepsEveryOtherByteOfTheText) {
  const compact::Edit append{.member = "events", .key = std::nullopt, .item = json{{"k", 1}}};
  const compact::Edit set{.member = "authorization", .key = "events", .item = 3};
  const struct {
    std::string text;
    const compact::Edit& edit;
    std::optional<std::string> written;
  } cases[] = {
      {R"({"a": 1})", append, R"({"a": 1,"events":[{"k":1}]})"},
      {R"({})", append, R"({"events":[{"k":1}]})"},
      {R"({ })", set, R"({"authorization":{"events":3} })"},
      {"\xef\xbb\xbf { \"events\" : [ 1 , 2 ] }\n", append, "\xef\xbb\xbf { \"events\" : [ 1 , 2,{\"k\":1} ] }\n"},
      {R"({"events": [ ]})", append, R"({"events": [{"k":1} ]})"},
      {R"({"events": null, "b": 2})", append, R"({"events": [{"k":1}], "b": 2})"},
      {R"({"events": [1], "n": 123456789012345678901234567890, "events": [2], "f": 1e-400, "g": -0, "h": 1E+2})",
       append, R"({"events": [1], "n": 123456789012345678901234567890, "events": [2,{"k":1}], "f": 1e-400, "g": -0, "h": 1E+2})"},
      {R"({"\u0065vents": ["]", {"x": "[\"{"}]})", append, R"({"\u0065vents": ["]", {"x": "[\"{"},{"k":1}]})"},
      {R"({"authorization": {"events": 0, "events": 2, "x": "a\"}b"}})", set,
       R"({"authorization": {"events": 0, "events": 3, "x": "a\"}b"}})"},
      {R"({"authorization": {"x": [{"y": "]"}]}, "z": 1})", set, R"({"authorization": {"x": [{"y": "]"}],"events":3}, "z": 1})"},
      {R"({"authorization": null})", set, R"({"authorization": {"events":3}})"},
      {R"({"authorization": {}})", set, R"({"authorization": {"events":3}})"},
      // A member of a type the change cannot go into.
      {R"({"events": {}})", append, std::nullopt},
      {R"({"events": [], "events": 1})", append, std::nullopt},
      {R"({"authorization": []})", set, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(written(c.text, c.edit, 1 << 24), c.written) << c.text;
}

// The bound holds for the text as written: at the bound it is written, a byte past it not.
TEST(CompactJson, AChangedTextPastTheBoundIsNone) {
  const std::string text = R"({"events": [1, 2]})";
  const compact::Edit append{.member = "events", .key = std::nullopt, .item = "x"};
  const std::string whole = R"({"events": [1, 2,"x"]})";
  EXPECT_EQ(written(text, append, whole.size()), whole);
  EXPECT_EQ(written(text, append, whole.size() - 1), std::nullopt);
}

TEST(CompactJson, ReadsEveryValueAsTheLibraryDoes) {
  for (std::size_t length : lengths) {
    const std::string value(length, 'v');
    const auto doc = compact::Document::read(fmt::format(R"({{"t": "{}", "after": 1}})", value));
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->root().find("t")->text(), value) << length;
    EXPECT_EQ(doc->root().find("after")->unsigned_number(), 1u) << length;
  }
  for (const std::string& number : numbers) {
    const json built = json::parse(number);
    const auto doc = compact::Document::read(fmt::format(R"({{"n": {}, "after": true}})", number));
    ASSERT_TRUE(doc);
    const compact::Value n = *doc->root().find("n");
    if (built.is_number_float()) EXPECT_EQ(n.float_number(), built.get<double>()) << number;
    else if (built.is_number_unsigned() || built.get<std::int64_t>() == 0)
      EXPECT_EQ(n.unsigned_number(), built.get<std::uint64_t>()) << number;
    else EXPECT_EQ(n.signed_number(), built.get<std::int64_t>()) << number;
    EXPECT_TRUE(doc->root().find("after")->boolean()) << number;
  }
  // What is not a JSON object is no document.
  for (const char* text : {"", "[]", "1", "\"x\"", "{", "{} {}", R"({"a": 1,})", "{\"a\": \"\xff\"}"})
    EXPECT_FALSE(compact::Document::read(text)) << text;
  // Nor is a text with bytes after the document, behind a NUL byte (the library's reader stops at one).
  using namespace std::string_view_literals;
  for (const std::string_view text : {"{}\0"sv, "{\"a\": 1}\0 this is not JSON {{{ \xff"sv, "{\"a\": 1}\n\0\n"sv})
    EXPECT_FALSE(compact::Document::read(text)) << text.size();
}

// The real program over stores of odd shapes: each change is written into the file as it stands.
class StoreChanges : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kavelo-pim-compact-XXXXXX";
    folder_ = ::mkdtemp(pattern);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  std::string write(const std::string& bytes) {
    const std::string path = (folder_ / "store.json").string();
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  std::string read() const {
    std::ifstream in(folder_ / "store.json", std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }
  std::filesystem::path folder_;
};

// The members every store of the test holds: access, one calendar and one list.
const std::string base = R"("authorization": {"events": 3, "reminders": 3, "contacts": 0},
  "calendars": [{"id": "home", "title": "Home", "type": "event"}, {"id": "todo", "title": "Todo", "type": "reminder"}],
  "default_calendars": {"event": "home", "reminder": "todo"})";

TEST_F(StoreChanges, KeepEveryOtherByteOfTheFile) {
  const testing::ScopedTimeZone zone("UTC");
  const std::string event =
      R"({"all_day":false,"calendar":"home","end":"2024-05-01T10:00:00Z","start":"2024-05-01T09:00:00Z","title":"x"})";
  for (const std::string& text : odd_texts()) {
    const std::string store = "{" + base + (text == "{}" ? "" : ", " + text.substr(1, text.size() - 2)) + "}";
    SCOPED_TRACE(store);
    write(store);
    EXPECT_EQ(run({"p", "event-create", "--title", "x", "--start", "2024-05-01T09:00:00Z", "--end",
                   "2024-05-01T10:00:00Z"},
                  *file_platform((folder_ / "store.json").string(), StoreUse::create)),
              (json{{"calendar", "Home"}, {"ok", true}}));
    std::string expected = store.substr(0, store.size() - 1) + R"(,"events":[)" + event + "]}";
    EXPECT_EQ(read(), expected);
    // An answered request's status goes into `authorization`, in place of the one it held.
    const json answer = run({"p", "contacts"}, *file_platform((folder_ / "store.json").string()));
    EXPECT_EQ(answer, (json{{"contacts", json::array()}}));
    expected.replace(expected.find(R"("contacts": 0)"), 13, R"("contacts": 3)");
    EXPECT_EQ(read(), expected);
  }
}

// A text in each length around the bounds of the form's head is read as the text it is: the event's title is
// printed whole, and the store stays a store.
TEST_F(StoreChanges, TextsOfEveryLengthAreReadWhole) {
  const testing::ScopedTimeZone zone("UTC");
  for (std::size_t length : lengths) {
    const std::string title(length, 't');
    write("{" + base + fmt::format(R"(, "events": [{{"title": "{}", "start": "2024-05-01T09:00:00Z",
        "end": "2024-05-01T10:00:00Z", "calendar": "home", "notes": "{}"}}]}})", title, std::string(length, 'n')));
    const json answer = run({"p", "events", "--from", "2024-05-01T00:00:00Z", "--to", "2024-05-02T00:00:00Z"},
                            *file_platform((folder_ / "store.json").string()));
    ASSERT_TRUE(answer.contains("events")) << length << ": " << answer.dump().substr(0, 200);
    ASSERT_EQ(answer["events"].size(), 1u) << length;
    EXPECT_EQ(answer["events"][0]["title"], title) << length;
  }
}

}  // namespace
}  // namespace kavelo::pim
