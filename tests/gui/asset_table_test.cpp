#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "platform/webview/asset_table.hpp"
#include "support/temp_dir.hpp"

namespace kavelo {
namespace {

namespace fs = std::filesystem;

// The staged folder holds exactly what the table was made from: boot/, the fonts and the built Installer.
std::string staged(const std::string& key) { return testing::read_file(std::string(KAVELO_PAGES_STAGE) + key); }

TEST(AssetTable, ServesEveryStagedFileByItsExactPath) {
  const AssetTable& t = embedded_assets();
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(KAVELO_PAGES_STAGE)) {
    if (!e.is_regular_file()) continue;
    const std::string key = "/" + fs::relative(e.path(), KAVELO_PAGES_STAGE).generic_string();
    auto bytes = t.get(key);
    ASSERT_TRUE(bytes) << key;
    EXPECT_EQ(*bytes, staged(key)) << key;
    ++files;
  }
  EXPECT_EQ(t.size(), files);
  for (const char* missing : {"index.html", "/INDEX.HTML", "/setup/", "", "/nope.html", "/setup/index.html#update",
                              "/setup/src/main.tsx", "/setup/package.json"})
    EXPECT_FALSE(t.get(missing)) << missing;
  EXPECT_EQ(asset_media_type("/setup/assets/x.css"), "text/css");
  EXPECT_EQ(asset_media_type("/fonts/Geist-400.woff2"), "font/woff2");
}

TEST(AssetTable, IdenticalFilesShareOneStoredStream) {
  const AssetTable& t = embedded_assets();
  ASSERT_TRUE(t.find("/favicon.svg"));
  EXPECT_EQ(t.find("/favicon.svg"), t.find("/setup/kavelo_beeldmerk.svg"));
  EXPECT_EQ(t.find("/fonts/Geist-400.woff2"), t.find("/fonts/Geist-500.woff2"));
  EXPECT_NE(t.find("/fonts/Geist-400.woff2"), t.find("/fonts/GeistMono-500.woff2"));
  EXPECT_NE(t.find("/index.html"), t.find("/setup/index.html"));
  EXPECT_LT(t.find("/index.html")->compressed.size(), t.find("/index.html")->size);
}

// The built Installer's page, script and fonts refer to one another by the names they were given.
TEST(AssetTable, TheInstallerFindsItsScriptAndFonts) {
  const AssetTable& t = embedded_assets();
  const auto page = t.get("/setup/index.html");
  ASSERT_TRUE(page);
  std::smatch m;
  // The script is announced to the loader in the head and loaded by the page's small inline start-up script.
  ASSERT_TRUE(std::regex_search(*page, m, std::regex(R"re(rel="modulepreload" crossorigin href="\./(assets/index-[\w-]+\.js)")re")))
      << *page;
  EXPECT_TRUE(t.find("/setup/" + m[1].str()));
  EXPECT_NE(page->find("(\"./" + m[1].str() + "\")"), std::string::npos) << *page;
  // The style sheet is written into the page, its addresses relative to the page.
  const std::pair<const char*, const char*> faces[] = {
      {R"re(url\(\./assets/(Geist-400-[\w-]+\.woff2)\))re", "/fonts/Geist-400.woff2"},
      {R"re(url\(\./assets/(GeistMono-500-[\w-]+\.woff2)\))re", "/fonts/GeistMono-500.woff2"},
  };
  for (const auto& [face, boot_font] : faces) {
    ASSERT_TRUE(std::regex_search(*page, m, std::regex(face))) << face;
    ASSERT_TRUE(t.find(boot_font)) << boot_font;
    EXPECT_EQ(t.find("/setup/assets/" + m[1].str()), t.find(boot_font)) << boot_font;
  }
}

}  // namespace
}  // namespace kavelo
