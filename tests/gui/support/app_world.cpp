/*
 * Builds the app a window test runs, from the test's builder and runtime, and serves test pages
 * over HTTP on the loopback address; the page server's handler finds its pages through the server
 * object itself, so that object must stay where it is while listening.
 */
#include "gui/support/app_world.hpp"

#include <gtest/gtest.h>

namespace kavelo::testing {

bool AppWorld::build(webview::AppContext ctx) {
  auto built = builder.build(std::move(ctx), &runtime);
  if (!built) {
    ADD_FAILURE() << built.error();
    return false;
  }
  app = std::move(*built);
  // Null when the app's window system is not a Desktop.
  desktop = dynamic_cast<webview::Desktop*>(&app->handle().windows());
  return true;
}

bool PageServer::listen(Pages pages, bool ipv6) {
  pages_ = std::move(pages);
  ipv6_ = ipv6;
  server_ = soup_server_new(nullptr, nullptr);
  soup_server_add_handler(
      server_, nullptr,
      [](SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer self) {
        const std::optional<std::string> body = static_cast<PageServer*>(self)->pages_(path);
        if (!body) return soup_server_message_set_status(msg, 404, nullptr);
        soup_server_message_set_status(msg, 200, nullptr);
        soup_server_message_set_response(msg, "text/html", SOUP_MEMORY_COPY, body->data(), body->size());
      },
      this, nullptr);
  GError* err = nullptr;
  // Port 0 lets the system choose a free port, read back below from the server's first address.
  if (!soup_server_listen_local(server_, 0, ipv6 ? SOUP_SERVER_LISTEN_IPV6_ONLY : SOUP_SERVER_LISTEN_IPV4_ONLY, &err)) {
    // An IPv6 failure stays quiet: the caller skips that loopback instead.
    if (!ipv6) ADD_FAILURE() << "the page server could not listen: " << (err ? err->message : "no reason given");
    g_clear_error(&err);
    return false;
  }
  GSList* uris = soup_server_get_uris(server_);
  port_ = g_uri_get_port(static_cast<GUri*>(uris->data));
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  return true;
}

std::string PageServer::url(const std::string& path) const {
  return (ipv6_ ? "http://[::1]:" : "http://127.0.0.1:") + std::to_string(port_) + path;
}

}  // namespace kavelo::testing
