#include "src/base/setup_state.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <thread>

#include "platform/env.hpp"
#include "platform/files.hpp"
#include "src/base/config.hpp"
#include "src/base/states.hpp"
#include "support/fake_window_system.hpp"
#include "support/fifo_wait.hpp"
#include "support/file_size_limit.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace kavelo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FakeWindowSystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

class SetupStateTest : public ::testing::Test {
 protected:
  TempDir home;
  ScopedEnv env{{{"HOME", home.str()}}};
  std::shared_ptr<FakeWindowSystem> windows = std::make_shared<FakeWindowSystem>();
  AppHandle app = testing::make_test_app(windows);

  fs::path folder() const { return home.path() / ".kavelo"; }
  // The temporary files of writes left in a folder of the state folder.
  std::vector<std::string> temporaries(const fs::path& in) const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(in))
      if (e.path().filename().string().ends_with(".tmp")) names.push_back(e.path().filename());
    return names;
  }
};

TEST_F(SetupStateTest, WriteThenReadTheSameValue) {
  EXPECT_EQ(setup_state_read(app, "state.json"), json(nullptr));

  json progress = {{"stage", "models"}, {"done", {1, 2}}, {"at", {{"z", true}, {"a", "ü"}}}};
  ASSERT_TRUE(setup_state_write(app, "install.json", progress));
  EXPECT_EQ(setup_state_read(app, "install.json"), progress);
  EXPECT_EQ(read_file(folder() / "install.json"),
            "{\n  \"at\": {\n    \"a\": \"ü\",\n    \"z\": true\n  },\n  \"done\": [\n    1,\n    2\n  ],\n"
            "  \"stage\": \"models\"\n}");
  EXPECT_EQ(temporaries(folder()), std::vector<std::string>{});

  // A run that ends writes null: the file goes away.
  ASSERT_TRUE(setup_state_write(app, "install.json", nullptr));
  EXPECT_FALSE(fs::exists(folder() / "install.json"));
  EXPECT_EQ(setup_state_read(app, "install.json"), json(nullptr));
}

TEST_F(SetupStateTest, NullWithoutAFileCreatesNothing) {
  ASSERT_TRUE(setup_state_write(app, "state.json", nullptr));
  EXPECT_FALSE(fs::exists(folder()));
}

TEST_F(SetupStateTest, AgentsFileCreatesItsFolder) {
  ASSERT_TRUE(setup_state_write(app, "agents/zurezoza.json", json{{"name", "Zurezoza"}}));
  EXPECT_TRUE(fs::is_regular_file(folder() / "agents" / "zurezoza.json"));
  ASSERT_TRUE(setup_state_write(app, "routing.json", json::array()));
  EXPECT_EQ(read_file(folder() / "routing.json"), "[]");
}

TEST_F(SetupStateTest, OnlyTheFourNamesReachTheFileSystem) {
  for (const char* name : {"State.json", "./state.json", "config.json", "agents/../state.json", "/etc/passwd",
                           "../.kavelo/state.json", "state.json ", "", "agents/zurezoza.json/", "routing"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(setup_state_read(app, name).error(), fmt::format("not a state file: {}", name));
    EXPECT_EQ(setup_state_write(app, name, 1).error(), fmt::format("not a state file: {}", name));
  }
  EXPECT_FALSE(fs::exists(folder()));
}

TEST_F(SetupStateTest, StateFolderFromTheConfiguration) {
  AppConfig config;
  config.state_dir = "  \t";
  ASSERT_TRUE(save_config(app, config));
  EXPECT_EQ(state_dir(app), folder());

  config.state_dir = (home.path() / "elsewhere").string();
  ASSERT_TRUE(save_config(app, config));
  ASSERT_TRUE(setup_state_write(app, "state.json", json{{"bundle", "x"}}));
  EXPECT_TRUE(fs::exists(home.path() / "elsewhere" / "state.json"));

  // The configured text is used as written, blanks included.
  config.state_dir = " " + (home.path() / "x").string();
  ASSERT_TRUE(save_config(app, config));
  EXPECT_EQ(state_dir(app), fs::path(" " + (home.path() / "x").string()));
}

TEST_F(SetupStateTest, ReadErrors) {
  write_file(folder() / "routing.json", "null");
  EXPECT_EQ(setup_state_read(app, "routing.json"), json(nullptr));

  write_file(folder() / "state.json", "");
  auto empty = setup_state_read(app, "state.json");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().starts_with("state.json: ")) << empty.error();

  write_file(folder() / "state.json", "{\"a\":1} x");
  EXPECT_FALSE(setup_state_read(app, "state.json"));

  write_file(folder() / "state.json", "\"\xff\"");
  EXPECT_EQ(setup_state_read(app, "state.json").error(), "state.json: stream did not contain valid UTF-8");

  fs::create_directories(folder() / "install.json");
  EXPECT_EQ(setup_state_read(app, "install.json").error(), "install.json: Is a directory (os error 21)");
}

// A record that is not a regular file is neither waited on (a FIFO) nor read without end (a device), and one
// past the bound is not read whole: each is an error naming the record. No write makes a record past the bound.
TEST_F(SetupStateTest, ARecordThatIsNotARegularFileOrPastTheBoundIsNotRead) {
  fs::create_directories(folder());
  ASSERT_TRUE(testing::make_fifo(folder() / "install.json"));
  fs::create_symlink("/dev/zero", folder() / "routing.json");
  write_file(folder() / "state.json", "\"" + std::string(kSettingsFileBytes - 1, 's') + "\"");
  struct Case {
    const char* name;
    std::string error;
  } cases[] = {
      {"install.json", "install.json: not a regular file"},
      {"routing.json", "routing.json: not a regular file"},
      {"state.json", "state.json: larger than 16777216 bytes"},
  };
  for (const auto& c : cases) {
    std::expected<json, std::string> read;
    EXPECT_TRUE(testing::returns_without_waiting_on(folder() / "install.json",
                                                    [&] { read = setup_state_read(app, c.name); }));
    EXPECT_EQ(read ? "read: " + read->dump() : read.error(), c.error);
  }
  // The largest record a write takes reads back; one more byte is refused and the file stays as it was.
  const std::string largest(kSettingsFileBytes - 2, 'a');
  ASSERT_TRUE(setup_state_write(app, "agents/zurezoza.json", largest));
  EXPECT_EQ(setup_state_read(app, "agents/zurezoza.json"), json(largest));
  const auto refused = setup_state_write(app, "agents/zurezoza.json", largest + "a");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "agents/zurezoza.json: the record would take 16777217 bytes; it takes at most 16777216");
  EXPECT_EQ(setup_state_read(app, "agents/zurezoza.json"), json(largest));
  EXPECT_EQ(temporaries(folder() / "agents"), std::vector<std::string>{});
}

// A record that no read takes (a FIFO, a device, a file past the bound, one that does not hold JSON) may still
// hold what a person wants back: the write that replaces it keeps it aside as "<name>.damaged-<time>" (a link as
// the link), reported in the log, once the new record is on disk. A sound or missing record is replaced as it is,
// with nothing aside.
TEST_F(SetupStateTest, AWriteKeepsADamagedRecordAside) {
  const std::string past_bound = "\"" + std::string(kSettingsFileBytes, 'p') + "\"";
  const json progress = {{"run", 8}, {"stage", "models"}};
  struct Case {
    const char* what;
    const char* name;
    std::function<void(const fs::path&)> make;
    std::optional<mode_t> aside;  // the type kept aside; none: nothing is
    std::string content;          // what a regular file kept aside holds
  } cases[] = {
      {"a FIFO", "install.json", [](const fs::path& at) { ASSERT_TRUE(testing::make_fifo(at)); }, S_IFIFO, ""},
      {"a link to a device", "routing.json", [](const fs::path& at) { fs::create_symlink("/dev/zero", at); }, S_IFLNK, ""},
      {"past the bound", "state.json", [&](const fs::path& at) { write_file(at, past_bound); }, S_IFREG, past_bound},
      {"torn", "agents/zurezoza.json", [](const fs::path& at) { write_file(at, "{\"run\": 7, \"sta"); }, S_IFREG,
       "{\"run\": 7, \"sta"},
      {"not UTF-8", "install.json", [](const fs::path& at) { write_file(at, "\"\xff\""); }, S_IFREG, "\"\xff\""},
      {"sound", "install.json", [](const fs::path& at) { write_file(at, "{\"run\": 7}"); }, std::nullopt, ""},
      {"missing", "state.json", [](const fs::path&) {}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder());
    const fs::path file = folder() / c.name;
    fs::create_directories(file.parent_path());
    c.make(file);
    std::expected<void, std::string> written;
    testing::LogCapture log;
    EXPECT_TRUE(testing::returns_without_waiting_on(file, [&] { written = setup_state_write(app, c.name, progress); }));
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(setup_state_read(app, c.name), progress);
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(file.parent_path()))
      if (entry.path().filename().string().starts_with(file.filename().string() + ".damaged-")) aside.push_back(entry.path());
    if (!c.aside) {
      EXPECT_TRUE(aside.empty());
      EXPECT_TRUE(log.lines().empty());
      continue;
    }
    EXPECT_EQ(aside.size(), 1u);
    if (aside.size() != 1) continue;
    struct stat st {};
    ASSERT_EQ(::lstat(aside[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & S_IFMT, *c.aside);
    if (*c.aside == S_IFREG) {
      EXPECT_EQ(read_file(aside[0]), c.content);
    } else if (*c.aside == S_IFLNK) {
      EXPECT_EQ(fs::read_symlink(aside[0]), "/dev/zero");
    }
    EXPECT_EQ(log.lines(), std::vector<std::string>{fmt::format("[kavelo] {} could not be read; kept aside as {}", c.name,
                                                                aside[0].filename().string())});
  }
}

// A damaged record goes aside only once the record that replaces it is on disk: when that cannot be written (the
// disk is full), the write fails and leaves the damaged record where it was, with nothing beside it.
TEST_F(SetupStateTest, ADamagedRecordStaysWhereItWasWhenItsReplacementCannotBeWritten) {
  write_file(folder() / "install.json", "{\"run\": 7, \"sta");
  std::expected<void, std::string> written;
  testing::with_tiny_file_size_limit(
      [&] { written = setup_state_write(app, "install.json", json{{"run", 8}, {"stage", "models"}}); });
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "install.json: File too large (os error 27)");
  EXPECT_EQ(read_file(folder() / "install.json"), "{\"run\": 7, \"sta");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder())) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"install.json"});
}

TEST_F(SetupStateTest, AFailedWriteLeavesTheFileAndNoTemporary) {
  ASSERT_TRUE(setup_state_write(app, "install.json", json{{"step", 1}}));
  // A temporary file that cannot be written whole (the disk is full): the write fails before the state file is
  // touched.
  std::expected<void, std::string> failed;
  testing::with_tiny_file_size_limit([&] { failed = setup_state_write(app, "install.json", json{{"step", 2}, {"of", 9}}); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "install.json: File too large (os error 27)");
  EXPECT_EQ(setup_state_read(app, "install.json"), (json{{"step", 1}}));
  EXPECT_EQ(temporaries(folder()), std::vector<std::string>{});

  // A folder in the file's place is neither replaced nor moved aside.
  fs::create_directories(folder() / "state.json" / "x");
  failed = setup_state_write(app, "state.json", json{{"b", 1}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "state.json: Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(folder() / "state.json" / "x"));
  EXPECT_EQ(temporaries(folder()), std::vector<std::string>{});
}

// When the state folder cannot be written, the setup pages keep their record in the configuration instead,
// and resume from the file once it can be written again.
TEST_F(SetupStateTest, FallbackToTheConfigurationAndResume) {
  write_file(folder(), "a file where the folder should be");
  json progress = {{"run", 7}, {"stage", "engine"}};
  auto failed = setup_state_write(app, "install.json", progress);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("install.json: ")) << failed.error();

  AppConfig config = load_config(app);
  config.setup_progress = progress;
  ASSERT_TRUE(set_config(app, config));
  EXPECT_EQ(load_config(app).setup_progress, progress);

  fs::remove(folder());
  ASSERT_TRUE(setup_state_write(app, "install.json", progress));
  EXPECT_EQ(setup_state_read(app, "install.json"), progress);
}

TEST_F(SetupStateTest, OverlappingWritesOfOneFileStayWhole) {
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) ASSERT_TRUE(setup_state_write(app, "install.json", json{{"writer", t}, {"i", i}}));
    });
  for (auto& w : writers) w.join();
  auto value = setup_state_read(app, "install.json");
  ASSERT_TRUE(value);
  EXPECT_EQ((*value)["i"], 49);
  EXPECT_EQ(temporaries(folder()), std::vector<std::string>{});
}

TEST_F(SetupStateTest, MarkSetupComplete) {
  windows->add_window("main", "kavelo-app://localhost/setup/index.html");
  app.state<InstallerRuntime>()->keep_alive.store(true);
  ScopedClock clock([] { return std::int64_t{1765432100}; });
  ASSERT_TRUE(mark_setup_complete(app));

  AppConfig config = load_config(app);
  EXPECT_EQ(config.setup_completed, "1765432100");
  EXPECT_EQ(config.last_run_version, "2.1.23");
  EXPECT_FALSE(app.state<InstallerRuntime>()->keep_alive.load());
  EXPECT_EQ(windows->calls(), (std::vector<std::string>{
                                  "set_resizable main true", "set_maximizable main true", "set_min_size main 940x600",
                                  "set_size main 1280x820", "center main",
                                  "navigate main kavelo-app://localhost/index.html"}));
}

TEST_F(SetupStateTest, MarkSetupCompleteBefore1970) {
  windows->add_window("main");
  ScopedClock clock([] { return std::int64_t{-86400}; });
  ASSERT_TRUE(mark_setup_complete(app));
  EXPECT_EQ(load_config(app).setup_completed, "0");
}

TEST_F(SetupStateTest, MarkSetupCompleteWhenTheConfigurationCannotBeSaved) {
  windows->add_window("main");
  app.state<InstallerRuntime>()->keep_alive.store(true);
  write_file(home.path() / "Library", "not a folder");
  auto result = mark_setup_complete(app);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Not a directory (os error 20)");
  EXPECT_TRUE(app.state<InstallerRuntime>()->keep_alive.load());
  EXPECT_TRUE(windows->calls().empty());
}

TEST_F(SetupStateTest, MarkSetupCompleteWithoutMainWindow) {
  app.state<InstallerRuntime>()->keep_alive.store(true);
  EXPECT_EQ(mark_setup_complete(app).error(), "main window missing");
  EXPECT_TRUE(load_config(app).setup_completed);
  EXPECT_FALSE(app.state<InstallerRuntime>()->keep_alive.load());
}

// A write never goes through a link planted where its temporary file might be made (the name an older version
// used, or one made from the process id and a count): the link and what it leads to stay as they were.
TEST_F(SetupStateTest, AWriteNeverGoesThroughALinkPlantedAtATemporaryName) {
  fs::create_directories(folder());
  write_file(home.path() / "victim", "the victim's own");
  std::vector<std::string> planted = {"state.json.tmp"};
  for (int n = 0; n < 16; ++n) planted.push_back(fmt::format(".state.json.{}.{}.tmp", ::getpid(), n));
  for (const auto& name : planted) fs::create_symlink(home.path() / "victim", folder() / name);
  ASSERT_TRUE(setup_state_write(app, "state.json", json{{"bundle", "secret"}}));
  EXPECT_EQ(read_file(home.path() / "victim"), "the victim's own") << "the write went through a planted link";
  EXPECT_FALSE(fs::is_symlink(folder() / "state.json"));
  EXPECT_EQ(setup_state_read(app, "state.json"), (json{{"bundle", "secret"}}));
  for (const auto& name : planted) EXPECT_TRUE(fs::is_symlink(folder() / name)) << name;
}

// Records are the user's alone (mode 0600) whatever the umask, in a state folder made closed to others.
TEST_F(SetupStateTest, ARecordIsTheUsersAloneWhateverTheUmask) {
  for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0277}}) {
    SCOPED_TRACE(fmt::format("umask {:04o}", mask));
    fs::remove_all(folder());
    const mode_t before = ::umask(mask);
    const auto written = setup_state_write(app, "agents/zurezoza.json", json{{"a", 1}});
    const auto again = setup_state_write(app, "agents/zurezoza.json", json{{"a", 2}});
    ::umask(before);
    ASSERT_TRUE(written && again);
    struct stat file{}, made{};
    ASSERT_EQ(::stat((folder() / "agents/zurezoza.json").c_str(), &file), 0);
    ASSERT_EQ(::stat((folder() / "agents").c_str(), &made), 0);
    EXPECT_EQ(file.st_mode & 07777, 0600u) << "the record's mode";
    EXPECT_EQ(made.st_mode & 07777, 0700u) << "the mode of the folder the write made";
    EXPECT_EQ(setup_state_read(app, "agents/zurezoza.json"), (json{{"a", 2}}));
  }
}

// A record whose value would take many times its size in memory (a file of empty arrays) is not read: the read
// says so, and the write that replaces it keeps it aside.
TEST_F(SetupStateTest, ARecordWhoseValueWouldTakeManyTimesItsSizeIsNotReadAndGoesAside) {
  std::string arrays = "[";
  for (int i = 0; i < 1'000'000; ++i) arrays += "[],";
  arrays += "[]]";
  write_file(folder() / "state.json", arrays);
  const auto read = setup_state_read(app, "state.json");
  ASSERT_FALSE(read) << "a file of empty arrays was read";
  EXPECT_TRUE(read.error().starts_with("state.json: its value would take ")) << read.error();
  EXPECT_TRUE(read.error().ends_with(", more than 16 times its 3000004 bytes")) << read.error();
  ASSERT_TRUE(setup_state_write(app, "state.json", json{{"bundle", 1}}));
  std::vector<std::string> aside;
  for (const auto& e : fs::directory_iterator(folder()))
    if (e.path().filename().string().starts_with("state.json.damaged-")) aside.push_back(e.path().filename());
  ASSERT_EQ(aside.size(), 1u) << "the record was not kept aside";
  EXPECT_EQ(read_file(folder() / aside[0]), arrays);
}

}  // namespace
}  // namespace kavelo
