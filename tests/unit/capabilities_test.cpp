#include "manifest/capabilities.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "manifest/manifest.hpp"

namespace kavelo {
namespace {

using manifest::command_allowed;

std::vector<std::string> allowed(const std::string& window, const std::string& url, bool framework) {
  std::vector<std::string> out;
  for (const auto& [name, grants] : manifest::resolved_commands())
    if (name.starts_with("plugin:") == framework && command_allowed(window, url, name)) out.push_back(name);
  return out;
}

TEST(Capabilities, PermissionSetsAndResolvedTable) {
  const auto& sets = manifest::app_permission_sets();
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[0].id, "allow-local-commands");
  EXPECT_EQ(sets[1].id, "allow-desktop-commands");
  EXPECT_EQ(sets[0].commands.size(), 53u);
  EXPECT_EQ(sets[1].commands.size(), 43u);
  std::vector<std::string> setup_only;
  std::set_difference(sets[0].commands.begin(), sets[0].commands.end(), sets[1].commands.begin(),
                      sets[1].commands.end(), std::back_inserter(setup_only));
  std::vector<std::string> expected(manifest::setup_only_commands().begin(), manifest::setup_only_commands().end());
  EXPECT_EQ(setup_only, expected);

  const auto& table = manifest::resolved_commands();
  EXPECT_EQ(table.size(), 151u);
  size_t grants = 0, framework = 0;
  for (const auto& [name, list] : table) {
    grants += list.size();
    if (name.starts_with("plugin:")) ++framework;
  }
  EXPECT_EQ(framework, 98u);
  EXPECT_EQ(grants, 1130u);

  // The grant order of a command both capabilities hold: the embedded pages in main, then the six loopback
  // patterns, then the embedded pages in both windows.
  const auto& engine_status = table.at("engine_status");
  ASSERT_EQ(engine_status.size(), 8u);
  EXPECT_FALSE(engine_status[0].remote);
  EXPECT_EQ(engine_status[0].windows, std::vector<std::string_view>{"main"});
  EXPECT_EQ(engine_status[1].remote, "http://localhost");
  EXPECT_EQ(engine_status[6].remote, "http://127.0.0.1:8765");
  EXPECT_FALSE(engine_status[7].remote);
  EXPECT_EQ(engine_status[7].windows, (std::vector<std::string_view>{"local", "main"}));
  EXPECT_EQ(table.at("mark_setup_complete").size(), 1u);
  EXPECT_EQ(table.at("plugin:window|set_fullscreen").size(), 7u);
  EXPECT_EQ(table.at("plugin:deep-link|get_current").size(), 1u);
}

// Windows x origins: how many app and framework commands each caller may call.
TEST(Capabilities, PermissionMatrix) {
  struct Case {
    const char* window;
    const char* url;
    size_t app;
    size_t framework;
  } cases[] = {
      {"main", "kavelo-app://localhost/index.html", 53, 98},
      {"main", "kavelo-app://localhost/setup/index.html#update", 53, 98},
      {"local", "kavelo-app://localhost/index.html", 43, 97},
      {"main", "http://localhost/", 43, 97},
      {"main", "http://localhost", 43, 97},
      {"main", "http://localhost:80/chat", 43, 97},
      {"main", "http://localhost:8765/chat?x=1#y", 43, 97},
      {"local", "http://localhost:8765/", 43, 97},
      {"main", "http://127.0.0.1/", 43, 97},
      {"main", "http://127.0.0.1:51234/any/path", 43, 97},
      {"local", "http://127.0.0.1:51234/", 43, 97},
      {"main", "http://LOCALHOST:8765/", 43, 97},
      // Nothing for anything else.
      {"main", "http://[::1]:8765/", 0, 0},
      {"main", "http://192.168.1.20:8765/", 0, 0},
      {"local", "http://10.0.0.5/", 0, 0},
      {"main", "https://localhost:8765/", 0, 0},
      {"main", "https://127.0.0.1/", 0, 0},
      {"main", "https://example.com/", 0, 0},
      {"main", "http://localhost.example.com/", 0, 0},
      {"main", "http://127.0.0.1.example.com:8765/", 0, 0},
      {"main", "http://example.com/#http://localhost:8765", 0, 0},
      {"main", "http://127.1:8765/", 0, 0},
      {"main", "file:///tmp/index.html", 0, 0},
      {"main", "kavelo-app://evil/index.html", 0, 0},
      {"main", "kavelo-app://localhost:99/index.html", 0, 0},
      {"main", "", 0, 0},
      {"main", "not a url", 0, 0},
      {"settings", "kavelo-app://localhost/index.html", 0, 0},
      {"settings", "http://localhost:8765/", 0, 0},
      {"Main", "kavelo-app://localhost/index.html", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.window) + " " + c.url);
    EXPECT_EQ(allowed(c.window, c.url, false).size(), c.app);
    EXPECT_EQ(allowed(c.window, c.url, true).size(), c.framework);
  }
}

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
  for (const char* refused : {"plugin:opener|open_url", "plugin:dialog|open", "plugin:process|exit",
                              "plugin:updater|check", "plugin:global-shortcut|register"}) {
    EXPECT_FALSE(command_allowed("main", setup, refused)) << refused;
    EXPECT_FALSE(command_allowed("main", engine, refused)) << refused;
  }
  EXPECT_EQ(manifest::acl_refusal("host_info"), "Command host_info not allowed by ACL");
}

TEST(Manifest, EmbeddedPagesAndSettings) {
  EXPECT_TRUE(manifest::is_embedded_page(std::string(manifest::kAssetBase) + "index.html"));
  EXPECT_FALSE(manifest::is_embedded_page("kavelo-app://user@localhost/index.html"));
  EXPECT_FALSE(manifest::is_embedded_page("http://localhost/index.html"));

  const auto& updater = manifest::updater_settings();
  ASSERT_EQ(updater.endpoints.size(), 1u);
  EXPECT_TRUE(updater.endpoints[0].starts_with("https://"));
  EXPECT_TRUE(updater.endpoints[0].ends_with("/desktop/latest.json"));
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
