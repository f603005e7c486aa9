#include "deploy/desktop/pim/file_store.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>
#include <csignal>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "deploy/desktop/pim/commands.hpp"

namespace kavelo::pim {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class StoreFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kavelo-pim-test-XXXXXX";
    folder_ = ::mkdtemp(pattern);
  }
  void TearDown() override { fs::remove_all(folder_); }

  std::string write(const std::string& name, const std::string& bytes) {
    const fs::path path = folder_ / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path folder_;
};

TEST_F(StoreFolder, AtomicWriteReplacesTheFileAndKeepsItsMode) {
  const std::string path = write("store.json", "old");
  ::chmod(path.c_str(), 0600);
  ASSERT_TRUE(write_file_atomically(path, "new contents"));
  EXPECT_EQ(read(path), "new contents");
  struct stat info {};
  ::stat(path.c_str(), &info);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(files(), std::vector<std::string>{"store.json"});
}

TEST_F(StoreFolder, AFailedWriteLeavesNothingBehind) {
  const std::string path = write("store.json", "old");
  EXPECT_FALSE(write_file_atomically((folder_ / "missing" / "store.json").string(), "x"));
  // A folder where the file should be: the rename fails after the temporary file was written.
  fs::create_directory(folder_ / "taken");
  fs::create_directory(folder_ / "taken" / "inside");
  EXPECT_FALSE(write_file_atomically((folder_ / "taken").string(), "x"));
  EXPECT_EQ(read(path), "old");
  EXPECT_EQ(files(), (std::vector<std::string>{"store.json", "taken"}));
}

TEST_F(StoreFolder, AnAnsweredRequestIsRememberedInTheFile) {
  const std::string path = write("store.json", R"({"authorization": {"contacts": 0}, "calendars": []})");
  {
    auto platform = file_platform(path);
    EXPECT_NE(run({"p", "contacts"}, *platform).value("error", ""), "denied");
  }
  const json saved = json::parse(read(path));
  EXPECT_EQ(saved["authorization"]["contacts"], 3);
  EXPECT_EQ(saved["calendars"], json::array());  // the rest of the file stays
  EXPECT_EQ(run({"p", "status"}, *file_platform(path))["contacts"], "granted");
}

TEST_F(StoreFolder, TheVariableNamesTheStore) {
  const std::string path = write("store.json", R"({"authorization": {"events": 3, "contacts": 2}})");
  ::setenv(store_variable, path.c_str(), 1);
  EXPECT_EQ(run({"p", "status"}, *platform_from_environment()),
            (json{{"calendar", "granted"}, {"contacts", "denied"}, {"reminders", "not_determined"}}));
  ::unsetenv(store_variable);
  EXPECT_EQ(run({"p", "status"}, *platform_from_environment())["calendar"], "restricted");
}

// A store file past the bounds of a store, or one that is not a regular file, reads as a store that cannot be
// reached, as a damaged one does: no run crashes on a deep file, waits on a FIFO or reads a device for good.
TEST_F(StoreFolder, AFileBeyondTheBoundsOfAStoreOrNotARegularFileIsNotRead) {
  const std::string granted = R"({"authorization": {"events": 3}, )";
  const auto nested = [](const char* key, std::size_t depth) {
    return fmt::format(R"("{}": {}{})", key, std::string(depth, '['), std::string(depth, ']'));
  };
  const std::string deep_event = R"("events": [{"title": "t", "start": "2024-05-01T09:00:00Z", "end": "2024-05-01T10:00:00Z", )" +
                                 nested("extra", 150'000) + "}]";
  // Within the bound: 64 levels, the document itself counted.
  write("within.json", granted + nested("extra", 63) + "}");
  write("deeper.json", granted + nested("extra", 64) + "}");
  write("deep_event.json", granted + deep_event + "}");
  // Brackets inside a text are no nesting, an escaped quote ends no text.
  write("brackets_in_text.json", granted + R"("notes": "\"[{)" + std::string(100, '[') + "\"}");
  {
    std::ofstream big(folder_ / "big.json", std::ios::binary);
    big << granted << R"("notes": ")";
    const std::string block(1024 * 1024, 'x');
    for (int i = 0; i < 16; ++i) big << block;
    big << "\"}";
  }
  write("just_under.json", granted + R"("notes": ")" + std::string(15 * 1024 * 1024, 'x') + "\"}");
  ASSERT_EQ(::mkfifo((folder_ / "fifo.json").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", folder_ / "zero.json");
  fs::create_symlink("within.json", folder_ / "link.json");
  fs::create_symlink("within.json/", folder_ / "slash-link.json");
  const json reachable = {{"calendar", "granted"}, {"contacts", "not_determined"}, {"reminders", "not_determined"}};
  const json unreachable = {{"calendar", "restricted"}, {"contacts", "restricted"}, {"reminders", "restricted"}};
  const struct {
    const char* name;
    json status;
  } cases[] = {{"within.json", reachable},    {"link.json", reachable},        {"just_under.json", reachable},
               {"brackets_in_text.json", reachable},
               {"deeper.json", unreachable},  {"deep_event.json", unreachable}, {"big.json", unreachable},
               {"fifo.json", unreachable},    {"zero.json", unreachable},
               // A path ending in "/" names a folder, never the file.
               {"within.json/", unreachable}, {"link.json/", unreachable}, {"slash-link.json", unreachable},
               {"within.json/.", unreachable}};
  for (const auto& c : cases)
    EXPECT_EQ(run({"p", "status"}, *file_platform(folder_.string() + "/" + c.name)), c.status) << c.name;
  EXPECT_FALSE(write_file_atomically(folder_.string() + "/within.json/", "{}"));
  EXPECT_EQ(read((folder_ / "within.json").string()), granted + nested("extra", 63) + "}");
}

// In a store folder another user can write, a link planted where the save makes its temporary file (the name
// an earlier version derived from the process id) or its lock file must not take the write elsewhere; and a
// store path that is itself a link keeps leading to the same file, which receives the change.
TEST_F(StoreFolder, ASaveWritesNothingThroughAPlantedLinkAndKeepsTheStoreLink) {
  const std::string store = R"({"authorization": {"reminders": 3},
    "calendars": [{"id": "todo", "title": "Todo", "type": "reminder"}], "default_calendars": {"reminder": "todo"}})";
  const fs::path outside = folder_ / "outside";
  fs::create_directory(outside);
  const auto titles = [&](const std::string& path) {
    std::vector<std::string> out;
    for (const json& r : json::parse(read(path)).value("reminders", json::array())) out.push_back(r["title"]);
    return out;
  };

  // A link under the name the temporary file once had: the victim outside stays as it was.
  const std::string plain = write("plain.json", store);
  write("outside/victim", "precious");
  fs::create_symlink(outside / "victim", fmt::format("{}.tmp-{}", plain, ::getpid()));
  EXPECT_EQ(run({"p", "reminder-create", "--title", "one"}, *file_platform(plain, StoreUse::create)), (json{{"list", "Todo"}, {"ok", true}}));
  EXPECT_EQ(read((outside / "victim").string()), "precious");
  EXPECT_FALSE(fs::is_symlink(plain));
  EXPECT_EQ(titles(plain), std::vector<std::string>{"one"});

  // A lock file planted as a link is not followed: nothing is made where it leads, and the save fails.
  const std::string locked = write("locked.json", store);
  fs::create_symlink(outside / "made-by-lock", locked + ".lock");
  EXPECT_EQ(run({"p", "reminder-create", "--title", "two"}, *file_platform(locked, StoreUse::create)), PimError("save_failed"));
  EXPECT_FALSE(fs::exists(outside / "made-by-lock"));
  EXPECT_EQ(read(locked), store);

  // The store path is a link into another folder: the link stays, the file it leads to gets the change.
  fs::create_directory(folder_ / "data");
  const std::string real = write("data/real.json", store);
  ::chmod(real.c_str(), 0640);
  const fs::path link = folder_ / "link.json";
  fs::create_symlink("data/real.json", link);
  EXPECT_EQ(run({"p", "reminder-create", "--title", "three"}, *file_platform(link.string(), StoreUse::create)),
            (json{{"list", "Todo"}, {"ok", true}}));
  ASSERT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), "data/real.json");
  EXPECT_EQ(titles(real), std::vector<std::string>{"three"});
  struct stat info {};
  ::stat(real.c_str(), &info);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  // The lock is beside the file the link leads to, none beside the link.
  std::vector<std::string> data_files;
  for (const auto& entry : fs::directory_iterator(folder_ / "data")) data_files.push_back(entry.path().filename());
  std::sort(data_files.begin(), data_files.end());
  EXPECT_EQ(data_files, (std::vector<std::string>{"real.json", "real.json.lock"}));
  EXPECT_FALSE(fs::exists(folder_ / "link.json.lock"));
}

// In a store folder that others can write, one of them may put a link in place of the store that leads to
// a file of the person's own (their member keys). Only the person's own links are followed: through another
// user's link, anywhere on the way, the store is one that cannot be reached, every command answers as with
// such a store, and nothing is written anywhere.
TEST_F(StoreFolder, AStoreLinkThatAnotherUserOwnsIsNotFollowed) {
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const std::string keys = R"({"members": {"team": "secret"}})";
  const std::string victim = write("hub-keys.json", keys);
  const auto planted = [&](const fs::path& link, const fs::path& target) {
    fs::create_symlink(target, link);
    return ::lchown(link.c_str(), nobody->pw_uid, nobody->pw_gid) == 0;
  };
  if (!planted(folder_ / "store.json", "hub-keys.json")) GTEST_SKIP() << "giving a link to another user needs root";
  // The person's own link to the place where the other user's link stands.
  fs::create_symlink("store.json", folder_ / "own.json");
  // The other user's link may also lead to a store: it is not followed either.
  write("theirs.json", R"({"authorization": {"reminders": 3}})");
  ASSERT_TRUE(planted(folder_ / "their-store.json", "theirs.json"));
  // The other user's link as a folder on the way, leading to a folder of the person's that holds a store.
  fs::create_directory(folder_ / "elsewhere");
  const std::string elsewhere = R"({"authorization": {"reminders": 3},
    "calendars": [{"id": "todo", "title": "Todo", "type": "reminder"}], "default_calendars": {"reminder": "todo"}})";
  write("elsewhere/store.json", elsewhere);
  ASSERT_TRUE(planted(folder_ / "sub", "elsewhere"));
  // The person's own link to a folder, on the way to the other user's link as a folder.
  fs::create_symlink("sub", folder_ / "own-sub");
  const std::vector<std::string> before = files();

  const json unreachable = {{"calendar", "restricted"}, {"contacts", "restricted"}, {"reminders", "restricted"}};
  const json denied = {{"error", "denied"}, {"status", "restricted"}};
  for (const char* name : {"store.json", "own.json", "their-store.json", "sub/store.json", "own-sub/store.json"}) {
    SCOPED_TRACE(name);
    const std::string path = (folder_ / name).string();
    EXPECT_EQ(run({"p", "status"}, *file_platform(path)), unreachable);
    EXPECT_EQ(run({"p", "reminders-list"}, *file_platform(path)), denied);
    EXPECT_EQ(run({"p", "reminder-create", "--title", "x"}, *file_platform(path, StoreUse::create)), denied);
    EXPECT_FALSE(write_file_atomically(path, "{}"));
  }
  EXPECT_EQ(read(victim), keys);
  EXPECT_EQ(read((folder_ / "elsewhere" / "store.json").string()), elsewhere);
  EXPECT_EQ(files(), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_ / "elsewhere"), fs::directory_iterator()), 1);
}

// A run whose access request leaves the status the store already holds writes nothing, nor does a run whose
// change another run has already written.
TEST_F(StoreFolder, ARunThatChangesNothingWritesNothing) {
  const std::string refusing = R"({"authorization": {"contacts": 2}, "requests": {"contacts": {"answer": "refuse"}}})";
  const std::string path = write("store.json", refusing);
  EXPECT_EQ(run({"p", "contacts"}, *file_platform(path)), (json{{"error", "denied"}, {"status", "denied"}}));
  EXPECT_EQ(read(path), refusing);
  EXPECT_EQ(files(), std::vector<std::string>{"store.json"});  // not even the lock file was made

  // This run read "never asked"; by the time the person has answered, another run has written "granted".
  write("store.json", R"({"authorization": {"reminders": 0}})");
  auto platform = file_platform(path);
  const std::string granted = R"({"authorization": {"reminders": 3}})";
  write("store.json", granted);
  EXPECT_EQ(run({"p", "reminders-list"}, *platform), (json{{"reminders", json::array()}}));
  EXPECT_EQ(read(path), granted);
}

// Another process (in a folder others can write, another user) holds the lock file: a create waits a bounded
// time for it, answers from the store as read without it, and its save fails; the store stays as it was. Once the
// lock is free, saves go through again.
TEST_F(StoreFolder, AHeldLockFailsTheSaveAfterABoundedWait) {
  const std::string store = R"({"authorization": {"reminders": 3},
    "calendars": [{"id": "todo", "title": "Todo", "type": "reminder"}], "default_calendars": {"reminder": "todo"}})";
  const std::string path = write("store.json", store);
  const int holder = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_SH), 0);
  using namespace std::chrono_literals;
  EXPECT_EQ(run({"p", "reminder-create", "--title", "held"}, *file_platform(path, StoreUse::create, 200ms)), PimError("save_failed"));
  EXPECT_EQ(read(path), store);
  ::close(holder);
  EXPECT_EQ(run({"p", "reminder-create", "--title", "free"}, *file_platform(path, StoreUse::create, 200ms)),
            (json{{"list", "Todo"}, {"ok", true}}));
  EXPECT_EQ(json::parse(read(path))["reminders"].at(0)["title"], "free");
}

// A create that asks the person for access lets go of the lock while they answer, which may take longer than
// another run waits for the lock: that run's create goes through meanwhile, and the first is saved after it,
// into the store as it then is.
TEST_F(StoreFolder, ACreateLetsGoOfTheLockWhileThePersonIsAsked) {
  const std::string path = write("store.json", R"({"authorization": {"events": 0, "reminders": 3},
    "requests": {"events": {"answer": "grant", "delay_ms": 4000}},
    "calendars": [{"id": "home", "title": "Home", "type": "event"}, {"id": "todo", "title": "Todo", "type": "reminder"}],
    "default_calendars": {"event": "home", "reminder": "todo"}})");
  auto asking = file_platform(path, StoreUse::create);
  json asked;
  std::thread first([&] {
    asked = run({"p", "event-create", "--title", "asked", "--start", "2024-05-01T09:00:00Z", "--end",
                  "2024-05-01T10:00:00Z"},
                 *asking);
  });
  using namespace std::chrono_literals;
  const json meanwhile = run({"p", "reminder-create", "--title", "meanwhile"}, *file_platform(path, StoreUse::create, 2000ms));
  first.join();
  EXPECT_EQ(meanwhile, (json{{"list", "Todo"}, {"ok", true}}));
  EXPECT_EQ(asked, (json{{"calendar", "Home"}, {"ok", true}}));
  const json saved = json::parse(read(path));
  const auto titles = [&](const char* list) {
    std::vector<std::string> out;
    for (const json& item : saved.value(list, json::array())) out.push_back(item.value("title", ""));
    return out;
  };
  EXPECT_EQ(titles("reminders"), std::vector<std::string>{"meanwhile"});
  EXPECT_EQ(titles("events"), std::vector<std::string>{"asked"});
  EXPECT_EQ(saved["authorization"]["events"], 3);
}

// A save never leaves a file that later runs would refuse to read: a change that would take it past the size
// bound fails, to the byte.
TEST_F(StoreFolder, ASaveNeverLeavesAStoreTooLargeToRead) {
  constexpr std::size_t bound = 16 * 1024 * 1024;
  json store = {{"authorization", {{"reminders", 3}}},
                {"calendars", {{{"id", "todo"}, {"title", "Todo"}, {"type", "reminder"}}}},
                {"default_calendars", {{"reminder", "todo"}}},
                {"reminders", json::array()}};
  for (int i = 0; i < 400'000; ++i) store["reminders"].push_back({{"title", "Call"}, {"list", "todo"}});
  ASSERT_GT(store.dump(2).size(), bound);
  const std::string many = write("many.json", store.dump());
  EXPECT_EQ(run({"p", "reminder-create", "--title", "one more"}, *file_platform(many, StoreUse::create)), (json{{"list", "Todo"}, {"ok", true}}));
  EXPECT_LE(fs::file_size(many), bound);
  EXPECT_EQ(run({"p", "reminders-list", "--limit", "0"}, *file_platform(many)), (json{{"reminders", json::array()}}));
  EXPECT_EQ(json::parse(read(many))["reminders"].back()["title"], "one more");

  // Within a few bytes of the bound: the new reminder does not fit.
  store["reminders"] = json::array();
  store["padding"] = "";
  store["padding"] = std::string(bound - 16 - store.dump().size(), 'x');
  const std::string full = write("full.json", store.dump());
  EXPECT_EQ(run({"p", "reminder-create", "--title", "too much"}, *file_platform(full, StoreUse::create)), PimError("save_failed"));
  EXPECT_EQ(read(full), store.dump());

  // A change that brings the file to the bound exactly is written, and read by the next run; one byte more and
  // it is not.
  const std::string item = R"({"completed":false,"list":"todo","title":"edge"})";
  store["padding"] = "";
  const std::size_t room = bound - item.size() - store.dump().size();
  for (const std::size_t padding : {room, room + 1}) {
    SCOPED_TRACE(padding - room);
    store["padding"] = std::string(padding, 'x');
    const std::string edge = write("edge.json", store.dump());
    const json answer = run({"p", "reminder-create", "--title", "edge"}, *file_platform(edge, StoreUse::create));
    if (padding == room) {
      EXPECT_EQ(answer, (json{{"list", "Todo"}, {"ok", true}}));
      EXPECT_EQ(fs::file_size(edge), bound);
      EXPECT_EQ(run({"p", "reminders-list"}, *file_platform(edge)),
                (json{{"reminders", {{{"list", "Todo"}, {"title", "edge"}}}}}));
    } else {
      EXPECT_EQ(answer, PimError("save_failed"));
      EXPECT_EQ(read(edge), store.dump());
    }
  }
}

// A create that asked the person for access let go of the lock meanwhile, and the store may have changed since
// its read: it is saved into the store as read again under the lock only when the calendar or list it chose still
// stands there as it was (its id, kind and title, open to changes): otherwise the save fails, the file stays as
// it was, and every later run still reads it.
TEST_F(StoreFolder, ACreateIsSavedOnlyIntoTheCalendarItChoseAsTheStoreNowHoldsIt) {
  const json store = json::parse(R"({"authorization": {"events": 0, "reminders": 0},
    "calendars": [{"id": "home", "title": "Home", "type": "event"}, {"id": "todo", "title": "Todo", "type": "reminder"}],
    "default_calendars": {"event": "home", "reminder": "todo"}})");
  const std::vector<std::string> event = {"p", "event-create", "--title", "x", "--start", "2024-05-01T09:00:00Z",
                                          "--end", "2024-05-01T10:00:00Z"},
                                 reminder = {"p", "reminder-create", "--title", "x"};
  // Another run, asked too, has written the person's answer: this run's own leaves the status as it stands.
  const auto changed = [&](const char* pointer, const json& value) {
    json out = store;
    out["authorization"] = {{"events", 3}, {"reminders", 3}};
    out[json::json_pointer(pointer)] = value;
    return out;
  };
  const struct {
    const char* what;
    std::vector<std::string> args;
    json meanwhile;  // the store another run left by the time of the save
    json answer;
  } cases[] = {
      {"calendar's id changed", event, changed("/calendars/0/id", "home-2"), PimError("save_failed")},
      {"calendar made read-only", event, changed("/calendars/0/writable", false), PimError("save_failed")},
      {"calendar renamed", event, changed("/calendars/0/title", "Work"), PimError("save_failed")},
      {"calendar now a list", event, changed("/calendars/0/type", "reminder"), PimError("save_failed")},
      {"list's id changed", reminder, changed("/calendars/1/id", "todo-2"), PimError("save_failed")},
      {"list made read-only", reminder, changed("/calendars/1/writable", false), PimError("save_failed")},
      {"another member changed", event, changed("/padding", "x"), json{{"calendar", "Home"}, {"ok", true}}},
      {"another member changed", reminder, changed("/padding", "x"), json{{"list", "Todo"}, {"ok", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = write("store.json", store.dump());
    auto platform = file_platform(path, StoreUse::create);
    // Written while the run would have let go of the lock (not taken here, so that it need not be timed).
    write("store.json", c.meanwhile.dump());
    EXPECT_EQ(run(c.args, *platform), c.answer);
    if (c.answer.contains("error")) {
      EXPECT_EQ(read(path), c.meanwhile.dump());
    }
    EXPECT_EQ(run({"p", "status"}, *file_platform(path))["calendar"], "granted");
  }
}

// Calendars are one per id, the first of the store's order: a create answers with the calendar every later run
// finds its item in, and a later calendar of the same id is none of the store's, of either kind.
TEST_F(StoreFolder, OneCalendarPerIdTheFirst) {
  const std::string two_of_each = R"({"authorization": {"events": 3, "reminders": 3},
    "calendars": [{"id": "x", "title": "Home", "type": "event"}, {"id": "x", "title": "Holidays", "type": "event", "writable": false},
                  {"id": "y", "title": "Todo", "type": "reminder"}, {"id": "y", "title": "Work", "type": "event"}],
    "default_calendars": {"event": "x", "reminder": "y"}})";
  const std::string path = write("store.json", two_of_each);
  EXPECT_EQ(run({"p", "event-create", "--title", "e", "--start", "2024-05-01T09:00:00Z", "--end", "2024-05-01T10:00:00Z"},
                *file_platform(path, StoreUse::create)),
            (json{{"calendar", "Home"}, {"ok", true}}));
  EXPECT_EQ(run({"p", "reminder-create", "--title", "r"}, *file_platform(path, StoreUse::create)), (json{{"list", "Todo"}, {"ok", true}}));
  EXPECT_EQ(run({"p", "events", "--from", "2024-05-01T00:00:00Z", "--to", "2024-05-02T00:00:00Z"}, *file_platform(path))
                ["events"][0]["calendar"],
            "Home");
  EXPECT_EQ(run({"p", "reminders-list"}, *file_platform(path)), (json{{"reminders", {{{"list", "Todo"}, {"title", "r"}}}}}));
  // "Work" shares its id with the list before it: it is no calendar, by name or as the default of its kind.
  EXPECT_EQ(run({"p", "event-create", "--title", "w", "--calendar", "Work", "--start", "2024-05-01T09:00:00Z", "--end",
                 "2024-05-01T10:00:00Z"},
                *file_platform(path, StoreUse::create)),
            (json{{"calendar", "Home"}, {"ok", true}}));
  const std::string event_first = write("event-first.json", R"({"authorization": {"reminders": 3},
    "calendars": [{"id": "y", "title": "Work", "type": "event"}, {"id": "y", "title": "Todo", "type": "reminder"}],
    "default_calendars": {"reminder": "y"}})");
  EXPECT_EQ(run({"p", "reminder-create", "--title", "r", "--list", "Todo"}, *file_platform(event_first, StoreUse::create)),
            PimError("no_calendar"));
}

// A store file of two names (hard links): a save that renamed a new file over one name would leave the other
// with the old text, so it fails, and both names keep the file as it was.
TEST_F(StoreFolder, AStoreOfMoreThanOneNameIsNotReplaced) {
  const std::string store = R"({"authorization": {"reminders": 3},
    "calendars": [{"id": "todo", "title": "Todo", "type": "reminder"}], "default_calendars": {"reminder": "todo"}})";
  const std::string path = write("store.json", store);
  ASSERT_EQ(::link(path.c_str(), (folder_ / "other.json").c_str()), 0);
  for (const char* name : {"store.json", "other.json"})
    EXPECT_EQ(run({"p", "reminder-create", "--title", "r"}, *file_platform((folder_ / name).string(), StoreUse::create)),
              PimError("save_failed"))
        << name;
  EXPECT_EQ(read(path), store);
  EXPECT_EQ(read((folder_ / "other.json").string()), store);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_nlink, 2u);
}

// A save killed between making its temporary file and renaming it leaves that file; the next save removes it,
// and nothing but plain files of the save's own pattern beside that store.
TEST_F(StoreFolder, ASaveRemovesTheTemporaryFilesOfKilledSaves) {
  const std::string path = write("store.json", R"({"authorization": {"reminders": 3},
    "calendars": [{"id": "todo", "title": "Todo", "type": "reminder"}], "default_calendars": {"reminder": "todo"}})");
  const std::string hex = "0123456789abcdef01234567";
  write("store.json.tmp-" + hex, "left by a killed save");
  write("store.json.tmp-" + hex.substr(1) + "0", "left by another");
  const std::vector<std::string> kept = {"store.json.tmp-" + hex.substr(1),   // too short
                                         "store.json.tmp-" + hex + "0",       // too long
                                         "store.json.tmp-0123456789ABCDEF01234567",  // not the save's digits
                                         "other.json.tmp-" + hex,             // another store's
                                         "store.json.tmp-" + hex.substr(0, 23) + "g"};
  for (const std::string& name : kept) write(name, "not ours");
  fs::create_directory(folder_ / "outside");
  write("outside/victim", "precious");
  fs::create_symlink(folder_ / "outside/victim", folder_ / ("store.json.tmp-" + hex.substr(2) + "00"));
  EXPECT_EQ(run({"p", "reminder-create", "--title", "r"}, *file_platform(path, StoreUse::create)), (json{{"list", "Todo"}, {"ok", true}}));
  std::vector<std::string> expected = kept;
  expected.insert(expected.end(), {"outside", "store.json", "store.json.lock", "store.json.tmp-" + hex.substr(2) + "00"});
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(files(), expected);
  EXPECT_EQ(read((folder_ / "outside/victim").string()), "precious");
}

// The new file of a save takes the old one's permission bits, never a set-id bit: a store others could plant with
// one would come back as a program that runs as the user who saved it.
TEST_F(StoreFolder, ASavedStoreTakesOnlyThePermissionBits) {
  const std::string path = write("store.json", R"({"authorization": {"reminders": 3},
    "calendars": [{"id": "todo", "title": "Todo", "type": "reminder"}], "default_calendars": {"reminder": "todo"}})");
  ASSERT_EQ(::chmod(path.c_str(), 06750), 0);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  if ((info.st_mode & 06000) != 06000) GTEST_SKIP() << "this user cannot set both set-id bits";
  EXPECT_EQ(run({"p", "reminder-create", "--title", "r"}, *file_platform(path, StoreUse::create)), (json{{"list", "Todo"}, {"ok", true}}));
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0750u);
}

// What `work` prints, run in a child process under `mask` and, when given, as `user` (with that user's group
// alone): the umask and the user are the whole process's, so a test's other threads never see them.
std::string in_child(std::optional<uid_t> user, mode_t mask, const std::function<std::string()>& work) {
  int out[2];
  if (::pipe(out) != 0) return "no pipe";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    if (user && (::setgroups(0, nullptr) != 0 || ::setgid(*user) != 0 || ::setuid(*user) != 0)) ::_exit(2);
    ::umask(mask);
    const std::string line = work();
    (void)!::write(out[1], line.data(), line.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string line;
  char buffer[256];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) line.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? line : "the child could not become the user";
}

// A file's owner, group and permission bits as `ls` would show them in octal, or "none".
std::string owned(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return "none";
  return fmt::format("{}:{} {:04o}", info.st_uid, info.st_gid, info.st_mode & 07777);
}

// The user nobody, the other user these tests run as; they need root to become it.
constexpr uid_t other_user = 65534;

// A create as a user other than root, under umasks that would take bits from a new file or leave it none: the
// saved store keeps the mode it had, and its lock opens for its owner and for whoever may write the store file
// (so a later run under another umask is never refused it), whatever umask the run that made it had.
TEST_F(StoreFolder, ASavedStoreKeepsItsModeAndItsLockOpensForItsWritersWhateverTheUmask) {
  if (::geteuid() != 0) GTEST_SKIP() << "running as another user needs root";
  ASSERT_EQ(::chown(folder_.c_str(), other_user, other_user), 0);
  const std::string store = R"({"authorization": {"reminders": 3},
    "calendars": [{"id": "todo", "title": "Todo", "type": "reminder"}], "default_calendars": {"reminder": "todo"}})";
  const std::string ok = json{{"list", "Todo"}, {"ok", true}}.dump();
  // Runs follow one another: a lock a run cannot open fails its save after a short wait.
  const auto create = [](const std::string& path) {
    return [path] {
      return run({"p", "reminder-create", "--title", "r"},
                 *file_platform(path, StoreUse::create, std::chrono::milliseconds(500))).dump();
    };
  };
  const struct {
    mode_t mode;
    mode_t lock;
  } modes[] = {{0600, 0600}, {0640, 0600}, {0644, 0600}, {0660, 0660}, {0664, 0660}, {0666, 0666}, {0444, 0600}, {0620, 0660}};
  const mode_t masks[] = {022, 0277, 0, 0777};
  for (const auto& m : modes)
    for (const mode_t mask : masks) {
      const std::string name = fmt::format("{:04o}-{:04o}.json", m.mode, mask);
      const std::string path = write(name, store);
      ASSERT_EQ(::chown(path.c_str(), other_user, other_user), 0);
      ASSERT_EQ(::chmod(path.c_str(), m.mode), 0);
      const std::string where = fmt::format("store {:04o}, umask {:04o}", m.mode, mask);
      EXPECT_EQ(in_child(other_user, mask, create(path)), ok) << where;
      const std::string own = fmt::format("{0}:{0} ", other_user);
      EXPECT_EQ(owned(path), own + fmt::format("{:04o}", m.mode)) << where;
      EXPECT_EQ(owned(path + ".lock"), own + fmt::format("{:04o}", m.lock)) << where;
      // The next run, under every other umask, has the lock and saves.
      for (const mode_t next : masks) EXPECT_EQ(in_child(other_user, next, create(path)), ok) << where << ", then " << next;
      EXPECT_EQ(json::parse(read(path))["reminders"].size(), 1 + std::size(masks)) << where;
    }
}

// Root saving a store of another user's leaves it and its lock that user's, and that user's later saves go on;
// a lock left root's (by a run that gave it no owner) is mended by the next root run, one its owner cannot write
// by the owner's next run. A user saving a store that
// is not theirs, which they could only give to themselves, fails and leaves the store as it was, its owner's.
TEST_F(StoreFolder, ASaveKeepsTheStoresOwnerOrFails) {
  if (::geteuid() != 0) GTEST_SKIP() << "running as another user needs root";
  ASSERT_EQ(::chown(folder_.c_str(), other_user, other_user), 0);
  const std::string store = R"({"authorization": {"reminders": 3},
    "calendars": [{"id": "todo", "title": "Todo", "type": "reminder"}], "default_calendars": {"reminder": "todo"}})";
  const json ok = {{"list", "Todo"}, {"ok", true}};
  const auto create = [](const std::string& path) {
    return [path] {
      return run({"p", "reminder-create", "--title", "r"},
                 *file_platform(path, StoreUse::create, std::chrono::milliseconds(200))).dump();
    };
  };
  const std::string theirs = fmt::format("{0}:{0} ", other_user);

  const std::string path = write("store.json", store);
  ASSERT_EQ(::chown(path.c_str(), other_user, other_user), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  EXPECT_EQ(in_child(std::nullopt, 022, create(path)), ok.dump());
  EXPECT_EQ(owned(path), theirs + "0644");
  EXPECT_EQ(owned(path + ".lock"), theirs + "0600");
  EXPECT_EQ(in_child(other_user, 022, create(path)), ok.dump());

  // A lock of root's that the user cannot open: their saves fail until a root run gives it to the store's owner.
  ASSERT_EQ(::chown((path + ".lock").c_str(), 0, 0), 0);
  EXPECT_EQ(in_child(other_user, 022, create(path)), PimError("save_failed").dump());
  EXPECT_EQ(in_child(std::nullopt, 022, create(path)), ok.dump());
  EXPECT_EQ(owned(path + ".lock"), theirs + "0600");
  EXPECT_EQ(in_child(other_user, 022, create(path)), ok.dump());
  // A lock its owner cannot write (made under umask 0277 by a run that set no mode) still serves, and is mended.
  ASSERT_EQ(::chown((path + ".lock").c_str(), other_user, other_user), 0);
  ASSERT_EQ(::chmod((path + ".lock").c_str(), 0400), 0);
  EXPECT_EQ(in_child(other_user, 022, create(path)), ok.dump());
  EXPECT_EQ(owned(path + ".lock"), theirs + "0600");
  EXPECT_EQ(json::parse(read(path))["reminders"].size(), 5u);

  // Root's store, open to everyone for writing, in a folder the user may write.
  const std::string roots = write("roots.json", store);
  ASSERT_EQ(::chmod(roots.c_str(), 0666), 0);
  EXPECT_EQ(in_child(other_user, 022, create(roots)), PimError("save_failed").dump());
  EXPECT_EQ(owned(roots), "0:0 0666");
  EXPECT_EQ(read(roots), store);
}

// A save answered ok lasts: the folder is flushed after the rename. A folder this run can write but not open for
// reading cannot be flushed, so the save fails before anything is written, and the store stays as it was.
TEST_F(StoreFolder, ASaveInAFolderItCannotFlushFailsAndChangesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "running as another user needs root";
  const std::string store = R"({"authorization": {"reminders": 3},
    "calendars": [{"id": "todo", "title": "Todo", "type": "reminder"}], "default_calendars": {"reminder": "todo"}})";
  const std::string path = write("store.json", store);
  ASSERT_EQ(::chown(path.c_str(), other_user, other_user), 0);
  ASSERT_EQ(::chown(folder_.c_str(), other_user, other_user), 0);
  const auto create = [&path] {
    return run({"p", "reminder-create", "--title", "r"}, *file_platform(path, StoreUse::create)).dump();
  };
  ASSERT_EQ(::chmod(folder_.c_str(), 0300), 0);
  EXPECT_EQ(in_child(other_user, 022, create), PimError("save_failed").dump());
  EXPECT_EQ(read(path), store);
  EXPECT_EQ(files(), (std::vector<std::string>{"store.json", "store.json.lock"}));
  // The same run in the folder it may read saves.
  ASSERT_EQ(::chmod(folder_.c_str(), 0700), 0);
  EXPECT_EQ(in_child(other_user, 022, create), (json{{"list", "Todo"}, {"ok", true}}).dump());
}

// A run of the real program on the store, started and not yet waited for; its output goes to files beside it.
struct ProgramRun {
  pid_t pid = -1;
  std::string out, err;
};

ProgramRun start_program(const std::string& store, const std::vector<std::string>& args, const fs::path& folder,
                         int n, const std::string& time_zone = "UTC") {
  ProgramRun run{.out = (folder / fmt::format("out-{}", n)).string(), .err = (folder / fmt::format("err-{}", n)).string()};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, run.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, run.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> words{KAVELO_PIM_PROGRAM};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::string variable = std::string(store_variable) + "=" + store, zone = "TZ=" + time_zone;
  char* envp[] = {variable.data(), zone.data(), nullptr};
  if (posix_spawn(&run.pid, KAVELO_PIM_PROGRAM, &actions, nullptr, argv.data(), envp) != 0) run.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return run;
}

// The wait status of a run that ended within `limit`; none for one that did not, which is then killed.
std::optional<int> ended_within(const ProgramRun& run, std::chrono::seconds limit) {
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (::waitpid(run.pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(run.pid, SIGKILL);
      ::waitpid(run.pid, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status;
}

// The engine starts one run of the helper per request, so runs that write the store overlap. Every run that
// answers ok is in the file afterwards, whatever it wrote: an event, a reminder or the access status that an
// answered request leaves.
TEST_F(StoreFolder, OverlappingRunsOfTheProgramKeepEveryWrite) {
  const std::string path = write("store.json", R"({
    "authorization": {"events": 3, "reminders": 3, "contacts": 0},
    "calendars": [{"id": "home", "title": "Home", "type": "event"}, {"id": "todo", "title": "Todo", "type": "reminder"}],
    "default_calendars": {"event": "home", "reminder": "todo"},
    "events": [], "reminders": []})");
  const fs::path outputs = folder_ / "outputs";
  fs::create_directory(outputs);
  constexpr int kEach = 16;
  std::vector<std::pair<ProgramRun, std::string>> runs;  // with the line each must print
  std::set<std::string> events, reminders;
  for (int i = 0; i < kEach; ++i) {
    events.insert(fmt::format("event {}", i));
    runs.emplace_back(start_program(path, {"event-create", "--title", fmt::format("event {}", i), "--start",
                                           "2024-05-01T09:00:00Z", "--end", "2024-05-01T10:00:00Z"},
                                    outputs, static_cast<int>(runs.size())),
                      R"({"calendar":"Home","ok":true})");
    reminders.insert(fmt::format("reminder {}", i));
    runs.emplace_back(start_program(path, {"reminder-create", "--title", fmt::format("reminder {}", i)}, outputs,
                                    static_cast<int>(runs.size())),
                      R"({"list":"Todo","ok":true})");
    if (i == kEach / 2)
      runs.emplace_back(start_program(path, {"contacts"}, outputs, static_cast<int>(runs.size())), R"({"contacts":[]})");
  }
  for (auto& [run, line] : runs) {
    ASSERT_GT(run.pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(run.pid, &status, 0), run.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(read(run.out), line + "\n");
    EXPECT_EQ(read(run.err), "");
  }

  const json saved = json::parse(read(path));
  std::set<std::string> saved_events, saved_reminders;
  for (const json& e : saved["events"]) saved_events.insert(e["title"].get<std::string>());
  for (const json& r : saved["reminders"]) saved_reminders.insert(r["title"].get<std::string>());
  EXPECT_EQ(saved["events"].size(), events.size());
  EXPECT_EQ(saved_events, events);
  EXPECT_EQ(saved["reminders"].size(), reminders.size());
  EXPECT_EQ(saved_reminders, reminders);
  EXPECT_EQ(saved["authorization"]["contacts"], 3);
}

// The files of a folder opened while it watches, by name, as the system reports them.
class Opens {
 public:
  explicit Opens(const fs::path& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0 && ::inotify_add_watch(fd_, folder.c_str(), IN_OPEN) < 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Opens() {
    if (fd_ >= 0) ::close(fd_);
  }
  Opens(const Opens&) = delete;
  Opens& operator=(const Opens&) = delete;
  bool watching() const { return fd_ >= 0; }
  // How often `name` was opened since the last call, and forgets the count.
  int take(const std::string& name) {
    drain();
    return std::exchange(count_[name], 0);
  }
  // Whether `name` is opened within `limit` (or was since its count was last taken).
  bool wait_for(const std::string& name, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (drain(); count_[name] == 0; drain()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  void drain() {
    alignas(inotify_event) char buffer[16 * 1024];
    for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;)
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0) ++count_[event->name];
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
  }
  int fd_;
  std::map<std::string, int> count_;
};

// A create waits for the lock before it reads the store, and reads it once, as a command that only reads it does:
// its calendar or list is chosen in the copy read under the lock, and the item goes into that same copy. So the
// store another run leaves while the create waits is the one it reads and writes (here its calendar's id has
// changed), and every later run reads the store with the item in it.
TEST_F(StoreFolder, ACreateReadsTheStoreOnceUnderTheLock) {
  const auto store_of = [](const char* suffix) {
    return json{{"authorization", {{"events", 3}, {"reminders", 3}}},
                {"calendars", {{{"id", fmt::format("home{}", suffix)}, {"title", "Home"}, {"type", "event"}},
                               {{"id", fmt::format("todo{}", suffix)}, {"title", "Todo"}, {"type", "reminder"}}}},
                {"default_calendars", {{"event", fmt::format("home{}", suffix)}, {"reminder", fmt::format("todo{}", suffix)}}}};
  };
  const fs::path outputs = folder_ / "outputs";
  fs::create_directory(outputs);
  const std::string path = write("store.json", store_of("").dump());
  Opens opens(folder_);
  ASSERT_TRUE(opens.watching());
  int n = 0;
  const auto run_to_end = [&](const ProgramRun& started) {
    const auto status = ended_within(started, std::chrono::seconds(60));
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    return read(started.out);
  };
  ASSERT_EQ(run_to_end(start_program(path, {"status"}, outputs, n++)),
            R"({"calendar":"granted","contacts":"not_determined","reminders":"granted"})" "\n");
  const int read_once = opens.take("store.json");
  ASSERT_GE(read_once, 1);

  const struct {
    std::vector<std::string> args;
    const char* answer;
    const char* list;
    const char* key;  // of the calendar the item names
  } creates[] = {
      {{"event-create", "--title", "x", "--start", "2024-05-01T09:00:00Z", "--end", "2024-05-01T10:00:00Z"},
       R"({"calendar":"Home","ok":true})", "events", "calendar"},
      {{"reminder-create", "--title", "x"}, R"({"list":"Todo","ok":true})", "reminders", "list"},
  };
  for (const auto& c : creates) {
    SCOPED_TRACE(c.args[0]);
    write_file_atomically(path, store_of("").dump());
    const int holder = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    opens.take("store.json");
    opens.take("store.json.lock");
    const ProgramRun create = start_program(path, c.args, outputs, n++);
    ASSERT_GT(create.pid, 0);
    // The create is at the lock: another run replaces the store and lets the lock go.
    EXPECT_TRUE(opens.wait_for("store.json.lock", std::chrono::seconds(20)));
    ASSERT_TRUE(write_file_atomically(path, store_of("-2").dump()));
    ::close(holder);
    EXPECT_EQ(run_to_end(create), std::string(c.answer) + "\n");
    EXPECT_EQ(opens.take("store.json"), read_once);
    const json saved = json::parse(read(path));
    ASSERT_EQ(saved.value(c.list, json::array()).size(), 1u) << saved;
    EXPECT_EQ(saved[c.list][0][c.key], c.key == std::string("list") ? "todo-2" : "home-2");
    EXPECT_EQ(run({"p", "status"}, *file_platform(path))["calendar"], "granted");
  }
}

// The most memory a run of the real program held at once, in bytes, with its output line; the run is started
// through the peak launcher, so what is counted is the program's own (see bench/peak_launcher.cpp). The
// sanitizer's quarantine of freed memory is turned off for the run: it keeps up to 256 MiB of what the
// program has freed, which is no memory the program holds.
struct Peak {
  std::size_t bytes = 0;
  std::string out;
};
Peak program_peak(const std::string& store, const std::vector<std::string>& args, const fs::path& folder) {
  const std::string peak_file = (folder / "peak").string(), out = (folder / "out").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> words{KAVELO_PIM_PEAK, peak_file, KAVELO_PIM_PROGRAM};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::string variable = std::string(store_variable) + "=" + store, zone = "TZ=UTC",
              sanitizer = "ASAN_OPTIONS=quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
  char* envp[] = {variable.data(), zone.data(), sanitizer.data(), nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, KAVELO_PIM_PEAK, &actions, nullptr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (spawned != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "the run did not end well: " << status;
    return {};
  }
  std::ifstream kib(peak_file);
  std::size_t peak = 0;
  kib >> peak;
  std::ifstream line(out, std::ios::binary);
  std::stringstream text;
  text << line.rdbuf();
  return {peak * 1024, text.str()};
}

// A store as large as a store may be, whose bulk is millions of the smallest values: `open`, then `value` over
// and over, then `close`, and the run over it with its answer for that many values.
struct SmallValues {
  const char* name;
  std::string open;
  const char* value;
  const char* close;
  std::vector<std::string> args;
  std::function<std::string(std::size_t values)> answer;  // the line printed
  std::function<std::string(std::size_t i)> nth = {};     // when given, the value numbered i in place of `value`
  const char* between = ",";
  std::size_t times = 16;  // the bound on what the run holds beyond a tiny store's, in store sizes
};
void PrintTo(const SmallValues& c, std::ostream* out) { *out << c.name; }

std::vector<SmallValues> small_values() {
  const json granted = {{"calendar", "granted"}, {"contacts", "granted"}, {"reminders", "granted"}};
  const json restricted = {{"calendar", "restricted"}, {"contacts", "restricted"}, {"reminders", "restricted"}};
  const json created = {{"calendar", "Home"}, {"ok", true}};
  const std::vector<std::string> status = {"status"},
                                 create = {"event-create", "--title", "x", "--start", "2024-05-01T09:00:00Z", "--end",
                                           "2024-05-01T10:00:00Z"};
  const std::string team = R"({"title": "Team", "start": "2024-05-01T09:00:00Z", "end": "2024-05-01T10:00:00Z", )";
  const std::vector<std::string> day = {"events", "--from", "2024-05-01T00:00:00Z", "--to", "2024-05-02T00:00:00Z"},
                                 ann = {"contacts", "--query", "ann"};
  std::vector<std::string> many_events = day, many_contacts = {"contacts", "--query", "a"};
  const auto with_query = [](std::vector<std::string> args, const char* query) {
    args.insert(args.end(), {"--query", query});
    return args;
  };
  for (auto* args : {&many_events, &many_contacts}) args->insert(args->end(), {"--limit", "10000000"});
  const auto same = [](const json& answer) { return [answer](std::size_t) { return output_line(answer); }; };
  // The answers that print every value: one event with as many attendees, one contact with as many entries.
  const auto attendees = [](std::size_t values) {
    return output_line(json{{"events", {{{"all_day", false}, {"attendees", std::vector<std::string>(values, "")},
                                         {"calendar", "Home"}, {"end", "2024-05-01T10:00:00Z"},
                                         {"start", "2024-05-01T09:00:00Z"}, {"title", "Team"}}}}});
  };
  // The answers that print every item whole, written as text: as values they would take the test far more than
  // the program.
  const auto items = [](const char* key, const json& item) {
    return [=](std::size_t values) {
      const std::string one = item.dump();
      std::string line = fmt::format(R"({{"{}":[)", key);
      line.reserve(line.size() + values * (one.size() + 1) + 3);
      for (std::size_t i = 0; i < values; ++i) line += (i ? "," : "") + one;
      return line + "]}\n";
    };
  };
  const auto contact = [](const char* key, const char* entry) {
    return [=](std::size_t values) {
      json record{{"addresses", json::array()}, {"emails", json::array()}, {"name", "Ann"}, {"phones", json::array()}};
      record[key] = std::vector<std::string>(values, entry);
      return output_line(json{{"contacts", {record}}});
    };
  };
  // One contact whose name is millions of words, each of which a search for its first letter looks at.
  const auto many_words = [](std::size_t values) {
    std::string name;
    name.reserve(values * 3);
    for (std::size_t i = 1; i < values; ++i) name += "a ,";
    name += "a ";
    return output_line(json{{"contacts", {{{"addresses", json::array()}, {"emails", json::array()}, {"name", name},
                                           {"phones", json::array()}}}}});
  };
  // Calendars of ids all distinct, the first the default one.
  const auto distinct_calendar = [](std::size_t i) {
    if (i == 0) return std::string(R"({"id":"home","title":"Home"})");
    std::string id;
    for (; i > 0; i /= 62) id += "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"[i % 62];
    return fmt::format(R"({{"id":"{}"}})", id);
  };
  std::vector<std::string> create_elsewhere = create;
  create_elsewhere.insert(create_elsewhere.end(), {"--calendar", "nothing"});
  return {
      {"distinct_calendars", R"("calendars": [)", "", "]", status, same(granted), distinct_calendar},
      {"distinct_calendars_create", R"("calendars": [)", "", "]", create_elsewhere, same(created), distinct_calendar},
      // A title of combining marks of two classes in turn, one run out of canonical order, searched.
      {"marks_searched", R"("events": [{"start": "2024-05-01T09:00:00Z", "end": "2024-05-01T10:00:00Z", "title": "a)",
       "\xcc\x81\xcc\x96", R"("}])", with_query(day, "x"), same(json{{"events", json::array()}}), {}, "", 8},
      {"calendars_without_id", R"("calendars": [)", "{}", "]", status, same(restricted)},  // no store
      {"calendars", R"("calendars": [)", R"({"id":""})", "]", status, same(granted)},
      {"failing_searches", R"("failing_searches": [)", R"("name")", "]", status, same(granted)},
      {"unknown_list", R"("notes": [)", "{}", "]", status, same(granted)},  // a member the store does not know, kept
      {"unknown_list_of_lists", R"("notes": [)", "[]", "]", status, same(granted)},
      {"unknown_list_of_lists_create", R"("notes": [)", "[]", "]", create, same(created)},
      {"events_create", R"("events": [)", "{}", "]", create, same(created)},
      {"list_in_list", R"("notes": [[)", "{}", "]]", status, same(granted)},
      {"list_in_events", R"("events": [[)", "{}", "]]", status, same(granted)},  // an event that is a list: no dates
      {"unknown_object", R"("notes": {"list": [)", "{}", "]}", status, same(granted)},
      {"unknown_object_create", R"("notes": {"list": [)", "{}", "]}", create, same(created)},
      {"requests_list", R"("requests": [)", "{}", "]", status, same(granted)},
      {"requests_member_list", R"("requests": {"events": {"answer": "grant"}, "more": [)", "{}", "]}", status, same(granted)},
      {"attendees", R"("events": [)" + team + R"("attendees": [)", "{}", "]}]", status, same(granted)},
      {"attendees_create", R"("events": [)" + team + R"("attendees": [)", "{}", "]}]", create, same(created)},
      {"emails", R"("contacts": [{"given_name": "Ann", "emails": [)", R"("a")", "]}]", status, same(granted)},
      {"addresses", R"("contacts": [{"given_name": "Ann", "addresses": [)", "{}", "]}]", status, same(granted)},
      {"attendees_printed", R"("events": [)" + team + R"("calendar": "home", "attendees": [)", "{}", "]}]", day, attendees},
      {"emails_printed", R"("contacts": [{"given_name": "Ann", "emails": [)", R"("a")", "]}]", ann, contact("emails", "a")},
      {"phones_printed", R"("contacts": [{"given_name": "Ann", "phones": [)", R"("1")", "]}]", ann, contact("phones", "1")},
      {"addresses_printed", R"("contacts": [{"given_name": "Ann", "addresses": [)", "{}", "]}]", ann,
       contact("addresses", "")},
      {"name_of_many_words", R"("contacts": [{"given_name": ")", "a ", R"("}])", {"contacts", "--query", "a"}, many_words},
      // Many whole items, each printed: contacts a search finds, events of one day.
      {"contacts_printed", R"("contacts": [)", R"({"given_name":"A"})", "]", many_contacts,
       items("contacts", {{"addresses", json::array()}, {"emails", json::array()}, {"name", "A"}, {"phones", json::array()}})},
      {"reminders_printed", R"("reminders": [)", "{}", "]", {"reminders-list", "--limit", "9223372036854775807"},
       items("reminders", {{"list", ""}, {"title", ""}})},
      {"events_printed", R"("events": [)", R"({"start":"2024-05-01T09:00:00Z","end":"2024-05-01T10:00:00Z"})", "]",
       many_events,
       items("events", {{"all_day", false}, {"calendar", ""}, {"end", "2024-05-01T10:00:00Z"},
                        {"start", "2024-05-01T09:00:00Z"}, {"title", ""}})},
  };
}

class StoreOfMillionsOfSmallValues : public StoreFolder, public ::testing::WithParamInterface<SmallValues> {};

// Wherever the small values are (a store's top-level lists other than its items, one item's list, a list inside
// the list of events, a list under a member read as one value, an object or a list inside a list of a member the
// store does not know, or one item's list that the answer prints whole: an event's attendees, a contact's
// e-mail addresses, phone numbers or addresses; a contact's name of millions of words that a search walks;
// millions of calendars of distinct ids, a store's or walked by a create for a title none has; a title of one
// run of combining marks out of order, searched), the real program gives its answer, and its memory beyond that
// of a run over a tiny store of the same shape stays a small multiple of the file, where building each value
// whole once took some sixty times the file (a gigabyte), calendars of distinct ids held whole some eighteen
// times and the marks put in order through vectors of their own some thirteen times. The run over the tiny store takes away what every run holds (the program, its libraries, a
// sanitizer's own tables). Under AddressSanitizer each allocation also carries its redzones and the heap an
// eighth more in shadow, which grow with what the program holds: the bound is half as large again there, so that
// it means the same in every build.
TEST_P(StoreOfMillionsOfSmallValues, TheProgramReadsItInASmallMultipleOfItsSize) {
  constexpr std::size_t bytes = 15 * 1024 * 1024;
#ifdef __SANITIZE_ADDRESS__
  constexpr std::size_t sanitizer_factor = 3;  // in halves
#else
  constexpr std::size_t sanitizer_factor = 2;
#endif
  const std::string access = R"({"authorization": {"events": 3, "reminders": 3, "contacts": 3}, )"
                             R"("calendars": [{"id": "home", "title": "Home"}], "default_calendars": {"event": "home"}, )";
  const SmallValues& c = GetParam();
  std::size_t values = 0;
  const auto store_of = [&](std::size_t size) {
    std::string text = access + c.open;
    text.reserve(size + 64);
    const auto value = [&c](std::size_t i) { return c.nth ? c.nth(i) : std::string(c.value); };
    for (values = 1; text.size() + value(values - 1).size() + std::strlen(c.close) + 2 < size; ++values)
      text += value(values - 1) + c.between;
    text += value(values - 1) + c.close + "}";
    return text;
  };
  const fs::path outputs = folder_ / "outputs";
  fs::create_directory(outputs);
  const Peak tiny = program_peak(write("store.json", store_of(0)), c.args, outputs);
  EXPECT_EQ(tiny.out, c.answer(values));
  const Peak large = program_peak(write("store.json", store_of(bytes)), c.args, outputs);
  // A line of millions of values is shown by its head.
  EXPECT_TRUE(large.out == c.answer(values)) << large.out.substr(0, 200);
  const std::size_t held = large.bytes > tiny.bytes ? large.bytes - tiny.bytes : 0;
  const std::string peaks =
      fmt::format("peak {} MiB, over a tiny store {} MiB", large.bytes / (1024 * 1024), tiny.bytes / (1024 * 1024));
  // The program reads the whole file: a peak that does not show it is not the program's own.
  EXPECT_GT(held, bytes) << peaks;
  EXPECT_LT(held, c.times * bytes * sanitizer_factor / 2) << peaks;
}

INSTANTIATE_TEST_SUITE_P(Shapes, StoreOfMillionsOfSmallValues, ::testing::ValuesIn(small_values()),
                         [](const ::testing::TestParamInfo<SmallValues>& info) { return std::string(info.param.name); });

// An answer many times the store (a calendar's long title printed with each of its events, a list's with each of
// its reminders) is written as it is made: the run holds a small multiple of the store, never the answer.
TEST_F(StoreFolder, AnAnswerLargerThanTheStoreIsNeverHeldWhole) {
  constexpr std::size_t title_bytes = 1024 * 1024, items = 100;
  const std::string title(title_bytes, 't');
  const auto store_of = [&](const std::string& title) {
    std::string text = R"({"authorization": {"events": 3, "reminders": 3}, "calendars": [{"id": "c", "title": ")" + title +
                       R"("}, {"id": "l", "type": "reminder", "title": ")" + title + R"("}], "events": [)";
    for (std::size_t i = 0; i < items; ++i)
      text += std::string(i ? "," : "") + R"({"start": "2024-05-01T09:00:00Z", "end": "2024-05-01T10:00:00Z", "calendar": "c"})";
    text += R"(], "reminders": [)";
    for (std::size_t i = 0; i < items; ++i) text += std::string(i ? "," : "") + R"({"list": "l"})";
    return text + "]}";
  };
  const auto line_of = [&](const char* key, const json& item) {
    std::string line = fmt::format(R"({{"{}":[)", key);
    for (std::size_t i = 0; i < items; ++i) line += (i ? "," : "") + item.dump();
    return line + "]}\n";
  };
  const auto event = [](const std::string& title) {
    return json{{"all_day", false}, {"calendar", title}, {"end", "2024-05-01T10:00:00Z"}, {"start", "2024-05-01T09:00:00Z"},
                {"title", ""}};
  };
  const std::vector<std::string> day = {"events", "--from", "2024-05-01T00:00:00Z", "--to", "2024-05-02T00:00:00Z",
                                        "--limit", "1000"},
                                 reminders = {"reminders-list", "--limit", "1000"};
  const fs::path outputs = folder_ / "outputs";
  fs::create_directory(outputs);
  for (const auto& [args, key] : {std::pair{day, "events"}, std::pair{reminders, "reminders"}}) {
    SCOPED_TRACE(key);
    const auto item = [&](const std::string& t) { return key == std::string("events") ? event(t) : json{{"list", t}, {"title", ""}}; };
    const Peak tiny = program_peak(write("store.json", store_of("t")), args, outputs);
    EXPECT_EQ(tiny.out, line_of(key, item("t")));
    const std::string large_store = store_of(title);
    const Peak large = program_peak(write("store.json", large_store), args, outputs);
    const std::string expected = line_of(key, item(title));
    ASSERT_GT(expected.size(), 40 * large_store.size());
    EXPECT_TRUE(large.out == expected) << large.out.size() << " bytes: " << large.out.substr(0, 100);
    const std::size_t held = large.bytes > tiny.bytes ? large.bytes - tiny.bytes : 0;
    EXPECT_LT(held, 16 * large_store.size()) << fmt::format("peak {} MiB over a store of {} MiB, answer {} MiB",
                                                            large.bytes >> 20, large_store.size() >> 20, expected.size() >> 20);
  }
}

// The real program, given a title that is not UTF-8 as the engine may pass it: the clear error, and the store
// file left byte for byte as it was.
TEST_F(StoreFolder, TheProgramRefusesACreateWhoseTextIsNotUtf8) {
  const std::string store = R"({"authorization": {"events": 3, "reminders": 3},
    "calendars": [{"id": "home", "title": "Home", "type": "event"}, {"id": "todo", "title": "Todo", "type": "reminder"}],
    "default_calendars": {"event": "home", "reminder": "todo"}})";
  const std::string path = write("store.json", store);
  const fs::path outputs = folder_ / "outputs";
  fs::create_directory(outputs);
  const std::vector<std::vector<std::string>> creates = {
      {"reminder-create", "--title", "bad\xff"},
      // A four-byte sequence cut after its third byte, then a letter.
      {"event-create", "--title", "x\xf0\x9f\x98y", "--start", "2024-05-01T09:00:00Z", "--end", "2024-05-01T10:00:00Z"},
      {"event-create", "--title", "Lunch", "--notes", "caf\xc3", "--start", "2024-05-01T09:00:00Z", "--end",
       "2024-05-01T10:00:00Z"}};
  for (std::size_t i = 0; i < creates.size(); ++i) {
    ProgramRun run = start_program(path, creates[i], outputs, static_cast<int>(i));
    ASSERT_GT(run.pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(run.pid, &status, 0), run.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(read(run.out), "{\"error\":\"bad_text\"}\n") << creates[i][0];
    EXPECT_EQ(read(path), store);
  }
}

// The zone file is read when local time is first asked for: a TZ that names a FIFO or a device is read as UTC,
// and the run answers at once instead of waiting on it (or reading it) for good.
TEST_F(StoreFolder, ATimeZoneThatIsNoRegularFileDoesNotHoldTheRun) {
  const std::string path = write("store.json", R"({"authorization": {"reminders": 3},
    "calendars": [{"id": "todo", "title": "Todo", "type": "reminder"}],
    "reminders": [{"title": "Call", "list": "todo", "due": {"year": 2024, "month": 5, "day": 2, "hour": 9}}]})");
  ASSERT_EQ(::mkfifo((folder_ / "zone").c_str(), 0600), 0);
  const fs::path outputs = folder_ / "outputs";
  fs::create_directory(outputs);
  const std::vector<std::string> zones = {(folder_ / "zone").string(), ":" + (folder_ / "zone").string(), "/dev/zero"};
  for (std::size_t i = 0; i < zones.size(); ++i) {
    SCOPED_TRACE(zones[i]);
    ProgramRun run = start_program(path, {"reminders-list"}, outputs, static_cast<int>(i), zones[i]);
    ASSERT_GT(run.pid, 0);
    const auto status = ended_within(run, std::chrono::seconds(20));
    ASSERT_TRUE(status) << "still waiting on the zone after 20 s";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_EQ(read(run.out), R"({"reminders":[{"due":"2024-05-02T09:00:00Z","list":"Todo","title":"Call"}]})" "\n");
  }
}

// The rule on links is about their owners, so it shows only in a run as a user other than root: through a link
// that root owns or that the user running owns, the store is read; through one a third user owns, it is not.
TEST_F(StoreFolder, AsAnotherUserLinksOfRootAndOfThatUserAreFollowedAndNoOthers) {
  if (::geteuid() != 0) GTEST_SKIP() << "running as another user needs root";
  constexpr uid_t user = 65534, third = 4242;
  ASSERT_EQ(::chmod(folder_.c_str(), 0755), 0);
  const std::string store = write("store.json", R"({"authorization": {"events": 3}})");
  fs::create_directory(folder_ / "data");
  const std::string in_data = write("data/store.json", R"({"authorization": {"events": 3}})");
  for (const std::string& file : {store, in_data}) ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  const auto link = [&](const char* target, const char* name, std::optional<uid_t> owner) {
    fs::create_symlink(target, folder_ / name);
    return !owner || ::lchown((folder_ / name).c_str(), *owner, *owner) == 0;
  };
  ASSERT_TRUE(link("store.json", "root-link.json", std::nullopt));
  ASSERT_TRUE(link("store.json", "own-link.json", user));
  ASSERT_TRUE(link("store.json", "third-link.json", third));
  ASSERT_TRUE(link("data", "root-folder", std::nullopt));
  ASSERT_TRUE(link("data", "third-folder", third));
  ASSERT_TRUE(link("root-link.json", "own-to-root-link.json", user));
  // The status each path gives to a run as `user`, read in a child that has become that user.
  const auto status_as_user = [](const std::string& path) {
    return in_child(uid_t{user}, 022,
                    [&path] { return run({"p", "status"}, *file_platform(path))["calendar"].get<std::string>(); });
  };
  const struct {
    const char* name;
    const char* calendar;
  } cases[] = {
      {"store.json", "granted"},           {"root-link.json", "granted"},       {"own-link.json", "granted"},
      {"own-to-root-link.json", "granted"}, {"root-folder/store.json", "granted"}, {"third-link.json", "restricted"},
      {"third-folder/store.json", "restricted"},
  };
  for (const auto& c : cases) EXPECT_EQ(status_as_user((folder_ / c.name).string()), c.calendar) << c.name;
}

// Links of the person's own that lead round in a circle, as the store or as a folder on the way: the store
// cannot be reached, and the program says so at once instead of following them for good.
TEST_F(StoreFolder, LinksInACircleAnswerAtOnce) {
  fs::create_symlink("b.json", folder_ / "a.json");
  fs::create_symlink("a.json", folder_ / "b.json");
  fs::create_symlink("loop-b", folder_ / "loop-a");
  fs::create_symlink("loop-a", folder_ / "loop-b");
  const fs::path outputs = folder_ / "outputs";
  fs::create_directory(outputs);
  const std::vector<std::string> paths = {(folder_ / "a.json").string(), (folder_ / "loop-a" / "store.json").string()};
  for (std::size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(paths[i]);
    ProgramRun run = start_program(paths[i], {"reminder-create", "--title", "x"}, outputs, static_cast<int>(i));
    ASSERT_GT(run.pid, 0);
    const auto status = ended_within(run, std::chrono::seconds(20));
    ASSERT_TRUE(status) << "still following the links after 20 s";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_EQ(read(run.out), "{\"error\":\"denied\",\"status\":\"restricted\"}\n");
  }
  EXPECT_EQ(files(), (std::vector<std::string>{"a.json", "b.json", "loop-a", "loop-b", "outputs"}));
}

// Runs started through different paths to one store file (the file itself, the person's link to it, a link to
// its folder) take turns as runs through one path do: every run that answers ok is in the file afterwards. The
// one lock is beside the file the paths lead to; none is made beside a link.
TEST_F(StoreFolder, OverlappingRunsThroughDifferentPathsKeepEveryWrite) {
  fs::create_directory(folder_ / "data");
  const std::string path = write("data/store.json", R"({
    "authorization": {"events": 3},
    "calendars": [{"id": "home", "title": "Home", "type": "event"}], "default_calendars": {"event": "home"},
    "events": []})");
  fs::create_symlink("data/store.json", folder_ / "link.json");
  fs::create_symlink("data", folder_ / "folder-link");
  const std::string paths[] = {path, (folder_ / "link.json").string(), (folder_ / "folder-link/store.json").string()};
  const fs::path outputs = folder_ / "outputs";
  fs::create_directory(outputs);
  constexpr int kEach = 8;
  std::vector<ProgramRun> runs;
  std::set<std::string> titles;
  for (int i = 0; i < kEach; ++i)
    for (const std::string& via : paths) {
      const std::string title = fmt::format("event {}", runs.size());
      titles.insert(title);
      runs.push_back(start_program(via, {"event-create", "--title", title, "--start", "2024-05-01T09:00:00Z", "--end",
                                         "2024-05-01T10:00:00Z"},
                                   outputs, static_cast<int>(runs.size())));
    }
  for (const ProgramRun& run : runs) {
    ASSERT_GT(run.pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(run.pid, &status, 0), run.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(read(run.out), "{\"calendar\":\"Home\",\"ok\":true}\n");
    EXPECT_EQ(read(run.err), "");
  }
  const json stored = json::parse(read(path));
  std::set<std::string> saved;
  for (const json& e : stored["events"]) saved.insert(e["title"].get<std::string>());
  EXPECT_EQ(stored["events"].size(), runs.size());
  EXPECT_EQ(saved, titles);
  EXPECT_TRUE(fs::is_symlink(folder_ / "link.json"));
  EXPECT_EQ(files(), (std::vector<std::string>{"data", "folder-link", "link.json", "outputs"}));
  std::vector<std::string> data_files;
  for (const auto& entry : fs::directory_iterator(folder_ / "data")) data_files.push_back(entry.path().filename());
  std::sort(data_files.begin(), data_files.end());
  EXPECT_EQ(data_files, (std::vector<std::string>{"store.json", "store.json.lock"}));
}

// A relative store path is read from the folder the run starts in, "." staying in the folder reached so far and
// ".." going to its parent, after a link as the system goes: to the parent of the folder the link leads to.
TEST_F(StoreFolder, DotAndDotDotInAStorePathLeadWhereTheSystemLeads) {
  fs::create_directories(folder_ / "sub/deeper/deepest");
  write("store.json", R"({"authorization": {"events": 3}})");
  write("sub/store.json", R"({"authorization": {"contacts": 3}})");
  write("sub/deeper/store.json", R"({"authorization": {"reminders": 3}})");
  fs::create_symlink("deeper/deepest", folder_ / "sub/far");
  const json parent = {{"calendar", "granted"}, {"contacts", "not_determined"}, {"reminders", "not_determined"}};
  const json sub = {{"calendar", "not_determined"}, {"contacts", "granted"}, {"reminders", "not_determined"}};
  const json deeper = {{"calendar", "not_determined"}, {"contacts", "not_determined"}, {"reminders", "granted"}};
  const fs::path was = fs::current_path();
  fs::current_path(folder_ / "sub");
  const struct Back {
    fs::path to;
    ~Back() { fs::current_path(to); }
  } back{was};
  const struct {
    const char* path;
    json status;
  } cases[] = {
      {"../store.json", parent},          {"./../store.json", parent},          {"././../store.json", parent},
      {"./store.json", sub},              {"store.json", sub},                  {"deeper/../store.json", sub},
      {"deeper/./../../store.json", parent}, {"../sub/./store.json", sub},      {"far/../store.json", deeper},
      {"far/../../store.json", sub},
  };
  for (const auto& c : cases) EXPECT_EQ(run({"p", "status"}, *file_platform(c.path)), c.status) << c.path;

  // A write goes where the read comes from.
  ASSERT_TRUE(write_file_atomically("./../store.json", R"({"authorization": {"contacts": 2}})"));
  EXPECT_EQ(read((folder_ / "store.json").string()), R"({"authorization": {"contacts": 2}})");
  EXPECT_EQ(read((folder_ / "sub/store.json").string()), R"({"authorization": {"contacts": 3}})");
}

// Written through the person's own link, to the file or to its folder, the atomic write replaces the file the
// link leads to (its temporary file beside that file, its mode kept) and leaves the link as it was.
TEST_F(StoreFolder, AnAtomicWriteThroughThePersonsLinkReplacesTheFileItLeadsTo) {
  fs::create_directory(folder_ / "data");
  const std::string real = write("data/real.json", "old");
  ::chmod(real.c_str(), 0640);
  fs::create_symlink("data/real.json", folder_ / "link.json");
  fs::create_symlink("data", folder_ / "folder-link");
  fs::create_symlink("folder-link/real.json", folder_ / "link-through-folder-link.json");
  for (const char* via : {"link.json", "folder-link/real.json", "link-through-folder-link.json"}) {
    SCOPED_TRACE(via);
    ASSERT_TRUE(write_file_atomically((folder_ / via).string(), via));
    EXPECT_EQ(read(real), via);
    struct stat info {};
    ASSERT_EQ(::stat(real.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
    EXPECT_EQ(fs::read_symlink(folder_ / "link.json"), "data/real.json");
    EXPECT_EQ(fs::read_symlink(folder_ / "folder-link"), "data");
    EXPECT_EQ(fs::read_symlink(folder_ / "link-through-folder-link.json"), "folder-link/real.json");
    EXPECT_EQ(files(), (std::vector<std::string>{"data", "folder-link", "link-through-folder-link.json", "link.json"}));
    EXPECT_EQ(std::distance(fs::directory_iterator(folder_ / "data"), fs::directory_iterator()), 1);
  }
}

// A folder on the way to the store swapped, again and again, with another user's link to a folder of the
// person's that holds a store: whenever the run looks, the folder is either the store's own (its store is read
// and written) or the other user's link (no store), never the folder that link leads to, even when the swap
// comes between the check and the read or the write.
TEST_F(StoreFolder, AFolderSwappedForAnotherUsersLinkDuringTheRunIsNeverFollowed) {
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const std::string own = R"({"authorization": {"events": 3}})";
  const std::string theirs = R"({"authorization": {"contacts": 3}})";
  fs::create_directory(folder_ / "sub");
  write("sub/store.json", own);
  fs::create_directory(folder_ / "elsewhere");
  const std::string victim = write("elsewhere/store.json", theirs);
  fs::create_symlink("elsewhere", folder_ / "swap");
  if (::lchown((folder_ / "swap").c_str(), nobody->pw_uid, nobody->pw_gid) != 0)
    GTEST_SKIP() << "giving a link to another user needs root";
  std::atomic<bool> done{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    const std::string a = (folder_ / "sub").string(), b = (folder_ / "swap").string();
    while (!done) {
      if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
    }
  });
  const std::string path = (folder_ / "sub/store.json").string();
  const json granted = {{"calendar", "granted"}, {"contacts", "not_determined"}, {"reminders", "not_determined"}};
  const json unreachable = {{"calendar", "restricted"}, {"contacts", "restricted"}, {"reminders", "restricted"}};
  std::map<std::string, int> seen;
  for (int i = 0; i < 3000; ++i) {
    const json status = run({"p", "status"}, *file_platform(path));
    ++seen[status == granted ? "own" : status == unreachable ? "unreachable" : status.dump()];
    if (i % 10 == 0) write_file_atomically(path, own);
  }
  done = true;
  swapper.join();
  ASSERT_GT(swaps, 100);
  for (const auto& [what, times] : seen) EXPECT_TRUE(what == "own" || what == "unreachable") << what << " " << times << " times";
  EXPECT_EQ(read(victim), theirs);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_ / "elsewhere"), fs::directory_iterator()), 1);
}

TEST(ReadStore, RejectsDocumentsThatAreNotStores) {
  for (const char* text : {R"([])", R"({"system_version": "fourteen"})", R"({"authorization": {"events": "yes"}})",
                           R"({"calendars": [{"title": "no id"}]})",
                           R"({"events": [{"calendar": "unknown"}]})",
                           R"({"events": [{"start": "2024-05-01"}]})",
                           R"({"requests": {"events": {"answer": "maybe"}}})"})
    EXPECT_EQ(read_store(json::parse(text)).has_value(), false) << text;
}

// The system version is read as stores always have been: its first one to three numbers, each after any spaces and
// with an optional sign, whatever follows them; a number past an int is the nearest int, never a wrapped value.
TEST(ReadStore, TheSystemVersionIsItsLeadingNumbers) {
  constexpr int most = std::numeric_limits<int>::max(), least = std::numeric_limits<int>::min();
  const struct {
    const char* text;
    std::optional<SystemVersion> read;  // nothing: the store is damaged
  } cases[] = {
      {"14.2.1", SystemVersion{14, 2, 1}},
      {"14", SystemVersion{14, 0, 0}},
      {"13.6", SystemVersion{13, 6, 0}},
      {" 14. 2", SystemVersion{14, 2, 0}},
      {"+15.-1", SystemVersion{15, -1, 0}},
      {"14.", SystemVersion{14, 0, 0}},
      {"14foo", SystemVersion{14, 0, 0}},
      {"1e9", SystemVersion{1, 0, 0}},
      {"14.0.0x", SystemVersion{14, 0, 0}},
      {"14.2.1.7", SystemVersion{14, 2, 1}},
      {"2147483647.0.0", SystemVersion{most, 0, 0}},
      {"2147483648.0.0", SystemVersion{most, 0, 0}},
      {"99999999999999999999.0.0", SystemVersion{most, 0, 0}},
      {"14.99999999999999999999", SystemVersion{14, most, 0}},
      {"-2147483648", SystemVersion{least, 0, 0}},
      {"-99999999999999999999", SystemVersion{least, 0, 0}},
      {"", std::nullopt},
      {"fourteen", std::nullopt},
      {".14", std::nullopt},
      {"- 14", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto store = read_store(json{{"system_version", c.text}});
    ASSERT_EQ(store.has_value(), c.read.has_value()) << c.text;
    if (store) {
      EXPECT_EQ(store->system, *c.read) << c.text;
    }
  }
}

// Every number the store reads is a whole number in the range of what it becomes; any other is a bad value,
// never a conversion that wraps or whose result is undefined.
TEST(ReadStore, NumbersOutOfRangeAreBadValues) {
  for (const char* text : {
           R"({"requests": {"events": {"delay_ms": 1e10}}})",
           R"({"requests": {"events": {"delay_ms": -1e10}}})",
           R"({"requests": {"events": {"delay_ms": 3000000000}}})",
           R"({"requests": {"events": {"delay_ms": 2.5}}})",
           R"({"requests": {"events": {"granted": 1e300}}})",
           R"({"requests": {"events": {"status_after": -2147483649}}})",
           R"({"reminders_fetch": {"delay_ms": 1e10}})",
           R"({"authorization": {"events": 4294967296}})",
           R"({"authorization": {"contacts": 1e10}})",
           R"({"reminders": [{"due": {"year": 1e10}}]})",
           R"({"reminders": [{"due": {"day": 18446744073709551615}}]})",
           R"({"enumeration_fails_after": -1})",
           R"({"enumeration_fails_after": 1e30})",
           R"({"enumeration_fails_after": 18446744073709551616.0})",
       })
    EXPECT_EQ(read_store(json::parse(text)).has_value(), false) << text;
  // At the edges of the range, and written as a float with nothing after the point, a number still reads.
  const auto edges = read_store(json::parse(
      R"({"requests": {"events": {"delay_ms": 2147483647, "status_after": -2147483648}, "contacts": {"delay_ms": 30.0}},)"
      R"( "enumeration_fails_after": 18446744073709551615})"));
  ASSERT_TRUE(edges);
  EXPECT_EQ(edges->answers.at(AccessKind::events).delay, std::chrono::milliseconds(2147483647));
  EXPECT_EQ(edges->answers.at(AccessKind::events).status_after, std::numeric_limits<int>::min());
  EXPECT_EQ(edges->answers.at(AccessKind::contacts).delay, std::chrono::milliseconds(30));
  EXPECT_EQ(edges->fail_enumeration_after, std::numeric_limits<std::size_t>::max());
}

TEST(ReadStore, ReadsTextsGivenAsBytes) {
  const auto data = read_store(json::parse(R"({"calendars": [{"id": "c", "title": {"hex": "57ff"}}]})"));
  ASSERT_TRUE(data);
  ASSERT_TRUE(data->stored && data->stored->calendar("c"));
  EXPECT_EQ(data->stored->calendar("c")->title, "W\xff");
}

}  // namespace
}  // namespace kavelo::pim
