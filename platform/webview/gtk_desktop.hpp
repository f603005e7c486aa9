// Internal to the GTK backend: the window system, its windows and the page bridge.
#pragma once
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/http/socks_gate.hpp"
#include "platform/kept_storage.hpp"
#include "platform/log.hpp"
#include "platform/url.hpp"
#include "platform/webview/desktop.hpp"

namespace kavelo::webview {

// Scheme and host of the embedded pages.
inline constexpr const char* kAssetScheme = "kavelo-app";
inline constexpr const char* kAssetBase = "kavelo-app://localhost/";
// The isolated script world that alone can see the bridge's message handler.
inline constexpr const char* kBridgeWorld = "kavelo-bridge";
inline constexpr const char* kBridgeHandler = "kavelo";

// The origin of an address as the person reads it ("scheme://host[:port]"), when it has one; none
// otherwise, which matches no origin.
std::optional<std::string> readable_origin(const std::string& url);

// Whether a GL renderer string (GL_RENDERER) names a rasteriser that draws on the CPU: Mesa's llvmpipe and
// softpipe (also behind zink or D3D12), its old "Software Rasterizer", SwiftShader, Windows' Basic Render Driver
// and Apple's software renderer. An empty or unknown string is taken for a GPU.
bool software_gl_renderer(std::string_view renderer);
// The GL renderer string of the display the windows are on (EGL, OpenGL ES), read once per process; empty when
// it cannot be read (no EGL, a display other than X11 or Wayland, no context).
const std::string& display_gl_renderer();

struct Resource;
struct MenuNode;
// What the menus a window's pages made hold: each item made and each place in a menu that an item takes.
struct MenuBudget {
  std::atomic<std::size_t> used{0};
};
struct TrayIcon;
// What the images that a window's pages made hold, wherever they are held (the page's own table, menus).
struct ImageBudget {
  std::atomic<std::size_t> bytes{0};
};

// Whom an event is for, or whom a listener hears: any, any window or web view of one label, the
// application, or one window, web view, or web view window.
struct EventTarget {
  std::string kind = "Any";  // Any, AnyLabel, App, Window, Webview, WebviewWindow
  std::string label;
};

// A page's listener: the event name, whom it hears, and the page's callback id.
struct EventListener {
  std::string event;
  EventTarget target;
  std::uint32_t handler = 0;
};

struct WebWindow {
  std::string label;
  GtkWidget* gtk = nullptr;
  GtkWidget* box = nullptr;
  GtkWidget* menubar = nullptr;
  GtkAccelGroup* accel = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* ucm = nullptr;
  bool maximizable = true;
  bool closing = false;
  // Whether the window's size is fixed, and a size asked of it that it does not have yet. GTK never shrinks
  // a fixed window to a smaller content size and drops a resize that is pending when the size gets fixed,
  // so the window stays resizable until it has the asked size, and is fixed then.
  bool fixed = false;
  std::optional<std::pair<int, int>> asked_size;
  bool minimizable = true;
  // Main thread only: the committed top-level address, the document's number (one more for every committed
  // document), its event listeners by event id and the resources it holds by id.
  std::string committed_url;
  std::string served_by;  // kServedByHeader of the committed document's answer, empty when it had none
  // The origin of the answer that delivered the committed document: a server's (http, https, through the web
  // views' gate) or the program's own pages' handler's, for that very address. None for a document WebKit made
  // without one (a blob:, data: or about: address, its error pages): such a document has no page's rights and
  // is no page of this computer, whatever origin its address carries.
  std::optional<Origin> served_origin;
  // The address the program itself last asked the window to load (create_window, navigate) while the web view
  // has not decided on it yet: only such a load, or the program's own page, may bring the program's own pages.
  std::optional<std::string> program_load;
  std::uint64_t document = 0;
  // The origins of the documents the view holds: the committed one's, and those its frames were given since.
  // What an origin keeps is written by these documents, wherever their window stands.
  std::set<Origin> shown_origins;
  std::map<std::uint32_t, EventListener> listeners;
  std::map<std::uint32_t, std::shared_ptr<Resource>> resources;
  // A menu a page set for this window alone; it takes the place of the application's menu here.
  std::shared_ptr<MenuNode> own_menu;
  // The menu items that this window's pages made and still exist, wherever they are held.
  std::shared_ptr<MenuBudget> menu_budget = std::make_shared<MenuBudget>();
  std::shared_ptr<ImageBudget> image_budget = std::make_shared<ImageBudget>();
  // The framework commands of this window's pages whose work runs off the main thread now; the work holds
  // the call's arguments until it is done.
  std::shared_ptr<std::size_t> plugin_tasks = std::make_shared<std::size_t>(0);
  // The mouse press in the page while its button is held (button 0: none), for window dragging started
  // by the page.
  int press_button = 0;
  double press_x = 0, press_y = 0;
  guint32 press_time = 0;
};

struct Plugins {
  bool single_instance = false, opener = false, deep_link = false, dialog = false, process = false,
       updater = false, global_shortcut = false;
};

class GlobalShortcuts;
class SingleInstance;

class Desktop final : public WindowSystem, public App {
 public:
  Desktop();
  ~Desktop() override;

  // Set up before build.
  std::shared_ptr<AppShared> shared;
  Plugins plugins;
  PermissionHook permission_hook;
  CommandHook command_hook;
  WindowEventHook window_event_hook;
  SecondInstanceHook second_instance_hook;
  AppFoldersHook app_folders_hook;
  SparedStorageHook spared_storage_hook;
  AppContext context;
  // What one page may hold in images at a time: four at the largest size (4096 pixels on a side). Without it
  // a page could make the largest image again and again.
  std::size_t max_image_bytes_per_page = std::size_t{256} << 20;
  // How long a question must have been on screen, and had the keyboard since it last got it, before its buttons
  // take a click or a key: a page decides when a question appears, and can place it under a click the person
  // is about to make. A second, as browsers keep their own security questions.
  std::chrono::milliseconds question_arm_delay{1000};
  // How many questions one window's pages may put within `page_question_span` before their next ones are
  // refused, until they have asked none for that long: a page that asks again and again would otherwise hold
  // the person in its questions.
  std::size_t page_questions_in_a_row = 3;
  std::chrono::milliseconds page_question_span{20000};
  // What one web process (the pages of a window) may hold in memory, in MiB, and how often it is measured;
  // a process past it is ended and its window says so. Read when the toolkit starts.
  unsigned page_memory_mib = 1536;
  double page_memory_poll_seconds = 2.0;

  // Called by the builder on the main thread.
  std::expected<void, std::string> start_toolkit();
  std::expected<void, std::string> keep_pages_to_this_users_programs(WebKitWebContext* ctx);
  std::expected<void, std::string> start_single_instance();  // may end the process (a second start)
  void start_deep_link();
  std::expected<void, std::string> start_global_shortcuts();
  // SIGTERM, SIGINT and SIGHUP end the program as Quit does (the process plugin), on the main thread.
  void watch_exit_signals();

  // WindowSystem
  std::expected<void, std::string> create_window(const WindowOptions& options) override;
  bool has_window(const std::string& label) override;
  void navigate(const std::string& label, const std::string& url) override;
  std::optional<std::string> current_url(const std::string& label) override;
  void show(const std::string& label) override;
  void hide(const std::string& label) override;
  void unminimize(const std::string& label) override;
  void unmaximize(const std::string& label) override;
  void focus(const std::string& label) override;
  void center(const std::string& label) override;
  void set_size(const std::string& label, int width, int height) override;
  void set_min_size(const std::string& label, std::optional<std::pair<int, int>> size) override;
  void set_resizable(const std::string& label, bool on) override;
  void set_maximizable(const std::string& label, bool on) override;
  void set_fullscreen(const std::string& label, bool on) override;
  void request_attention(const std::string& label) override;
  void eval(const std::string& label, const std::string& script) override;
  void emit(const std::string& event, const nlohmann::ordered_json& payload) override;
  std::expected<void, std::string> set_menu(const std::vector<MenuItem>& menu) override;
  void set_menu_event_handler(std::function<void(const std::string& id)> handler) override;
  std::expected<void, std::string> register_shortcut(const std::string& accelerator,
                                                    std::function<void()> on_pressed) override;
  void confirm(const MessageDialog& dialog, std::function<void(bool ok)> answered) override;
  void pick_folder(const std::string& title, std::function<void(std::optional<std::string>)> chosen) override;
  std::expected<void, std::string> open_external(const std::string& url) override;
  void exit(int code) override;
  void restart() override;

  // App
  AppHandle handle() const override { return AppHandle(shared); }
  int run(RunEventHook on_run_event) override;

  // Bridge (bridge.cpp), main thread.
  void attach_bridge(WebWindow& w, const std::string& initialization_script);
  void on_page_message(WebWindow& w, JSCValue* message, WebKitScriptMessageReply* reply);
  void on_committed(WebWindow& w);
  // Delivers an event to the listeners of every window that hear it (all of them without a target); with
  // `may_hear`, only to the windows whose page it accepts when the event goes out.
  void emit_to(const std::optional<EventTarget>& target, const std::string& event, const nlohmann::ordered_json& payload,
               std::function<bool(const WebWindow&)> may_hear = {});
  // Sends a message to a page's channel when its document is still the one that made it.
  void send_channel(const std::string& window, std::uint64_t document, std::uint32_t id, nlohmann::json message);
  std::uint32_t next_id() { return ++next_id_; }
  std::vector<WebWindow*> open_windows();

  // Menu (menu.cpp), main thread.
  void install_menu(WebWindow& w);
  // A menu that a page made the application's menu (every window without its own), or none.
  std::shared_ptr<MenuNode> page_app_menu;
  // Rebuilds the menu bars that show page menus, after a page changed one.
  void refresh_page_menus();
  // Tray icons by id (plugin_tray.cpp), main thread.
  std::map<std::string, std::shared_ptr<TrayIcon>> trays;
  void run_predefined(WebWindow* w, PredefinedMenuItem kind);
  void menu_item_chosen(const std::string& id);

  // Deep links received at start or from a second start.
  void receive_deep_links(const std::vector<std::string>& args, bool at_start);
  nlohmann::json current_deep_links();

  // Runs f on the main thread; waits for it when called from another thread.
  void on_main(std::function<void()> f);
  void post(std::function<void()> f);
  bool is_main_thread() const { return std::this_thread::get_id() == main_thread_; }

  WebWindow* find(const std::string& label);
  WebWindow* window_of_view(WebKitWebView* view);
  void window_closed(WebWindow* w);
  // A window's web process was ended past its memory bound: the window tells the person.
  void page_out_of_memory(WebKitWebView* view);
  // Follows the web views' network process, which holds every page's Blobs: when it ends past its memory bound,
  // the pages from elsewhere are stopped and their windows say so (the engine's and the program's own go on).
  void watch_network_process();
  // Whether an origin's pages are the person's own: the program's, this computer's engine's.
  bool spared_origin(const Origin& origin);
  // Exit handling: the exit-requested event (which may keep the program alive when `preventable`), then exit.
  void request_exit(int code, bool restart, bool preventable);
  void fire_run_event(RunEvent& event);
  void exit_on_signal(int signal_number);

  // Origins whose pages keep more than their bound on disk: no document of one shows again in this run.
  std::set<Origin> stopped_origins;  // main thread
  // Stops the pages and frames of an origin wherever they show and refuses its documents from now on; answers
  // in how many web views.
  std::size_t stop_pages_of(const Origin& origin);

 private:
  void with_window(const std::string& label, std::function<void(WebWindow&)> f);

  std::thread::id main_thread_;
  std::uint32_t next_id_ = 0;  // ids of event listeners and resources, main thread
  std::vector<std::unique_ptr<WebWindow>> windows_;  // main thread
  mutable std::mutex registry_m_;
  std::map<std::string, std::string> registry_;  // label -> committed address, for any thread

  std::vector<MenuItem> menu_;  // main thread
  std::function<void(const std::string&)> menu_hook_;
  RunEventHook run_hook_;
  GMainLoop* loop_ = nullptr;
  int exit_code_ = 0;
  bool exiting_ = false;
  std::vector<guint> signal_sources_;  // main thread
  bool signalled_ = false;             // an exit signal came before the event loop ran

  std::mutex deep_m_;
  std::vector<std::string> deep_links_;

  std::unique_ptr<GlobalShortcuts> shortcuts_;
  std::unique_ptr<SingleInstance> single_instance_;
  // The web views' road to every server (start_toolkit).
  std::unique_ptr<http::SocksGate> gate_;
  // The web views' context, with what pages keep (start_toolkit); lives as long as the program.
  WebKitWebContext* web_context_ = nullptr;
};

// Global shortcuts through keybinder: key presses only, one press per hold.
class GlobalShortcuts {
 public:
  virtual ~GlobalShortcuts() = default;
  virtual std::expected<void, std::string> bind(const std::string& accelerator, std::function<void()> on_pressed) = 0;
  static std::unique_ptr<GlobalShortcuts> create();
};

// One running instance per user session: a second start hands its arguments and folder to the first and ends.
class SingleInstance {
 public:
  virtual ~SingleInstance() = default;
  // Decides whether this start is the running instance: when one already runs, hands this start's arguments and
  // folder over to it and ends the process; otherwise keeps the decision's lock until `acquire` listens, so a
  // start racing this one waits and then hands over to this one.
  static std::expected<void, std::string> claim(const std::string& identifier);
  // Either becomes the first instance (callbacks arrive on the main thread) or forwards and ends the process;
  // takes over the claim made before, if any.
  static std::expected<std::unique_ptr<SingleInstance>, std::string> acquire(
      const std::string& identifier, std::function<void(std::vector<std::string>, std::string)> on_second);

  // How long either side of a hand-over waits for the other (10 s); tests shorten it.
  static std::atomic<unsigned> hand_over_timeout_seconds;
};

// Cancels every download that a page of the view's web context starts, as it starts (downloads.cpp).
void refuse_downloads(WebKitWebView* view);
// What the storage bound does on the main thread: stops the pages and frames of an origin wherever they show
// (answering in how many web views), and clears the HTTP cache.
struct KeptPagesStop {
  std::function<std::size_t(const Origin&)> pages;
  std::function<void()> http_cache;
};
// Bounds what the pages keep in `folders` (the web views' data and cache), measured as it lies on disk (Blob
// files included, which WebKit does not count) and told apart by origin (kept_storage.hpp): at once, what an
// origin past its bound (or the largest, while all together are past theirs) kept is removed; then twice a
// second the pages of each origin past a bound are stopped (storage_bound.cpp). The bound of all never stops
// nor removes a `spared` origin. Must run before any page loads.
void bound_kept_pages(std::vector<std::filesystem::path> folders, StorageBounds bounds, KeptPagesStop stop,
                      SparedOrigin spared);
// Refuses documents of another origin in the frames of a page that is not this computer's, and documents of
// an origin the storage bound stopped anywhere in the view (frames.cpp).
void keep_frames_to_the_page(Desktop& d, WebWindow& w);
// Whether the window's page is this computer's (not a team server's page, which the program's proxy serves from
// this computer) or the program's own, as its document was delivered (served_origin), never by its address
// alone (frames.cpp).
bool this_computers_page(const WebWindow& w);
// Whether the window's document was delivered by the program's own pages' handler (frames.cpp).
bool programs_own_page(const WebWindow& w);
// The origin that a document's own address names: url_origin, but none for a Blob's address, whose document was
// made in a page and delivered by no server (the origin inside it is its maker's) (frames.cpp).
std::optional<Origin> own_origin(std::string_view url);

// What is known of the page that asks for something in a view (WebKit does not say which frame asked): the
// origin of the view's page when its address can be read and no document of another origin has been in a
// frame of it; none otherwise (dialogs.cpp).
std::optional<std::string> asking_origin(WebKitWebView* view);

// The lines a window's pages make the program log (what they asked for and were refused): the pages of one origin
// in one window write at most kPageLogBytes, all pages of a run kPagesLogBytes; past that their lines are
// counted, and the count is written, as a line of the share, once the window shows another origin (where the
// share still holds it) or closes (past the share of all pages, once when the program ends). Main thread only
// (page_log.cpp). A page's console has a bound of its own (bridge.cpp).
inline constexpr std::size_t kPageLogBytes = 64 * 1024;
inline constexpr std::size_t kPagesLogBytes = 4 * 1024 * 1024;
void page_log_line(const WebWindow* w, const std::string& text);
// The window that shows the view, if any.
const WebWindow* window_showing(WebKitWebView* view);
template <class... A>
void page_log(const WebWindow* w, fmt::format_string<A...> format, A&&... args) {
  page_log_line(w, fmt::format(fmt::runtime(fmt::string_view(format)), log_detail::bounded(std::forward<A>(args))...));
}
// Writes the count of lines left out for the origins the window no longer shows (all of them once it closes).
void page_log_settle(const WebWindow& w, bool closing);
// Writes the count of lines left out that no share held, of windows that closed; when the program ends.
void page_log_end();

// The dialogs that a page's engine opens for the view's pages (dialogs.cpp): the file chooser and a page's
// alert, confirm and prompt as questions to the person; printing, the colour chooser and sign-in refused.
void govern_page_dialogs(Desktop& d, WebKitWebView* view);

// The program's own arguments (without the program name).
std::vector<std::string> own_arguments();

// Registers this program as the handler of URLs of the scheme (a desktop entry with its scheme handler).
void register_url_scheme(const std::string& identifier, const std::string& product_name, const std::string& scheme);

}  // namespace kavelo::webview
