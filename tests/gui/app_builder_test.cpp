#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "platform/env.hpp"
#include "platform/webview/gtk_desktop.hpp"
#include "src/shell/lib.hpp"
#include "support/fifo_wait.hpp"
#include "support/temp_dir.hpp"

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

// The desktop entry that makes the program the handler of its links is read at every start to see whether it
// changed: a FIFO in its place is not waited on (the start would hang) nor a device read without end; either
// is replaced by the entry.
TEST(AppBuilder, TheLinkHandlersEntryTakesThePlaceOfAFifoOrADeviceWithoutWaitingOnIt) {
  const std::filesystem::path entries = std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "applications";
  std::filesystem::create_directories(entries);
  const std::filesystem::path entry = entries / "ai.kavelo.linktest.desktop";
  for (const char* kind : {"a FIFO", "a link to /dev/zero"}) {
    SCOPED_TRACE(kind);
    std::filesystem::remove(entry);
    if (std::string_view(kind) == "a FIFO") {
      ASSERT_TRUE(testing::make_fifo(entry));
    } else {
      std::filesystem::create_symlink("/dev/zero", entry);
    }
    EXPECT_TRUE(testing::returns_without_waiting_on(
        entry, [] { webview::register_url_scheme("ai.kavelo.linktest", "Kavelo", "kavelo-linktest"); }));
    struct stat st{};
    ASSERT_EQ(::lstat(entry.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_NE(testing::read_file(entry).find("MimeType=x-scheme-handler/kavelo-linktest;\n"), std::string::npos);
  }
}

}  // namespace
}  // namespace kavelo
