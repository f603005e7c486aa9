#include "src/base/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <fmt/format.h>

#include "platform/env.hpp"
#include "platform/log.hpp"
#include "platform/files.hpp"
#include "support/fifo_wait.hpp"
#include "support/file_size_limit.hpp"
#include "support/killed_writer.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace kavelo {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

class ConfigTest : public ::testing::Test {
 protected:
  TempDir home;
  ScopedEnv env{{{"HOME", home.str()}}};
  AppHandle app{std::make_shared<AppShared>()};

  std::filesystem::path dir() const { return home.path() / "Library/Application Support/ai.kavelo.desktop"; }
  std::filesystem::path file() const { return dir() / "config.json"; }
  std::vector<std::string> kept_aside() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir()))
      if (e.path().filename().string().starts_with("config.json.damaged-")) names.push_back(e.path().filename());
    return names;
  }
};

AppConfig sample_config() {
  AppConfig c;
  c.engine_url = "http://127.0.0.1:9000";
  c.start_cmd = "start-engine --now";
  c.check_updates = false;
  c.setup_completed = "1765000000";
  c.setup_progress = json{{"step", 3}, {"b", {1, 2}}, {"a", "ü/\"x\""}};
  c.last_run_version = "2.1.23";
  c.servers.push_back({"me-1", "Deze machine", "https://10.0.0.2:8443", "ab12", true, std::nullopt, "operator"});
  c.servers.push_back({"srv", "Team", "https://team.example:443", "cd34", false, "dev-9", "member"});
  c.active_server = "srv";
  c.imported_servers = {"srv", "old"};
  return c;
}

TEST_F(ConfigTest, LoaderCases) {
  struct Case {
    const char* name;
    std::optional<std::string> text;  // none: no file
    bool defaults;                     // every field at its default (apart from setup_completed)
    std::optional<std::string> setup_completed;
  } cases[] = {
      {"missing file", std::nullopt, true, std::nullopt},
      {"zero bytes", "", true, "legacy"},
      {"empty object", "{}", true, "legacy"},
      {"not JSON", "engine_url = 1", true, "legacy"},
      {"array", "[1,2]", true, "legacy"},
      {"wrong type next to setup_completed", R"({"check_updates":"no","setup_completed":"17"})", true, std::nullopt},
      {"duplicate field", R"({"shortcut":"A","shortcut":"B"})", true, "legacy"},
      {"duplicate field inside a server entry", R"({"servers":[{"id":"a","id":"b"}]})", true, "legacy"},
      {"text after the value", R"({"check_updates":false} x)", true, "legacy"},
      {"second value", R"({} {})", true, "legacy"},
      {"byte-order mark", "\xEF\xBB\xBF{\"check_updates\":false}", true, "legacy"},
      {"invalid UTF-8", "{\"shortcut\":\"\xff\"}", true, std::nullopt},
      {"servers null", R"({"servers":null})", true, "legacy"},
      {"server own as text", R"({"servers":[{"own":"yes"}]})", true, "legacy"},
      {"engine_url null", R"({"engine_url":null})", true, "legacy"},
      {"comment", "{/* c */}", true, "legacy"},
      {"trailing comma", R"({"check_updates":false,})", true, "legacy"},
      {"setup_completed null", R"({"check_updates":false,"setup_completed":null})", false, std::nullopt},
      {"only check_updates", R"({"check_updates":false})", false, "legacy"},
      {"unknown key, also twice", R"({"x":1,"x":2,"check_updates":false,"setup_completed":"5"})", false, "5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir());
    if (c.text) write_file(file(), *c.text);
    AppConfig got = load_config(app);
    EXPECT_EQ(got.setup_completed, c.setup_completed);
    got.setup_completed.reset();
    if (c.defaults) {
      EXPECT_EQ(got, default_config());
    } else {
      EXPECT_FALSE(got.check_updates);
    }
  }
}

TEST_F(ConfigTest, UnreadableFileGivesDefaultsWithoutLegacyMark) {
  std::filesystem::create_directories(file());  // a folder where the file should be cannot be read
  AppConfig got = load_config(app);
  EXPECT_EQ(got, default_config());
}

// A file nested deeper than any real configuration is not read as one: the defaults count, and the program
// goes on instead of running out of stack where the value is copied.
TEST_F(ConfigTest, DeeplyNestedFileIsNotReadAsAConfiguration) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The object around it is the first level.
  write_file(file(), R"({"setup_completed":"1","setup_progress":)" + nested(63) + "}");
  EXPECT_EQ(load_config(app).setup_progress, json::parse(nested(63)));
  for (std::size_t depth : {64u, 100000u}) {
    write_file(file(), R"({"setup_completed":"1","setup_progress":)" + nested(depth) + "}");
    AppConfig got = load_config(app);
    EXPECT_EQ(got.setup_progress, std::nullopt) << depth;
    EXPECT_EQ(got.engine_url, default_config().engine_url);
    auto parsed = parse_config_text(read_file(file()));
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), "nested deeper than 64 levels");
  }
}

TEST_F(ConfigTest, ServerEntryDefaultsAndUnknownKeys) {
  write_file(file(), R"({"setup_completed":"1","servers":[{"id":"a","url":"https://x","extra":true},{"device_id":null}]})");
  AppConfig got = load_config(app);
  ASSERT_EQ(got.servers.size(), 2u);
  EXPECT_EQ(got.servers[0], (ServerEntry{"a", "", "https://x", "", false, std::nullopt, ""}));
  EXPECT_EQ(got.servers[1], ServerEntry{});
  ASSERT_TRUE(save_config(app, got));
  json saved = json::parse(read_file(file()));
  EXPECT_EQ(saved["servers"][0], json::parse(R"({"id":"a","name":"","url":"https://x","cert_fp":"","own":false,
                                                 "device_id":null,"role":""})"));
}

// The ports the servers' proxies took are read back and saved as they were; a value that is no port counts as
// none (the proxy chooses again), and the rest of the file is still read.
TEST_F(ConfigTest, TheProxiesRecordedPortsAreKeptAndOneThatIsNoPortCountsAsNone) {
  const struct {
    const char* value;
    std::optional<std::uint16_t> port;
  } cases[] = {{"29914", 29914}, {"1", 1},      {"65535", 65535},  {"0", std::nullopt},
               {"65536", std::nullopt}, {"-1", std::nullopt}, {"2.5e4", std::nullopt}, {R"("29914")", std::nullopt},
               {"null", std::nullopt}};
  for (const auto& c : cases) {
    write_file(file(), fmt::format(R"({{"setup_completed":"1","proxy_ports":{{"ab12":{},"cd34":20001}}}})", c.value));
    AppConfig got = load_config(app);
    EXPECT_EQ(got.setup_completed, "1") << c.value;
    std::map<std::string, std::uint16_t> expected{{"cd34", 20001}};
    if (c.port) expected["ab12"] = *c.port;
    EXPECT_EQ(got.proxy_ports, expected) << c.value;
    ASSERT_TRUE(save_config(app, got));
    EXPECT_EQ(json::parse(read_file(file()))["proxy_ports"], json(expected)) << c.value;
  }
}

// The addresses the servers' proxies took are read back and saved as they were, in order; only texts count (the
// proxy judges each), and the rest of the file is still read.
TEST_F(ConfigTest, TheProxiesRecordedAddressesAreKeptAsTexts) {
  using Origins = std::map<std::string, std::vector<std::string>>;
  const struct {
    const char* value;
    std::vector<std::string> kept;
  } cases[] = {{R"(["127.1.2.3:20001", "127.4.5.6:0"])", {"127.1.2.3:20001", "127.4.5.6:0"}},
               {R"(["127.1.2.3:20001", 5, null, ["x"], "x"])", {"127.1.2.3:20001", "x"}},
               {R"("127.1.2.3:20001")", {}},
               {R"({"a": "127.1.2.3:20001"})", {}},
               {"[]", {}},
               {"null", {}}};
  for (const auto& c : cases) {
    write_file(file(), fmt::format(R"({{"setup_completed":"1","proxy_origins":{{"ab12 x":{},"cd34 y":["127.9.9.9:1"]}}}})",
                                   c.value));
    AppConfig got = load_config(app);
    EXPECT_EQ(got.setup_completed, "1") << c.value;
    Origins expected{{"cd34 y", {"127.9.9.9:1"}}};
    if (!c.kept.empty()) expected["ab12 x"] = c.kept;
    EXPECT_EQ(got.proxy_origins, expected) << c.value;
    ASSERT_TRUE(save_config(app, got));
    EXPECT_EQ(json::parse(read_file(file()))["proxy_origins"], json(expected)) << c.value;
  }
}

TEST_F(ConfigTest, SavedFormMatchesGoldenFile) {
  ASSERT_TRUE(save_config(app, sample_config()));
  std::string saved = read_file(file());
  EXPECT_EQ(saved, read_file(std::filesystem::path(KAVELO_TEST_DATA) / "config_golden.json"));
  EXPECT_TRUE(saved.starts_with("{\n  \"engine_url\": "));
  EXPECT_TRUE(saved.ends_with("\n}"));
  EXPECT_EQ(load_config(app), sample_config());
}

TEST_F(ConfigTest, DefaultsSaveWithEveryKeyInOrder) {
  ASSERT_TRUE(save_config(app, default_config()));
  auto saved = nlohmann::ordered_json::parse(read_file(file()));
  std::vector<std::string> keys;
  for (auto& [k, v] : saved.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "engine_url", "launch_agent", "start_cmd", "stop_cmd", "shortcut", "check_updates",
                      "update_endpoint", "managed_engine", "ollama_managed", "reuse_external_engine",
                      "setup_completed", "setup_progress", "last_run_version", "installed_bundle",
                      "pending_cloud_credentials", "state_dir", "servers", "active_server", "own_member_off",
                      "own_import_done", "imported_servers", "update_snoozed_until"}));
  EXPECT_NE(read_file(file()).find("\"servers\": [],"), std::string::npos);
}

TEST_F(ConfigTest, SavedFileIsPrivateAndNoTemporaryFileStays) {
  write_file(file(), "{}");
  ::chmod(file().c_str(), 0644);
  ASSERT_TRUE(save_config(app, sample_config()));
  struct stat st;
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(ConfigProfile, ProfileNames) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::string> profile;
  } cases[] = {
      {std::nullopt, std::nullopt}, {"dev", "dev"},     {"  dev \t", "dev"},   {"\u00a0dev\u2003", "dev"},
      {"Dev_2-b", "Dev_2-b"},       {"", std::nullopt}, {"   ", std::nullopt}, {"a.b", std::nullopt},
      {"caf\u00e9", std::nullopt},  {"a b", std::nullopt}, {"../x", std::nullopt}, {"\xff", std::nullopt},
  };
  for (const auto& c : cases) {
    ScopedEnv env({});
    if (c.value) env.set("KAVELO_DESKTOP_PROFILE", *c.value);
    EXPECT_EQ(desktop_profile(), c.profile) << c.value.value_or("<unset>");
  }
}

TEST_F(ConfigTest, ProfileHasItsOwnFolderAndNeverReusesAnEngine) {
  env.set("KAVELO_DESKTOP_PROFILE", " dev ");
  EXPECT_EQ(config_dir(app), dir() / "profiles" / "dev");
  write_file(dir() / "profiles/dev/config.json", R"({"reuse_external_engine":true,"setup_completed":"1"})");
  EXPECT_FALSE(load_config(app).reuse_external_engine);
  env.set("KAVELO_DESKTOP_PROFILE", "other");
  EXPECT_FALSE(load_config(app).reuse_external_engine);  // missing file: defaults, still under the rule
  ASSERT_TRUE(save_config(app, default_config()));        // creates every missing folder
  EXPECT_TRUE(std::filesystem::exists(dir() / "profiles/other/config.json"));
  env.set("KAVELO_DESKTOP_PROFILE", std::nullopt);
  EXPECT_TRUE(load_config(app).reuse_external_engine);
}

// A config.json that no longer reads still loads as the defaults, but the next save must not take the team
// servers it holds with it: it goes aside first, the user's alone, and one log line says where.
TEST_F(ConfigTest, DamagedFileIsKeptAsideBeforeASaveReplacesIt) {
  const AppConfig joined = sample_config();
  const std::string whole = config_file_text(joined);
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"closing brace lost", whole.substr(0, whole.rfind('}'))},
      {"a field of the wrong type", R"({"check_updates": "no", "servers": [], "active_server": "srv"})"},
      {"not UTF-8", "{\"active_server\": \"srv\xff\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir());
    write_file(file(), c.text);
    ASSERT_EQ(::chmod(file().c_str(), 0644), 0);
    EXPECT_EQ(load_config(app).servers, default_config().servers);
    std::vector<std::string> lines;
    set_log_sink([&](std::string_view line) { lines.emplace_back(line); });
    auto saved = update_config(app, [](AppConfig& config) -> std::expected<void, std::string> {
      config.check_updates = false;
      return {};
    });
    set_log_sink({});
    ASSERT_TRUE(saved) << saved.error();
    const auto aside = kept_aside();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_file(dir() / aside[0]), c.text);
    struct stat st {};
    ASSERT_EQ(::stat((dir() / aside[0]).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(lines, std::vector<std::string>{"[kavelo] config.json could not be read; kept aside as " + aside[0]});
    EXPECT_FALSE(load_config(app).check_updates);
    // A later save over the sound file keeps nothing more aside.
    ASSERT_TRUE(save_config(app, load_config(app)));
    EXPECT_EQ(kept_aside().size(), 1u);
  }
  // The servers can be recovered from the copy: the brace put back, it reads as the configuration it was.
  std::filesystem::remove_all(dir());
  write_file(file(), cases[0].text);
  ASSERT_TRUE(save_config(app, default_config()));
  auto recovered = parse_config_text(read_file(dir() / kept_aside().at(0)) + "}");
  ASSERT_TRUE(recovered) << recovered.error();
  EXPECT_EQ(recovered->servers, joined.servers);
  EXPECT_EQ(recovered->active_server, "srv");
}

// A config.json that is not a regular file, or is past the bound of what is read, is not read: a FIFO is not
// waited on, a device (also behind a link) not read without end, a large file not read whole. It loads as the
// defaults, as a file that cannot be read does, and the next save keeps it aside as it is (a link as the link,
// what it leads to untouched) once the new file is written.
TEST_F(ConfigTest, AFileThatIsNotARegularFileOrPastTheBoundIsNotReadAndGoesAsideAtTheSave) {
  TempDir elsewhere;
  const std::filesystem::path large = elsewhere.path() / "large.json";
  // A configuration that would read, but is past the bound.
  const std::string past = R"({"check_updates":true,"setup_completed":"1","setup_progress":")";
  write_file(large, past + std::string(kSettingsFileBytes - past.size() - 1, 'x') + "\"}");
  ASSERT_EQ(::chmod(large.c_str(), 0644), 0);
  struct Case {
    const char* name;
    std::function<void()> make;
    mode_t type;  // what is kept aside
  } cases[] = {
      {"a FIFO", [&] { ASSERT_TRUE(testing::make_fifo(file())); }, S_IFIFO},
      {"a link to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", file()); }, S_IFLNK},
      {"a link to a file past the bound", [&] { std::filesystem::create_symlink(large, file()); }, S_IFLNK},
      {"a file past the bound", [&] { std::filesystem::copy_file(large, file()); }, S_IFREG},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir());
    std::filesystem::create_directories(dir());
    c.make();
    std::optional<AppConfig> loaded;
    std::vector<std::string> lines;
    std::expected<void, std::string> saved;
    EXPECT_TRUE(testing::returns_without_waiting_on(file(), [&] {
      loaded = load_config(app);
      set_log_sink([&](std::string_view line) { lines.emplace_back(line); });
      saved = update_config(app, [](AppConfig& config) -> std::expected<void, std::string> {
        config.check_updates = false;
        return {};
      });
      set_log_sink({});
    }));
    EXPECT_EQ(*loaded, default_config());  // not read: no "legacy" mark either
    ASSERT_TRUE(saved) << saved.error();
    const auto aside = kept_aside();
    ASSERT_EQ(aside.size(), 1u);
    struct stat st{};
    ASSERT_EQ(::lstat((dir() / aside[0]).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & S_IFMT, c.type);
    EXPECT_EQ(lines, std::vector<std::string>{"[kavelo] config.json could not be read; kept aside as " + aside[0]});
    EXPECT_FALSE(load_config(app).check_updates);
  }
  struct stat st{};
  ASSERT_EQ(::stat(large.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(static_cast<std::size_t>(st.st_size), kSettingsFileBytes + 1);
}

// A damaged config.json goes aside only once the file that replaces it is on disk: when that cannot be written
// (the disk is full), the save fails and leaves the damaged file where it was, with nothing beside it.
TEST_F(ConfigTest, ADamagedFileStaysWhereItWasWhenItsReplacementCannotBeWritten) {
  const std::string whole = config_file_text(sample_config());
  const std::string torn = whole.substr(0, whole.rfind('}'));
  write_file(file(), torn);
  std::expected<void, std::string> saved;
  testing::with_tiny_file_size_limit([&] { saved = save_config(app, default_config()); });
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "File too large (os error 27)");
  EXPECT_EQ(read_file(file()), torn);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"config.json"});
}

TEST_F(ConfigTest, OverlappingChangesAreNotLost) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 20; ++i) {
        auto r = update_config(app, [&](AppConfig& c) -> std::expected<void, std::string> {
          c.imported_servers.push_back(std::to_string(t) + "-" + std::to_string(i));
          return {};
        });
        ASSERT_TRUE(r) << r.error();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(load_config(app).imported_servers.size(), 160u);
}

// A writer killed at any moment of a save leaves either the old or the new file, never a torn one.
TEST_F(ConfigTest, KilledWriterLeavesAWholeFile) {
  AppConfig a = sample_config();
  AppConfig b = default_config();
  b.servers.assign(200, a.servers[1]);  // a larger file widens the window in which a kill lands mid-write
  b.setup_completed = "2";
  ASSERT_TRUE(save_config(app, a));
  testing::kill_writer_mid_save(
      25, [&] { (void)save_config(app, b); }, [&] { (void)save_config(app, a); },
      [&](int round) {
        auto parsed = parse_config_text(read_file(file()));
        ASSERT_TRUE(parsed) << "round " << round << ": " << parsed.error();
        EXPECT_TRUE(*parsed == a || *parsed == b);
      });
}

TEST_F(ConfigTest, SaveErrorsAreTheSystemsText) {
  write_file(home.path() / "Library", "a file where a folder should be");
  auto r = save_config(app, default_config());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Not a directory (os error 20)");
}

TEST_F(ConfigTest, SaveServerAddressChangesOnlyTheFirstMatchingEntry) {
  AppConfig c = sample_config();
  c.servers.push_back({"srv", "Second", "https://second", "ef", false, std::nullopt, ""});
  ASSERT_TRUE(save_config(app, c));
  save_server_address(app, "srv", "https://10.1.1.1:8443");
  AppConfig got = load_config(app);
  EXPECT_EQ(got.servers[1].url, "https://10.1.1.1:8443");
  EXPECT_EQ(got.servers[2].url, "https://second");
  EXPECT_EQ(got.servers[0].url, c.servers[0].url);

  auto before = read_file(file());
  std::filesystem::last_write_time(file(), std::filesystem::file_time_type{});
  save_server_address(app, "unknown", "https://x");
  EXPECT_EQ(read_file(file()), before);
  EXPECT_EQ(std::filesystem::last_write_time(file()), std::filesystem::file_time_type{});
}

// --- the configuration commands ---

TEST_F(ConfigTest, SetConfigWithWhatGetConfigAnsweredChangesNothing) {
  ASSERT_TRUE(save_config(app, sample_config()));
  auto answered = get_config(app);
  EXPECT_EQ(answered.dump(), config_to_json(sample_config()).dump());
  auto cfg = config_from_json(json::parse(answered.dump()));
  ASSERT_TRUE(cfg);
  ASSERT_TRUE(set_config(app, *cfg));
  EXPECT_EQ(load_config(app), sample_config());
}

TEST_F(ConfigTest, CommandFormReaderCases) {
  struct Case {
    const char* cfg;
    std::optional<std::string> error_part;  // none: accepted
  } cases[] = {
      {"{}", std::nullopt},
      {R"({"engine_url":"http://e"})", std::nullopt},
      {R"({"nope":1})", std::nullopt},
      {R"({"update_endpoint":null})", std::nullopt},
      {R"({"check_updates":"true"})", "expected a boolean"},
      {R"({"engine_url":null})", "expected a string"},
      {R"({"servers":null})", "expected a sequence"},
      {R"({"servers":[1]})", "expected struct ServerEntry"},
      {R"({"imported_servers":[1]})", "expected a string"},
      {"[]", "expected struct AppConfig"},
  };
  for (const auto& c : cases) {
    auto r = config_from_json(json::parse(c.cfg));
    if (!c.error_part) {
      EXPECT_TRUE(r) << c.cfg;
    } else {
      ASSERT_FALSE(r) << c.cfg;
      EXPECT_NE(r.error().find(*c.error_part), std::string::npos) << r.error();
    }
  }
  auto only_url = config_from_json(json::parse(R"({"engine_url":"http://e"})"));
  AppConfig expected;
  expected.engine_url = "http://e";
  EXPECT_EQ(*only_url, expected);
  // No migration on this road: a record without setup_completed stays without.
  EXPECT_FALSE(config_from_json(json::object())->setup_completed);
}

TEST_F(ConfigTest, CredentialsAreHandedOutOnce) {
  ASSERT_TRUE(stash_cloud_credentials(app, json{{"token", "t1"}}));
  ASSERT_TRUE(stash_cloud_credentials(app, json{{"token", "t2"}, {"who", "a@b"}}));
  EXPECT_EQ(get_config(app)["pending_cloud_credentials"]["token"], "t2");
  auto first = take_cloud_credentials(app);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["token"], "t2");
  auto second = take_cloud_credentials(app);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->is_null());
  // A parked null counts as nothing parked.
  ASSERT_TRUE(stash_cloud_credentials(app, nullptr));
  EXPECT_TRUE(take_cloud_credentials(app)->is_null());
}

TEST_F(ConfigTest, CredentialsStayParkedWhenTheClearCannotBeSaved) {
  ASSERT_TRUE(stash_cloud_credentials(app, json{{"token", "t1"}}));
  std::expected<json, std::string> taken;
  testing::with_tiny_file_size_limit([&] { taken = take_cloud_credentials(app); });

  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "File too large (os error 27)");
  EXPECT_EQ(load_config(app).pending_cloud_credentials, (json{{"token", "t1"}}));
  EXPECT_EQ((*take_cloud_credentials(app))["token"], "t1");
}

// Every save holds to the bound, whoever makes it (a join, the failover watcher storing a server's new address,
// a command): one that would take the file past it is refused with the bound's text and the file stays as it
// was. A file already past the bound from before still takes a save that does not make it larger.
TEST_F(ConfigTest, EverySaveHoldsToTheBoundAndAFileAlreadyPastItStillSaves) {
  AppConfig c = sample_config();
  ASSERT_TRUE(save_config(app, c));
  const std::string before = read_file(file());
  const std::string far(2'000'000, 'a');
  struct Case {
    const char* name;
    std::function<std::expected<void, std::string>()> save;
    std::string refusal;
  } cases[] = {
      {"a record of 2 MB", [&] { AppConfig big = c; big.setup_progress = json{{"log", far}}; return save_config(app, big); },
       "the configuration would take "},
      {"1001 servers",
       [&] {
         return update_config(app, [](AppConfig& x) -> std::expected<void, std::string> {
           x.servers.resize(1001, x.servers.at(0));
           return {};
         });
       },
       "the configuration would hold 1001 entries in `servers`; it holds at most 1000"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = k.save();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(k.refusal)) << r.error();
    EXPECT_EQ(read_file(file()), before);
  }
  // The failover watcher's save of a new address logs the refusal and keeps the old one.
  testing::LogCapture log;
  save_server_address(app, c.servers.at(0).id, "https://" + far + ".example");
  EXPECT_EQ(read_file(file()), before);
  EXPECT_TRUE(log.has("team: new server address not saved: the configuration would take "));

  // Past the bound from before: a save that keeps or lessens the size goes through, one that grows it does not.
  c.installed_bundle = json{{"notes", far}};
  write_file(file(), config_file_text(c));
  AppConfig same = c;
  same.check_updates = !c.check_updates;
  same.installed_bundle = json{{"notes", far.substr(1)}};
  EXPECT_TRUE(save_config(app, same));
  AppConfig larger = same;
  larger.installed_bundle = json{{"notes", far + "a"}};
  EXPECT_FALSE(save_config(app, larger));
  EXPECT_EQ(load_config(app), same);
  AppConfig small = same;
  small.installed_bundle.reset();
  EXPECT_TRUE(save_config(app, small));
  EXPECT_LE(read_file(file()).size(), kConfigFileBytes);
}

// A file past the bound written in another form than this program's (compact, by an older version or by hand)
// takes every save that does not grow this program's form of it: a save that changes nothing, or that the load
// fills in (a file from before setup was tracked reads as set up), is never refused for the file's own size.
TEST_F(ConfigTest, AFileInAnotherFormPastTheBoundTakesEverySaveThatDoesNotGrowIt) {
  AppConfig c = sample_config();
  json steps = json::array();
  for (int i = 0; i < 40'000; ++i) steps.push_back({{"step", i}, {"done", true}});
  c.setup_progress = json{{"steps", steps}};
  ASSERT_GT(config_file_text(c).size(), kConfigFileBytes);
  ordered_json legacy = config_to_json(c);
  legacy.erase("setup_completed");
  const auto no_change = [](AppConfig&) -> std::expected<void, std::string> { return {}; };
  struct Case {
    const char* name;
    std::string file;
  } cases[] = {{"compact", config_to_json(c).dump()}, {"compact, from before setup was tracked", legacy.dump()}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    write_file(file(), k.file);
    const AppConfig loaded = load_config(app);
    auto r = update_config(app, no_change);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(read_file(file()), config_file_text(loaded));
    // Its own form now, the file still takes what does not grow it and refuses what does.
    EXPECT_TRUE(update_config(app, [](AppConfig& x) -> std::expected<void, std::string> {
      x.shortcut = "Alt+S";
      return {};
    }));
    auto grown = update_config(app, [](AppConfig& x) -> std::expected<void, std::string> {
      x.update_snoozed_until = "2026-12-31";
      return {};
    });
    ASSERT_FALSE(grown);
    EXPECT_TRUE(grown.error().starts_with("the configuration would take ")) << grown.error();
  }
}

// A file whose value would take many times its size in memory (a record of empty objects) is not read as a
// configuration: the defaults count, and the next save keeps it aside.
TEST_F(ConfigTest, AFileWhoseValueWouldTakeManyTimesItsSizeIsNotReadAndGoesAsideAtTheSave) {
  std::string objects = R"({"engine_url":"http://127.0.0.1:9000","setup_completed":"1","setup_progress":[)";
  for (int i = 0; i < 1'000'000; ++i) objects += "{},";
  objects += "{}]}";
  std::filesystem::create_directories(dir());
  write_file(file(), objects);
  EXPECT_EQ(load_config(app).engine_url, default_config().engine_url) << "a file of empty objects was read";
  ASSERT_TRUE(save_config(app, sample_config()));
  ASSERT_EQ(kept_aside().size(), 1u);
  EXPECT_EQ(read_file(dir() / kept_aside()[0]), objects);
  // The same record within its share is read.
  AppConfig small = sample_config();
  small.setup_progress = json::array();
  for (int i = 0; i < 1000; ++i) small.setup_progress->push_back(json::object());
  ASSERT_TRUE(save_config(app, small));
  EXPECT_EQ(load_config(app), small);
}

// The allowance of `imported_servers` is their own count: a file that holds more of them than the bound (written
// before it) and few servers still takes every save that does not add to them.
TEST_F(ConfigTest, TheImportedServersAllowanceIsTheirOwnCount) {
  AppConfig many = sample_config();
  many.imported_servers.clear();
  for (int i = 0; i < 1001; ++i) many.imported_servers.push_back(fmt::format("{:012x}", i));
  std::filesystem::create_directories(dir());
  write_file(file(), config_file_text(many));
  auto changed = update_config(app, [](AppConfig& c) -> std::expected<void, std::string> {
    c.shortcut = "Ctrl+Alt+K";
    return {};
  });
  ASSERT_TRUE(changed) << "a save that adds no imported server was refused: " << changed.error();
  EXPECT_EQ(load_config(app).shortcut, "Ctrl+Alt+K");
  auto grown = update_config(app, [](AppConfig& c) -> std::expected<void, std::string> {
    c.imported_servers.push_back("ffffffffffff");
    return {};
  });
  ASSERT_FALSE(grown) << "a save that adds an imported server past the bound went through";
  EXPECT_EQ(grown.error(), "the configuration would hold 1002 entries in `imported_servers`; it holds at most 1000");
}

}  // namespace
}  // namespace kavelo
