#include <gtest/gtest.h>

#include "platform/env.hpp"
#include "src/shell/lib.hpp"

namespace kavelo {
namespace {

TEST(AppBuilder, PluginsInOrderAndSingleInstanceOnlyWithoutAValidProfile) {
  const std::vector<std::string> rest = {"opener",  "deep-link", "menu runtime",    "dialog",
                                         "process", "updater",   "global-shortcut", "runtime states"};
  for (const char* profile : {"", "  ", "with space", "bad/name"}) {
    ScopedEnv env(std::map<std::string, std::string>{{"KAVELO_DESKTOP_PROFILE", profile}});
    std::vector<std::string> expected = {"single-instance"};
    expected.insert(expected.end(), rest.begin(), rest.end());
    EXPECT_EQ(app_builder().order(), expected) << "profile '" << profile << "'";
  }
  ScopedEnv env(std::map<std::string, std::string>{{"KAVELO_DESKTOP_PROFILE", "work-2_b"}});
  EXPECT_EQ(app_builder().order(), rest);
}

// Pages find the shell's own folders: the configuration folder (the profile's under a profile) and the
// folder the log file is written to.
TEST(AppBuilder, PagesAppFoldersAreTheConfigurationAndLogFolders) {
  ScopedEnv env(std::map<std::string, std::string>{{"HOME", "/home/anna"}, {"KAVELO_DESKTOP_PROFILE", ""}});
  const AppHandle app = app_builder().handle();
  auto folders = app_folders(app);
  EXPECT_EQ(folders.data, std::filesystem::path("/home/anna/Library/Application Support/ai.kavelo.desktop"));
  EXPECT_EQ(folders.log, std::filesystem::path("/home/anna/Library/Logs/Kavelo"));
  env.set("KAVELO_DESKTOP_PROFILE", "work");
  EXPECT_EQ(app_folders(app).data,
            std::filesystem::path("/home/anna/Library/Application Support/ai.kavelo.desktop/profiles/work"));
}

}  // namespace
}  // namespace kavelo
