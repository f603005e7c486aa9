// The shell's update checks and install against a local https update service: the snooze rule, the watch
// cycle, the remembered update, the menu's check in both languages, the update screen, and the install with
// its events, refusals and restart.
#include "src/shell/updates.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>

#include "platform/env.hpp"
#include "platform/http/tls.hpp"
#include "platform/log.hpp"
#include "src/base/config.hpp"
#include "src/base/states.hpp"
#include "src/shell/dispatcher.hpp"
#include "src/shell/menu.hpp"
#include "support/archive.hpp"
#include "support/fake_window_system.hpp"
#include "support/file_size_limit.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/update_server.hpp"

namespace kavelo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;
using testing::ArchiveEntry;
using testing::FakeWindowSystem;
using testing::make_tar_gz;
using testing::read_file;
using testing::Reply;
using testing::TempDir;
using testing::UpdateServer;
using testing::write_file;

// update_snoozed is true only when the trimmed value, with at most one leading plus, is a whole
// number of seconds strictly after `now`. For example, "1765000001" is one second later, so it is
// snoozed, while "1765000000" equals `now`, so the snooze is already over. Values that do not fit
// in 64 bits, signs alone, inner spaces, suffixes, empty or blank text and any minus sign all
// count as not snoozed.
TEST(UpdateSnooze, FollowsTheSnoozeRule) {
  // A fixed clock makes every case an exact distance from the boundary.
  constexpr std::uint64_t now = 1'765'000'000;
  struct Case {
    std::optional<std::string> until;
    bool snoozed;
  } cases[] = {
      {std::nullopt, false},
      {"1765000001", true},
      {" +1765000001 ", true},
      {"\u00a0\t1765000001\u2003\n", true},  // Unicode white space at both ends
      {"1765000000", false},                 // the snooze ends at that second
      {"1764999999", false},
      {"18446744073709551615", true},   // 2^64-1
      {"18446744073709551616", false},  // 2^64
      {"-1", false},
      {"-1765000001", false},
      {"+", false},
      {"-", false},
      {"++1765000001", false},
      {"1765000001s", false},
      {"17650 00001", false},
      {"", false},
      {"   ", false},
  };
  for (const auto& c : cases) {
    AppConfig config;
    config.update_snoozed_until = c.until;
    // The streamed text names the failing case, and "(unset)" stands for the empty optional.
    EXPECT_EQ(update_snoozed(config, now), c.snoozed) << (c.until ? *c.until : "(unset)");
  }
}

// An archive of exactly `size` bytes: random bytes hardly compress, so a random file of about the right
// length (tried with a few different fillings) brings the archive to that size.
std::string archive_of_exact_size(std::size_t size) {
  // The fixed seed makes the search, and so the archive each test gets, the same on every run.
  std::mt19937 random(17);
  // The noise length starts at three quarters of the target and grows one byte at a time, leaving
  // room for the archive's own overhead. For size 1000 that is lengths 750 to 999, with up to
  // eight fillings each.
  for (std::size_t n = size * 3 / 4; n < size; ++n) {
    for (int filling = 0; filling < 8; ++filling) {
      std::string noise(n, '\0');
      // Each filling draws fresh bytes from the same generator, so the compressed size varies a
      // little between tries and a near miss may hit the exact size on a retry.
      for (auto& ch : noise) ch = static_cast<char>(random());
      auto archive = make_tar_gz({ArchiveEntry::file("kavelo-desktop", "#!/bin/sh\n", 0755),
                                  ArchiveEntry::file("resources/noise", noise)});
      if (archive.size() == size) return archive;
    }
  }
  // Reached only when no length and filling gave exactly `size` bytes; the exception then fails
  // the calling test.
  throw std::runtime_error("no archive of that size");
}

// Each test gets a fresh home folder, runtime, fake window system, local update service, log
// capture and an installed "Kavelo" folder inside `apps`, so no state carries over from one test
// to the next.
class UpdatesTest : public ::testing::Test {
 protected:
  TempDir home;
  ScopedEnv env{{{"HOME", home.str()}}};
  Runtime rt{2, 1};
  std::shared_ptr<FakeWindowSystem> windows = std::make_shared<FakeWindowSystem>();
  AppHandle app = testing::make_test_app(windows, &rt);
  UpdateServer service;
  TempDir apps;
  // The installed folder lives alone inside `apps`, so anything an install leaves beside it shows
  // up in beside() and installed_files().
  fs::path installed = apps.path() / "Kavelo";
  testing::LogCapture logs;

  void SetUp() override {
    // The old program and old engine have texts that no archive contains, so a test can tell
    // whether an install replaced them.
    write_file(installed / "kavelo-desktop", "old program");
    fs::permissions(installed / "kavelo-desktop", fs::perms::owner_all);
    write_file(installed / "resources" / "engine", "old engine");
    // The endpoint and public key come from the local service, so the manifests and signatures it
    // produces are the ones the updater accepts.
    updater_env->settings = {{service.endpoint()}, service.key().public_key_base64()};
    updater_env->program = installed / "kavelo-desktop";
    // The updater uses the service's TLS setup, so the https requests reach the local service.
    updater_env->tls = service.tls();
    // The platform the service offers, not the one this test program was built for.
    updater_env->target = "linux-x86_64";
    // With no restart delay, the restart follows the install at once, and install_update() sees it
    // while polling.
    updater_env->restart_delay = 0ms;
    // The updater environment is registered once here; tests that change its fields later (such as
    // the limits) change this same shared object.
    app.states().manage(updater_env);
  }

  // Declared after the helpers but still built with the fixture, before SetUp fills it in.
  std::shared_ptr<UpdaterEnvironment> updater_env = std::make_shared<UpdaterEnvironment>();

  // Loads the saved configuration, applies one change and saves it again. An ASSERT in this helper
  // ends only the helper, so the calling test goes on even after a failed save.
  void configure(const std::function<void(AppConfig&)>& change) {
    AppConfig config = load_config(app);
    change(config);
    ASSERT_TRUE(save_config(app, config));
  }

  // Maps each regular file under `apps`, by its path relative to `apps`, to its contents (for
  // example "Kavelo/kavelo-desktop" to "old program"). Comparing two such maps catches changed,
  // added and removed files anywhere beside the installed folder.
  std::map<std::string, std::string> installed_files() const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(apps.path()))
      if (e.is_regular_file()) out[e.path().lexically_relative(apps.path()).string()] = read_file(e.path());
    return out;
  }

  // Payloads are turned into text so that comparisons also check key order and the exact form of
  // each value.
  std::vector<std::pair<std::string, std::string>> events() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [name, payload] : windows->emitted()) out.emplace_back(name, payload.dump());
    return out;
  }

  // Runs install_update as the page would, through the command table; answers its answer, or nothing when
  // the application restarted instead. An install that has done neither after a minute, far beyond every
  // limit these tests set, is taken as one that never ends.
  std::optional<ordered_json> install_update() {
    // The callback holds the promise through a shared pointer, so a late answer still has
    // somewhere to go after this helper has given up and returned.
    auto promise = std::make_shared<std::promise<ordered_json>>();
    auto answered = promise->get_future();
    // The call comes from the main window's update page, as the page itself would make it.
    invoke_command(app, Invocation{"main", "kavelo-app://localhost/setup/index.html#update", "install_update",
                                   json::object(), [promise](auto answer) {
                                     // An error answer is passed through as the answer too, so
                                     // both refusals and results arrive as JSON.
                                     promise->set_value(answer ? *answer : answer.error());
                                   }});
    // Polls every 10 ms. An answer is checked before restarts, so an install that answered is
    // never taken for one that restarted.
    for (const auto given_up = std::chrono::steady_clock::now() + 60s;;) {
      if (answered.wait_for(10ms) == std::future_status::ready) return answered.get();
      if (windows->restarts() > 0) return std::nullopt;
      if (std::chrono::steady_clock::now() > given_up) {
        ADD_FAILURE() << "install_update neither answered nor restarted";
        // A made-up failure answer, so the caller's checks fail instead of waiting for ever.
        return ordered_json{{"ok", false}, {"error", "(no answer)"}};
      }
    }
  }

  // The folders beside the installed one: only it, when an install left nothing behind.
  std::vector<std::string> beside() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(apps.path())) names.push_back(e.path().filename().string());
    // Sorted, so comparisons do not depend on the order in which the folder is listed.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Contents differ from the old files, so a finished install shows as "new program" and "new
  // engine".
  static std::string new_app() {
    return make_tar_gz({ArchiveEntry::file("kavelo-desktop", "new program", 0755),
                        ArchiveEntry::file("resources/engine", "new engine")});
  }
};

// A build whose update settings are still the placeholders (as shipped: nothing registered) contacts
// nothing and says so; an update_endpoint that is not https, or does not parse, still gets its own text
// first, in the check and in the install.
TEST(UpdatesPlaceholder, ABuildWithoutAnUpdateServiceChecksNothing) {
  TempDir home;
  ScopedEnv env{{{"HOME", home.str()}}};
  Runtime rt{1, 1};
  AppHandle app = testing::make_test_app(std::make_shared<FakeWindowSystem>(), &rt);
  // No updater environment is registered in this test, so even a well-formed https endpoint gets
  // the not-configured text; an http endpoint and an empty one each get their own text first.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, std::string(kUpdatesNotConfigured)},
      {"https://127.0.0.1:1/desktop/latest.json", std::string(kUpdatesNotConfigured)},
      {"http://127.0.0.1:1/desktop/latest.json", std::string(updater::kHttpsOnlyText)},
      {"", "update_endpoint: "},  // then the URL parser's text
  };
  for (const auto& [endpoint, error] : cases) {
    SCOPED_TRACE(endpoint.value_or("(unset)"));
    AppConfig config = load_config(app);
    config.update_endpoint = endpoint;
    ASSERT_TRUE(save_config(app, config));
    const auto built = build_updater(app, kUpdateCheckTimeout);
    EXPECT_EQ(built.kind, UpdaterBuild::Kind::Failed);
    EXPECT_TRUE(built.error.starts_with(error)) << built.error;
    // For the empty endpoint only the prefix is fixed, and the parser's text must follow it.
    if (error.ends_with(": ")) {
      EXPECT_GT(built.error.size(), error.size());
    }
    // The check and the install both repeat the build's error text word for word, so neither
    // reaches any network.
    const json checked = rt.block_on(check_for_update(app));
    EXPECT_EQ(checked, (json{{"status", "error"}, {"error", built.error}}));
    EXPECT_EQ(rt.block_on(install_update_task(app)), (json{{"ok", false}, {"error", built.error}}));
  }
}

TEST_F(UpdatesTest, CheckAnswersNoneUpdateOrError) {
  // The default offer is 2.2.0 with the notes "Faster start". Later, an offer of 2.1.23 answers
  // none, so 2.1.23 is not newer than the running version.
  service.offer({.version = "2.2.0", .archive = new_app()});
  EXPECT_EQ(rt.block_on(check_for_update(app)),
            (json{{"status", "update"}, {"version", "2.2.0"}, {"notes", "Faster start"}}));
  service.offer({.version = "2.2.0", .notes = std::nullopt, .archive = new_app()});
  EXPECT_EQ(rt.block_on(check_for_update(app)), (json{{"status", "update"}, {"version", "2.2.0"}, {"notes", nullptr}}));
  service.offer({.version = "2.1.23", .archive = new_app()});
  EXPECT_EQ(rt.block_on(check_for_update(app)), (json{{"status", "none"}}));
  // Replacing the manifest route makes every later check fail with 503.
  service.server().route("GET", "/desktop/latest.json", Reply::text(503, "busy"));
  EXPECT_EQ(rt.block_on(check_for_update(app)),
            (json{{"status", "error"}, {"error", "the update manifest request failed with status: 503"}}));
  // Each found update logs a line, the check that answers none logs nothing, and the failure logs
  // its reason.
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{"[kavelo] update available: 2.2.0", "[kavelo] update available: 2.2.0",
                                                    "[kavelo] update check failed: the update manifest request failed with "
                                                    "status: 503"}));
}

TEST_F(UpdatesTest, SettingsDecideWhetherAndWhereToCheck) {
  service.offer({.archive = new_app()});
  service.server().route("GET", "/failing/latest.json", Reply::text(500, "down"));
  // Builds a URL on the same service that fails, by cutting the endpoint at "/desktop/".
  const std::string failing = service.endpoint().substr(0, service.endpoint().find("/desktop/")) + "/failing/latest.json";
  // Counts every request the service received, so each case can check how many requests it caused.
  const auto requests = [&] { return service.server().requests().size(); };
  struct Case {
    const char* name;
    bool check_updates;
    std::optional<std::string> endpoint;
    json expected;
    std::size_t asked;
  } cases[] = {
      {"off", false, std::nullopt, json{{"status", "none"}}, 0},
      {"off, bad endpoint", false, "", json{{"status", "none"}}, 0},
      {"empty endpoint", true, "", json{{"status", "error"}}, 0},
      {"http endpoint", true, "http://127.0.0.1:1/desktop/latest.json",
       json{{"status", "error"}, {"error", std::string(updater::kHttpsOnlyText)}}, 0},
      // The own endpoint replaces the built-in one: when it fails, the built-in one is not asked instead.
      {"own endpoint that fails", true, failing,
       json{{"status", "error"}, {"error", "the update manifest request failed with status: 500"}}, 1},
      {"own endpoint", true, service.endpoint() + "?channel=beta",
       json{{"status", "update"}, {"version", "2.2.0"}, {"notes", "Faster start"}}, 1},
  };
  for (const auto& c : cases) {
    configure([&](AppConfig& config) {
      config.check_updates = c.check_updates;
      config.update_endpoint = c.endpoint;
    });
    const auto before = requests();
    const json got = rt.block_on(check_for_update(app));
    // The empty endpoint's text ends with the URL parser's own words, so only its prefix is
    // checked.
    if (c.name == std::string("empty endpoint")) {
      EXPECT_EQ(got["status"], "error");
      EXPECT_TRUE(got["error"].get<std::string>().starts_with("update_endpoint: ")) << got.dump();
    } else {
      EXPECT_EQ(got, c.expected) << c.name;
    }
    // With checks off or a bad endpoint no request is made at all; a working or failing custom
    // endpoint is asked exactly once.
    EXPECT_EQ(requests() - before, c.asked) << c.name;
  }
  // The custom endpoint's query string reaches the service unchanged.
  EXPECT_EQ(service.server().requests().back().target, "/desktop/latest.json?channel=beta");
}

// One watch cycle after another, with the sleep between them injected: the state after "update", "error",
// "none" and a snoozed "update", and the event sent or held back.
TEST_F(UpdatesTest, WatchCyclesRememberAndAnnounce) {
  // Thrown from the injected sleep to end the watch loop, which would otherwise run for ever.
  struct Stop {};
  const json update{{"status", "update"}, {"version", "2.2.0"}, {"notes", "Faster start"}};
  auto held = [&] { return app.state<UpdateRuntime>()->last_update.get(); };
  std::vector<std::chrono::seconds> sleeps;
  // Entry i runs during the i-th sleep: it checks what cycle i left behind and then arranges what
  // the next cycle will see.
  std::vector<std::function<void()>> after_cycle = {
      [&] {
        EXPECT_EQ(held(), update);
        EXPECT_EQ(events(), (std::vector<std::pair<std::string, std::string>>{{"kavelo://update-available",
                                                                                ordered_json(update).dump()}}));
        // The next cycle's check fails with 500.
        service.server().route("GET", "/desktop/latest.json", Reply::text(500, "down"));
      },
      [&] {
        EXPECT_EQ(held(), update) << "an error keeps the remembered update";
        EXPECT_EQ(events().size(), 1u);
        service.offer({.version = "2.1.23", .archive = new_app()});
      },
      [&] {
        EXPECT_EQ(held(), std::nullopt) << "none forgets it";
        EXPECT_EQ(events().size(), 1u);
        service.offer({.archive = new_app()});
        // An update snoozed an hour ahead is still remembered but not announced.
        configure([](AppConfig& c) { c.update_snoozed_until = std::to_string(unix_now() + 3600); });
      },
      [&] {
        EXPECT_EQ(held(), update) << "a snoozed update is remembered";
        EXPECT_EQ(events().size(), 1u) << "but not announced";
        EXPECT_EQ(pending_update(app), nullptr);
        // A snooze until the current second is already over, so the same remembered update is
        // pending again.
        configure([](AppConfig& c) { c.update_snoozed_until = std::to_string(unix_now()); });
        EXPECT_EQ(pending_update(app), update) << "the snooze is over";
      },
  };
  service.offer({.archive = new_app()});
  // Records each requested pause, runs that cycle's checks, and stops the watch after the last
  // entry by throwing.
  WatchSleep sleep = [&](std::chrono::seconds d) -> Task<void> {
    sleeps.push_back(d);
    after_cycle[sleeps.size() - 1]();
    if (sleeps.size() == after_cycle.size()) throw Stop{};
    co_return;
  };
  EXPECT_THROW(rt.block_on(update_watch_task(app, sleep)), Stop);
  // Four cycles ran, and each one asked for the same pause whatever its outcome.
  EXPECT_EQ(sleeps, std::vector<std::chrono::seconds>(4, 14'400s));
}

TEST_F(UpdatesTest, PendingUpdateAnswersTheRememberedCheck) {
  windows->add_window("main");
  // The answer is read right after invoke_command, so this helper counts on the command answering
  // before the call returns.
  auto pending = [&] {
    auto answer = std::make_shared<ordered_json>();
    invoke_command(app, Invocation{"main", "kavelo-app://localhost/setup/index.html", "pending_update", json::object(),
                                   [answer](auto a) { *answer = a ? *a : a.error(); }});
    return *answer;
  };
  EXPECT_EQ(pending(), nullptr);
  const json update{{"status", "update"}, {"version", "2.2.0"}, {"notes", nullptr}};
  set_pending_update(app, update);
  // Reading twice gives the same update both times, so reading does not consume it.
  EXPECT_EQ(pending(), ordered_json(update));
  EXPECT_EQ(pending(), ordered_json(update)) << "reading leaves it in place";
  // A snooze far in the future hides the remembered update from the page.
  configure([](AppConfig& c) { c.update_snoozed_until = "99999999999"; });
  EXPECT_EQ(pending(), nullptr);
}

TEST_F(UpdatesTest, MenuCheckTellsThePagesInTheMenuLanguage) {
  windows->add_window("main");
  struct Case {
    std::optional<MenuLanguage> language;
    bool check_updates;
    bool fail;
    const char* status;
    const char* text;
  } cases[] = {
      {std::nullopt, true, false, "none", "You have the latest version"},
      {MenuLanguage::English, true, false, "none", "You have the latest version"},
      {MenuLanguage::English, false, false, "none", "Updates are turned off in the app settings"},
      {MenuLanguage::English, true, true, "error", "Checking for updates failed"},
      {MenuLanguage::Dutch, true, false, "none", "Je hebt de nieuwste versie"},
      {MenuLanguage::Dutch, false, false, "none", "Updates staan uit in de instellingen van de app"},
      {MenuLanguage::Dutch, true, true, "error", "Controleren op updates lukte niet"},
  };
  const json held{{"status", "update"}, {"version", "2.1.99"}, {"notes", nullptr}};
  for (const auto& c : cases) {
    // Without a language the menu keeps its default, and the expected text is English.
    if (c.language) app.state<MenuRuntime>()->applied.set(MenuChoice{*c.language, false});
    configure([&](AppConfig& config) { config.check_updates = c.check_updates; });
    if (c.fail)
      service.server().route("GET", "/desktop/latest.json", Reply::text(500, "down"));
    else
      service.offer({.version = "2.1.23", .archive = new_app()});
    // An update is remembered before each check, to show that the menu's check leaves it alone.
    set_pending_update(app, held);
    // Clearing the calls first lets the end of the loop show that none, error and off open no
    // screen.
    windows->clear_calls();
    const auto before = windows->emitted().size();
    rt.block_on(menu_check_updates_task(app));
    const auto emitted = windows->emitted();
    ASSERT_EQ(emitted.size(), before + 1) << c.text;
    EXPECT_EQ(emitted.back().first, "kavelo://update-check");
    // Only the failing case carries the manifest error; otherwise the error field is null.
    const json error = c.fail ? json("the update manifest request failed with status: 500") : json(nullptr);
    EXPECT_EQ(emitted.back().second.dump(),
              ordered_json(json{{"status", c.status}, {"text", c.text}, {"version", "2.1.23"}, {"error", error}}).dump());
    EXPECT_EQ(app.state<UpdateRuntime>()->last_update.get(), held) << "the menu's check never clears";
    EXPECT_TRUE(windows->calls_for("main").empty()) << c.text;
  }
}

// A found update opens the update screen instead of emitting an event, and it ends any snooze
// first.
TEST_F(UpdatesTest, MenuCheckFindingAnUpdateOpensTheUpdateScreen) {
  windows->add_window("main", "http://localhost:8765/");
  configure([](AppConfig& c) { c.update_snoozed_until = "99999999999"; });
  service.offer({.archive = new_app()});
  rt.block_on(menu_check_updates_task(app));
  // The main window is brought out of fullscreen and maximized states, given a fixed size that
  // cannot be changed, centered, shown and focused, and only then sent to the update page.
  EXPECT_EQ(windows->calls_for("main"),
            (std::vector<std::string>{"set_fullscreen main false", "unmaximize main", "set_min_size main none",
                                      "set_size main 1040x720", "set_resizable main false",
                                      "set_maximizable main false", "center main", "show main", "focus main",
                                      "navigate main kavelo-app://localhost/setup/index.html#update"}));
  EXPECT_EQ(load_config(app).update_snoozed_until, std::nullopt) << "the snooze is over";
  EXPECT_EQ(app.state<UpdateRuntime>()->last_update.get(),
            (json{{"status", "update"}, {"version", "2.2.0"}, {"notes", "Faster start"}}));
  EXPECT_TRUE(windows->emitted().empty());

  windows->remove_window("main");
  // Without a main window there is nothing to open, and the error says so.
  EXPECT_EQ(open_installer_for_update(app), std::unexpected(std::string("main window missing")));
}

// The snooze cannot be cleared (the configuration cannot be saved): the update screen is not opened, and
// the window is left as it was.
TEST_F(UpdatesTest, TheUpdateScreenStaysClosedWhenTheSnoozeCannotBeCleared) {
  windows->add_window("main", "http://localhost:8765/");
  configure([](AppConfig& c) { c.update_snoozed_until = "99999999999"; });
  windows->clear_calls();
  std::expected<void, std::string> opened;
  // With the tiny file size limit the configuration cannot be saved, so clearing the snooze fails.
  testing::with_tiny_file_size_limit([&] { opened = open_installer_for_update(app); });
  EXPECT_EQ(opened, std::unexpected(std::string("File too large (os error 27)")));
  EXPECT_TRUE(windows->calls_for("main").empty());
  // The failed save leaves the snooze as it was.
  EXPECT_EQ(load_config(app).update_snoozed_until, "99999999999");
}

// The download arrives in pieces of 400, 400 and 200 bytes; each piece is sent only after the page heard
// of the one before, so every piece is one progress event.
TEST_F(UpdatesTest, InstallReportsProgressThenInstallsAndRestarts) {
  // Exactly 1000 bytes, so the pieces of 400, 400 and 200 bytes give progress of 400, 800 and
  // 1000.
  const std::string archive = archive_of_exact_size(1000);
  // Each piece goes out only once the progress of the one before it was reported: progress comes as the
  // pieces arrive, not all at the end.
  std::mutex m;
  std::condition_variable seen;
  std::size_t reported = 0;
  // Counts every emitted event under the mutex and wakes any piece waiting to be sent.
  windows->on_emit([&](const std::string&, const nlohmann::ordered_json&) {
    std::lock_guard lock(m);
    ++reported;
    seen.notify_all();
  });
  std::vector<bool> in_order;  // per piece: the reports of every piece before it had come
  Reply reply;
  reply.pieces = {archive.substr(0, 400), archive.substr(400, 400), archive.substr(800)};
  // Piece i waits up to 30 s until i events have come, so piece 0 goes out at once. wait_for
  // returns the predicate's value, so a timeout is recorded as false.
  reply.before_piece = [&](std::size_t i) {
    std::unique_lock lock(m);
    in_order.push_back(seen.wait_for(lock, 30s, [&] { return reported >= i; }));
  };
  service.offer({.archive = archive, .reply = reply});
  // No answer means the install went on to the restart.
  EXPECT_EQ(install_update(), std::nullopt);
  // The hook captures locals of this test, so it is removed before they go away.
  windows->on_emit(nullptr);
  EXPECT_EQ(in_order, std::vector<bool>(3, true));
  EXPECT_EQ(windows->restarts(), 1);
  const std::vector<std::string> lines = logs.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[kavelo] update installed; restarting"), lines.end());
  EXPECT_EQ(events(), (std::vector<std::pair<std::string, std::string>>{
                          {"kavelo://update-progress", R"({"received":400,"total":1000})"},
                          {"kavelo://update-progress", R"({"received":800,"total":1000})"},
                          {"kavelo://update-progress", R"({"received":1000,"total":1000})"},
                          {"kavelo://update-phase", R"("installing")"},
                          {"kavelo://update-phase", R"("restarting")"}}));
  // The new program is the archive's script, the new file exists and the old engine is gone, so
  // the installed folder is replaced by the archive's contents instead of being merged with them.
  EXPECT_EQ(read_file(installed / "kavelo-desktop"), "#!/bin/sh\n");
  EXPECT_TRUE(fs::exists(installed / "resources" / "noise"));
  EXPECT_FALSE(fs::exists(installed / "resources" / "engine"));
}

// The connection breaks off in the middle of the download: the install ends with the error, and nothing
// after the progress so far says it is being installed.
TEST_F(UpdatesTest, ADownloadThatBreaksOffInstallsNothing) {
  const std::string archive = new_app();
  const auto before = installed_files();
  Reply reply;
  // Only half of the archive is sent, and then the connection is closed.
  reply.chunks = {archive.substr(0, archive.size() / 2)};
  reply.cut = true;
  service.offer({.archive = archive, .reply = reply});
  auto answer = install_update();
  ASSERT_TRUE(answer) << "restarted";
  EXPECT_EQ((*answer)["ok"], false) << answer->dump();
  std::vector<std::string> names;
  for (const auto& [name, payload] : windows->emitted()) names.push_back(name);
  // At least one progress event came before the break, and no phase event followed it.
  ASSERT_FALSE(names.empty()) << "no progress before the break";
  EXPECT_EQ(names, std::vector<std::string>(names.size(), "kavelo://update-progress"));
  // Every file beside the install is exactly as before, and there was no restart.
  EXPECT_EQ(installed_files(), before);
  EXPECT_EQ(windows->restarts(), 0);
}

TEST_F(UpdatesTest, InstallWithoutALengthReportsNoTotal) {
  const std::string archive = new_app();
  Reply reply;
  // Sent in chunks with no total length, so every progress event has a null total.
  reply.chunks = {archive.substr(0, 50), archive.substr(50)};
  service.offer({.archive = archive, .reply = reply});
  EXPECT_EQ(install_update(), std::nullopt);
  std::uint64_t last = 0;
  std::size_t progress = 0;
  for (const auto& [name, payload] : windows->emitted()) {
    if (name != "kavelo://update-progress") continue;
    ++progress;
    EXPECT_TRUE(payload["total"].is_null());
    // Received amounts rise strictly and end at the archive's full size.
    EXPECT_GT(payload["received"].get<std::uint64_t>(), last);
    last = payload["received"].get<std::uint64_t>();
  }
  EXPECT_GE(progress, 1u);
  EXPECT_EQ(last, archive.size());
  EXPECT_EQ(read_file(installed / "kavelo-desktop"), "new program");
}

// Every refusal answers ok false with its text, restarts nothing and leaves the installed folder as it was.
TEST_F(UpdatesTest, InstallRefusalsLeaveTheApplicationAsItWas) {
  const std::string archive = new_app();
  std::string tampered = archive;
  // Flipping one bit in the middle leaves the size unchanged but the bytes no longer match the
  // signature.
  tampered[tampered.size() / 2] ^= 0x20;
  testing::MinisignKeyPair other;
  const auto before = installed_files();
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* error_part;
    // A key or release mismatch is refused before anything is emitted; a signature that does not
    // match the bytes is found only after the whole download, once "installing" was already sent.
    bool installing;  // the download completed, so "installing" was sent
  } cases[] = {
      {"wrong signature", [&] { service.offer({.archive = archive, .signature = service.sign("other bytes")}); },
       "the signature does not match the update archive", true},
      {"another key", [&] { service.offer({.archive = archive, .signature = other.sign(archive)}); },
       "the signature was made with another key", false},
      {"an old release offered as the new one",
       [&] { service.offer({.archive = archive, .signature = service.sign(archive, true, "2.1.10")}); },
       "the update archive was signed as release 2.1.10, not as the 2.2.0 that the update manifest offers", false},
      {"tampered archive",
       [&] {
         service.offer({.archive = archive});
         service.server().route("GET", "/download/update.tar.gz", Reply::text(200, tampered, "application/gzip"));
       },
       "the signature does not match the update archive", true},
      {"download not found",
       [&] {
         service.offer({.archive = archive});
         service.server().route("GET", "/download/update.tar.gz", Reply::text(404, "gone"));
       },
       "Download request failed with status: 404", false},
      {"no newer version", [&] { service.offer({.version = "2.1.23", .archive = archive}); }, "no update available",
       false},
      {"updates off",
       [&] {
         service.offer({.archive = archive});
         configure([](AppConfig& c) { c.check_updates = false; });
       },
       "updates are turned off", false},
  };
  for (const auto& c : cases) {
    // Checks are turned back on each time, since the last case turns them off.
    configure([](AppConfig& config) { config.check_updates = true; });
    c.arrange();
    const auto before_events = windows->emitted().size();
    auto answer = install_update();
    ASSERT_TRUE(answer) << c.name << ": restarted";
    EXPECT_EQ((*answer)["ok"], false) << c.name;
    EXPECT_NE((*answer)["error"].get<std::string>().find(c.error_part), std::string::npos)
        << c.name << ": " << answer->dump();
    const std::vector<std::string> lines = logs.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "[kavelo] update install failed: " + (*answer)["error"].get<std::string>()),
              lines.end())
        << c.name << ": the reason reaches the log";
    EXPECT_EQ(installed_files(), before) << c.name;
    const auto emitted = windows->emitted();
    std::vector<std::string> phases;
    // Only the events emitted by this case are looked at.
    for (auto it = emitted.begin() + static_cast<std::ptrdiff_t>(before_events); it != emitted.end(); ++it)
      if (it->first == "kavelo://update-phase") phases.push_back(it->second.get<std::string>());
    EXPECT_EQ(phases, c.installing ? std::vector<std::string>{"installing"} : std::vector<std::string>{}) << c.name;
    if (!c.installing) {
      EXPECT_EQ(emitted.size(), before_events) << c.name << ": nothing is emitted";
    }
  }
  EXPECT_EQ(windows->restarts(), 0);
}

// An install that fails, or passes a limit of the manifest's or the archive's request, answers and gives
// up its place and the folder it downloaded into: the next install runs, and the last one installs.
TEST_F(UpdatesTest, AnInstallThatFailsOrPassesALimitFreesItsPlaceAndItsFolder) {
  const std::string archive = new_app();
  // Judging by the texts expected below, the first limit caps the whole request and the second
  // caps the wait for the next data: 300 ms of silence fails the manifest, and 700 ms in all fails
  // the archive.
  updater_env->manifest_limits = {20s, 300ms};
  updater_env->archive_limits = {700ms, 20s};
  Reply silent;
  silent.silent = true;
  // An archive that never ends, one byte at a time, that sees the download's folder while it comes.
  std::atomic<bool> folder_seen = false;
  Reply drip;
  // The archive never ends: one byte every 20 ms.
  drip.produce = [] { return std::optional<std::string>("x"); };
  drip.chunk_delay = 20ms;
  // At the fourth piece, apps must hold exactly the installed folder and one ".Kavelo.update."
  // folder. The dot sorts before "K", so that folder comes first.
  drip.before_piece = [&](std::size_t i) {
    if (i != 3) return;
    const auto names = beside();
    folder_seen = names.size() == 2 && names.front().starts_with(".Kavelo.update.");
  };
  testing::MinisignKeyPair other;
  // Up to 2^40 bytes: the other key is refused without reading the whole download, or the test
  // would not end.
  const Reply endless = Reply::endless(std::size_t(1) << 40, 'x', std::make_shared<std::atomic<std::size_t>>(0));
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* error_part;
  } cases[] = {
      {"a manifest never answered",
       [&] {
         service.offer({.archive = archive});
         service.server().route("GET", "/desktop/latest.json", silent);
       },
       "nothing received for 300 ms"},
      {"an archive that never ends", [&] { service.offer({.archive = archive, .reply = drip}); },
       "timed out after 700 ms"},
      {"another key's archive that never ends",
       [&] { service.offer({.archive = archive, .signature = other.sign(archive), .reply = endless}); },
       "the signature was made with another key"},
  };
  const auto before = installed_files();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto answer = install_update();
    ASSERT_TRUE(answer) << "restarted";
    EXPECT_EQ((*answer)["ok"], false);
    EXPECT_NE((*answer)["error"].get<std::string>().find(c.error_part), std::string::npos) << answer->dump();
    // Only "Kavelo" is left, so the download's folder was removed after each failure.
    EXPECT_EQ(beside(), std::vector<std::string>{"Kavelo"});
    EXPECT_EQ(installed_files(), before);
  }
  EXPECT_TRUE(folder_seen) << "the download had a folder of its own beside the installed one";
  service.offer({.archive = archive});
  // A normal install after the failures runs to the restart, so none of them kept the install's
  // place taken.
  EXPECT_EQ(install_update(), std::nullopt) << "the place is free: the last install restarts";
  EXPECT_EQ(read_file(installed / "kavelo-desktop"), "new program");
  EXPECT_EQ(beside(), std::vector<std::string>{"Kavelo"});
}

TEST_F(UpdatesTest, ASecondInstallWhileOneRunsIsRefused) {
  const std::string archive = new_app();
  std::promise<void> release;
  // A shared future, so the piece callback can hold its own copy and wait on it.
  auto released = release.get_future().share();
  std::promise<void> started;
  Reply reply;
  reply.pieces = {archive.substr(0, 10), archive.substr(10)};
  // Before the second piece, the first install reports that it has started and then blocks until
  // released, which keeps it inside its download.
  reply.before_piece = [&, released](std::size_t i) {
    if (i == 1) {
      started.set_value();
      released.wait();
    }
  };
  service.offer({.archive = archive, .reply = reply});
  // Runs on its own thread, because its download blocks until the second install has answered.
  auto first = std::async(std::launch::async, [&] { return install_update(); });
  started.get_future().wait();
  auto second = install_update();
  ASSERT_TRUE(second);
  // The second install is refused at once, with no download of its own.
  EXPECT_EQ(*second, ordered_json(json{{"ok", false}, {"error", "an update is already being installed"}}));
  // Releasing the first install lets it finish its download, install and restart.
  release.set_value();
  EXPECT_EQ(first.get(), std::nullopt) << "the first one went on to the restart";
  EXPECT_EQ(read_file(installed / "kavelo-desktop"), "new program");
}

}  // namespace
}  // namespace kavelo
