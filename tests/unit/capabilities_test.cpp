/*
 * Tests of the command permissions in the manifest: the size and content of the two app permission
 * sets, the resolved table that maps each command name to its grants, and what `command_allowed`
 * returns for each window and page address. The expected command lists are built from the support
 * tables (`kDesktop`, `kSetupOnly`, `framework_both`) with their `sorted` and `joined` helpers.
 * They are compared with what the local `allowed` helper collects from `resolved_commands`. Later
 * tests check single commands, the refusal text, how embedded pages are recognised, the updater
 * settings and the external origins.
 */
#include "manifest/capabilities.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "manifest/manifest.hpp"
#include "support/permission_tables.hpp"

namespace kavelo {
namespace {

using manifest::command_allowed;

// Collects, in the order `resolved_commands` yields them, every command that `command_allowed`
// grants to this window and URL. `framework` true keeps only names starting with "plugin:", false
// keeps only the others. The grant lists are not used here.
std::vector<std::string> allowed(const std::string& window, const std::string& url, bool framework) {
  std::vector<std::string> out;
  for (const auto& [name, grants] : manifest::resolved_commands())
    if (name.starts_with("plugin:") == framework && command_allowed(window, url, name)) out.push_back(name);
  return out;
}

using namespace testing::permissions;

TEST(Capabilities, PermissionSetsAndResolvedTable) {
  ASSERT_EQ(kSetupOnly.size(), 10u);
  ASSERT_EQ(kDesktop.size(), 43u);
  // The sets are checked by count before their content, so a table that changed size fails here
  // with a plain number.
  ASSERT_EQ(framework_both().size(), 96u);

  const auto& sets = manifest::app_permission_sets();
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[0].id, "allow-local-commands");
  EXPECT_EQ(sets[1].id, "allow-desktop-commands");
  EXPECT_EQ(sorted(sets[0].commands), joined(kDesktop, kSetupOnly));
  EXPECT_EQ(sorted(sets[1].commands), sorted(kDesktop));
  EXPECT_EQ(std::vector<std::string>(manifest::setup_only_commands().begin(), manifest::setup_only_commands().end()),
            kSetupOnly);

  // Every command by name, with the number of its grants: ten for a command both capabilities hold, one
  // for a setup-only command and for get_current, the nine of the loopback pages for set_fullscreen.
  std::map<std::string, std::size_t> expected;
  // Order matters: later assignments overwrite earlier ones, so the counts for set_fullscreen and
  // get_current must come after the general loops.
  for (const auto& c : kDesktop) expected[c] = 10;
  for (const auto& c : kSetupOnly) expected[c] = 1;
  for (const auto& c : framework_both()) expected[c] = 10;
  expected[kSetFullscreen] = 9;
  expected[kGetCurrent] = 1;
  std::map<std::string, std::size_t> table;
  std::size_t grants = 0;
  for (const auto& [name, list] : manifest::resolved_commands()) {
    table[name] = list.size();
    grants += list.size();
  }
  EXPECT_EQ(table, expected);
  // The total follows from the counts above: 43 desktop commands times 10, plus 10 setup-only
  // commands times 1, plus 96 framework commands times 10, plus 9 for set_fullscreen, plus 1 for
  // get_current, giving 430 + 10 + 960 + 9 + 1 = 1410.
  EXPECT_EQ(grants, 1410u);

  // The grant order of a command both capabilities hold: the embedded pages in main, then the eight loopback
  // patterns, then the embedded pages in both windows.
  const auto& engine_status = manifest::resolved_commands().at("engine_status");
  ASSERT_EQ(engine_status.size(), 10u);
  EXPECT_FALSE(engine_status[0].remote);
  EXPECT_EQ(engine_status[0].windows, std::vector<std::string_view>{"main"});
  const std::vector<std::string_view> patterns = {"http://localhost",      "http://localhost:*",
                                                  "http://127.0.0.1",      "http://127.0.0.1:*",
                                                  "http://localhost:8765", "http://127.0.0.1:8765",
                                                  "http://[::1]:*",        "http://127.*:*"};
  // Pattern i sits at grant i + 1, because grant 0 is the main-only embedded grant.
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    EXPECT_EQ(engine_status[i + 1].remote, patterns[i]) << i;
    EXPECT_EQ(engine_status[i + 1].windows, (std::vector<std::string_view>{"local", "main"})) << i;
  }
  EXPECT_FALSE(engine_status[9].remote);
  EXPECT_EQ(engine_status[9].windows, (std::vector<std::string_view>{"local", "main"}));
}

// Windows x origins: which app and framework commands each caller may call, by name.
TEST(Capabilities, PermissionMatrix) {
  const std::vector<std::string> none;
  // Embedded pages in main get every app command; every other allowed caller gets only the desktop
  // set.
  const std::vector<std::string> app_all = joined(kDesktop, kSetupOnly), app_desktop = sorted(kDesktop);
  const std::vector<std::string> framework_every = framework_all();
  const std::vector<std::string> framework_desktop = joined(framework_both(), {kSetFullscreen});
  struct Case {
    const char* window;
    const char* url;
    // These are references to the vectors declared above, so those vectors must outlive the case
    // table.
    const std::vector<std::string>& app;
    const std::vector<std::string>& framework;
  } cases[] = {
      {"main", "kavelo-app://localhost/index.html", app_all, framework_every},
      {"main", "kavelo-app://localhost/setup/index.html#update", app_all, framework_every},
      {"local", "kavelo-app://localhost/index.html", app_desktop, framework_desktop},
      {"main", "http://localhost/", app_desktop, framework_desktop},
      {"main", "http://localhost", app_desktop, framework_desktop},
      {"main", "http://localhost:80/chat", app_desktop, framework_desktop},
      {"main", "http://localhost:8765/chat?x=1#y", app_desktop, framework_desktop},
      {"local", "http://localhost:8765/", app_desktop, framework_desktop},
      {"main", "http://127.0.0.1/", app_desktop, framework_desktop},
      {"main", "http://127.0.0.1:51234/any/path", app_desktop, framework_desktop},
      {"local", "http://127.0.0.1:51234/", app_desktop, framework_desktop},
      {"main", "http://LOCALHOST:8765/", app_desktop, framework_desktop},
      {"main", "http://[::1]:51234/", app_desktop, framework_desktop},
      {"main", "http://[::1]/", app_desktop, framework_desktop},
      {"local", "http://[::1]:8765/", app_desktop, framework_desktop},
      {"main", "http://127.84.3.9:24001/", app_desktop, framework_desktop},  // a team proxy's host
      {"main", "http://127.0.0.2:40123/", app_desktop, framework_desktop},
      {"local", "http://127.255.255.254/", app_desktop, framework_desktop},
      {"main", "http://128.0.0.1:40123/", none, none},
      {"main", "http://127.example:40123/", none, none},
      {"main", "http://[::ffff:127.0.0.3]:40123/", none, none},
      // Nothing for anything else.
      {"main", "http://[0:0:0:0:0:0:0:1]:8765/", none, none},
      {"main", "http://[::2]:8765/", none, none},
      {"main", "https://[::1]:8765/", none, none},
      {"main", "http://192.168.1.20:8765/", none, none},
      {"local", "http://10.0.0.5/", none, none},
      {"main", "https://localhost:8765/", none, none},
      {"main", "https://127.0.0.1/", none, none},
      {"main", "https://example.com/", none, none},
      {"main", "http://localhost.example.com/", none, none},
      {"main", "http://127.0.0.1.example.com:8765/", none, none},
      {"main", "http://example.com/#http://localhost:8765", none, none},
      {"main", "http://127.1:8765/", none, none},
      {"main", "file:///tmp/index.html", none, none},
      {"main", "kavelo-app://evil/index.html", none, none},
      {"main", "kavelo-app://localhost:99/index.html", none, none},
      {"main", "", none, none},
      {"main", "not a url", none, none},
      {"settings", "kavelo-app://localhost/index.html", none, none},
      {"settings", "http://localhost:8765/", none, none},
      {"Main", "kavelo-app://localhost/index.html", none, none},
  };
  // The trace names the window and URL, so a failing expectation points to its case. An empty
  // expected list means the caller may call nothing of that kind.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.window) + " " + c.url);
    EXPECT_EQ(allowed(c.window, c.url, false), c.app);
    EXPECT_EQ(allowed(c.window, c.url, true), c.framework);
  }
}

// A setup-only command is granted only for an embedded page in main; loopback pages in main and
// any page in the local window are refused.
TEST(Capabilities, SetupOnlyCommandsOnlyForEmbeddedPagesInMain) {
  for (auto command : manifest::setup_only_commands()) {
    SCOPED_TRACE(std::string(command));
    EXPECT_TRUE(command_allowed("main", "kavelo-app://localhost/setup/index.html", command));
    EXPECT_FALSE(command_allowed("main", "http://localhost:8765/", command));
    EXPECT_FALSE(command_allowed("main", "http://127.0.0.1:51234/", command));
    EXPECT_FALSE(command_allowed("local", "kavelo-app://localhost/index.html", command));
    EXPECT_FALSE(command_allowed("local", "http://localhost:8765/", command));
  }
  // The engine's web interface on either loopback form may run the service and status commands.
  for (const char* url : {"http://localhost:8765/", "http://127.0.0.1:51234/"}) {
    EXPECT_TRUE(command_allowed("main", url, "engine_status"));
    EXPECT_TRUE(command_allowed("local", url, "service_install"));
    // host_info is refused to the same loopback pages that may call engine_status and
    // service_install.
    EXPECT_FALSE(command_allowed("main", url, "host_info"));
  }
}

TEST(Capabilities, FrameworkCommands) {
  const std::string setup = "kavelo-app://localhost/setup/index.html", engine = "http://localhost:8765/";
  EXPECT_TRUE(command_allowed("main", setup, "plugin:deep-link|get_current"));
  EXPECT_FALSE(command_allowed("main", engine, "plugin:deep-link|get_current"));
  EXPECT_TRUE(command_allowed("main", setup, "plugin:window|set_fullscreen"));
  EXPECT_TRUE(command_allowed("local", engine, "plugin:window|set_fullscreen"));
  EXPECT_TRUE(command_allowed("main", setup, "plugin:window|start_dragging"));
  EXPECT_TRUE(command_allowed("main", setup, "plugin:window|internal_toggle_maximize"));
  // None of these framework commands is granted to either caller, whether the setup page or the
  // engine page.
  for (const char* refused : {"plugin:opener|open_url", "plugin:dialog|open", "plugin:process|exit",
                              "plugin:updater|check", "plugin:global-shortcut|register"}) {
    EXPECT_FALSE(command_allowed("main", setup, refused)) << refused;
    EXPECT_FALSE(command_allowed("main", engine, refused)) << refused;
  }
  // The refusal text takes the form "Command <name> not allowed by ACL".
  EXPECT_EQ(manifest::acl_refusal("host_info"), "Command host_info not allowed by ACL");
}

TEST(Manifest, EmbeddedPagesAndSettings) {
  // A page counts as embedded when its address starts from `kAssetBase`; an added user part in the
  // authority, or the http scheme, does not count.
  EXPECT_TRUE(manifest::is_embedded_page(std::string(manifest::kAssetBase) + "index.html"));
  EXPECT_FALSE(manifest::is_embedded_page("kavelo-app://user@localhost/index.html"));
  EXPECT_FALSE(manifest::is_embedded_page("http://localhost/index.html"));

  const auto& updater = manifest::updater_settings();
  ASSERT_EQ(updater.endpoints.size(), 1u);
  EXPECT_TRUE(updater.endpoints[0].starts_with("https://"));
  EXPECT_TRUE(updater.endpoints[0].ends_with("/desktop/latest.json"));
  // Only the key's length is checked here, not its content.
  EXPECT_EQ(updater.pubkey.size(), 152u);

  const auto& origins = manifest::external_origins();
  ASSERT_EQ(origins.size(), 8u);
  for (size_t i = 0; i < origins.size(); i += 2) {
    EXPECT_TRUE(origins[i].starts_with("https://"));
    EXPECT_EQ(origins[i + 1], "https://www." + origins[i].substr(8));
  }
}

}  // namespace
}  // namespace kavelo
