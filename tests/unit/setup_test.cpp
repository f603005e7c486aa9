/*
 * Checks the desktop shell's start-up path. It covers how the saved setup state picks the main
 * window's page, size and setup mode, how shortcuts and the page's initialization script are
 * formed, and how the locale is found. It also covers what setup_app does against fake window,
 * program-runner and environment layers. The fixture wires a FakeWindowSystem and a Runtime into
 * an AppHandle, collects log lines, and saves settings with update checks off before any test
 * calls setup_app. Most setup failures are logged and setup goes on; only window creation and menu
 * installation make setup_app return an error.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>

#include "platform/env.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "src/base/config.hpp"
#include "src/base/setup_state.hpp"
#include "src/services/engine.hpp"
#include "src/services/launchd.hpp"
#include "src/shell/app_log.hpp"
#include "src/shell/setup.hpp"
#include "src/shell/app_states.hpp"
#include "support/fake_engine.hpp"
#include "support/fake_runner.hpp"
#include "support/fake_window_system.hpp"
#include "support/temp_dir.hpp"

namespace kavelo {
namespace {

using testing::FakeRunner;
using testing::FakeWindowSystem;
using testing::ScopedRunner;

// The running version, which setup state compares against the saved last-run version.
constexpr std::string_view kVersion = "2.1.23";

// Default settings with only the two setup-state fields replaced; std::nullopt stands for a field
// that was never saved.
AppConfig config_with(std::optional<std::string> completed, std::optional<std::string> last_run) {
  AppConfig c = default_config();
  c.setup_completed = std::move(completed);
  c.last_run_version = std::move(last_run);
  return c;
}

TEST(MainWindow, PageAndSizeFollowTheSetupState) {
  struct Case {
    std::optional<std::string> completed, last_run;
    std::string url, mode;
    int width, height;
    bool resizable;
  };
  // Only a saved completed marker together with a last_run equal to kVersion reaches the main
  // page. A missing marker is a fresh setup whatever last_run holds. A marker with an older or
  // absent last_run is an update, e.g. "legacy" with 2.1.22.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "kavelo-app://localhost/setup/index.html", "fresh", 1040, 720, false},
      {std::nullopt, "2.1.23", "kavelo-app://localhost/setup/index.html", "fresh", 1040, 720, false},
      {"legacy", "2.1.22", "kavelo-app://localhost/setup/index.html", "update", 1040, 720, false},
      {"2026-01-01", std::nullopt, "kavelo-app://localhost/setup/index.html", "update", 1040, 720, false},
      {"2026-01-01", "2.1.23", "kavelo-app://localhost/index.html", "none", 1280, 820, true},
  };
  for (const Case& c : cases) {
    const AppConfig cfg = config_with(c.completed, c.last_run);
    const WindowOptions o = main_window_options(cfg, kVersion);
    EXPECT_EQ(o.url, c.url);
    EXPECT_EQ(setup_mode(cfg, kVersion), c.mode);
    EXPECT_EQ(o.width, c.width);
    EXPECT_EQ(o.height, c.height);
    EXPECT_EQ(o.resizable, c.resizable);
    // Maximizing follows resizing, centering is its opposite, and the 940x600 minimum size exists
    // only for the resizable main page.
    EXPECT_EQ(o.maximizable, c.resizable);
    EXPECT_EQ(o.center, !c.resizable);
    EXPECT_EQ(o.min_size, c.resizable ? std::optional(std::pair{940, 600}) : std::nullopt);
    EXPECT_EQ(o.label, "main");
    EXPECT_EQ(o.title, "Kavelo");
    EXPECT_EQ(o.traffic_light_position, (std::pair{14, 17}));
  }
}

TEST(Shortcut, EffectiveAndDisplayForms) {
  AppConfig c = default_config();
  // A shortcut of only spaces falls back to Alt+Space; any other value is trimmed.
  c.shortcut = "   ";
  EXPECT_EQ(effective_shortcut(c), "Alt+Space");
  c.shortcut = " CmdOrCtrl+Shift+K ";
  EXPECT_EQ(effective_shortcut(c), "CmdOrCtrl+Shift+K");
  EXPECT_EQ(shortcut_display("Alt+Space"), "⌥Space");
  EXPECT_EQ(shortcut_display("CmdOrCtrl+Shift+K"), "⌘⇧K");
  // Only known modifier names get symbols (Super and CmdOrCtrl give ⌘, Option and Alt give ⌥, Ctrl
  // gives ⌃). Control is kept as written, and the plus signs are dropped either way.
  EXPECT_EQ(shortcut_display("Control+Space"), "ControlSpace");
  EXPECT_EQ(shortcut_display("Super+Option+Ctrl+J"), "⌘⌥⌃J");
}

TEST(InitializationScript, WindowGlobalsAreJsonEncoded) {
  // Nothing is saved, so the mode is fresh and the shortcut defaults to Alt+Space, shown as
  // ⌥Space.
  AppConfig c = config_with(std::nullopt, std::nullopt);
  EXPECT_EQ(initialization_script(c, kVersion),
            "window.__KAVELO_DESKTOP__ = { surface: \"desktop-mac\", os: \"mac\", shortcut: \"⌥Space\", "
            "appVersion: \"2.1.23\" }; window.__KAVELO_SETUP_MODE = \"fresh\";");
  // The shortcut is a setting that pages can write: it must stay a string, whatever it holds.
  c.shortcut = "x'; alert(1); var y='\"</script>";
  // Only the double quote gets a backslash; the apostrophes, semicolons and closing script tag
  // stay inside the quoted value unchanged.
  EXPECT_EQ(initialization_script(c, kVersion),
            "window.__KAVELO_DESKTOP__ = { surface: \"desktop-mac\", os: \"mac\", "
            "shortcut: \"x'; alert(1); var y='\\\"</script>\", appVersion: \"2.1.23\" }; "
            "window.__KAVELO_SETUP_MODE = \"fresh\";");
}

TEST(InitializationScript, ServerPartForThisComputersOwnServer) {
  // Setup is done at this version, so the mode is none; the second entry is the one marked own,
  // and its quoted name shows the JSON escaping.
  AppConfig c = config_with("done", "2.1.23");
  c.servers.push_back(ServerEntry{.id = "team-1", .name = "Team", .url = "https://t", .own = false});
  c.servers.push_back(ServerEntry{.id = "me-1", .name = "Studio \"A\"", .url = "https://s", .own = true});
  const std::string own = " window.__KAVELO_SERVER__ = {\"name\":\"Studio \\\"A\\\"\",\"own\":true};";
  // With no active server, the own entry's name and own flag are appended after the mode.
  EXPECT_TRUE(initialization_script(c, kVersion).ends_with("window.__KAVELO_SETUP_MODE = \"none\";" + own));
  c.active_server = "me-1";
  EXPECT_TRUE(initialization_script(c, kVersion).ends_with(own));
  // An active server that is not the own one drops the server part.
  c.active_server = "team-1";
  EXPECT_TRUE(initialization_script(c, kVersion).ends_with("window.__KAVELO_SETUP_MODE = \"none\";"));
  c.active_server.reset();
  // Removing the own entry leaves no server part, even with no active server.
  c.servers.pop_back();
  EXPECT_TRUE(initialization_script(c, kVersion).ends_with("window.__KAVELO_SETUP_MODE = \"none\";"));
}

TEST(Locale, FirstLanguageOfThePreferredList) {
  // Parses the parenthesized list that defaults prints, quoted or not, and keeps its first item;
  // an empty list or empty output gives nothing.
  EXPECT_EQ(first_locale("(\n    \"nl-NL\",\n    \"en-US\"\n)\n"), "nl-NL");
  EXPECT_EQ(first_locale("(\n    en,\n    nl\n)"), "en");
  EXPECT_EQ(first_locale("(\n)\n"), std::nullopt);
  EXPECT_EQ(first_locale(""), std::nullopt);
}

TEST(Locale, DefaultsFirstThenLang) {
  auto fake = std::make_shared<FakeRunner>();
  ScopedRunner scoped(fake);
  ScopedEnv env(std::map<std::string, std::string>{{"LANG", "en_US.UTF-8"}});
  // A successful defaults read wins over LANG.
  fake->on("/usr/bin/defaults", 0, "(\n    \"nl-NL\"\n)\n");
  EXPECT_EQ(preferred_locale(), "nl-NL");
  // When defaults cannot start, LANG is used; with LANG unset too, the result is an empty string.
  fake->on("/usr/bin/defaults", [](const ProgramCall&) -> std::expected<ProgramResult, std::string> {
    return std::unexpected(std::string("No such file or directory (os error 2)"));
  });
  EXPECT_EQ(preferred_locale(), "en_US.UTF-8");
  env.set("LANG", std::nullopt);
  EXPECT_EQ(preferred_locale(), "");
}

// Each test gets a temporary HOME, a Dutch LANG, a fake window system and runner, and an app built
// on them.
struct SetupFixture : ::testing::Test {
  std::shared_ptr<FakeWindowSystem> windows = std::make_shared<FakeWindowSystem>();
  std::shared_ptr<FakeRunner> runner = std::make_shared<FakeRunner>();
  ScopedRunner scoped{runner};
  testing::TempDir home;
  ScopedEnv env{{{"HOME", home.str()}, {"LANG", "nl_NL.UTF-8"}}};
  Runtime runtime{1, 1};
  AppHandle app;
  std::vector<std::string> logged;

  SetupFixture() {
    auto shared = std::make_shared<AppShared>();
    shared->windows = windows;
    shared->runtime = &runtime;
    app = AppHandle(shared);
    register_runtime_states(app);
    // Every line the app logs lands in logged for the tests to search.
    set_log_sink([this](std::string_view line) { logged.emplace_back(line); });
    // The update watch that setup starts reads the saved settings: keep it from reaching for the update
    // service, which is not on this machine.
    AppConfig saved = load_config(app);
    saved.check_updates = false;
    EXPECT_TRUE(save_config(app, saved));
  }
  ~SetupFixture() override {
    // Stops the runtime before clearing the sink, which captures this fixture.
    runtime.stop();
    set_log_sink({});
  }
  // Setup is finished at kVersion, with no managed engine or Ollama and a local engine address, so
  // setup_app goes to the main page with the given shortcut.
  AppConfig config(std::string shortcut) {
    AppConfig c = config_with("done", "2.1.23");
    c.managed_engine = false;
    c.ollama_managed = false;
    c.engine_url = "http://127.0.0.1:9";
    c.shortcut = std::move(shortcut);
    return c;
  }
};

TEST_F(SetupFixture, OpensMainRegistersShortcutAndInstallsTheMenu) {
  ASSERT_TRUE(setup_app(app, config("CmdOrCtrl+Shift+K")));
  const auto main = windows->window("main");
  ASSERT_TRUE(main);
  EXPECT_EQ(main->options.url, "kavelo-app://localhost/index.html");
  // The script carries the display form of the configured shortcut, not its stored form.
  EXPECT_TRUE(main->options.initialization_script.find("shortcut: \"⌘⇧K\"") != std::string::npos);
  EXPECT_NE(std::find(logged.begin(), logged.end(), "[kavelo] main window built: index.html (1280x820)"),
            logged.end());
  ASSERT_EQ(windows->menus().size(), 1u);
  // The second top-level menu takes its Dutch label from LANG=nl_NL.
  EXPECT_EQ(windows->menus()[0][1].label, "Bestand");  // LANG decides when defaults is missing
  // The registered shortcut raises main and starts a new chat.
  EXPECT_TRUE(windows->press_shortcut("CmdOrCtrl+Shift+K"));
  EXPECT_EQ(windows->scripts().size(), 1u);
}

TEST_F(SetupFixture, CallbacksKeptByTheWindowSystemDoNotKeepTheAppAlive) {
  // Filled inside the block, so the app's lifetime can be checked after the strong AppHandle goes
  // out of scope.
  std::optional<WeakAppHandle> weak;
  {
    // A separate runtime and app, so this app can be destroyed while the fixture's window system
    // lives on.
    Runtime own{1, 1};
    auto shared = std::make_shared<AppShared>();
    shared->windows = windows;
    shared->runtime = &own;
    AppHandle alone(shared);
    register_runtime_states(alone);
    ASSERT_TRUE(setup_app(alone, config("CmdOrCtrl+Shift+K")));
    weak.emplace(alone);
  }
  // The window system outlives the application here and still holds its shortcut and menu handler.
  EXPECT_FALSE(weak->lock());
  // The shortcut is still registered and its press is handled, but with the app gone no script is
  // sent.
  EXPECT_TRUE(windows->press_shortcut("CmdOrCtrl+Shift+K"));
  EXPECT_TRUE(windows->scripts().empty());
}

TEST_F(SetupFixture, ABadShortcutIsLoggedAndSetupGoesOn) {
  const struct {
    const char* shortcut;
    const char* line;
  } cases[] = {{"Alt+Nothing", "[kavelo] bad shortcut 'Alt+Nothing': unknown key: Nothing"},
               {"E", "[kavelo] bad shortcut 'E': a global shortcut needs Ctrl, Alt or Super, or a function key (F1 to F24): E"}};
  for (const auto& c : cases) {
    logged.clear();
    const std::size_t menus_before = windows->menus().size();
    // Setup still succeeds and the shortcut stays unregistered; the main window exists, and each
    // call installs one more menu.
    ASSERT_TRUE(setup_app(app, config(c.shortcut)));
    EXPECT_NE(std::find(logged.begin(), logged.end(), c.line), logged.end()) << c.shortcut;
    EXPECT_FALSE(windows->press_shortcut(c.shortcut)) << c.shortcut;
    EXPECT_TRUE(windows->window("main"));
    EXPECT_EQ(windows->menus().size(), menus_before + 1);
  }
}

TEST_F(SetupFixture, OnlyWindowAndMenuFailuresStopTheStart) {
  // A menu failure is returned as the error. Main is then removed so the second call must create
  // it again and meets the window failure.
  windows->fail_set_menu("menu bar refused");
  EXPECT_EQ(setup_app(app, config("Alt+Space")).error(), "menu bar refused");
  windows->remove_window("main");
  windows->fail_create_window("no display");
  EXPECT_EQ(setup_app(app, config("Alt+Space")).error(), "no display");
}

TEST_F(SetupFixture, TheUserServiceGoesOnlyWhenTheSystemServiceIsThereToo) {
  ServiceSettings s = service_settings();
  // The daemon plist folder is placed under the temporary home.
  s.daemon_dir = home.path() / "LaunchDaemons";
  ScopedServiceSettings daemons(s);
  // The fake id answers 501, the uid that appears in the launchctl target below.
  runner->on("id", 0, "501\n");
  runner->on("launchctl", 0);
  testing::write_file(agent_plist_path(), "agent");
  // With only the user agent plist present, setup keeps it and runs no launchctl.
  ASSERT_TRUE(setup_app(app, config("Alt+Space")));
  EXPECT_TRUE(std::filesystem::exists(agent_plist_path()));
  auto launchctl = [&] {
    std::vector<std::string> out;
    for (const auto& c : runner->calls())
      if (c.program == "launchctl") out.push_back(c.joined());
    return out;
  };
  EXPECT_TRUE(launchctl().empty());

  testing::write_file(daemon_plist_path(), "daemon");
  // Once the system daemon plist exists too, the user agent is booted out of the gui/501 domain
  // and its plist removed, while the daemon's plist stays.
  ASSERT_TRUE(setup_app(app, config("Alt+Space")));
  EXPECT_FALSE(std::filesystem::exists(agent_plist_path()));
  EXPECT_TRUE(std::filesystem::exists(daemon_plist_path()));
  EXPECT_EQ(launchctl(), std::vector<std::string>{"launchctl bootout gui/501/ai.kavelo.server"});
}

// A save killed part-way leaves its temporary file beside config.json or hub-keys.json: the next start takes
// those away whose program is gone. A save of another instance still under way keeps its file, and so does
// every name not of that form.
TEST_F(SetupFixture, TheTemporaryFilesOfAKilledSaveGoAtTheNextStart) {
  // The child exits at once and is reaped, so its pid names a process that no longer runs; the
  // parent's pid names one still running.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const std::string dead = std::to_string(gone), alive = std::to_string(::getppid());
  const auto dir = *config_dir(app);
  // Removed: a leading dot, config.json or hub-keys.json, the dead pid, a non-negative counter,
  // then .tmp.
  const std::vector<std::string> left = {".config.json." + dead + ".0.tmp", ".config.json." + dead + ".17.tmp",
                                         ".hub-keys.json." + dead + ".3.tmp"};
  // Kept: a live pid, a missing counter, an extra suffix, no leading dot, another base name, a
  // non-numeric pid, and a negative counter.
  const std::vector<std::string> kept = {
      "config.json",  ".config.json." + alive + ".0.tmp", ".config.json." + dead + ".tmp",
      ".config.json." + dead + ".0.tmp.bak", "config.json." + dead + ".0.tmp", ".other.json." + dead + ".0.tmp",
      ".config.json.x" + dead + ".0.tmp", ".hub-keys.json." + dead + ".-1.tmp"};
  // Truncated JSON, as a save cut off mid-write would leave it.
  for (const auto& name : left) testing::write_file(dir / name, "{\"engine_url\": \"http://1");
  for (const auto& name : kept)
    if (name != "config.json") testing::write_file(dir / name, "{}");
  // The setup records' writes too, in the state folder and its folder "agents"; also the "<name>.tmp" an older
  // version wrote every record through.
  const auto state = *state_dir(app);
  const std::string hex(24, 'c');
  // Removed in the state folder and in agents: dot-prefixed temporaries of the dead pid with a
  // 24-character hex tag, and plain name.tmp files of the install, state and agent records.
  const std::vector<std::string> records_left = {".install.json." + dead + "." + hex + ".tmp", "install.json.tmp",
                                                 "state.json.tmp", "agents/.zurezoza.json." + dead + "." + hex + ".tmp",
                                                 "agents/zurezoza.json.tmp"};
  // other.json.tmp is kept, so the plain .tmp form is not cleared for every name.
  const std::vector<std::string> records_kept = {"install.json", ".install.json." + alive + "." + hex + ".tmp",
                                                 "other.json.tmp", "agents/zurezoza.json"};
  std::filesystem::create_directories(state / "agents");
  for (const auto& name : records_left) testing::write_file(state / name, "{\"step\": ");
  for (const auto& name : records_kept) testing::write_file(state / name, "{}");
  ASSERT_TRUE(setup_app(app, config("Alt+Space")));
  // Lists the files below a folder as sorted relative paths, leaving directories out.
  const auto names = [](const std::filesystem::path& folder) {
    std::vector<std::string> there;
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder))
      if (!e.is_directory()) there.push_back(std::filesystem::relative(e.path(), folder));
    std::ranges::sort(there);
    return there;
  };
  std::vector<std::string> expected = kept;
  std::ranges::sort(expected);
  EXPECT_EQ(names(dir), expected);
  expected = records_kept;
  std::ranges::sort(expected);
  EXPECT_EQ(names(state), expected) << "the setup records' left temporary files";
}

// Counts the log lines exactly equal to line.
std::size_t count_lines(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

TEST_F(SetupFixture, AShortcutThatCannotBeRegisteredIsLoggedAndSetupGoesOn) {
  windows->fail_register_shortcut("the keys are held by another program");
  // A blank shortcut uses Alt+Space. A refused registration is logged once as unavailable, not as
  // a bad shortcut, and the later press finds nothing registered.
  ASSERT_TRUE(setup_app(app, config("  ")));
  EXPECT_EQ(count_lines(logged, "[kavelo] global shortcut 'Alt+Space' unavailable: the keys are held by another program"),
            1u);
  EXPECT_TRUE(std::ranges::none_of(logged, [](auto& l) { return l.starts_with("[kavelo] bad shortcut"); }));
  EXPECT_TRUE(windows->window("main"));
  EXPECT_EQ(windows->menus().size(), 1u);
  EXPECT_FALSE(windows->press_shortcut("Alt+Space"));
}

TEST_F(SetupFixture, AManagedEngineThatCannotBeSpawnedIsLoggedBeforeWindowMainOpens) {
  testing::TempDir resources;
  // Every spawn fails with a permission error.
  runner->on_spawn([](const SpawnSpec&) -> std::expected<std::unique_ptr<ChildProcess>, std::string> {
    return std::unexpected(std::string("Permission denied (os error 13)"));
  });
  const std::string failed = "[kavelo] managed engine spawn failed: spawn engine failed: Permission denied (os error 13)";
  const std::string built = "[kavelo] main window built: index.html (1280x820)";
  // Runs once without and once with an engine binary in the resources folder. Each run uses a
  // fresh app, with main removed so setup builds it again.
  for (const bool bundled : {false, true}) {
    SCOPED_TRACE(bundled ? "bundled engine" : "no bundled engine");
    if (bundled) testing::install_fake_engine(resources.path());
    else std::filesystem::remove_all(resources.path() / "kavelo-engine");
    const AppHandle managed = testing::make_test_app(windows, &runtime, resources.path());
    AppConfig c = config("Alt+Space");
    c.managed_engine = true;
    logged.clear();
    windows->remove_window("main");
    ASSERT_TRUE(setup_app(managed, c));
    const auto at = [&](const std::string& line) { return std::ranges::find(logged, line) - logged.begin(); };
    ASSERT_EQ(count_lines(logged, built), 1u);
    // With an engine present, its spawn failure is logged before the main-window line; without
    // one, no spawn is tried at all.
    if (bundled) {
      ASSERT_EQ(count_lines(logged, failed), 1u);
      EXPECT_LT(at(failed), at(built));
    } else {
      EXPECT_EQ(count_lines(logged, failed), 0u);
      EXPECT_TRUE(std::ranges::none_of(runner->calls(), [](auto& r) { return r.spawned; }));
    }
  }
}

TEST(StartBanner, Format) {
  // An empty OS version leaves two spaces before the separator, and a negative start time is shown
  // as 0.
  EXPECT_EQ(start_banner("2.1.23", "", 1700000000),
            "[kavelo] app 2.1.23 (x86_64) on macOS  · started at unix 1700000000\n");
  EXPECT_EQ(start_banner("2.1.23", "14.2", -5), "[kavelo] app 2.1.23 (x86_64) on macOS 14.2 · started at unix 0\n");
}

}  // namespace
}  // namespace kavelo
