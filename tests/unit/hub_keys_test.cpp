#include "src/team/keys.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "platform/env.hpp"
#include "platform/log.hpp"
#include "platform/files.hpp"
#include "support/fifo_wait.hpp"
#include "support/file_size_limit.hpp"
#include "support/killed_writer.hpp"
#include "support/temp_dir.hpp"

namespace kavelo {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

class KeysTest : public ::testing::Test {
 protected:
  TempDir home;
  ScopedEnv env{{{"HOME", home.str()}}};
  AppHandle app{std::make_shared<AppShared>()};

  fs::path dir() const { return home.path() / "Library/Application Support/ai.kavelo.desktop"; }
  fs::path file() const { return dir() / "hub-keys.json"; }
  void put(std::string_view text) {
    fs::create_directories(dir());
    write_file(file(), text);
  }
  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 0777;
  }
  std::vector<std::string> kept_aside() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir()))
      if (e.path().filename().string().starts_with("hub-keys.json.damaged-")) names.push_back(e.path().filename());
    return names;
  }
};

TEST_F(KeysTest, NoFileMeansNoKeys) {
  EXPECT_TRUE(load_member_keys(app).empty());
  EXPECT_EQ(member_key_for(app, "0123456789ab"), std::nullopt);
}

TEST_F(KeysTest, ReaderCases) {
  struct Case {
    const char* name;
    std::string text;
    MemberKeys keys;
  } cases[] = {
      {"one key", R"({"0123456789ab":"k1"})", {{"0123456789ab", "k1"}}},
      {"surrounded by JSON white space", " \t\r\n{\"a\":\"1\",\"me-b\":\"2\"}\n", {{"a", "1"}, {"me-b", "2"}}},
      {"later duplicate wins", R"({"a":"old","a":"new"})", {{"a", "new"}}},
      {"a value that is a number", R"({"a":"1","b":2})", {{"a", "1"}}},
      {"followed by other text", "{\"a\":\"1\"}x", {}},
      {"two objects", R"({"a":"1"}{})", {}},
      {"an array", R"(["a"])", {}},
      {"torn in the middle", R"({"a":"1","b":"2)", {}},
      {"not UTF-8", "{\"a\":\"\xff\"}", {}},
      {"byte-order mark", "\xEF\xBB\xBF{\"a\":\"1\"}", {}},
      {"empty file", "", {}},
  };
  for (const auto& c : cases) {
    put(c.text);
    EXPECT_EQ(load_member_keys(app), c.keys) << c.name;
  }
}

TEST_F(KeysTest, SavedFormIsCompactJsonWithMinimalEscapes) {
  ASSERT_TRUE(save_member_keys(app, {}));
  EXPECT_EQ(read_file(file()), "{}");
  const MemberKeys keys{{"0123456789ab", "q\"b\\n\nt\tc\x01/é"}};
  ASSERT_TRUE(save_member_keys(app, keys));
  EXPECT_EQ(read_file(file()), "{\"0123456789ab\":\"q\\\"b\\\\n\\nt\\tc\\u0001/é\"}");
  EXPECT_EQ(load_member_keys(app), keys);
  EXPECT_EQ(member_key_for(app, "0123456789ab"), keys.begin()->second);
  EXPECT_EQ(member_key_for(app, "other"), std::nullopt);
}

TEST_F(KeysTest, FileIsTheUsersAloneAlsoWhenAnOlderOneWasWiderOpen) {
  ASSERT_TRUE(save_member_keys(app, {{"a", "1"}}));
  EXPECT_EQ(mode_of(file()), 0600u);
  ASSERT_EQ(::chmod(file().c_str(), 0644), 0);
  ASSERT_TRUE(save_member_keys(app, {{"a", "2"}}));
  EXPECT_EQ(mode_of(file()), 0600u);
  for (const auto& e : fs::directory_iterator(dir())) EXPECT_EQ(e.path().filename(), "hub-keys.json");
}

TEST_F(KeysTest, SaveErrorsAreTheSystemsText) {
  write_file(home.path() / "Library", "a file where a folder should be");
  auto r = save_member_keys(app, {{"a", "1"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Not a directory (os error 20)");
}

TEST_F(KeysTest, DamagedFileIsKeptAsideNotOverwritten) {
  const std::string torn = R"({"0123456789ab":"key-of-server-one","fedcba98)";
  put(torn);
  ASSERT_EQ(::chmod(file().c_str(), 0644), 0);
  std::vector<std::string> lines;
  set_log_sink([&](std::string_view line) { lines.emplace_back(line); });
  auto r = update_member_keys(app, [](MemberKeys& keys) { keys["me-0123456789"] = "own-key"; });
  set_log_sink({});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(load_member_keys(app), (MemberKeys{{"me-0123456789", "own-key"}}));
  auto aside = kept_aside();
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(dir() / aside[0]), torn);
  EXPECT_EQ(mode_of(dir() / aside[0]), 0600u);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[kavelo] team: hub-keys.json could not be read; kept aside as " + aside[0]);
  // A later save over a sound file keeps nothing aside.
  ASSERT_TRUE(save_member_keys(app, {}));
  EXPECT_EQ(kept_aside().size(), 1u);
}

// Another program wrote the file with one entry that is not a text: that entry is skipped and logged, the
// other keys still count, and a save writes it back as it stands instead of dropping it.
TEST_F(KeysTest, AnEntryThatIsNotATextIsSkippedLoggedAndKeptInTheFile) {
  put(R"({"0123456789ab":"key-1","bad-number":2,"bad-object":{"key":"k"},"bad-null":null})");
  std::vector<std::string> lines;
  set_log_sink([&](std::string_view line) { lines.emplace_back(line); });
  EXPECT_EQ(load_member_keys(app), (MemberKeys{{"0123456789ab", "key-1"}}));
  EXPECT_EQ(member_key_for(app, "0123456789ab"), "key-1");
  set_log_sink({});
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[kavelo] team: hub-keys.json: the entry for bad-null is not a text; it was skipped and "
                       "stays in the file",
                       "[kavelo] team: hub-keys.json: the entry for bad-number is not a text; it was skipped and "
                       "stays in the file",
                       "[kavelo] team: hub-keys.json: the entry for bad-object is not a text; it was skipped and "
                       "stays in the file",
                   }));

  ASSERT_TRUE(update_member_keys(app, [](MemberKeys& keys) { keys["me-0123456789"] = "own-key"; }));
  EXPECT_EQ(read_file(file()), R"({"0123456789ab":"key-1","me-0123456789":"own-key","bad-null":null,)"
                               R"("bad-number":2,"bad-object":{"key":"k"}})");
  EXPECT_EQ(load_member_keys(app), (MemberKeys{{"0123456789ab", "key-1"}, {"me-0123456789", "own-key"}}));
  EXPECT_TRUE(kept_aside().empty());
  // A key saved under such an id takes its place.
  ASSERT_TRUE(update_member_keys(app, [](MemberKeys& keys) { keys["bad-number"] = "key-2"; }));
  EXPECT_EQ(member_key_for(app, "bad-number"), "key-2");
  EXPECT_EQ(read_file(file()).find("\"bad-number\":2"), std::string::npos);
}

// A folder in the file's place reads as no keys, and a save fails on it, as for every settings file: it is
// neither replaced nor moved aside.
TEST_F(KeysTest, AFolderInTheFilesPlaceReadsAsNoKeysAndFailsTheSave) {
  fs::create_directories(file() / "inside");
  EXPECT_TRUE(load_member_keys(app).empty());
  const auto saved = save_member_keys(app, {{"a", "1"}});
  ASSERT_FALSE(saved) << "the folder was replaced or moved aside";
  EXPECT_EQ(saved.error(), "Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(file() / "inside"));
  EXPECT_EQ(kept_aside().size(), 0u);
}

// A FIFO or a device in the file's place is neither waited on nor read without end, nor is a file past the
// bound read whole: each reads as no keys, and the next save keeps it aside as it is.
TEST_F(KeysTest, AFileThatIsNotARegularFileOrPastTheBoundIsNotReadAndGoesAsideAtTheSave) {
  const std::string past = R"({"0123456789ab":")";
  struct Case {
    const char* name;
    std::function<void()> make;
    mode_t type;
  } cases[] = {
      {"a FIFO", [&] { ASSERT_TRUE(testing::make_fifo(file())); }, S_IFIFO},
      {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", file()); }, S_IFLNK},
      {"a file past the bound",
       [&] { write_file(file(), past + std::string(kSettingsFileBytes - past.size() - 1, 'k') + "\"}"); }, S_IFREG},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir());
    fs::create_directories(dir());
    c.make();
    MemberKeys loaded{{"x", "y"}};
    std::expected<void, std::string> saved;
    EXPECT_TRUE(testing::returns_without_waiting_on(file(), [&] {
      loaded = load_member_keys(app);
      saved = update_member_keys(app, [](MemberKeys& keys) { keys["me-0123456789"] = "own-key"; });
    }));
    EXPECT_TRUE(loaded.empty());
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(load_member_keys(app), (MemberKeys{{"me-0123456789", "own-key"}}));
    const auto aside = kept_aside();
    ASSERT_EQ(aside.size(), 1u);
    struct stat st{};
    ASSERT_EQ(::lstat((dir() / aside[0]).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & S_IFMT, c.type);
  }
}

// A damaged file goes aside only once the new one is on disk: a save that cannot write it (a full disk)
// fails and leaves the damaged file where it was, with nothing beside it.
TEST_F(KeysTest, ADamagedFileStaysWhereItWasWhenItsReplacementCannotBeWritten) {
  const std::string torn = R"({"0123456789ab":"key-of-server-one","fedcba98)";
  put(torn);
  std::expected<void, std::string> saved;
  testing::with_tiny_file_size_limit([&] { saved = save_member_keys(app, {{"me-0123456789", "own-key"}}); });
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "File too large (os error 27)");
  EXPECT_EQ(read_file(file()), torn);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"hub-keys.json"});
}

TEST_F(KeysTest, ReaderWithTheOldFileOpenStillSeesItWhole) {
  ASSERT_TRUE(save_member_keys(app, {{"a", "old key"}}));
  const int fd = ::open(file().c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(save_member_keys(app, {{"a", "new key"}, {"b", "2"}}));
  char buf[256];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), R"({"a":"old key"})");
}

TEST_F(KeysTest, OverlappingChangesAreNotLost) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        auto r = update_member_keys(app, [&](MemberKeys& keys) { keys[fmt::format("s{}-{}", t, i)] = "k"; });
        EXPECT_TRUE(r);
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(load_member_keys(app).size(), 160u);
}

// A writer killed at any moment of a save leaves the old file or the new one, never a torn one.
TEST_F(KeysTest, KilledWriterLeavesAWholeFile) {
  MemberKeys small{{"a", "1"}};
  MemberKeys large;
  for (int i = 0; i < 2000; ++i) large[fmt::format("{:012x}", i)] = std::string(40, 'k');
  ASSERT_TRUE(save_member_keys(app, small));
  testing::kill_writer_mid_save(
      20, [&] { (void)save_member_keys(app, large); }, [&] { (void)save_member_keys(app, small); },
      [&](int round) {
        auto loaded = parse_member_keys(read_file(file()));
        ASSERT_TRUE(loaded) << "round " << round;
        EXPECT_TRUE(loaded->keys == small || loaded->keys == large);
      });
  EXPECT_TRUE(kept_aside().empty());
}

// The keys come from servers: the file they make is bounded like the configuration beside it. A save past the
// bound is refused and writes nothing; a file past it from before (an older version took any key) still takes
// the saves that do not grow it, such as leaving the server whose key made it so.
TEST_F(KeysTest, TheFileIsBoundedAndOneAlreadyPastTheBoundStillShrinks) {
  ASSERT_TRUE(save_member_keys(app, {{"a", "1"}}));
  const std::string before = read_file(file());
  auto r = update_member_keys(app, [](MemberKeys& keys) { keys["big"] = std::string(kMemberKeysFileBytes, 'k'); });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("hub-keys.json would take ")) << r.error();
  EXPECT_TRUE(r.error().ends_with(" bytes; it takes at most 1048576")) << r.error();
  EXPECT_EQ(read_file(file()), before);

  write_file(file(), member_keys_text({{"a", "1"}, {"big", std::string(7'000'000, 'k')}}));
  EXPECT_FALSE(update_member_keys(app, [](MemberKeys& keys) { keys["b"] = "2"; }));
  EXPECT_TRUE(update_member_keys(app, [](MemberKeys& keys) { keys["big"] = "short"; }));
  EXPECT_TRUE(update_member_keys(app, [](MemberKeys& keys) { keys.erase("big"); }));
  EXPECT_TRUE(update_member_keys(app, [](MemberKeys& keys) { keys["b"] = "2"; }));
  EXPECT_EQ(load_member_keys(app), (MemberKeys{{"a", "1"}, {"b", "2"}}));
}

// A file past the bound in another form than this program's (an entry another program wrote as `1e5`, which this
// program writes back as `100000.0`) still takes a save that does not grow this program's form of it.
TEST_F(KeysTest, AFileInAnotherFormPastTheBoundTakesASaveThatDoesNotGrowIt) {
  put(R"({"a":"1","big":")" + std::string(1'100'000, 'k') + R"(","n":1e5})");
  auto r = update_member_keys(app, [](MemberKeys&) {});
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(read_file(file()).ends_with(R"("n":100000.0})"));
  EXPECT_TRUE(update_member_keys(app, [](MemberKeys& keys) { keys["a"] = "2"; }));
  EXPECT_FALSE(update_member_keys(app, [](MemberKeys& keys) { keys["a"] = "22"; }));
  EXPECT_EQ(load_member_keys(app).at("a"), "2");
}

// A name given twice counts with its later value, as before; but the file the save writes cannot hold both, so
// the save keeps the old file aside, as it does for config.json.
TEST_F(KeysTest, AFileThatGivesANameTwiceGoesAsideAtTheSave) {
  const std::string twice = R"({"0123456789ab":"first","fedcba987654":"k2","0123456789ab":"second"})";
  put(twice);
  EXPECT_EQ(load_member_keys(app), (MemberKeys{{"0123456789ab", "second"}, {"fedcba987654", "k2"}}));
  std::vector<std::string> lines;
  set_log_sink([&](std::string_view line) { lines.emplace_back(line); });
  auto r = update_member_keys(app, [](MemberKeys& keys) { keys["me-0123456789"] = "own-key"; });
  set_log_sink({});
  ASSERT_TRUE(r) << r.error();
  auto aside = kept_aside();
  ASSERT_EQ(aside.size(), 1u) << "the file that gave a name twice was saved over without a copy";
  EXPECT_EQ(read_file(dir() / aside[0]), twice);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[kavelo] team: hub-keys.json gives a server's name more than once; kept aside as " + aside[0]);
  EXPECT_EQ(load_member_keys(app),
            (MemberKeys{{"0123456789ab", "second"}, {"fedcba987654", "k2"}, {"me-0123456789", "own-key"}}));
}

// A file whose value would take many times its size in memory (many tiny entries) reads as no keys, and goes
// aside at the next save.
TEST_F(KeysTest, AFileWhoseValueWouldTakeManyTimesItsSizeReadsAsNoKeys) {
  std::string tiny = "{";
  for (int i = 0; i < 400'000; ++i) tiny += fmt::format("\"{}\":\"\",", i);
  tiny += "\"k\":\"v\"}";
  put(tiny);
  EXPECT_TRUE(load_member_keys(app).empty()) << "a file of tiny entries was read";
  ASSERT_TRUE(save_member_keys(app, {{"a", "1"}}));
  ASSERT_EQ(kept_aside().size(), 1u);
  EXPECT_EQ(read_file(dir() / kept_aside()[0]), tiny);
}

// The bytes this process has read from files so far.
std::size_t bytes_read_by_this_process() {
  std::istringstream io(read_file("/proc/self/io"));
  for (std::string name; io >> name;) {
    std::size_t value = 0;
    io >> value;
    if (name == "rchar:") return value;
  }
  ADD_FAILURE() << "no rchar in /proc/self/io";
  return 0;
}

// Every request asks for the keys: the file is read once, and again only when it has changed (replaced by a save,
// or written in place).
TEST_F(KeysTest, TheFileIsReadOnceAndAgainOnlyWhenItChanges) {
  MemberKeys many;
  for (int i = 0; i < 2000; ++i) many[fmt::format("{:012x}", i)] = std::string(100, 'k');
  ASSERT_TRUE(save_member_keys(app, many));
  const std::size_t size = fs::file_size(file());
  // A file just written may change again within the clock's step without its times showing it: it is read every
  // time until it has stood a second.
  struct stat st{};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  for (timespec now{}; ::clock_gettime(CLOCK_REALTIME, &now) == 0 && now.tv_sec <= st.st_ctim.tv_sec + 1;)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(load_member_keys(app), many);
  const std::size_t before = bytes_read_by_this_process();
  for (int i = 0; i < 20; ++i) ASSERT_EQ(member_key_for(app, "000000000001"), std::string(100, 'k'));
  const std::size_t read = bytes_read_by_this_process() - before;
  EXPECT_LT(read, size) << "20 requests read " << read << " bytes of a file of " << size;
  // Written in place by another program: read again.
  write_file(file(), R"({"000000000001":"changed"})");
  EXPECT_EQ(member_key_for(app, "000000000001"), "changed");
  // Replaced by a save: read again.
  ASSERT_TRUE(save_member_keys(app, {{"000000000001", "saved"}}));
  EXPECT_EQ(member_key_for(app, "000000000001"), "saved");
}

}  // namespace
}  // namespace kavelo
