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

}  // namespace
}  // namespace kavelo
