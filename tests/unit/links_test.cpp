#include "src/base/local.hpp"

#include <gtest/gtest.h>

#include "manifest/manifest.hpp"
#include "support/fake_window_system.hpp"

namespace kavelo {
namespace {

using testing::FakeWindowSystem;

TEST(Links, AllowList) {
  const std::string site = "https://" + std::string(manifest::kMakerSiteHost);
  const std::string docs = "https://www." + std::string(manifest::kDocsSiteHost);
  struct Case {
    std::string url;
    bool allowed;
  } cases[] = {
      {site, true},
      {site + "/", true},
      {site + "/pricing?x=1", true},
      {site + "#top", true},
      {site + "?q=1", true},
      {docs + "/docs/", true},
      {"https://ollama.com/download", true},
      {"https://www.ollama.com", true},
      {"https://" + std::string(manifest::kAccountSiteHost) + "/login/", true},
      {site + ".evil.example/", false},
      {site + ":8443/", false},
      {site + "x", false},
      {"http://" + std::string(manifest::kMakerSiteHost) + "/", false},
      {"HTTPS://" + std::string(manifest::kMakerSiteHost) + "/", false},
      {"https://user@" + std::string(manifest::kMakerSiteHost) + "/", false},
      {" " + site, false},
      {"", false},
      {"https://ollama.com.evil.example/", false},
      {"javascript:alert(1)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_allowed_external_url(c.url), c.allowed) << c.url;
}

TEST(Links, OpenExternalUrl) {
  auto windows = std::make_shared<FakeWindowSystem>();
  AppHandle app = testing::make_test_app(windows);
  EXPECT_EQ(open_external_url(app, "https://evil.example/").error(), "url not in allowlist: https://evil.example/");
  EXPECT_TRUE(windows->opened_urls().empty());
  ASSERT_TRUE(open_external_url(app, "https://ollama.com/download"));
  EXPECT_EQ(windows->opened_urls(), std::vector<std::string>{"https://ollama.com/download"});
  windows->fail_open_external("No such file or directory (os error 2)");
  EXPECT_EQ(open_external_url(app, "https://ollama.com/").error(), "No such file or directory (os error 2)");
}

// On a system whose opener shows settings panes (a Mac), each command opens its pane's fixed address.
TEST(Links, SettingsPanes) {
  auto windows = std::make_shared<FakeWindowSystem>();
  windows->set_opens_settings_panes(true);
  AppHandle app = testing::make_test_app(windows);
  const std::string security = "x-apple.systempreferences:com.apple.preference.security?";
  for (auto [kind, anchor] : {std::pair{"contacts", "Privacy_Contacts"}, {"calendar", "Privacy_Calendars"},
                              {"files", "Privacy_FilesAndFolders"}, {"full_disk", "Privacy_AllFiles"},
                              {"mail", "Privacy_AllFiles"}}) {
    ASSERT_TRUE(open_privacy_settings(app, kind)) << kind;
    EXPECT_EQ(windows->opened_urls().back(), security + anchor);
  }
  for (const char* kind : {"Contacts", "camera", "", "full_disk "})
    EXPECT_EQ(open_privacy_settings(app, kind).error(), "no such settings pane on this platform") << kind;

  ASSERT_TRUE(open_network_privacy_settings(app));
  EXPECT_EQ(windows->opened_urls().back(), security + "Privacy_LocalNetwork");
  ASSERT_TRUE(open_storage_settings(app));
  EXPECT_EQ(windows->opened_urls().back(), "x-apple.systempreferences:com.apple.settings.Storage");
  EXPECT_EQ(windows->opened_urls().size(), 7u);
}

// This platform has no settings panes: the three commands say so instead of starting an opener that fails
// unseen, and nothing is opened.
TEST(Links, NoSettingsPanesOnThisPlatform) {
  auto windows = std::make_shared<FakeWindowSystem>();
  AppHandle app = testing::make_test_app(windows);
  const std::expected<void, std::string> none = std::unexpected(std::string("no such settings pane on this platform"));
  for (const char* kind : {"contacts", "full_disk", "Contacts"}) EXPECT_EQ(open_privacy_settings(app, kind), none) << kind;
  EXPECT_EQ(open_network_privacy_settings(app), none);
  EXPECT_EQ(open_storage_settings(app), none);
  EXPECT_TRUE(windows->calls().empty());
}

}  // namespace
}  // namespace kavelo
