#include <gtest/gtest.h>

#include "platform/accelerator.hpp"

namespace kavelo {
namespace {

TEST(Accelerator, ParsesTheFrameworkFormIntoToolkitText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Alt+Space", "<Alt>space"},          {"CmdOrCtrl+Shift+K", "<Control><Shift>k"},
      {"CmdOrCtrl+,", "<Control>comma"},    {"CommandOrControl+1", "<Control>1"},
      {" Option+F5 ", "<Alt>F5"},           {"Super+Enter", "<Super>Return"},
      {"Ctrl++", "<Control>plus"},          {"shift+alt+KeyA", "<Alt><Shift>a"},
      {"Control+Space", "<Control>space"},  {"F12", "F12"},
  };
  for (const auto& [text, gtk] : cases) {
    auto a = parse_accelerator(text);
    ASSERT_TRUE(a) << text << ": " << a.error();
    EXPECT_EQ(gtk_accelerator_text(*a), gtk) << text;
  }
}

TEST(Accelerator, RefusesWhatIsNoShortcut) {
  for (const char* bad : {"", "   ", "Alt+", "Alt+Shift", "Space+Alt", "Alt+Foo", "Alt++Space", "F25", "Hyper+K"})
    EXPECT_FALSE(parse_accelerator(bad)) << bad;
  EXPECT_EQ(parse_accelerator("Alt+Foo").error(), "unknown key: Foo");
}

}  // namespace
}  // namespace kavelo
