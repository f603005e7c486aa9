/*
 * Tests how the app picks and applies the address shown in its main and local windows: the
 * configured engine address, the team proxy and the app's own running engine each win in set
 * cases, and addresses with a bad scheme, host or authority are refused before any window is
 * touched. The fixture points HOME at a temporary directory so save_config and load_config work on
 * a fresh configuration in each test, and a fake window system records the URLs and calls that are
 * checked.
 */
#include "src/base/navigation.hpp"

#include <gtest/gtest.h>

#include "platform/env.hpp"
#include "src/base/config.hpp"
#include "src/base/engine_owner.hpp"
#include "src/base/states.hpp"
#include "src/team/team_runtime.hpp"
#include "support/fake_window_system.hpp"
#include "support/temp_dir.hpp"

namespace kavelo {
namespace {

using testing::FakeWindowSystem;
using testing::TempDir;

class NavigationTest : public ::testing::Test {
 protected:
  TempDir home;
  ScopedEnv env{{{"HOME", home.str()}}};
  std::shared_ptr<FakeWindowSystem> windows = std::make_shared<FakeWindowSystem>();
  AppHandle app = testing::make_test_app(windows);

  // Saves a configuration holding only this engine address, replacing what an earlier case saved;
  // a failed save records a fatal failure.
  void set_engine_url(std::string url) {
    AppConfig config;
    config.engine_url = std::move(url);
    ASSERT_TRUE(save_config(app, config));
  }
};

TEST_F(NavigationTest, MainGoesToTheEngineWithOneTrailingSlash) {
  windows->add_window("main", "kavelo-app://localhost/index.html");
  struct Case {
    const char* engine_url;
    const char* shown;
  } cases[] = {
      {"http://localhost:8765", "http://localhost:8765/"},
      {"http://localhost:8765/", "http://localhost:8765/"},
      {"http://localhost:8765//", "http://localhost:8765/"},
      {"http://127.0.0.1:9000/app/", "http://127.0.0.1:9000/app/"},
  };
  for (const auto& c : cases) {
    set_engine_url(c.engine_url);
    ASSERT_TRUE(navigate_main_to_engine(app)) << c.engine_url;
    EXPECT_EQ(windows->window("main")->url, c.shown);
  }
}

// An engine address whose holder cannot be known (a host name that does not resolve) is not shown as this
// computer's engine, in either window: main shows the boot page, which says so.
TEST_F(NavigationTest, AnEngineAddressNotKnownToBeThisUsersIsNotShown) {
  windows->add_window("main", "http://localhost:8765/");
  // engine.example does not resolve, so main is sent to the boot page with the fixed
  // kEngineHeldByUnknownText error, and the local window is not created at all.
  set_engine_url("https://engine.example:8443");
  EXPECT_EQ(navigate_main_to_engine(app), std::unexpected(std::string(kEngineHeldByUnknownText)));
  EXPECT_EQ(windows->window("main")->url, "kavelo-app://localhost/index.html");
  EXPECT_EQ(open_local_window(app), std::unexpected(std::string(kEngineHeldByUnknownText)));
  EXPECT_FALSE(windows->has_window("local"));
}

TEST_F(NavigationTest, TeamProxyWinsForMainButNotForTheLocalEngine) {
  windows->add_window("main");
  set_engine_url("http://localhost:8765");
  // main_ui_url returns the proxy as set, without a trailing slash; only navigating adds one.
  app.state<TeamRuntime>()->proxy_url.set("http://127.0.0.1:40123");
  EXPECT_EQ(main_ui_url(app, load_config(app)), "http://127.0.0.1:40123");
  EXPECT_EQ(local_engine_url(app), "http://localhost:8765");
  ASSERT_TRUE(navigate_main_to_engine(app));
  EXPECT_EQ(windows->window("main")->url, "http://127.0.0.1:40123/");

  // local_engine_url prefers the running engine over the configured address and ignores the proxy,
  // while main keeps the proxy.
  app.state<EngineRuntime>()->url.set("http://127.0.0.1:8801");
  EXPECT_EQ(local_engine_url(app), "http://127.0.0.1:8801");
  EXPECT_EQ(main_ui_url(app, load_config(app)), "http://127.0.0.1:40123");
}

TEST_F(NavigationTest, AddressesThatAWindowMustNotShowAreRefused) {
  windows->add_window("main", "kavelo-app://localhost/index.html");
  struct Case {
    const char* engine_url;
    const char* error_start;
  } cases[] = {
      {"", "bad engine url: "},
      {"localhost:8765", "bad engine url: scheme not allowed: localhost"},
      {"javascript:alert(1)", "bad engine url: scheme not allowed: javascript"},
      {"file:///etc/passwd", "bad engine url: scheme not allowed: file"},
      {"data:text/html,<script>x</script>", "bad engine url: "},
      {"ftp://host/", "bad engine url: scheme not allowed: ftp"},
      {"http:relative", "bad engine url: empty host"},
      {"http://127.0.0.1.evil.example:8765", "bad engine url: invalid authority"},
  };
  // Each refused address leaves main on the boot page with no recorded window call, as checked
  // after the loop; the loopback-looking host with extra labels fails as an invalid authority.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engine_url);
    set_engine_url(c.engine_url);
    auto result = navigate_main_to_engine(app);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with(c.error_start)) << result.error();
  }
  EXPECT_EQ(windows->window("main")->url, "kavelo-app://localhost/index.html");
  EXPECT_TRUE(windows->calls_for("main").empty());
}

TEST_F(NavigationTest, BootPageAndMissingMainWindow) {
  // Without a main window all three calls fail with the same message instead of creating one.
  EXPECT_EQ(navigate_main_to_engine(app).error(), "main window missing");
  EXPECT_EQ(navigate_main_to_boot(app).error(), "main window missing");
  EXPECT_EQ(installer_attention(app).error(), "main window missing");
  windows->add_window("main", "http://localhost:8765/");
  ASSERT_TRUE(navigate_main_to_boot(app));
  EXPECT_EQ(windows->window("main")->url, "kavelo-app://localhost/index.html");
}

TEST_F(NavigationTest, OpenLocalWindowCreatesItAtTheOwnEngine) {
  set_engine_url("http://localhost:8765");
  ASSERT_TRUE(open_local_window(app));
  auto local = windows->window("local");
  ASSERT_TRUE(local);
  // Unlike main, the local window gets the address exactly as configured, with no trailing slash
  // added.
  EXPECT_EQ(local->url, "http://localhost:8765");
  EXPECT_EQ(local->options.title, "Kavelo \u00b7 Mijn apparaat");
  EXPECT_EQ(local->width, 1180);
  EXPECT_EQ(local->height, 780);
  EXPECT_EQ(local->min_size, (std::pair{900, 560}));
  EXPECT_TRUE(local->options.transparent_title_bar);
  EXPECT_EQ(local->options.traffic_light_position, (std::pair{13, 19}));

  // Closed by the person, opened again: the app's own engine now wins over engine_url.
  windows->remove_window("local");
  // After the person closes it, reopening reads the running engine's address, which now wins over
  // the configured one.
  app.state<EngineRuntime>()->url.set("http://127.0.0.1:8802");
  ASSERT_TRUE(open_local_window(app));
  EXPECT_EQ(windows->window("local")->url, "http://127.0.0.1:8802");
}

TEST_F(NavigationTest, OpenLocalWindowRaisesAnOpenOneWithoutReloading) {
  windows->add_window("local", "http://localhost:8765/chat/42");
  windows->minimize("local");
  ASSERT_TRUE(open_local_window(app));
  // An open local window is raised by show, unminimize and focus in that order, and its page, here
  // a chat, is kept.
  EXPECT_EQ(windows->calls(), (std::vector<std::string>{"show local", "unminimize local", "focus local"}));
  EXPECT_EQ(windows->window("local")->url, "http://localhost:8765/chat/42");
  EXPECT_FALSE(windows->window("local")->minimized);
}

TEST_F(NavigationTest, OpenLocalWindowFailures) {
  set_engine_url("file:///etc/passwd");
  // This error is the bare parse message, without the "bad engine url: " prefix that
  // navigate_main_to_engine adds.
  EXPECT_EQ(open_local_window(app).error(), "scheme not allowed: file");
  set_engine_url("http://localhost:8765");
  windows->fail_create_window("no display");
  EXPECT_EQ(open_local_window(app).error(), "no display");
  // A failed creation passes the window system's message through and leaves no local window
  // behind.
  EXPECT_FALSE(windows->window("local"));
}

TEST_F(NavigationTest, InstallerAttentionRaisesMainAndAsksForAttention) {
  windows->add_window("main");
  ASSERT_TRUE(installer_attention(app));
  EXPECT_EQ(windows->calls(), (std::vector<std::string>{"show main", "unminimize main", "focus main",
                                                        "request_attention main"}));
}

}  // namespace
}  // namespace kavelo
