#include "src/shell/updates.hpp"

#include <fmt/format.h>

#include <atomic>
#include <limits>

#include "platform/env.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"
#include "src/base/config.hpp"
#include "src/shell/menu.hpp"
#include "src/base/navigation.hpp"
#include "src/base/states.hpp"

namespace kavelo {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Returns a copy of the registered environment, or a default-constructed one when none is
// registered.
UpdaterEnvironment environment(const AppHandle& app) {
  if (auto registered = app.state<UpdaterEnvironment>()) return *registered;
  return UpdaterEnvironment{};
}

// Without a window system the event is dropped.
void emit(const AppHandle& app, const std::string& event, const json& payload) {
  if (app.has_windows()) app.windows().emit(event, ordered_json(payload));
}

json status_error(const std::string& text) { return json{{"status", "error"}, {"error", text}}; }

// The page shows a refused install only as a pause; the log is where its reason is kept.
json install_failed(const std::string& text) {
  klog("update install failed: {}", text);
  return json{{"ok", false}, {"error", text}};
}

// One install at a time: a second call while one runs is refused rather than racing it on the same folder.
std::atomic<bool> g_installing{false};

// Claims the flag only when it is free. The destructor clears it only when this slot claimed it,
// so a refused second call cannot release the first install's flag.
struct InstallSlot {
  bool held = false;
  InstallSlot() {
    bool expected = false;
    held = g_installing.compare_exchange_strong(expected, true);
  }
  ~InstallSlot() {
    if (held) g_installing = false;
  }
};

// A non-object, a missing status or a non-string status all read as "error". The view points into
// check, so check must outlive it.
std::string_view status_text(const json& check) {
  auto it = check.is_object() ? check.find("status") : check.end();
  return it != check.end() && it->is_string() ? std::string_view(it->get_ref<const std::string&>()) : "error";
}

// The download with one progress event per received piece, "installing" once it has arrived, then the
// facility's check and install.
Task<std::expected<void, std::string>> download_and_install(AppHandle app, const updater::Updater& updater,
                                                            updater::Release release) {
  // received accumulates across pieces. Pieces of 4096 and 1000 bytes with a total of 5096 emit
  // received 4096 and then 5096. total is null when the size is unknown.
  std::uint64_t received = 0;
  co_return co_await updater.download_and_install(
      release,
      [&](std::size_t length, std::optional<std::uint64_t> total) {
        received += length;
        emit(app, "kavelo://update-progress",
             json{{"received", received}, {"total", total ? json(*total) : json(nullptr)}});
      },
      [&] { emit(app, "kavelo://update-phase", "installing"); });
}

// Says "restarting", lets the page show it, and asks for the restart. It never resumes: the event loop ends
// and the installed program takes this process over, so the page gets no answer and the install stays
// marked as running until then.
Task<void> restart_after_install(AppHandle app) {
  klog("update installed; restarting");
  emit(app, "kavelo://update-phase", "restarting");
  co_await sleep_for(environment(app).restart_delay);
  if (app.has_windows()) app.windows().restart();
  // A timer due at time_point::max never fires, so the coroutine stays suspended for good.
  asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
  co_await never.async_wait(asio::use_awaitable);
}

}  // namespace

UpdaterBuild build_updater(const AppHandle& app, std::optional<std::chrono::seconds> timeout) {
  const AppConfig config = load_config(app);
  // With updates turned off, a default build is returned without reading the environment.
  if (!config.check_updates) return {};
  const UpdaterEnvironment env = environment(app);
  updater::Config c;
  c.endpoints = env.settings.endpoints;
  // A configured endpoint replaces the environment's list with that one address. It is parsed
  // first, and a parse error is prefixed with "update_endpoint: ".
  if (config.update_endpoint) {
    auto url = parse_url(*config.update_endpoint);
    if (!url) return {UpdaterBuild::Kind::Failed, std::nullopt, "update_endpoint: " + url.error()};
    c.endpoints = {*config.update_endpoint};
  }
  // The endpoint's own refusals come first, so a build without an update service of its own still tells
  // the person what is wrong with the address they set.
  if (auto refused = updater::Updater::check_endpoints(c.endpoints); !refused)
    return {UpdaterBuild::Kind::Failed, std::nullopt, refused.error()};
  // Only after the endpoint checks does a missing update service fail the build, with
  // kUpdatesNotConfigured.
  if (!env.settings.configured) return {UpdaterBuild::Kind::Failed, std::nullopt, std::string(kUpdatesNotConfigured)};
  c.pubkey = env.settings.pubkey;
  c.current_version = app.identity().version;
  c.target = env.target;
  c.program = env.program;
  c.tls = env.tls;
  c.manifest_limits = env.manifest_limits;
  c.archive_limits = env.archive_limits;
  // Without a timeout, the updater configuration keeps its own default; the install passes none.
  if (timeout) c.timeout = *timeout;
  auto built = updater::Updater::build(std::move(c));
  if (!built) return {UpdaterBuild::Kind::Failed, std::nullopt, built.error()};
  return {UpdaterBuild::Kind::Ready, std::move(*built), {}};
}

// Every failure is logged and turned into status "error" with its text. notes is null when the
// release has none.
Task<json> check_for_update(AppHandle app) {
  auto built = build_updater(app, kUpdateCheckTimeout);
  if (built.kind == UpdaterBuild::Kind::Disabled) co_return json{{"status", "none"}};
  if (built.kind == UpdaterBuild::Kind::Failed) {
    klog("updater build failed: {}", built.error);
    co_return status_error(built.error);
  }
  auto found = co_await built.updater->check();
  if (!found) {
    klog("update check failed: {}", found.error());
    co_return status_error(found.error());
  }
  if (!*found) co_return json{{"status", "none"}};
  const updater::Release& release = **found;
  klog("update available: {}", release.version);
  co_return json{{"status", "update"},
                 {"version", release.version},
                 {"notes", release.notes ? json(*release.notes) : json(nullptr)}};
}

// Passing nullopt clears the held update.
void set_pending_update(const AppHandle& app, std::optional<json> check) {
  if (auto runtime = app.state<UpdateRuntime>()) runtime->last_update.set(std::move(check));
}

bool update_snoozed(const AppConfig& config, std::uint64_t now) {
  if (!config.update_snoozed_until) return false;
  // A missing or unparsable value means not snoozed. With until 100, now 99 is snoozed, while now
  // 100 is not.
  const auto until = parse_unsigned(trim(*config.update_snoozed_until), std::numeric_limits<std::uint64_t>::max());
  return until && now < *until;
}

std::uint64_t snooze_clock_now() {
  const std::int64_t now = unix_now();
  // A clock before 1970 is clamped to 0, so snoozes still compare as unsigned.
  return now < 0 ? 0 : static_cast<std::uint64_t>(now);
}

Task<void> update_watch_task(AppHandle app) {
  // Uses the real sleep; the other overload takes any sleep function.
  co_await update_watch_task(std::move(app), [](std::chrono::seconds d) { return sleep_for(d); });
}

Task<void> update_watch_task(AppHandle app, WatchSleep sleep) {
  for (;;) {
    const json result = co_await check_for_update(app);
    const auto status = result.is_object() ? result.find("status") : result.end();
    const bool textual = status != result.end() && status->is_string();
    // An error result leaves the held update unchanged. An update is held even while snoozed; only
    // the event is held back.
    if (textual && *status == "none") set_pending_update(app, std::nullopt);
    if (textual && *status == "update") set_pending_update(app, result);
    const bool snoozed = update_snoozed(load_config(app), snooze_clock_now());
    if (!snoozed && textual && *status == "update") emit(app, "kavelo://update-available", result);
    co_await sleep(kUpdateWatchInterval);
  }
}

json pending_update(const AppHandle& app) {
  // A snooze hides the held update without clearing it.
  if (update_snoozed(load_config(app), snooze_clock_now())) return nullptr;
  auto runtime = app.state<UpdateRuntime>();
  if (!runtime) return nullptr;
  auto held = runtime->last_update.get();
  return held ? *held : json(nullptr);
}

Task<json> check_update_task(AppHandle app) { co_return co_await check_for_update(std::move(app)); }

// When an update is found, its result is held and the installer page opens; no update-check event
// is sent then.
Task<void> menu_check_updates_task(AppHandle app) {
  const json result = co_await check_for_update(app);
  const std::string status(status_text(result));
  if (status == "update") {
    set_pending_update(app, result);
    if (auto opened = open_installer_for_update(app); !opened)
      klog("open installer for update failed: {}", opened.error());
    co_return;
  }
  MenuLanguage language = MenuLanguage::English;
  // The message uses the language of the menu last applied, or English when none was recorded.
  if (auto menu = app.state<MenuRuntime>())
    if (auto applied = menu->applied.get()) language = applied->language;
  // Any status other than "none" gives the failure message. "none" with updates turned off in the
  // configuration gives "updates-off", and otherwise "up-to-date".
  const std::string_view key = status != "none" ? "update-failed" : load_config(app).check_updates ? "up-to-date" : "updates-off";
  const auto error = result.is_object() ? result.find("error") : result.end();
  emit(app, "kavelo://update-check",
       json{{"status", status},
            {"text", menu_label(language, key)},
            {"version", app.identity().version},
            {"error", error != result.end() ? *error : json(nullptr)}});
}

// The snooze is cleared and saved before the window changes, so a save failure leaves the window
// untouched.
std::expected<void, std::string> open_installer_for_update(const AppHandle& app) {
  AppConfig config = load_config(app);
  if (config.update_snoozed_until) {
    config.update_snoozed_until.reset();
    if (auto saved = save_config(app, config); !saved) return saved;
  }
  const std::string main(kMainWindow);
  if (!app.has_windows() || !app.windows().has_window(main)) return std::unexpected(std::string("main window missing"));
  const std::string address = fmt::format("{}setup/index.html#update", manifest::kAssetBase);
  if (auto url = parse_url(address); !url) return std::unexpected("installer url: " + url.error());
  WindowSystem& w = app.windows();
  w.set_fullscreen(main, false);
  w.unmaximize(main);
  w.set_min_size(main, std::nullopt);
  // The window takes the same fixed 1040x720 shape that main_window_options gives the setup pages.
  w.set_size(main, 1040, 720);
  w.set_resizable(main, false);
  w.set_maximizable(main, false);
  w.center(main);
  w.show(main);
  w.focus(main);
  w.navigate(main, address);
  return {};
}

Task<json> install_update_task(AppHandle app) {
  // The slot lives for the whole coroutine, including the restart that never resumes, so a later
  // install call is refused until the process is replaced.
  InstallSlot slot;
  if (!slot.held) co_return install_failed(std::string(kUpdateInstallRunning));
  auto built = build_updater(app, std::nullopt);
  if (built.kind == UpdaterBuild::Kind::Disabled) co_return install_failed("updates are turned off");
  if (built.kind == UpdaterBuild::Kind::Failed) co_return install_failed(built.error);
  // Checks again rather than using the held update, and installs whatever this check finds.
  auto found = co_await built.updater->check();
  if (!found) co_return install_failed(found.error());
  if (!*found) co_return install_failed("no update available");

  auto installed = co_await download_and_install(app, *built.updater, **found);
  if (!installed) co_return install_failed(installed.error());
  co_await restart_after_install(app);
  co_return json(nullptr);
}

}  // namespace kavelo
