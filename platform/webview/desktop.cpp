#include <fmt/format.h>
#include <glib-unix.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>

#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/kept_storage.hpp"
#include "platform/log.hpp"
#include "platform/system.hpp"
#include "platform/updater.hpp"
#include "platform/webview/gtk_desktop.hpp"

namespace kavelo {
extern const unsigned char window_icon_png[];
extern const std::size_t window_icon_png_size;
}  // namespace kavelo

namespace kavelo::webview {

std::string refusal_text(const std::string& command) { return fmt::format("Command {} not allowed by ACL", command); }

std::optional<std::string> readable_origin(const std::string& url) {
  const auto origin = url_origin(url);
  if (!origin) return std::nullopt;
  return origin_text(*origin);
}

std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string a;
  while (std::getline(in, a, '\0')) args.push_back(a);
  if (!args.empty()) args.erase(args.begin());
  return args;
}

void restart_process() { updater::exec_running_program(); }

// ---------------------------------------------------------------------------------------------- Desktop

Desktop::Desktop() : main_thread_(std::this_thread::get_id()) {}
Desktop::~Desktop() {
  for (guint id : signal_sources_) g_source_remove(id);
}

void Desktop::post(std::function<void()> f) {
  auto* job = new std::function<void()>(std::move(f));
  // Always queued on the default context. g_main_context_invoke would run the job at once in the calling
  // thread whenever no thread holds the context (before the main loop runs, or between iterations), and
  // at once inside the caller on the main thread.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

void Desktop::on_main(std::function<void()> f) {
  if (is_main_thread()) return f();
  std::promise<void> done;
  auto fut = done.get_future();
  post([&] {
    f();
    done.set_value();
  });
  fut.wait();
}

namespace {

// Waits on the main loop for what the web views keep to be cleared, before any window loads. A bound keeps a
// web view that never answers from holding the start for ever (what it kept then stays until the next start).
void clear_website_data(WebKitWebsiteDataManager* data, WebKitWebsiteDataTypes types) {
  // Outlives the wait when the answer comes after the bound; all of it runs on the main thread.
  struct Clearing {
    bool done = false;
    bool given_up = false;
  };
  auto* clearing = new Clearing;
  webkit_website_data_manager_clear(
      data, types, 0, nullptr,
      +[](GObject* manager, GAsyncResult* result, gpointer state) {
        auto* clearing = static_cast<Clearing*>(state);
        GError* error = nullptr;
        if (!webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(manager), result, &error)) {
          klog("web views: could not clear the kept pages: {}", error ? error->message : "unknown error");
          g_clear_error(&error);
        }
        clearing->done = true;
        if (clearing->given_up) delete clearing;
      },
      clearing);
  bool late = false;
  const guint bound = g_timeout_add_seconds(
      30,
      +[](gpointer late) -> gboolean {
        *static_cast<bool*>(late) = true;
        return G_SOURCE_REMOVE;
      },
      &late);
  while (!clearing->done && !late) g_main_context_iteration(nullptr, TRUE);
  if (!late) g_source_remove(bound);
  if (clearing->done) {
    delete clearing;
    return;
  }
  clearing->given_up = true;
  klog("web views: the kept pages were not cleared within 30 s");
}

// Whether a folder of what the web views keep may hold a page, an answer or a worker: any file in it but the
// "salt" files that WebKit writes into an empty store. A folder not named, or one that cannot be read, may.
bool may_hold_pages(const gchar* folder) {
  namespace fs = std::filesystem;
  if (!folder) return true;
  std::error_code ec;
  if (!fs::exists(folder, ec)) return static_cast<bool>(ec);
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (!it->is_directory(ec) && it->path().filename() != "salt") return true;
  return static_cast<bool>(ec);
}

}  // namespace

// A page's rights come from who delivered it: on this computer, only this user's programs may deliver what the
// windows show. Every connection of the web views goes through the gate, which lets through only those whose
// other end is this user's program or on another computer. Pages kept from earlier runs (the disk cache, and
// service workers with their caches, which answer without any connection) were not delivered through it and
// are dropped before any window loads.
std::expected<void, std::string> Desktop::keep_pages_to_this_users_programs(WebKitWebContext* ctx) {
  auto gate = http::SocksGate::start();
  if (!gate) return std::unexpected("cannot start the web views' connection gate: " + gate.error());
  gate_ = std::move(*gate);
  WebKitWebsiteDataManager* data = webkit_web_context_get_website_data_manager(ctx);
  WebKitNetworkProxySettings* road = webkit_network_proxy_settings_new(gate_->proxy_uri().c_str(), nullptr);
  webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, road);
  webkit_network_proxy_settings_free(road);
  // The wait costs a few hundred milliseconds of a start, so it is made only when a folder may hold something.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS  // this API's only way to learn the folders
  const bool kept = may_hold_pages(webkit_website_data_manager_get_disk_cache_directory(data)) ||
                    may_hold_pages(webkit_website_data_manager_get_service_worker_registrations_directory(data)) ||
                    may_hold_pages(webkit_website_data_manager_get_dom_cache_directory(data));
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (kept)
    clear_website_data(data, static_cast<WebKitWebsiteDataTypes>(WEBKIT_WEBSITE_DATA_DISK_CACHE |
                                                                  WEBKIT_WEBSITE_DATA_MEMORY_CACHE |
                                                                  WEBKIT_WEBSITE_DATA_SERVICE_WORKER_REGISTRATIONS |
                                                                  WEBKIT_WEBSITE_DATA_DOM_CACHE));
  return {};
}

namespace {

// What pages of one origin may keep on disk, and those of all origins together. WebKit's own bounds are
// 1 GiB an origin and none in all.
constexpr double kOriginStorageBytes = 256.0 * (1 << 20);
constexpr double kAllStorageBytes = 1024.0 * (1 << 20);
// What pages may write between two measures of what they keep.
constexpr std::uintmax_t kStorageSlackBytes = 32u << 20;

// Clears what the web views keep of some kinds, without waiting.
void clear_website_data_later(WebKitWebsiteDataManager* data, WebKitWebsiteDataTypes types) {
  webkit_website_data_manager_clear(data, types, 0, nullptr, nullptr, nullptr);
}

// WebKit takes its bounds as shares of the disk the folder lies on: the share that is `bytes` there (all of
// the disk where it is smaller; WebKit's own bound where its size is unknown).
double share_of_disk(const std::filesystem::path& folder, double bytes) {
  std::error_code ec;
  const auto space = std::filesystem::space(folder, ec);
  if (ec || space.capacity == 0) return -1.0;
  return std::min(1.0, bytes / static_cast<double>(space.capacity));
}

// The Blobs a page makes are kept in files in the $TMPDIR of the web views' processes, which WebKit removes only
// when the page lets go of them: not when its process is ended (a stop, a page past its memory), nor when the
// program ends. So the web views get a folder of the program's cache as theirs: measured with what pages keep
// (within the bound of all), and emptied at each start, before any page can make a Blob.
constexpr const char* kWebViewsTemp = "tmp";

// The folder the web views were given, once chosen; none where the program's cache folder is not this user's alone.
std::optional<std::filesystem::path>& web_views_temp() {
  static std::optional<std::filesystem::path> chosen;
  return chosen;
}

// Makes the web views' folder, emptied of what pages left in it in a start before.
void empty_web_views_temp_dir() {
  namespace fs = std::filesystem;
  choose_web_views_temp_dir();  // where the program's start did not (a desktop built alone)
  if (!web_views_temp()) return;
  const fs::path& temp = *web_views_temp();
  std::error_code ec;
  if (const auto left = fs::exists(temp, ec) ? disk_bytes(temp) : 0; left > 0) {
    fs::remove_all(temp, ec);
    klog("web views: the temporary files pages left ({} MiB) {}", left >> 20, ec ? "could not all be removed: " + ec.message() : std::string("were removed"));
  }
  fs::create_directory(temp, ec);
  if (auto closed = keep_to_owner(temp); !closed)
    klog("web views: cannot keep their temporary files to this user: {}", closed.error());
}

// The web views' own context: what pages keep lies in the program's data and cache folders (where WebKit puts
// it by default), which are this user's alone, and is bounded per origin and in all. Where either folder is not
// this user's alone, pages keep nothing on disk in this run: what they keep stays in memory, within the same
// bounds, and is gone at the end. `kept_in` are the data and cache folders where they are used.
WebKitWebContext* private_web_context(std::vector<std::filesystem::path>& kept_in,
                                       WebKitMemoryPressureSettings* memory) {
  namespace fs = std::filesystem;
  const fs::path data_dir = fs::path(g_get_user_data_dir()) / g_get_prgname();
  const fs::path cache_dir = fs::path(g_get_user_cache_dir()) / g_get_prgname();
  // Pages' chats, answers and workers: WebKit makes its files with the umask (0644 with the common 022), so
  // the folders are closed, and whatever a start before left in them with wider modes is tightened.
  bool private_folders = true;
  for (const fs::path& folder : {data_dir, cache_dir})
    if (auto closed = keep_to_owner(folder); !closed) {
      klog("web views: cannot keep to this user: {}; pages keep nothing on disk in this run", closed.error());
      private_folders = false;
    }
  WebKitWebsiteDataManager* data =
      private_folders
          ? WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(
                WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", data_dir.c_str(), "base-cache-directory",
                cache_dir.c_str(), "origin-storage-ratio", share_of_disk(data_dir, kOriginStorageBytes),
                "total-storage-ratio", share_of_disk(data_dir, kAllStorageBytes), nullptr))
          : WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(
                WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "is-ephemeral", TRUE, "origin-storage-ratio",
                share_of_disk(data_dir.parent_path(), kOriginStorageBytes), "total-storage-ratio",
                share_of_disk(data_dir.parent_path(), kAllStorageBytes), nullptr));
  if (private_folders) kept_in = {data_dir, cache_dir};
  empty_web_views_temp_dir();
  auto* context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                                  "memory-pressure-settings", memory, nullptr));
  g_object_unref(data);
  return context;
}

}  // namespace

void choose_web_views_temp_dir() {
  static std::once_flag once;
  std::call_once(once, [] {
    namespace fs = std::filesystem;
    g_set_prgname("kavelo-desktop");
    const fs::path cache_dir = fs::path(g_get_user_cache_dir()) / g_get_prgname();
    // Else the web views keep the folder the program was started with (the context says why).
    if (!keep_to_owner(cache_dir)) return;
    (void)g_get_tmp_dir();  // the program's own temporary files stay where they were
    web_views_temp() = cache_dir / kWebViewsTemp;
    temp_dir_for_web_views(*web_views_temp());
  });
}

std::expected<void, std::string> Desktop::start_toolkit() {
  choose_web_views_temp_dir();
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("cannot open the display"));
  g_set_application_name(context.identity.product_name.c_str());

  GInputStream* in = g_memory_input_stream_new_from_data(window_icon_png, static_cast<gssize>(window_icon_png_size), nullptr);
  if (GdkPixbuf* icon = gdk_pixbuf_new_from_stream(in, nullptr, nullptr)) {
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
  }
  g_object_unref(in);

  std::vector<std::filesystem::path> kept_in;
  // A page's memory is bounded where it lives, in its web process: WebKit measures the process every poll and
  // ends it past the bound (before the system's own end for a program short of memory would pick any of the
  // person's programs); it asks the page to let go of caches from half the bound on.
  WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(memory, page_memory_mib);
  // In this order: each threshold must stay below the next.
  webkit_memory_pressure_settings_set_strict_threshold(memory, 0.75);
  webkit_memory_pressure_settings_set_conservative_threshold(memory, 0.5);
  webkit_memory_pressure_settings_set_kill_threshold(memory, 1.0);
  webkit_memory_pressure_settings_set_poll_interval(memory, page_memory_poll_seconds);
  // The network process holds for the pages what they make it keep in memory (their Blobs, whichever web process
  // made them, and the storage of frames and of what is kept in memory only): it is held to the same bound.
  // Read by WebKit when the network process starts, which no page has made it do yet.
  webkit_website_data_manager_set_memory_pressure_settings(memory);
  web_context_ = private_web_context(kept_in, memory);
  webkit_memory_pressure_settings_free(memory);
  // The pages and frames of an origin past its bound on disk are stopped wherever they show (the web process
  // of each view that holds one is ended), and its documents are refused from then on (frames.cpp).
  if (!kept_in.empty())
    bound_kept_pages(kept_in,
                     StorageBounds{static_cast<std::uintmax_t>(kOriginStorageBytes),
                                   static_cast<std::uintmax_t>(kAllStorageBytes), kStorageSlackBytes},
                     KeptPagesStop{[this](const Origin& origin) { return stop_pages_of(origin); },
                                   [this] {
                                     clear_website_data_later(webkit_web_context_get_website_data_manager(web_context_),
                                                              WEBKIT_WEBSITE_DATA_DISK_CACHE);
                                   }},
                     [this](const Origin& origin) { return spared_origin(origin); });
  watch_network_process();
  WebKitWebContext* ctx = web_context_;
  if (auto road = keep_pages_to_this_users_programs(ctx); !road) return road;
  webkit_web_context_register_uri_scheme(
      ctx, kAssetScheme,
      [](WebKitURISchemeRequest* req, gpointer data) {
        auto* self = static_cast<Desktop*>(data);
        std::string path = webkit_uri_scheme_request_get_path(req) ? webkit_uri_scheme_request_get_path(req) : "";
        GUri* u = g_uri_parse(webkit_uri_scheme_request_get_uri(req), G_URI_FLAGS_NONE, nullptr);
        const std::string host = u && g_uri_get_host(u) ? g_uri_get_host(u) : "";
        if (u) g_uri_unref(u);
        if (path.empty() || path.ends_with("/")) path += path.empty() ? "/index.html" : "index.html";
        std::optional<std::string> bytes;
        if (host == "localhost" && self->context.assets) bytes = self->context.assets(path);
        if (!bytes) {
          GError* e = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path.c_str());
          webkit_uri_scheme_request_finish_error(req, e);
          g_error_free(e);
          return;
        }
        const gssize size = static_cast<gssize>(bytes->size());
        GBytes* b = g_bytes_new_take(g_memdup2(bytes->data(), bytes->size()), bytes->size());
        GInputStream* in = g_memory_input_stream_new_from_bytes(b);
        WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(in, size);
        webkit_uri_scheme_response_set_content_type(resp, std::string(asset_media_type(path)).c_str());
        webkit_uri_scheme_request_finish_with_response(req, resp);
        g_object_unref(resp);
        g_object_unref(in);
        g_bytes_unref(b);
      },
      this, nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(ctx);
  webkit_security_manager_register_uri_scheme_as_secure(sm, kAssetScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, kAssetScheme);
  return {};
}

WebWindow* Desktop::find(const std::string& label) {
  for (auto& w : windows_)
    if (w->label == label && !w->closing) return w.get();
  return nullptr;
}

WebWindow* Desktop::window_of_view(WebKitWebView* view) {
  for (auto& w : windows_)
    if (w->view == view) return w.get();
  return nullptr;
}

void Desktop::with_window(const std::string& label, std::function<void(WebWindow&)> f) {
  auto job = [this, label, f = std::move(f)] {
    if (WebWindow* w = find(label)) f(*w);
  };
  if (is_main_thread()) job();
  else post(std::move(job));
}

namespace {

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<WebWindow*>(data);
  auto* self = static_cast<Desktop*>(g_object_get_data(G_OBJECT(w->gtk), "kavelo-desktop"));
  RunEvent ev{RunEventKind::WindowCloseRequested, w->label};
  self->fire_run_event(ev);
  return ev.prevent ? TRUE : FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<WebWindow*>(data);
  auto* self = static_cast<Desktop*>(g_object_get_data(G_OBJECT(w->gtk), "kavelo-desktop"));
  self->window_closed(w);
}

gboolean on_button_press(GtkWidget*, GdkEventButton* ev, gpointer data) {
  auto* w = static_cast<WebWindow*>(data);
  w->press_button = static_cast<int>(ev->button);
  w->press_x = ev->x_root;
  w->press_y = ev->y_root;
  w->press_time = ev->time;
  return FALSE;
}

// Once the button is let go the press is over: a drag the page asks for later has nothing to move with.
gboolean on_button_release(GtkWidget*, GdkEventButton* ev, gpointer data) {
  auto* w = static_cast<WebWindow*>(data);
  if (static_cast<int>(ev->button) == w->press_button) w->press_button = 0;
  return FALSE;
}

void on_realize(GtkWidget* widget, gpointer data) {
  auto* w = static_cast<WebWindow*>(data);
  if (!w->maximizable)
    gdk_window_set_functions(gtk_widget_get_window(widget),
                             static_cast<GdkWMFunction>(GDK_FUNC_ALL | GDK_FUNC_MAXIMIZE));
}

// Links that ask for a new window open in the system's handler when a person clicked them; nothing else
// opens a window. A link clicked with Ctrl or Shift held asks for the same thing (another window or tab), so
// it goes there too instead of replacing the page in this window.
// Whether an address is one of the program's own pages (its asset scheme, in any case).
bool own_pages_address(const std::string& uri) {
  const auto colon = uri.find(':');
  return colon != std::string::npos && g_ascii_strcasecmp(uri.substr(0, colon).c_str(), kAssetScheme) == 0;
}

// The program's own pages have the program's rights, and their address chooses where they begin (the
// Installer's first screen), so only the program brings them into a window: by its own load, or from one of
// its own pages going on to another (a link, a form, history, a frame of its own; never an answer's redirect,
// which comes from whoever answered). Every other page's way there (a location, a link, a form, a redirect,
// history, a frame) is refused.
bool may_bring_own_page(WebWindow& w, WebKitNavigationAction* action, const std::string& uri) {
  const bool redirect = webkit_navigation_action_is_redirect(action);
  if (w.program_load && *w.program_load == uri && !redirect) {
    w.program_load.reset();
    return true;
  }
  return !redirect && programs_own_page(w);
}

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
    return FALSE;
  auto* self = static_cast<Desktop*>(data);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const std::string uri = request && webkit_uri_request_get_uri(request) ? webkit_uri_request_get_uri(request) : "";
    WebWindow* w = self->window_of_view(view);
    if (own_pages_address(uri) && !(w && may_bring_own_page(*w, action, uri))) {
      const auto from = w ? readable_origin(w->committed_url) : std::nullopt;
      page_log(w, "a page's way to the program's own page {} in window {} was refused: only the program brings its "
                  "own pages ({})",
               uri, w ? w->label : "", from.value_or("a page whose address cannot be read"));
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  const guint mods = webkit_navigation_action_get_modifiers(action);
  const bool clicked = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
                       webkit_navigation_action_get_mouse_button(action) == 1 &&
                       !(mods & (GDK_META_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && !(clicked && (mods & (GDK_CONTROL_MASK | GDK_SHIFT_MASK))))
    return FALSE;
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const std::string uri = webkit_uri_request_get_uri(request) ? webkit_uri_request_get_uri(request) : "";
  const std::string scheme = uri.substr(0, uri.find(':'));
  if (clicked && self->plugins.opener &&
      (scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel")) {
    if (auto r = self->open_external(uri); !r) klog("could not open {}: {}", uri, r.error());
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Fixes the window at the size it has now.
void fix_size(WebWindow& w) {
  GtkWidget* view = GTK_WIDGET(w.view);
  gtk_widget_set_size_request(view, gtk_widget_get_allocated_width(view), gtk_widget_get_allocated_height(view));
  gtk_window_set_resizable(GTK_WINDOW(w.gtk), FALSE);
}

void on_size_allocate(GtkWidget*, GdkRectangle* area, gpointer data) {
  auto* w = static_cast<WebWindow*>(data);
  if (w->asked_size != std::pair{area->width, area->height}) return;
  w->asked_size.reset();
  if (w->fixed) fix_size(*w);
}

// A software GL renderer draws on the CPU anyway; through the web view's GPU path it also compiles shader
// programs for every new kind of drawing and composites the layers in GL, which puts most of a second before a
// page's first paint. Painting straight on the CPU is far quicker there. A GPU, or a renderer that cannot be
// read, keeps the GPU path.
bool paint_on_cpu() {
  static const bool on_cpu = [] {
    const std::string& renderer = display_gl_renderer();
    const bool software = software_gl_renderer(renderer);
    if (software) klog("the GL renderer is a software one ({}): pages paint on the CPU", renderer);
    return software;
  }();
  return on_cpu;
}

}  // namespace

std::expected<void, std::string> Desktop::create_window(const WindowOptions& o) {
  if (!is_main_thread()) {
    std::expected<void, std::string> result;
    on_main([&] { result = create_window(o); });
    return result;
  }
  if (find(o.label)) return std::unexpected(fmt::format("a window with the label `{}` already exists", o.label));
  auto w = std::make_unique<WebWindow>();
  w->label = o.label;
  w->maximizable = o.maximizable;
  w->fixed = !o.resizable;
  w->ucm = webkit_user_content_manager_new();
  attach_bridge(*w, o.initialization_script);
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                         "user-content-manager", w->ucm, nullptr));
  refuse_downloads(w->view);
  keep_frames_to_the_page(*this, *w);
  govern_page_dialogs(*this, w->view);
  WebKitSettings* s = webkit_web_view_get_settings(w->view);
  // The bridge logs the page's console messages itself, escaped and bounded.
  webkit_settings_set_enable_write_console_messages_to_stdout(s, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(s, FALSE);
  if (paint_on_cpu()) webkit_settings_set_hardware_acceleration_policy(s, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  w->gtk = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_object_set_data(G_OBJECT(w->gtk), "kavelo-desktop", this);
  gtk_window_set_title(GTK_WINDOW(w->gtk), o.title.c_str());
  w->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(w->gtk), w->box);
  gtk_box_pack_end(GTK_BOX(w->box), GTK_WIDGET(w->view), TRUE, TRUE, 0);
  if (o.resizable) {
    gtk_window_set_default_size(GTK_WINDOW(w->gtk), o.width, o.height);
  } else {
    // A fixed window takes its content's size.
    gtk_widget_set_size_request(GTK_WIDGET(w->view), o.width, o.height);
    gtk_window_set_resizable(GTK_WINDOW(w->gtk), FALSE);
  }
  if (o.min_size) {
    GdkGeometry g{};
    g.min_width = o.min_size->first;
    g.min_height = o.min_size->second;
    gtk_window_set_geometry_hints(GTK_WINDOW(w->gtk), nullptr, &g, GDK_HINT_MIN_SIZE);
  }
  if (o.center) gtk_window_set_position(GTK_WINDOW(w->gtk), GTK_WIN_POS_CENTER);
  if (!o.focused) gtk_window_set_focus_on_map(GTK_WINDOW(w->gtk), FALSE);

  WebWindow* raw = w.get();
  g_signal_connect(w->gtk, "delete-event", G_CALLBACK(on_delete_event), raw);
  g_signal_connect(w->gtk, "destroy", G_CALLBACK(on_destroy), raw);
  g_signal_connect(w->gtk, "realize", G_CALLBACK(on_realize), raw);
  g_signal_connect(w->gtk, "size-allocate", G_CALLBACK(on_size_allocate), raw);
  g_signal_connect(w->view, "button-press-event", G_CALLBACK(on_button_press), raw);
  g_signal_connect(w->view, "button-release-event", G_CALLBACK(on_button_release), raw);
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(w->view, "load-changed", G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent ev, gpointer data) {
                     auto* self = static_cast<Desktop*>(data);
                     if (ev != WEBKIT_LOAD_COMMITTED) return;
                     WebWindow* w = self->window_of_view(view);
                     if (!w) return;
                     // A document that comes back without an answer (from the back-forward cache) is held to
                     // the storage bound here.
                     const char* uri = webkit_web_view_get_uri(view);
                     const auto origin = uri ? url_origin(uri) : std::nullopt;
                     w->shown_origins.clear();
                     if (origin) w->shown_origins.insert(*origin);
                     self->on_committed(*w);
                     if (origin && self->stopped_origins.contains(*origin)) self->stop_pages_of(*origin);
                   }),
                   this);
  g_signal_connect(w->view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
                     if (reason != WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT) return;
                     static_cast<Desktop*>(data)->page_out_of_memory(view);
                   }),
                   this);
  // Same-document navigations (history, fragments) keep the origin; follow them for the committed address.
  g_signal_connect(w->view, "notify::uri", G_CALLBACK(+[](WebKitWebView* view, GParamSpec*, gpointer data) {
                     auto* self = static_cast<Desktop*>(data);
                     WebWindow* w = self->window_of_view(view);
                     const char* uri = webkit_web_view_get_uri(view);
                     if (!w || !uri || w->committed_url.empty()) return;
                     if (!one_origin(uri, w->committed_url)) return;
                     w->committed_url = uri;
                     std::lock_guard lock(self->registry_m_);
                     self->registry_[w->label] = uri;
                   }),
                   this);

  windows_.push_back(std::move(w));
  {
    std::lock_guard lock(registry_m_);
    registry_[o.label] = "";
  }
  install_menu(*raw);
  raw->program_load = o.url;
  webkit_web_view_load_uri(raw->view, o.url.c_str());
  if (o.visible) {
    gtk_widget_show_all(raw->gtk);
    if (o.focused) gtk_widget_grab_focus(GTK_WIDGET(raw->view));
  } else {
    gtk_widget_show_all(raw->box);
  }
  return {};
}

std::size_t Desktop::stop_pages_of(const Origin& origin) {
  stopped_origins.insert(origin);
  std::size_t stopped = 0;
  for (auto& w : windows_) {
    if (w->closing || !w->shown_origins.contains(origin)) continue;
    webkit_web_view_terminate_web_process(w->view);
    w->shown_origins.clear();
    ++stopped;
  }
  return stopped;
}

bool Desktop::spared_origin(const Origin& origin) {
  return origin.scheme == kAssetScheme || (spared_storage_hook && spared_storage_hook(handle(), origin));
}

namespace {

// The web views' network process: the program's child that WebKit names so (its name cut to 15 characters).
std::optional<pid_t> network_process() {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (fs::directory_iterator task("/proc/self/task", ec), end; !ec && task != end; task.increment(ec)) {
    std::ifstream children(task->path() / "children");
    for (long pid; children >> pid;) {
      std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
      std::string name;
      if (std::getline(comm, name) && name == "WebKitNetworkPr") return static_cast<pid_t>(pid);
    }
  }
  return std::nullopt;
}

// What a process holds in memory (resident), in MiB; 0 when it cannot be read.
unsigned resident_mib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return static_cast<unsigned>(std::strtoul(line.c_str() + 6, nullptr, 10) / 1024);
  return 0;
}

}  // namespace

// WebKit ends the network process past the memory bound and starts another when a page next needs one, but tells
// no web view: the pages go on (the one that made the Blobs makes more). So its process is followed twice a
// second: one that is gone while it last held three quarters of the bound or more was ended for its memory
// (WebKit says so on standard error: "Unable to shrink memory footprint of process ... Killed").
void Desktop::watch_network_process() {
  struct Followed {
    Desktop* desktop;
    pid_t pid = 0;
    unsigned mib = 0;
  };
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, 500,
      [](gpointer data) -> gboolean {
        auto* f = static_cast<Followed*>(data);
        const auto now = network_process();
        Desktop& d = *f->desktop;
        if (f->pid != 0 && now != f->pid && f->mib >= d.page_memory_mib / 4 * 3) {
          klog("web views: the network process held {} MiB or more of memory for the pages, past its bound of {} MiB, "
               "and was ended; the pages from elsewhere are stopped",
               f->mib, d.page_memory_mib);
          for (WebWindow* w : d.open_windows()) {
            const auto origin = url_origin(w->committed_url);
            if (w->committed_url.empty() || w->committed_url == "about:blank" || (origin && d.spared_origin(*origin))) continue;
            // Its scripts end with its process, so it makes no more Blobs before the notice takes its place.
            webkit_web_view_terminate_web_process(w->view);
            d.page_out_of_memory(w->view);
          }
        }
        // A process that is ending has no memory to read any more: what it last held is kept.
        const unsigned mib = now ? resident_mib(*now) : 0;
        if (now != f->pid || mib > 0) f->mib = mib;
        f->pid = now.value_or(0);
        return G_SOURCE_CONTINUE;
      },
      new Followed{this}, [](gpointer data) { delete static_cast<Followed*>(data); });
}

// The page that was past its memory is gone with its process; the window says so in its place, and stays
// usable (the program's menu, its own navigations).
void Desktop::page_out_of_memory(WebKitWebView* view) {
  WebWindow* w = window_of_view(view);
  if (!w || w->closing) return;
  const auto origin = readable_origin(w->committed_url);
  const std::string page = origin ? "De pagina op " + *origin : "Een pagina";
  klog("window {}: the page of {} used more than {} MiB of memory and was stopped", w->label,
       origin.value_or("an address that cannot be read"), page_memory_mib);
  gchar* shown = g_markup_escape_text(page.c_str(), -1);
  const std::string notice = fmt::format(
      "<!doctype html><meta charset=\"utf-8\"><title>Pagina gestopt</title>"
      "<body style=\"font:16px system-ui;margin:40px;color:#13110E;background:#FBF8F2\">"
      "<h1 style=\"font-size:20px\">Pagina gestopt</h1><p id=\"stopped\">{} gebruikte meer dan {} MiB geheugen en is "
      "gestopt. Kavelo werkt verder.</p></body>",
      shown, page_memory_mib);
  g_free(shown);
  webkit_web_view_load_html(view, notice.c_str(), "about:blank");
}

void Desktop::window_closed(WebWindow* w) {
  const std::string label = w->label;
  w->closing = true;
  page_log_settle(*w, true);
  g_signal_handlers_disconnect_by_data(w->ucm, w);
  {
    std::lock_guard lock(registry_m_);
    registry_.erase(label);
  }
  RunEvent ev{RunEventKind::WindowDestroyed, label};
  fire_run_event(ev);
  // Free the record once GTK is done with the widgets.
  post([this, w] {
    std::erase_if(windows_, [w](const auto& p) {
      if (p.get() != w) return false;
      g_object_unref(p->ucm);
      return true;
    });
  });
  bool any = false;
  for (auto& other : windows_) any |= !other->closing;
  if (!any && !exiting_) request_exit(0, false, true);
}

bool Desktop::has_window(const std::string& label) {
  std::lock_guard lock(registry_m_);
  return registry_.contains(label);
}

std::optional<std::string> Desktop::current_url(const std::string& label) {
  std::lock_guard lock(registry_m_);
  auto it = registry_.find(label);
  if (it == registry_.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

void Desktop::navigate(const std::string& label, const std::string& url) {
  const std::string scheme = url.substr(0, url.find(':'));
  if (scheme != "http" && scheme != "https" && scheme != kAssetScheme) {
    klog("refused to navigate {} to a {} address", label, scheme);
    return;
  }
  with_window(label, [url](WebWindow& w) {
    w.program_load = url;
    webkit_web_view_load_uri(w.view, url.c_str());
  });
}

void Desktop::show(const std::string& label) {
  with_window(label, [](WebWindow& w) {
    gtk_widget_show(w.gtk);
    if (GdkWindow* gw = gtk_widget_get_window(w.gtk)) gdk_window_show(gw);
  });
}
void Desktop::hide(const std::string& label) {
  with_window(label, [](WebWindow& w) { gtk_widget_hide(w.gtk); });
}
void Desktop::unminimize(const std::string& label) {
  with_window(label, [](WebWindow& w) { gtk_window_deiconify(GTK_WINDOW(w.gtk)); });
}
void Desktop::unmaximize(const std::string& label) {
  with_window(label, [](WebWindow& w) { gtk_window_unmaximize(GTK_WINDOW(w.gtk)); });
}
void Desktop::focus(const std::string& label) {
  with_window(label, [](WebWindow& w) {
    gtk_window_present(GTK_WINDOW(w.gtk));
    gtk_widget_grab_focus(GTK_WIDGET(w.view));
  });
}
void Desktop::center(const std::string& label) {
  with_window(label, [](WebWindow& w) {
    int ww = 0, wh = 0;
    gtk_window_get_size(GTK_WINDOW(w.gtk), &ww, &wh);
    GdkRectangle area{};
    GdkDisplay* d = gtk_widget_get_display(w.gtk);
    GdkMonitor* m = gtk_widget_get_window(w.gtk) ? gdk_display_get_monitor_at_window(d, gtk_widget_get_window(w.gtk))
                                                  : gdk_display_get_primary_monitor(d);
    if (!m) m = gdk_display_get_monitor(d, 0);
    if (m) gdk_monitor_get_workarea(m, &area);
    gtk_window_move(GTK_WINDOW(w.gtk), area.x + (area.width - ww) / 2, area.y + (area.height - wh) / 2);
  });
}
void Desktop::set_size(const std::string& label, int width, int height) {
  with_window(label, [=](WebWindow& w) {
    GtkWindow* gw = GTK_WINDOW(w.gtk);
    int now_width = 0, now_height = 0;
    gtk_window_get_size(gw, &now_width, &now_height);
    // A window that has the size already gets no new allocation to wait for.
    const bool there = gtk_widget_get_mapped(w.gtk) && now_width == width && now_height == height;
    if (!gtk_window_get_resizable(gw)) {
      if (there) return;
      gtk_widget_set_size_request(GTK_WIDGET(w.view), -1, -1);
      gtk_window_set_resizable(gw, TRUE);
    }
    gtk_window_resize(gw, width, height);
    w.asked_size.reset();
    if (!there) w.asked_size = {width, height};
    else if (w.fixed) fix_size(w);
  });
}
void Desktop::set_min_size(const std::string& label, std::optional<std::pair<int, int>> size) {
  with_window(label, [=](WebWindow& w) {
    GdkGeometry g{};
    if (size) {
      g.min_width = size->first;
      g.min_height = size->second;
    }
    gtk_window_set_geometry_hints(GTK_WINDOW(w.gtk), nullptr, &g, size ? GDK_HINT_MIN_SIZE : GdkWindowHints(0));
  });
}
void Desktop::set_resizable(const std::string& label, bool on) {
  with_window(label, [=](WebWindow& w) {
    w.fixed = !on;
    if (on) {
      gtk_widget_set_size_request(GTK_WIDGET(w.view), -1, -1);
      gtk_window_set_resizable(GTK_WINDOW(w.gtk), TRUE);
    } else if (!w.asked_size) {
      fix_size(w);
    }
  });
}
void Desktop::set_maximizable(const std::string& label, bool on) {
  with_window(label, [=](WebWindow& w) {
    w.maximizable = on;
    if (GdkWindow* gw = gtk_widget_get_window(w.gtk))
      gdk_window_set_functions(gw, on ? GDK_FUNC_ALL : static_cast<GdkWMFunction>(GDK_FUNC_ALL | GDK_FUNC_MAXIMIZE));
  });
}
void Desktop::set_fullscreen(const std::string& label, bool on) {
  with_window(label, [=](WebWindow& w) {
    if (on) gtk_window_fullscreen(GTK_WINDOW(w.gtk));
    else gtk_window_unfullscreen(GTK_WINDOW(w.gtk));
  });
}
void Desktop::request_attention(const std::string& label) {
  with_window(label, [](WebWindow& w) { gtk_window_set_urgency_hint(GTK_WINDOW(w.gtk), TRUE); });
}

void Desktop::eval(const std::string& label, const std::string& script) {
  with_window(label, [script](WebWindow& w) {
    webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  });
}

void Desktop::emit(const std::string& event, const nlohmann::ordered_json& payload) {
  emit_to(std::nullopt, event, payload);
}

std::vector<WebWindow*> Desktop::open_windows() {
  std::vector<WebWindow*> out;
  for (auto& w : windows_)
    if (!w->closing) out.push_back(w.get());
  return out;
}

std::expected<void, std::string> Desktop::register_shortcut(const std::string& accelerator,
                                                           std::function<void()> on_pressed) {
  if (!shortcuts_) return std::unexpected(std::string("the global shortcut plugin is not loaded"));
  std::expected<void, std::string> result;
  on_main([&] {
    result = shortcuts_->bind(accelerator, [this, f = std::move(on_pressed)] { f(); });
  });
  return result;
}

std::expected<void, std::string> Desktop::start_global_shortcuts() {
  shortcuts_ = GlobalShortcuts::create();
  return {};
}

std::expected<void, std::string> Desktop::start_single_instance() {
  auto si = SingleInstance::acquire(context.identity.identifier,
                                    [this](std::vector<std::string> args, std::string cwd) {
                                      if (plugins.deep_link) receive_deep_links(args, false);
                                      if (second_instance_hook) second_instance_hook(handle(), args, cwd);
                                    });
  if (!si) return std::unexpected(si.error());
  single_instance_ = std::move(*si);
  return {};
}

// ---------------------------------------------------------------------------------------------- opener, process

std::expected<void, std::string> Desktop::open_external(const std::string& url) {
  if (!plugins.opener) return std::unexpected(std::string("the opener plugin is not loaded"));
  auto child = runner()->spawn(SpawnSpec{.program = "xdg-open", .args = {url}});
  if (!child) return std::unexpected(child.error());
  // The opener is not waited for; a thread collects it when it ends.
  std::thread([c = std::shared_ptr<ChildProcess>(std::move(*child))] { c->wait(); }).detach();
  return {};
}

void Desktop::fire_run_event(RunEvent& event) {
  const AppHandle app = handle();
  if (window_event_hook && (event.kind == RunEventKind::WindowCloseRequested ||
                            event.kind == RunEventKind::WindowDestroyed))
    window_event_hook(app, event);
  if (run_hook_) run_hook_(app, event);
}

void Desktop::request_exit(int code, bool restart, bool preventable) {
  if (!is_main_thread()) return post([=, this] { request_exit(code, restart, preventable); });
  if (exiting_) return;
  RunEvent requested{RunEventKind::ExitRequested};
  fire_run_event(requested);
  if (requested.prevent && preventable) return;
  exiting_ = true;
  // What the pages' lines left out of the log comes to is said before the program ends.
  for (WebWindow* w : open_windows()) page_log_settle(*w, true);
  page_log_end();
  RunEvent ev{RunEventKind::Exit};
  fire_run_event(ev);
  exit_code_ = restart ? kRestartExitCode : code;
  if (loop_) g_main_loop_quit(loop_);
}

void Desktop::watch_exit_signals() {
  struct Watch {
    Desktop* desktop;
    int signal_number;
  };
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    // A signal that whoever started the program set to be ignored (nohup, a background job) stays ignored.
    struct sigaction now {};
    if (::sigaction(signal_number, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) continue;
    signal_sources_.push_back(g_unix_signal_add_full(
        G_PRIORITY_DEFAULT, signal_number,
        [](gpointer p) -> gboolean {
          auto* w = static_cast<Watch*>(p);
          w->desktop->exit_on_signal(w->signal_number);
          return G_SOURCE_CONTINUE;
        },
        new Watch{this, signal_number}, [](gpointer p) { delete static_cast<Watch*>(p); }));
  }
}

// Runs on the main thread. A signal that comes while the application is still being built (its engine may
// already run) is acted on as soon as the event loop starts.
void Desktop::exit_on_signal(int signal_number) {
  klog("SIG{} received: quitting", ::sigabbrev_np(signal_number));
  if (!run_hook_) {
    signalled_ = true;
    return;
  }
  request_exit(0, false, false);
}

void Desktop::exit(int code) {
  if (!plugins.process) klog("exit requested without the process plugin");
  request_exit(code, false, false);
}

void Desktop::restart() {
  if (!plugins.process) klog("restart requested without the process plugin");
  request_exit(0, true, false);
}

void Desktop::set_menu_event_handler(std::function<void(const std::string&)> handler) {
  on_main([&] { menu_hook_ = std::move(handler); });
}

int Desktop::run(RunEventHook on_run_event) {
  run_hook_ = std::move(on_run_event);
  loop_ = g_main_loop_new(nullptr, FALSE);
  if (signalled_) request_exit(0, false, false);
  post([this] {
    RunEvent ready{RunEventKind::Ready};
    fire_run_event(ready);
  });
  if (!exiting_) g_main_loop_run(loop_);
  g_main_loop_unref(loop_);
  loop_ = nullptr;
  return exit_code_;
}

// ---------------------------------------------------------------------------------------------- Builder

struct Builder::Impl {
  std::shared_ptr<Desktop> desktop = std::make_shared<Desktop>();
  std::vector<std::pair<std::string, std::function<std::expected<void, std::string>()>>> steps;
  SetupHook setup;
  bool single_instance = false;
};

Builder::Builder() : impl_(std::make_unique<Impl>()) {
  impl_->desktop->shared = std::make_shared<AppShared>();
  impl_->desktop->shared->windows = impl_->desktop;
}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;

Builder& Builder::single_instance(SecondInstanceHook on_second_instance) {
  impl_->single_instance = true;
  impl_->desktop->second_instance_hook = std::move(on_second_instance);
  impl_->steps.emplace_back("single-instance", [d = impl_->desktop.get()]() {
    d->plugins.single_instance = true;
    return d->start_single_instance();
  });
  return *this;
}

std::expected<void, std::string> Builder::claim_single_instance(const std::string& identifier) {
  if (!impl_->single_instance) return {};
  return SingleInstance::claim(identifier);
}

namespace {
// A plugin whose whole start is switching its part of the window system on.
std::pair<std::string, std::function<std::expected<void, std::string>()>> switch_on(Desktop* d, const char* name,
                                                                                     bool Plugins::*flag) {
  return {name, [d, flag]() -> std::expected<void, std::string> {
            d->plugins.*flag = true;
            return {};
          }};
}
}  // namespace

Builder& Builder::opener() {
  impl_->steps.push_back(switch_on(impl_->desktop.get(), "opener", &Plugins::opener));
  return *this;
}

Builder& Builder::deep_link() {
  impl_->steps.emplace_back("deep-link", [d = impl_->desktop.get()]() -> std::expected<void, std::string> {
    d->plugins.deep_link = true;
    d->start_deep_link();
    return {};
  });
  return *this;
}

Builder& Builder::dialog() {
  impl_->steps.push_back(switch_on(impl_->desktop.get(), "dialog", &Plugins::dialog));
  return *this;
}

Builder& Builder::process() {
  impl_->steps.emplace_back("process", [d = impl_->desktop.get()]() -> std::expected<void, std::string> {
    d->plugins.process = true;
    d->watch_exit_signals();
    return {};
  });
  return *this;
}

// Checks and installs are driven by the shell's update module; the plugin itself holds no state here.
Builder& Builder::updater() {
  impl_->steps.push_back(switch_on(impl_->desktop.get(), "updater", &Plugins::updater));
  return *this;
}

Builder& Builder::global_shortcut() {
  impl_->steps.emplace_back("global-shortcut", [d = impl_->desktop.get()]() {
    d->plugins.global_shortcut = true;
    return d->start_global_shortcuts();
  });
  return *this;
}

Builder& Builder::step(std::string name, std::function<void(const AppHandle&)> run) {
  impl_->steps.emplace_back(std::move(name), [d = impl_->desktop.get(), run = std::move(run)]() {
    run(d->handle());
    return std::expected<void, std::string>{};
  });
  return *this;
}

Builder& Builder::on_window_event(WindowEventHook hook) {
  impl_->desktop->window_event_hook = std::move(hook);
  return *this;
}
Builder& Builder::invoke_handler(CommandHook hook) {
  impl_->desktop->command_hook = std::move(hook);
  return *this;
}
Builder& Builder::permissions(PermissionHook hook) {
  impl_->desktop->permission_hook = std::move(hook);
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  impl_->setup = std::move(hook);
  return *this;
}
Builder& Builder::app_folders(AppFoldersHook hook) {
  impl_->desktop->app_folders_hook = std::move(hook);
  return *this;
}
Builder& Builder::spared_storage(SparedStorageHook hook) {
  impl_->desktop->spared_storage_hook = std::move(hook);
  return *this;
}

std::vector<std::string> Builder::order() const {
  std::vector<std::string> names;
  for (const auto& [name, f] : impl_->steps) names.push_back(name);
  return names;
}

AppHandle Builder::handle() const { return impl_->desktop->handle(); }

std::expected<std::unique_ptr<App>, std::string> Builder::build(AppContext context, Runtime* runtime) {
  Desktop& d = *impl_->desktop;
  d.context = std::move(context);
  d.shared->identity = d.context.identity;
  d.shared->runtime = runtime;
  // The application's resources (the bundled engine among them) lie in "resources" beside the program,
  // as they lie in the bundle's Resources folder on a Mac.
  std::error_code ec;
  if (auto exe = std::filesystem::read_symlink("/proc/self/exe", ec); !ec)
    d.shared->resource_dir = exe.parent_path() / "resources";
  if (auto r = d.start_toolkit(); !r) return std::unexpected(r.error());
  for (auto& [name, start] : impl_->steps)
    if (auto r = start(); !r) return std::unexpected(fmt::format("plugin {}: {}", name, r.error()));
  if (impl_->setup)
    if (auto r = impl_->setup(d.handle()); !r) return std::unexpected(r.error());

  struct Owner final : App {
    std::shared_ptr<Desktop> d;
    AppHandle handle() const override { return d->handle(); }
    int run(RunEventHook hook) override { return d->run(std::move(hook)); }
  };
  auto owner = std::make_unique<Owner>();
  owner->d = impl_->desktop;
  return owner;
}

}  // namespace kavelo::webview
