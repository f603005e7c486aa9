/*
 * Tests the desktop menu: how a locale code picks the menu language, the item lists built for each
 * language and admin flag, the label table, the page scripts that items run, and how menu events,
 * the global shortcut and menu syncing act on a fake window system. Each event test builds a fresh
 * App, so fake windows, recorded scripts and installed menus start empty. The sync tests rely on
 * the last applied language and admin pair kept in MenuRuntime state, which decides whether a new
 * menu is installed.
 */
#include <gtest/gtest.h>

#include "src/shell/menu.hpp"
#include "src/base/states.hpp"
#include "src/shell/app_states.hpp"
#include "support/fake_window_system.hpp"

namespace kavelo {
namespace {

using testing::FakeWindowSystem;

// A bare app handle over the fake window system: no configuration or home directory is set up,
// only shared data pointing at the fake and the registered runtime states the menu tests read.
struct App {
  std::shared_ptr<FakeWindowSystem> windows = std::make_shared<FakeWindowSystem>();
  AppHandle handle;
  App() {
    auto shared = std::make_shared<AppShared>();
    shared->windows = windows;
    handle = AppHandle(shared);
    register_runtime_states(handle);
  }
};

// Flattens the bar to "Submenu/label [accelerator] (disabled)" lines, separators as "Submenu/-".
std::vector<std::string> flatten(const std::vector<MenuItem>& bar) {
  std::vector<std::string> out;
  // Only the submenus' direct children are listed; top-level entries add just their labels as
  // prefixes, and deeper nesting is not shown.
  for (const MenuItem& sub : bar)
    for (const MenuItem& i : sub.children) {
      // A separator becomes "Submenu/-" and skips the accelerator and disabled suffixes.
      if (i.is_separator) {
        out.push_back(sub.label + "/-");
        continue;
      }
      std::string line = sub.label + "/" + i.label;
      if (!i.accelerator.empty()) line += " [" + i.accelerator + "]";
      if (!i.enabled) line += " (disabled)";
      out.push_back(line);
    }
  return out;
}

// Leading spaces are dropped and case is ignored, so "  nL" and "NL_be" are Dutch, while "n" is
// too short and "Nederlands" starts with "Ne", so both stay English, as does the empty string.
TEST(MenuLanguage, DutchOnlyForCodesBeginningWithNl) {
  for (const char* dutch : {"nl", "nl-NL", "NL_be", "  nL", "nl_NL.UTF-8"})
    EXPECT_EQ(menu_language(dutch), MenuLanguage::Dutch) << dutch;
  for (const char* english : {"", "n", "Nederlands", "en-US", "de_DE.UTF-8", " en"})
    EXPECT_EQ(menu_language(english), MenuLanguage::English) << english;
}

// The comparison is exact and in order, so adding, removing or reordering any item or accelerator
// must update this list; with the admin flag true nothing is disabled.
TEST(AppMenu, EnglishBarWithItsAcceleratorsInOrder) {
  const std::vector<std::string> expected = {
      "Kavelo/About Kavelo", "Kavelo/Check for Updates…", "Kavelo/-", "Kavelo/Settings… [CmdOrCtrl+,]", "Kavelo/-",
      "Kavelo/Services", "Kavelo/-", "Kavelo/Hide Kavelo", "Kavelo/Hide Others", "Kavelo/Show All", "Kavelo/-",
      "Kavelo/Quit Kavelo",
      "File/New Chat [CmdOrCtrl+N]", "File/Search [CmdOrCtrl+K]", "File/-", "File/Close Window",
      "Edit/Undo", "Edit/Redo", "Edit/-", "Edit/Cut", "Edit/Copy", "Edit/Paste", "Edit/Select All",
      "View/Overview [CmdOrCtrl+1]", "View/Chats [CmdOrCtrl+2]", "View/Projects [CmdOrCtrl+3]",
      "View/Team [CmdOrCtrl+4]", "View/Connections [CmdOrCtrl+5]", "View/-", "View/Models", "View/Network Board",
      "View/Kavelo Server", "View/-", "View/Light or Dark Theme", "View/Show or Hide Sidebar", "View/Reconnect",
      "View/-", "View/Enter Full Screen",
      "Window/Minimize", "Window/Zoom", "Window/-", "Window/Bring All to Front",
      "Help/Get Help", "Help/Documentation"};
  EXPECT_EQ(flatten(build_app_menu(MenuLanguage::English, true)), expected);
}

// Only checks that these lines are present, not their order or count; with the flag false the
// three admin views under Weergave carry (disabled) while their neighbours stay enabled.
TEST(AppMenu, DutchLabelsAndAdminItemsDisabledWithoutAdmin) {
  const auto lines = flatten(build_app_menu(MenuLanguage::Dutch, false));
  const std::vector<std::string> some = {
      "Kavelo/Over Kavelo", "Kavelo/Controleren op updates…", "Kavelo/Instellingen… [CmdOrCtrl+,]",
      "Kavelo/Diensten", "Kavelo/Verberg Kavelo", "Kavelo/Verberg andere", "Kavelo/Toon alles", "Kavelo/Stop Kavelo",
      "Bestand/Nieuwe chat [CmdOrCtrl+N]", "Bestand/Zoeken [CmdOrCtrl+K]", "Bestand/Venster sluiten",
      "Bewerken/Ongedaan maken", "Bewerken/Opnieuw", "Bewerken/Knippen", "Bewerken/Kopiëren", "Bewerken/Plakken",
      "Bewerken/Alles selecteren", "Weergave/Overzicht [CmdOrCtrl+1]", "Weergave/Koppelingen [CmdOrCtrl+5]",
      "Weergave/Modellen (disabled)", "Weergave/Netwerkbord (disabled)", "Weergave/Kavelo Server (disabled)",
      "Weergave/Licht of donker thema", "Weergave/Zijbalk in- of uitklappen", "Weergave/Opnieuw verbinden",
      "Weergave/Volledig scherm", "Venster/Minimaliseer", "Venster/Zoom", "Venster/Alles op voorgrond",
      "Help/Vraag hulp", "Help/Documentatie"};
  for (const auto& line : some) EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
}

// An unknown key yields an empty label, and keys such as exit, maximize and updates-off resolve
// although the built menus do not show them.
TEST(AppMenu, LabelsOutsideTheTableAreEmptyAndUnusedKeysExist) {
  EXPECT_EQ(menu_label(MenuLanguage::Dutch, "nope"), "");
  EXPECT_EQ(menu_label(MenuLanguage::Dutch, "exit"), "Afsluiten");
  EXPECT_EQ(menu_label(MenuLanguage::English, "maximize"), "Maximize");
  EXPECT_EQ(menu_label(MenuLanguage::English, "updates-off"), "Updates are turned off in the app settings");
}

TEST(MenuScripts, ExactTextsOfTheItems) {
  EXPECT_EQ(menu_action_script("go-team"),
            "window.dispatchEvent(new CustomEvent('v3:go', { detail: ['team', 'w'] }));");
  EXPECT_EQ(menu_action_script("go-home"),
            "window.dispatchEvent(new CustomEvent('v3:go', { detail: ['home', undefined] }));");
  EXPECT_EQ(menu_action_script("go-server"),
            "window.dispatchEvent(new CustomEvent('v3:go', { detail: ['server', 'overview'] }));");
  EXPECT_EQ(menu_action_script("new-chat"), "window.__setTweak({ view: 'chat', chatState: 'empty', chatId: null });");
  EXPECT_EQ(menu_action_script("search"), "window.dispatchEvent(new Event('v3:search'));");
  EXPECT_EQ(menu_action_script("help-open"), "window.dispatchEvent(new CustomEvent('v3:modal', { detail: 'help' }));");
  // Reconnect has no script because its event navigates the window instead, as a test below shows.
  EXPECT_EQ(menu_action_script("reconnect"), std::nullopt);
  EXPECT_EQ(menu_action_script("page-made-item"), std::nullopt);
  // The wrapper returns early when the page has not defined window.__setTweak.
  EXPECT_EQ(guarded_script("x();"), "(function(){ if (typeof window.__setTweak !== 'function') return; x(); })();");
}

TEST(MenuEvents, ScriptItemsRunGuardedInWindowMainOnly) {
  App app;
  // Events before a main window exists are dropped, not queued: after the window is added only one
  // script is recorded.
  on_menu_event(app.handle, "go-team");  // no window main yet: nothing
  EXPECT_TRUE(app.windows->scripts().empty());
  app.windows->add_window("main");
  on_menu_event(app.handle, "go-team");
  on_menu_event(app.handle, "unknown-id");
  ASSERT_EQ(app.windows->scripts().size(), 1u);
  EXPECT_EQ(app.windows->scripts()[0].first, "main");
  EXPECT_EQ(app.windows->scripts()[0].second, guarded_script(*menu_action_script("go-team")));
}

TEST(MenuEvents, ExitReconnectAndGlobalShortcut) {
  App app;
  app.windows->add_window("main", "http://127.0.0.1:8765/");
  app.windows->minimize("main");
  // Reconnect sends main back to the boot page rather than reloading the engine address it showed.
  on_menu_event(app.handle, "reconnect");
  EXPECT_EQ(app.windows->window("main")->url, "kavelo-app://localhost/index.html");
  // The shortcut undoes the minimize, shows and focuses main, and runs the new-chat script.
  on_global_shortcut(app.handle);
  const auto w = app.windows->window("main");
  EXPECT_TRUE(w->visible);
  EXPECT_FALSE(w->minimized);
  EXPECT_TRUE(w->focused);
  ASSERT_EQ(app.windows->scripts().size(), 1u);
  EXPECT_EQ(app.windows->scripts()[0].second, guarded_script(*menu_action_script("new-chat")));
  on_menu_event(app.handle, "exit");
  EXPECT_EQ(app.windows->exit_code(), 0);
}

// Installed menus counted: the first apply gives 1; en-GB with admin matches English/admin so
// stays 1; nl gives 2; NL-be is still Dutch so stays 2; dropping admin gives 3.
TEST(MenuSync, RebuildsOnlyWhenLanguageOrRoleChanges) {
  App app;
  ASSERT_TRUE(apply_app_menu(app.handle, MenuLanguage::English, true));
  EXPECT_EQ(app.windows->menus().size(), 1u);
  ASSERT_TRUE(desktop_menu_sync(app.handle, "en-GB", true));
  EXPECT_EQ(app.windows->menus().size(), 1u);
  ASSERT_TRUE(desktop_menu_sync(app.handle, "nl", true));
  ASSERT_TRUE(desktop_menu_sync(app.handle, "NL-be", true));
  EXPECT_EQ(app.windows->menus().size(), 2u);
  ASSERT_TRUE(desktop_menu_sync(app.handle, "nl", false));
  EXPECT_EQ(app.windows->menus().size(), 3u);
}

// The pair is stored even though installing fails, so a later sync with the same pair installs
// nothing and the fake's menu list stays empty.
TEST(MenuSync, PairIsRecordedEvenWhenInstallingFails) {
  App app;
  app.windows->fail_set_menu("no menu bar");
  EXPECT_EQ(apply_app_menu(app.handle, MenuLanguage::Dutch, false).error(), "no menu bar");
  EXPECT_EQ(app.handle.state<MenuRuntime>()->applied.get(), (MenuChoice{MenuLanguage::Dutch, false}));
  // The same pair again does not try again.
  app.windows->fail_set_menu(std::nullopt);
  EXPECT_TRUE(desktop_menu_sync(app.handle, "nl", false));
  EXPECT_TRUE(app.windows->menus().empty());
}

}  // namespace
}  // namespace kavelo
