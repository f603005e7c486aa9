#include <gtest/gtest.h>

#include "platform/webview/asset_table.hpp"
#include "support/temp_dir.hpp"

namespace kavelo {
namespace {

TEST(AssetTable, ServesEveryFileOfTheFrontEndFolderByItsExactPath) {
  const AssetTable& t = embedded_assets();
  for (const char* key : {"/index.html", "/setup/index.html", "/favicon.svg", "/kavelo_beeldmerk.svg"}) {
    auto bytes = t.get(key);
    ASSERT_TRUE(bytes) << key;
    EXPECT_EQ(*bytes, testing::read_file(std::string(KAVELO_SOURCE_DIR "/boot") + key)) << key;
  }
  for (const char* missing : {"index.html", "/INDEX.HTML", "/setup/", "", "/nope.html", "/setup/index.html#update"})
    EXPECT_FALSE(t.get(missing)) << missing;
  EXPECT_EQ(asset_media_type("/setup/assets/x.css"), "text/css");
  EXPECT_EQ(asset_media_type("/fonts/Geist-400.woff2"), "font/woff2");
}

TEST(AssetTable, IdenticalFilesShareOneStoredStream) {
  const AssetTable& t = embedded_assets();
  ASSERT_TRUE(t.find("/favicon.svg"));
  EXPECT_EQ(t.find("/favicon.svg"), t.find("/kavelo_beeldmerk.svg"));
  EXPECT_NE(t.find("/index.html"), t.find("/setup/index.html"));
  EXPECT_LT(t.find("/index.html")->compressed.size(), t.find("/index.html")->size);
}

}  // namespace
}  // namespace kavelo
