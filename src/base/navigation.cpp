/*
 * Resolves the address each window is to show and moves windows there: the running engine's
 * address wins over the configured one, and a team proxy route wins over both for window main.
 * Every target passes check_window_url, and this computer's engine is shown only after
 * address_holder finds no other user's program at its address.
 */
#include "src/base/navigation.hpp"

#include <fmt/format.h>

#include "manifest/manifest.hpp"
#include "platform/url.hpp"
#include "src/base/config.hpp"
#include "src/base/engine_owner.hpp"
#include "src/base/states.hpp"

namespace kavelo {
namespace {

std::string own_engine_url(const AppHandle& app, const AppConfig& config) {
  // Before the engine has started, or while it has no address yet, the configured engine_url is
  // used.
  if (auto engine = app.state<EngineRuntime>())
    if (auto url = engine->url.get()) return *url;
  return config.engine_url;
}

}  // namespace

std::string local_engine_url(const AppHandle& app) { return own_engine_url(app, load_config(app)); }

MainTarget main_target(const AppHandle& app, const AppConfig& config) {
  // A route whose proxy_url gives nothing, as when no proxy runs, falls through to the engine.
  if (auto route = app.state<MainWindowRoute>(); route && route->proxy_url)
    if (auto proxy = route->proxy_url()) return {.url = std::move(*proxy)};
  return {.url = own_engine_url(app, config), .engine_itself = true};
}

std::string main_ui_url(const AppHandle& app, const AppConfig& config) { return main_target(app, config).url; }

std::expected<void, std::string> check_window_url(std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed) return std::unexpected(parsed.error());
  // Embedded pages skip the scheme and host checks below.
  if (manifest::is_embedded_page(url)) return {};
  // A page-settable address must never run script or open local files in a window that can call commands.
  auto scheme = parsed->scheme_id();
  if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https)
    return std::unexpected(fmt::format("scheme not allowed: {}", parsed->scheme()));
  if (!parsed->has_authority() || parsed->encoded_host().empty()) return std::unexpected(std::string("empty host"));
  return {};
}

std::expected<void, std::string> navigate_main_to_engine(const AppHandle& app) {
  auto [url, engine_itself] = main_target(app, load_config(app));
  while (url.ends_with('/')) url.pop_back();
  url += '/';
  const std::string main(kMainWindow);
  if (!app.windows().has_window(main)) return std::unexpected(std::string("main window missing"));
  if (auto ok = check_window_url(url); !ok) return std::unexpected("bad engine url: " + ok.error());
  // This computer's engine is shown only while no other user's program holds its address; the boot page
  // says what holds it instead, and looks again when the person asks.
  if (engine_itself)
    if (auto held = held_by_another_text(address_holder(url))) {
      (void)navigate_main_to_boot(app);
      return std::unexpected(std::string(*held));
    }
  app.windows().navigate(main, url);
  return {};
}

std::expected<void, std::string> navigate_main_to_boot(const AppHandle& app) {
  const std::string main(kMainWindow);
  if (!app.windows().has_window(main)) return std::unexpected(std::string("main window missing"));
  std::string url = std::string(manifest::kAssetBase) + "index.html";
  if (auto ok = check_window_url(url); !ok) return std::unexpected("boot url: " + ok.error());
  app.windows().navigate(main, url);
  return {};
}

void raise_window(const AppHandle& app, std::string_view label) {
  const std::string l(label);
  auto& windows = app.windows();
  windows.show(l);
  windows.unminimize(l);
  windows.focus(l);
}

std::expected<void, std::string> open_local_window(const AppHandle& app) {
  const std::string local(kLocalWindow);
  // An open window is only raised; its address and holder are not checked again.
  if (app.windows().has_window(local)) {
    raise_window(app, local);
    return {};
  }
  std::string url = local_engine_url(app);
  if (auto ok = check_window_url(url); !ok) return std::unexpected(ok.error());
  // Refused before any window exists, so no window is created on an address held by another.
  if (auto held = held_by_another_text(address_holder(url))) return std::unexpected(std::string(*held));
  WindowOptions options;
  options.label = local;
  options.url = url;
  options.title = "Kavelo \u00b7 Mijn apparaat";
  options.width = 1180;
  options.height = 780;
  options.min_size = std::pair{900, 560};
  options.transparent_title_bar = true;
  options.traffic_light_position = std::pair{13, 19};
  return app.windows().create_window(options);
}

std::expected<void, std::string> installer_attention(const AppHandle& app) {
  const std::string main(kMainWindow);
  if (!app.windows().has_window(main)) return std::unexpected(std::string("main window missing"));
  // The window is shown and focused before attention is requested.
  raise_window(app, main);
  app.windows().request_attention(main);
  return {};
}

}  // namespace kavelo
