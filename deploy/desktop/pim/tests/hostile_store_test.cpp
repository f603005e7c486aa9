// Store files as large as a store may be, of the shapes that once cost minutes or hours per command (one
// attendee address of "mailto:" over and over, a street of line breaks, a long query against long notes, runs
// of combining marks, many contacts or calendars against a long query, many reminders): each command gives
// its answer. The bench times the same shapes.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "deploy/desktop/pim/bench/hostile_stores.hpp"
#include "deploy/desktop/pim/commands.hpp"
#include "deploy/desktop/pim/file_store.hpp"
#include "time_zone.hpp"

namespace kavelo::pim {
namespace hostile {
// A shape shows as its name in the test's messages.
void PrintTo(const Shape& shape, std::ostream* out) { *out << shape.name; }
}  // namespace hostile

namespace {

namespace fs = std::filesystem;

// The start of a long value, for a message that stays readable.
std::string head(const json& value) { return value.dump().substr(0, 300); }

// A folder of the test's own under /tmp, removed with everything in it at the end of the test (also when an
// assertion ends it early); empty when it could not be made.
struct Folder {
  fs::path path;
  Folder() {
    char pattern[] = "/tmp/kavelo-pim-shape-XXXXXX";
    if (::mkdtemp(pattern)) path = pattern;
  }
  ~Folder() {
    if (!path.empty()) fs::remove_all(path);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
};

class HostileStore : public ::testing::TestWithParam<hostile::Shape> {};

TEST_P(HostileStore, EachCommandAnswers) {
  const testing::ScopedTimeZone zone("UTC");
  const Folder folder;
  ASSERT_FALSE(folder.path.empty());
  const hostile::Case c = GetParam().make(hostile::store_bytes);
  const fs::path store = folder.path / "store.json";
  std::ofstream(store, std::ios::binary) << c.store.dump();
  ASSERT_LE(fs::file_size(store), hostile::store_bytes);

  Args args{"kavelo-pim"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const json answer = run(args, *file_platform(store.string(), store_use(args)));
  // Compared whole; only the start of each is shown, some answers being megabytes long.
  EXPECT_TRUE(answer == c.answer) << "answer:   " << head(answer) << "\nexpected: " << head(c.answer);
}

INSTANTIATE_TEST_SUITE_P(Shapes, HostileStore, ::testing::ValuesIn(hostile::shapes()),
                         [](const ::testing::TestParamInfo<hostile::Shape>& info) {
                           std::string name = info.param.name;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

// Stores with a member of another type than the store gives it (statuses as a list or a text, a list as an
// object or a number, requests as a list or a text), some with the request answered later on a thread of the
// store's own: every command answers without an exception on any thread. The reader reads such a member as
// best it can; a change that would go into it fails the save. Where an answer shows the shape, it is given.
struct WrongType {
  const char* name;
  json members;  // over a store of one calendar and one reminder list, each the default
  std::vector<std::pair<std::vector<std::string>, json>> answers;
};
void PrintTo(const WrongType& shape, std::ostream* out) { *out << shape.name; }

const std::vector<std::vector<std::string>> every_command = {
    {"status"},
    {"events", "--from", "2024-05-01T00:00:00Z", "--to", "2024-05-02T00:00:00Z"},
    {"contacts", "--query", "ann"},
    {"event-create", "--title", "x", "--start", "2024-05-01T09:00:00Z", "--end", "2024-05-01T10:00:00Z"},
    {"reminders-list"},
    {"reminder-create", "--title", "x"},
};

std::vector<WrongType> wrong_types() {
  const json later = {{"answer", "grant"}, {"delay_ms", 50}};
  const json not_determined = {{"calendar", "not_determined"}, {"contacts", "not_determined"}, {"reminders", "not_determined"}};
  const json event_ok = {{"calendar", "Home"}, {"ok", true}}, reminder_ok = {{"list", "Todo"}, {"ok", true}};
  const json save_failed = {{"error", "save_failed"}};
  const json granted = {{"events", 3}, {"reminders", 3}, {"contacts", 3}};
  // The statuses cannot be written back: the access an answered request gives holds for the run.
  const std::vector<std::pair<std::vector<std::string>, json>> asked_each_run = {
      {every_command[0], not_determined}, {every_command[3], event_ok}, {every_command[4], {{"reminders", json::array()}}},
      {every_command[5], reminder_ok}};
  return {
      {"authorization_list_answered_later", {{"authorization", json::array()}, {"requests", {{"reminders", later}, {"events", later}}}},
       asked_each_run},
      {"authorization_list_answered_at_once", {{"authorization", json::array()}}, asked_each_run},
      {"authorization_text", {{"authorization", "granted"}, {"requests", {{"reminders", later}}}}, asked_each_run},
      {"authorization_number", {{"authorization", 3}, {"requests", {{"contacts", later}}}}, asked_each_run},
      {"events_object",
       {{"authorization", granted}, {"events", {{"team", {{"title", "Team"}, {"start", "2024-05-01T09:00:00Z"},
                                                           {"end", "2024-05-01T10:00:00Z"}}}}}},
       {{every_command[3], save_failed}, {every_command[5], reminder_ok}}},
      {"events_number", {{"authorization", granted}, {"events", 7}}, {{every_command[3], save_failed}}},
      {"reminders_text", {{"authorization", granted}, {"reminders", "Call"}},
       {{every_command[4], {{"reminders", {{{"list", ""}, {"title", ""}}}}}}, {every_command[5], save_failed},
        {every_command[3], event_ok}}},
      {"reminders_true_answered_later",
       {{"authorization", {{"reminders", 0}}}, {"requests", {{"reminders", later}}}, {"reminders", true}},
       {{every_command[5], save_failed}}},
      {"requests_list", {{"requests", json::array({later})}}, {{every_command[3], event_ok}}},
      {"request_text", {{"requests", {{"reminders", "never"}}}}, {{every_command[4], {{"reminders", json::array()}}}}},
      {"fetch_list", {{"authorization", granted}, {"reminders_fetch", json::array({"never"})}},
       {{every_command[4], {{"reminders", json::array()}}}}},
      {"nulls", {{"authorization", nullptr}, {"events", nullptr}, {"reminders", nullptr}, {"requests", nullptr}},
       {{every_command[3], event_ok}, {every_command[5], reminder_ok}}},
  };
}

class WrongTypedStore : public ::testing::TestWithParam<WrongType> {};

TEST_P(WrongTypedStore, EachCommandAnswers) {
  const testing::ScopedTimeZone zone("UTC");
  const Folder folder;
  ASSERT_FALSE(folder.path.empty());
  json store = {{"calendars", {{{"id", "home"}, {"title", "Home"}, {"type", "event"}},
                               {{"id", "todo"}, {"title", "Todo"}, {"type", "reminder"}}}},
                {"default_calendars", {{"event", "home"}, {"reminder", "todo"}}}};
  store.update(GetParam().members);
  const fs::path path = folder.path / "store.json";
  for (const auto& command : every_command) {
    SCOPED_TRACE(command.front());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << store.dump();
    Args args{"kavelo-pim"};
    args.insert(args.end(), command.begin(), command.end());
    json answer;
    ASSERT_NO_THROW(answer = run(args, *file_platform(path.string(), store_use(args))));
    EXPECT_TRUE(answer.is_object()) << answer;
    EXPECT_NE(answer, PimError("encode"));
    for (const auto& [with, expected] : GetParam().answers)
      if (with == command) {
        EXPECT_EQ(answer, expected);
      }
    // A save that failed left the lists as they were.
    if (answer == PimError("save_failed")) {
      std::ifstream in(path, std::ios::binary);
      const json saved = json::parse(in);
      for (const char* key : {"events", "reminders"})
        EXPECT_EQ(saved.contains(key) ? saved[key] : json(), store.contains(key) ? store[key] : json()) << key;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, WrongTypedStore, ::testing::ValuesIn(wrong_types()),
                         [](const ::testing::TestParamInfo<WrongType>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kavelo::pim
