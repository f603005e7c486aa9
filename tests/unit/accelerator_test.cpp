/*
 * Table-driven tests for the shortcut parser: the text each accepted form gives for the toolkit,
 * the inputs it refuses along with their error text, and the extra rule for global shortcuts.
 */
#include <gtest/gtest.h>

#include "platform/accelerator.hpp"

namespace kavelo {
namespace {

TEST(Accelerator, ParsesTheFrameworkFormIntoToolkitText) {
  // Names are matched without regard to case and surrounding spaces are trimmed. The modifiers
  // come out in a fixed order whatever the input order, so "shift+alt+KeyA" gives "<Alt><Shift>a".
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
  // Refused inputs include blanks, modifiers with no key, a key placed before a modifier, a
  // doubled separator, an unknown name and a function key past F24.
  for (const char* bad : {"", "   ", "Alt+", "Alt+Shift", "Space+Alt", "Alt+Foo", "Alt++Space", "F25", "Hyper+K"})
    EXPECT_FALSE(parse_accelerator(bad)) << bad;
  EXPECT_EQ(parse_accelerator("Alt+Foo").error(), "unknown key: Foo");
}

TEST(Accelerator, AGlobalShortcutHoldsCtrlAltOrSuperOrIsAFunctionKey) {
  // Shift alone does not qualify, but any function key from F1 to F24 does on its own, whatever
  // its case.
  for (const char* fine : {"Alt+Space", "CmdOrCtrl+Shift+K", "Super+E", "Option+F5", "F12", "F1", "f24", "Shift+F5"})
    EXPECT_TRUE(parse_global_shortcut(fine)) << fine;
  const struct {
    const char* text;
    std::string error;
  } refused[] = {{"E", "a global shortcut needs Ctrl, Alt or Super, or a function key (F1 to F24): E"},
                 {" Shift+E ", "a global shortcut needs Ctrl, Alt or Super, or a function key (F1 to F24): Shift+E"},
                 {"Space", "a global shortcut needs Ctrl, Alt or Super, or a function key (F1 to F24): Space"},
                 {"Shift+Enter", "a global shortcut needs Ctrl, Alt or Super, or a function key (F1 to F24): Shift+Enter"},
                 {"F25", "unknown key: F25"},
                 {"Alt+Foo", "unknown key: Foo"}};
  // An unknown key is reported as unknown before the modifier rule is applied, as the F25 and
  // Alt+Foo cases show.
  for (const auto& c : refused) EXPECT_EQ(parse_global_shortcut(c.text).error(), c.error) << c.text;
}

}  // namespace
}  // namespace kavelo
