/*
 * Builds the Dutch or English menu bar from one table of keys and labels, and turns a chosen menu
 * id into an action. Labels, navigation scripts and the update-check messages all read the same
 * kItems table through find_item. apply_app_menu records the language and admin pair in
 * MenuRuntime, so desktop_menu_sync can skip a rebuild when the pair has not changed. A menu event
 * either acts in the shell or runs a short script in window main. That script is wrapped so it
 * does nothing in a page without window.__setTweak.
 */
#include "src/shell/menu.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "manifest/manifest.hpp"
#include "platform/text.hpp"
#include "src/base/local.hpp"
#include "src/base/navigation.hpp"
#include "src/shell/updates.hpp"

namespace kavelo {
namespace {

// Every item's key and labels; a navigation item of the view menu also names the view it opens and its
// sub-view (none: undefined).
struct Item {
  // An empty view means menu_action_script generates no navigation script for the item. An empty
  // sub becomes the literal undefined in that script.
  std::string_view key, dutch, english, view = {}, sub = {};
};

// The 43 in the type matches the number of entries below. find_item returns the first match, so a
// repeated key would hide the later entry. Only the go- items fill view, so only they get
// generated navigation scripts.
constexpr std::array<Item, 43> kItems{{
    {"about", "Over Kavelo", "About Kavelo"},
    {"check-updates", "Controleren op updates…", "Check for Updates…"},
    {"settings", "Instellingen…", "Settings…"},
    {"services", "Diensten", "Services"},
    {"hide", "Verberg Kavelo", "Hide Kavelo"},
    {"hide-others", "Verberg andere", "Hide Others"},
    {"show-all", "Toon alles", "Show All"},
    {"quit", "Stop Kavelo", "Quit Kavelo"},
    {"exit", "Afsluiten", "Exit"},
    {"file", "Bestand", "File"},
    {"new-chat", "Nieuwe chat", "New Chat"},
    {"search", "Zoeken", "Search"},
    {"close", "Venster sluiten", "Close Window"},
    {"edit", "Bewerken", "Edit"},
    {"undo", "Ongedaan maken", "Undo"},
    {"redo", "Opnieuw", "Redo"},
    {"copy", "Kopiëren", "Copy"},
    {"paste", "Plakken", "Paste"},
    {"select-all", "Alles selecteren", "Select All"},
    {"view", "Weergave", "View"},
    {"go-home", "Overzicht", "Overview", "home"},
    {"go-chats", "Chats", "Chats", "chats"},
    {"go-projects", "Projecten", "Projects", "projects"},
    {"go-team", "Team", "Team", "team", "w"},
    {"go-conn", "Koppelingen", "Connections", "conn", "on"},
    {"go-models", "Modellen", "Models", "models", "all"},
    {"go-board", "Netwerkbord", "Network Board", "board", "bord"},
    {"go-server", "Kavelo Server", "Kavelo Server", "server", "overview"},
    {"toggle-theme", "Licht of donker thema", "Light or Dark Theme"},
    {"toggle-nav", "Zijbalk in- of uitklappen", "Show or Hide Sidebar"},
    {"reconnect", "Opnieuw verbinden", "Reconnect"},
    {"fullscreen", "Volledig scherm", "Enter Full Screen"},
    {"window", "Venster", "Window"},
    {"minimize", "Minimaliseer", "Minimize"},
    {"maximize", "Maximaliseren", "Maximize"},
    {"zoom", "Zoom", "Zoom"},
    {"front", "Alles op voorgrond", "Bring All to Front"},
    {"help", "Help", "Help"},
    {"help-open", "Vraag hulp", "Get Help"},
    {"docs", "Documentatie", "Documentation"},
    {"up-to-date", "Je hebt de nieuwste versie", "You have the latest version"},
    {"updates-off", "Updates staan uit in de instellingen van de app", "Updates are turned off in the app settings"},
    {"update-failed", "Controleren op updates lukte niet", "Checking for updates failed"},
}};

// A linear scan over the static table. The returned pointer stays valid for the whole program. An
// unknown key gives nullptr.
const Item* find_item(std::string_view key) {
  for (const Item& item : kItems)
    if (item.key == key) return &item;
  return nullptr;
}

// The item's id is also its label key, so the id that on_menu_event receives is a table key. An id
// outside the table gets an empty label.
MenuItem custom(MenuLanguage lang, std::string_view id, std::string_view accelerator = {}, bool enabled = true) {
  return MenuItem{.id = std::string(id), .label = menu_label(lang, id), .accelerator = std::string(accelerator),
                  .enabled = enabled};
}

// Carries only a label and a kind. No id or accelerator is set.
MenuItem predefined(std::string label, PredefinedMenuItem kind) {
  return MenuItem{.label = std::move(label), .predefined = kind};
}

MenuItem separator() { return MenuItem{.is_separator = true}; }

MenuItem submenu(std::string label, std::vector<MenuItem> items) {
  return MenuItem{.label = std::move(label), .children = std::move(items)};
}

}  // namespace

// Compares the first two characters after trimming, lowercased for ASCII letters only. " NL-be"
// gives Dutch and "nb" gives English. "n" and the empty text are shorter than 2 characters, so
// they give English.
MenuLanguage menu_language(std::string_view code) {
  const std::string t = trim(code);
  if (t.size() < 2) return MenuLanguage::English;
  const auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); };
  return lower(t[0]) == 'n' && lower(t[1]) == 'l' ? MenuLanguage::Dutch : MenuLanguage::English;
}

// An unknown key yields the empty text rather than an error.
std::string menu_label(MenuLanguage language, std::string_view key) {
  const Item* item = find_item(key);
  if (!item) return {};
  return std::string(language == MenuLanguage::Dutch ? item->dutch : item->english);
}

// The first submenu's title is "Kavelo" in both languages. Cut's label is chosen here because the
// table has no entry for it.
std::vector<MenuItem> build_app_menu(MenuLanguage lang, bool admin) {
  const auto L = [lang](std::string_view key) { return menu_label(lang, key); };
  using P = PredefinedMenuItem;
  std::vector<MenuItem> bar;
  bar.push_back(submenu("Kavelo", {predefined(L("about"), P::About), custom(lang, "check-updates"), separator(),
                                   custom(lang, "settings", "CmdOrCtrl+,"), separator(),
                                   predefined(L("services"), P::Services), separator(), predefined(L("hide"), P::Hide),
                                   predefined(L("hide-others"), P::HideOthers), predefined(L("show-all"), P::ShowAll),
                                   separator(), predefined(L("quit"), P::Quit)}));
  bar.push_back(submenu(L("file"), {custom(lang, "new-chat", "CmdOrCtrl+N"), custom(lang, "search", "CmdOrCtrl+K"),
                                    separator(), predefined(L("close"), P::CloseWindow)}));
  bar.push_back(submenu(L("edit"), {predefined(L("undo"), P::Undo), predefined(L("redo"), P::Redo), separator(),
                                    predefined(lang == MenuLanguage::Dutch ? "Knippen" : "Cut", P::Cut),
                                    predefined(L("copy"), P::Copy), predefined(L("paste"), P::Paste),
                                    predefined(L("select-all"), P::SelectAll)}));
  // Cmd/Ctrl+1 to 5 go to the first five views. The three admin views have no accelerator, and
  // admin only sets their enabled flag, so they stay listed when disabled.
  bar.push_back(submenu(
      L("view"), {custom(lang, "go-home", "CmdOrCtrl+1"), custom(lang, "go-chats", "CmdOrCtrl+2"),
                  custom(lang, "go-projects", "CmdOrCtrl+3"), custom(lang, "go-team", "CmdOrCtrl+4"),
                  custom(lang, "go-conn", "CmdOrCtrl+5"), separator(), custom(lang, "go-models", {}, admin),
                  custom(lang, "go-board", {}, admin), custom(lang, "go-server", {}, admin), separator(),
                  custom(lang, "toggle-theme"), custom(lang, "toggle-nav"), custom(lang, "reconnect"), separator(),
                  predefined(L("fullscreen"), P::Fullscreen)}));
  // The Maximize item takes its label from the "zoom" key.
  bar.push_back(submenu(L("window"), {predefined(L("minimize"), P::Minimize), predefined(L("zoom"), P::Maximize),
                                      separator(), predefined(L("front"), P::BringAllToFront)}));
  bar.push_back(submenu(L("help"), {custom(lang, "help-open"), custom(lang, "docs")}));
  return bar;
}

// Without a MenuRuntime state nothing is recorded, so every desktop_menu_sync call rebuilds the
// menu.
std::expected<void, std::string> apply_app_menu(const AppHandle& app, MenuLanguage language, bool admin) {
  if (auto menu = app.state<MenuRuntime>()) menu->applied.set(MenuChoice{language, admin});
  return app.windows().set_menu(build_app_menu(language, admin));
}

// The language code is reduced to Dutch or English before comparing. If "nl_NL" and then "nl-BE"
// arrive with the same admin flag, the second call returns at once without touching the menu.
std::expected<void, std::string> desktop_menu_sync(const AppHandle& app, std::string_view lang, bool admin) {
  const MenuChoice wanted{menu_language(lang), admin};
  if (auto menu = app.state<MenuRuntime>())
    if (menu->applied.get() == wanted) return {};
  return apply_app_menu(app, wanted.language, wanted.admin);
}

// Six ids have fixed scripts. Any other id is looked up in the table, and only items with a view
// get a navigation script. "copy" gives nothing, and so does any unknown id.
std::optional<std::string> menu_action_script(std::string_view id) {
  if (id == "search") return "window.dispatchEvent(new Event('v3:search'));";
  if (id == "new-chat") return "window.__setTweak({ view: 'chat', chatState: 'empty', chatId: null });";
  if (id == "settings") return "window.dispatchEvent(new CustomEvent('v3:go', { detail: ['settings', undefined] }));";
  if (id == "help-open") return "window.dispatchEvent(new CustomEvent('v3:modal', { detail: 'help' }));";
  if (id == "toggle-nav") return "window.__setTweak('collapsed', !document.querySelector('.app.is-col'));";
  if (id == "toggle-theme")
    return "window.__setTweak('theme', document.documentElement.dataset.mode === 'dark' ? 'light' : 'dark');";
  const Item* go = find_item(id);
  if (!go || go->view.empty()) return std::nullopt;
  // The doubled braces are literal braces for fmt. go-team gives detail ['team', 'w'], and go-home
  // gives ['home', undefined].
  return fmt::format("window.dispatchEvent(new CustomEvent('v3:go', {{ detail: ['{}', {}] }}));", go->view,
                     go->sub.empty() ? std::string("undefined") : fmt::format("'{}'", go->sub));
}

// The function returns early when the hook is missing, so the script neither runs nor throws in
// such a page.
std::string guarded_script(std::string_view script) {
  return fmt::format("(function(){{ if (typeof window.__setTweak !== 'function') return; {} }})();", script);
}

// Does nothing when there is no window system or window main is absent.
void eval_in_main(const AppHandle& app, std::string_view script) {
  const std::string main(kMainWindow);
  if (!app.has_windows() || !app.windows().has_window(main)) return;
  app.windows().eval(main, guarded_script(script));
}

// Exit, documentation, the update check and reconnect are handled in the shell. Their failures
// from opening the URL or navigating are discarded. Any other id falls through to the page
// scripts, and an id without a script is ignored.
void on_menu_event(const AppHandle& app, std::string_view id) {
  if (id == "exit") return app.windows().exit(0);
  if (id == "docs") {
    (void)open_external_url(app, fmt::format("https://{}/docs/", manifest::kDocsSiteHost));
    return;
  }
  if (id == "check-updates") return start_menu_check_updates(app);
  if (id == "reconnect") {
    (void)navigate_main_to_boot(app);
    return;
  }
  if (auto script = menu_action_script(id)) eval_in_main(app, *script);
}

// The window is raised before the script runs. Dereferencing is sound because "new-chat" always
// has a fixed script.
void on_global_shortcut(const AppHandle& app) {
  raise_window(app, kMainWindow);
  eval_in_main(app, *menu_action_script("new-chat"));
}

// The check is started and left to run on its own. Without an async runtime the request is
// dropped.
void start_menu_check_updates(const AppHandle& app) {
  if (app.has_runtime()) app.runtime().spawn_detached(menu_check_updates_task(app), "menu update check");
}

}  // namespace kavelo
