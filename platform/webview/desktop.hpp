// The desktop application on GTK 3 + WebKitGTK 4.1: the builder with its plugins in order, the application
// with its event loop, and the hooks through which the shell answers pages and window events. This header
// carries no toolkit types, so the shell's modules include it without the toolkit's headers.
#pragma once
#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/app.hpp"
#include "platform/url.hpp"
#include "platform/webview/asset_table.hpp"

namespace kavelo::webview {

// What the builder takes from the application's build-time description.
struct AppContext {
  AppIdentity identity;
  // The embedded pages served under kavelo-app://localhost/: asset path ("/index.html") to its bytes.
  std::function<std::optional<std::string>(std::string_view path)> assets;
  std::vector<std::string> deep_link_schemes;  // e.g. {"kavelo"}
  std::string about_maker;                  // the About panel's line naming the maker
};

// Page calls: app commands go to the command hook; the framework's own commands ("plugin:<name>|<command>")
// are answered here. Both only after the permission hook allowed the caller (window label, committed address).
using PermissionHook =
    std::function<bool(const std::string& command, const std::string& window_label, const std::string& page_url)>;
using CommandHook = std::function<void(const AppHandle&, Invocation)>;
using WindowEventHook = std::function<void(const AppHandle&, RunEvent&)>;
using RunEventHook = std::function<void(const AppHandle&, RunEvent&)>;
using SetupHook = std::function<std::expected<void, std::string>(const AppHandle&)>;
using SecondInstanceHook =
    std::function<void(const AppHandle&, const std::vector<std::string>& args, const std::string& cwd)>;

// The application's own folders as the shell keeps them: pages name `data` as AppData, AppLocalData and
// AppConfig, and `log` as AppLog. Absent where the shell has none (no home folder).
struct AppFolders {
  std::optional<std::filesystem::path> data;
  std::optional<std::filesystem::path> log;
};
using AppFoldersHook = std::function<AppFolders(const AppHandle&)>;
// Whether what an origin keeps is the person's own that the bound of all that pages keep never takes for what
// other origins filled (this computer's engine). Any thread.
using SparedStorageHook = std::function<bool(const AppHandle&, const Origin&)>;

// The refusal a page sees for a command its window and address may not call.
std::string refusal_text(const std::string& command);

class App;

class Builder {
 public:
  Builder();
  ~Builder();
  Builder(Builder&&) noexcept;

  // Plugins, in the order they are added. Each is started when the application is built, in that order.
  Builder& single_instance(SecondInstanceHook on_second_instance);
  Builder& opener();
  Builder& deep_link();
  Builder& dialog();
  Builder& process();
  Builder& updater();
  Builder& global_shortcut();
  // A step between plugins (registering runtime states at their place in the order).
  Builder& step(std::string name, std::function<void(const AppHandle&)> run);

  Builder& on_window_event(WindowEventHook hook);
  Builder& invoke_handler(CommandHook hook);
  Builder& permissions(PermissionHook hook);
  Builder& setup(SetupHook hook);
  // Where the application's own folders are; without it pages find none of them.
  Builder& app_folders(AppFoldersHook hook);
  // Whose kept storage the bound of all that pages keep spares, besides the program's own pages.
  Builder& spared_storage(SparedStorageHook hook);

  // With the single-instance plugin: when the program already runs, hands this start over to it and ends the
  // process; otherwise makes this start the running one, which the build then completes. Without the plugin it
  // does nothing. Called before the start touches anything the running program owns (its log).
  std::expected<void, std::string> claim_single_instance(const std::string& identifier);

  // Names of the plugins and steps, in order.
  std::vector<std::string> order() const;

  // The application handle that the states and hooks will see; available before build.
  AppHandle handle() const;

  // Starts the plugins, runs the setup hook. Fails with the setup hook's or a plugin's error.
  // The runtime must outlive the application.
  std::expected<std::unique_ptr<App>, std::string> build(AppContext context, Runtime* runtime);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class App {
 public:
  virtual ~App() = default;
  virtual AppHandle handle() const = 0;
  // Runs the event loop until the application exits; answers the exit code. A restart request ends the loop
  // with kRestartExitCode after which the caller starts the program again (see restart_process).
  virtual int run(RunEventHook on_run_event) = 0;
};

inline constexpr int kRestartExitCode = 2147483647;

// Replaces this process with a fresh start of the installed program (the path it was started from, which an
// update may have replaced meanwhile) with the same arguments. Returns only on failure.
void restart_process();

// The web views keep the Blobs pages make in files in their $TMPDIR: they are given a folder of the program's
// cache. It is put in the environment here, which the program calls first, before it starts any thread (the
// environment must not change beside a thread that may read it); the folder is made, and emptied of what a start
// before left, once the program runs.
void choose_web_views_temp_dir();

}  // namespace kavelo::webview
