/*
 * Builds and runs the desktop application. app_builder wires the plugins, the menu and
 * service-state steps, window events, and command dispatch with its permission check. It also
 * registers the setup hook, the app's folders and the rule for which site storage is spared. run
 * claims the single instance, redirects the log, and records where the running program lives. It
 * then builds the application context on a large-stack thread and runs the event loop until exit,
 * restarting the process when the exit code asks for it. Each failure on the way ends the process
 * through fatal.
 */
#include "src/shell/lib.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>

#include "manifest/capabilities.hpp"
#include "manifest/manifest.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "platform/updater.hpp"
#include "platform/webview/desktop.hpp"
#include "src/shell/app_log.hpp"
#include "src/base/config.hpp"
#include "src/base/folders.hpp"
#include "src/base/navigation.hpp"
#include "src/shell/dispatcher.hpp"
#include "src/shell/run_events.hpp"
#include "src/shell/setup.hpp"
#include "src/base/states.hpp"
#include "src/shell/app_states.hpp"

namespace kavelo {
namespace {

// 8 MiB, the size the failure message in build_context_on_thread names.
constexpr std::size_t kContextStack = 8 * 1024 * 1024;

// Writes straight to the descriptor and leaves with _Exit, so no destructors, atexit handlers or
// stdio flushes run.
[[noreturn]] void fatal(const std::string& text, int code = 101) {
  const std::string line = text + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  std::_Exit(code);
}

webview::AppContext build_app_context(const AssetTable& assets) {
  webview::AppContext c;
  c.identity.product_name = std::string(manifest::kProductName);
  c.identity.version = std::string(manifest::kVersion);
  c.identity.identifier = std::string(manifest::kIdentifier);
  // The lambda keeps a reference to the asset table, so the table must outlive the context.
  c.assets = [&assets](std::string_view path) { return assets.get(path); };
  c.deep_link_schemes = {std::string(manifest::kDeepLinkScheme)};
  c.about_maker = "© Velmorin";
  return c;
}

// The application context is built on a thread of its own with a large stack.
webview::AppContext build_context_on_thread() {
  // Lives on the caller's stack. The thread fills it, and pthread_join before reading makes that
  // write visible here.
  struct Job {
    std::optional<webview::AppContext> context;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        try {
          j->context = build_app_context(embedded_assets());
        } catch (...) {
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal("unable to create thread with 8MiB stack: " + os_error_text(rc));
  pthread_join(thread, nullptr);
  if (!job.context) fatal("the generated application context failed during creation");
  return std::move(*job.context);
}

}  // namespace

webview::AppFolders app_folders(const AppHandle& app) { return {config_dir(app), app_log_dir()}; }

// This computer's engine's page keeps the person's own (chats, settings): what other origins fill never takes it.
bool engine_storage(const AppHandle& app, const Origin& origin) {
  // Matches either the engine's local address or the configured engine_url, loading the
  // configuration on each call.
  const auto engine = url_origin(local_engine_url(app));
  if (engine && *engine == origin) return true;
  const auto configured = url_origin(load_config(app).engine_url);
  return configured && *configured == origin;
}

webview::Builder app_builder() {
  webview::Builder builder;
  // The second-instance handler is registered only when no desktop profile is active.
  if (!desktop_profile()) builder.single_instance(on_second_instance);
  builder.opener().deep_link();
  builder.step("menu runtime", register_menu_runtime);
  builder.dialog().process().updater().global_shortcut();
  builder.step("runtime states", register_service_states);
  builder.on_window_event(on_window_event)
      .invoke_handler([](const AppHandle& app, Invocation inv) { invoke_command(app, std::move(inv)); })
      .permissions([](const std::string& command, const std::string& window, const std::string& url) {
        // The same check invoke_command makes first, so a command is refused the same way on
        // either path.
        return manifest::command_allowed(window, url, command);
      })
      .setup(setup_hook)
      .app_folders(app_folders)
      .spared_storage(engine_storage);
  return builder;
}

[[noreturn]] void run(webview::Builder builder) {
  webview::choose_web_views_temp_dir();
  // A start that only hands its arguments over to the running program (each kavelo:// link is one) ends inside
  // the claim, before it could move that program's log away.
  auto claimed = builder.claim_single_instance(std::string(manifest::kIdentifier));
  // The log is redirected before the claim's failure is checked, so the fatal message is appended
  // to the running program's log.
  redirect_log(manifest::kVersion, claimed ? LogStart::fresh : LogStart::append);
  if (!claimed) fatal("error while building Kavelo desktop: plugin single-instance: " + claimed.error());
  // Remember where the program was started from before an update can move its folder away.
  (void)updater::running_program();
  // Static, so it outlives the app; _Exit below never destroys it anyway.
  static Runtime runtime;
  webview::AppContext context = build_context_on_thread();
  auto app = builder.build(std::move(context), &runtime);
  if (!app) fatal("error while building Kavelo desktop: " + app.error());
  const int code = (*app)->run(on_run_event);
  // _Exit does not flush stdio, so stderr is flushed by hand.
  std::fflush(stderr);
  // A run ending with the restart code starts the program again; any other code is the process's
  // exit status.
  if (code == webview::kRestartExitCode) webview::restart_process();
  std::_Exit(code);
}

}  // namespace kavelo
