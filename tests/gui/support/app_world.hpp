// For window tests: the program as a test builds it (the builder the test sets up, the app it builds with
// its window system and runtime) and a page server on the loopback address.
#pragma once
#include <libsoup/soup.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/runtime.hpp"
#include "platform/webview/gtk_desktop.hpp"

namespace kavelo::testing {

struct AppWorld {
  webview::Builder builder;
  std::unique_ptr<webview::App> app;
  webview::Desktop* desktop = nullptr;
  Runtime runtime{1, 1};

  // Builds the app from the builder; false, with the reason as a test failure, when it could not be built.
  bool build(webview::AppContext ctx = {});
  WindowSystem& windows() { return app->handle().windows(); }
};

// Pages over HTTP on 127.0.0.1 at a port of its own: a path is answered with the HTML `pages` gives for it,
// or 404 where it gives none. It stays where it is once listening (the server holds its address).
class PageServer {
 public:
  using Pages = std::function<std::optional<std::string>(const std::string& path)>;

  PageServer() = default;
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  // Starts listening on 127.0.0.1 (with `ipv6`, on ::1); false when it could not, with the reason as a test
  // failure on 127.0.0.1 (a computer may have no IPv6 loopback).
  bool listen(Pages pages, bool ipv6 = false);
  int port() const { return port_; }
  // "http://127.0.0.1:<port><path>" ("http://[::1]:<port><path>").
  std::string url(const std::string& path) const;

 private:
  Pages pages_;
  SoupServer* server_ = nullptr;
  int port_ = 0;
  bool ipv6_ = false;
};

}  // namespace kavelo::testing
