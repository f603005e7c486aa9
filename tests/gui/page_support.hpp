// For window tests: turning the main loop until something happened, reading a value out of a page, saving
// what a page shows, and the program around the tests.
#pragma once
#include <gtest/gtest.h>
#include <cairo.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "support/temp_dir.hpp"

namespace kavelo::testing {

// How long a window test waits for something before it calls it lost: a guard against a hang, far beyond
// what a page needs even on a machine loaded with other builds and tests.
inline constexpr int kPatienceMs = 60000;

// Runs the main loop until `done` holds, or the limit passes; answers whether it held.
inline bool spin_until(const std::function<bool()>& done, int ms = kPatienceMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Evaluates an expression in the page and answers its value as JSON text ("undefined" when it has none).
inline std::string page_value(WebKitWebView* view, const std::string& expr) {
  struct Out {
    bool done = false;
    std::string json;
  } out;
  webkit_web_view_evaluate_javascript(
      view, expr.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer p) {
        auto* o = static_cast<Out*>(p);
        if (JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, nullptr)) {
          char* j = jsc_value_to_json(v, 0);
          o->json = j ? j : "undefined";
          g_free(j);
          g_object_unref(v);
        }
        o->done = true;
      },
      &out);
  spin_until([&] { return out.done; });
  return out.json;
}

// Saves what the web view shows as a PNG at `path`, its folder made first; answers whether it was saved.
inline bool save_snapshot(WebKitWebView* view, const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  struct Shot {
    bool done = false, saved = false;
    std::string path;
  } shot{false, false, path.string()};
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        auto* s = static_cast<Shot*>(data);
        if (cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, nullptr)) {
          s->saved = cairo_surface_write_to_png(surface, s->path.c_str()) == CAIRO_STATUS_SUCCESS;
          cairo_surface_destroy(surface);
        }
        s->done = true;
      },
      &shot);
  return spin_until([&] { return shot.done; }) && shot.saved;
}

// The widget of this name at or below `root`, submenus of menu items included; null when there is none.
inline GtkWidget* find_named(GtkWidget* root, const std::string& name) {
  if (gtk_widget_get_name(root) == name) return root;
  if (GTK_IS_MENU_ITEM(root))
    if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(root)))
      if (GtkWidget* f = find_named(sub, name)) return f;
  if (!GTK_IS_CONTAINER(root)) return nullptr;
  GList* kids = gtk_container_get_children(GTK_CONTAINER(root));
  GtkWidget* found = nullptr;
  for (GList* k = kids; k && !found; k = k->next) found = find_named(GTK_WIDGET(k->data), name);
  g_list_free(kids);
  return found;
}

// The whole of a window test program: a home folder of its own, the program's world built by `start` (false:
// it could not be), then every test. The toolkit is left to the process's end rather than torn down.
inline int run_window_tests(int argc, char** argv, const std::function<bool()>& start) {
  ::testing::InitGoogleTest(&argc, argv);
  TempDir home;
  setenv("HOME", home.str().c_str(), 1);
  setenv("XDG_DATA_HOME", (home.str() + "/data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home.str() + "/cache").c_str(), 1);
  if (!start()) return 1;
  const int rc = RUN_ALL_TESTS();
  std::fflush(stdout);
  std::_Exit(rc);
}

}  // namespace kavelo::testing
