// The application handle and the window system it drives.
//
// `AppHandle` is a cheap copy that every command, task and event handler carries: it reaches the
// application's identity, the registered runtime states (one per type), the async runtime and the
// window system. `WindowSystem` is the seam between the shell and the desktop toolkit: the real
// backend (GTK + WebKitGTK) lives in platform/webview/, tests use a recording fake.
#pragma once
#include <nlohmann/json.hpp>

#include <any>
#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "platform/locked.hpp"

namespace kavelo {

class Runtime;

struct AppIdentity {
  std::string product_name = "Kavelo";
  std::string version = "2.1.23";
  std::string identifier = "ai.kavelo.desktop";
};

// One registered runtime state per type, created at start-up and alive as long as the program.
class StateRegistry {
 public:
  template <class T>
  void manage(std::shared_ptr<T> state) {
    states_.with([&](auto& states) { states[std::type_index(typeid(T))] = std::move(state); });
  }
  // The state of that type, or null when none is registered.
  template <class T>
  std::shared_ptr<T> try_get() const {
    return states_.with([](const auto& states) -> std::shared_ptr<T> {
      auto it = states.find(std::type_index(typeid(T)));
      if (it == states.end()) return nullptr;
      return std::static_pointer_cast<T>(it->second);
    });
  }

 private:
  Locked<std::unordered_map<std::type_index, std::shared_ptr<void>>> states_;
};

struct WindowOptions {
  std::string label;
  std::string url;                  // first address: "kavelo-app://localhost/..." or http(s)
  std::string title;
  int width = 800, height = 600;
  std::optional<std::pair<int, int>> min_size;
  bool resizable = true;
  bool maximizable = true;
  bool center = false;
  bool visible = true;
  bool focused = true;
  bool transparent_title_bar = false;  // the title bar over the page, title hidden
  std::optional<std::pair<int, int>> traffic_light_position;
  std::string initialization_script;   // runs at document start, top frame only, on every page
};

// Events of the whole application, delivered on the main thread.
enum class RunEventKind { Ready, Reopen, ExitRequested, Exit, WindowCloseRequested, WindowDestroyed };

struct RunEvent {
  RunEventKind kind;
  std::string window_label;  // for window events
  // Set to true by a handler to keep the window (close requested) or the program (exit requested) alive.
  bool prevent = false;
};

// The platform's standard menu items: their action is the toolkit's, the shell only gives the label.
enum class PredefinedMenuItem {
  Custom, About, Services, Hide, HideOthers, ShowAll, Quit, CloseWindow, Undo, Redo, Cut, Copy, Paste, SelectAll,
  Fullscreen, Minimize, Maximize, BringAllToFront
};

struct MenuItem {
  std::string id;          // empty for a separator
  std::string label;
  std::string accelerator;  // e.g. "CmdOrCtrl+K", empty for none
  bool enabled = true;
  std::vector<MenuItem> children;  // a submenu when not empty
  bool is_separator = false;
  PredefinedMenuItem predefined = PredefinedMenuItem::Custom;  // else a standard item of the platform
};

struct MessageDialog {
  std::string title;
  std::string message;
  std::string ok_label;
  std::string cancel_label;
};

// The toolkit seam. Every call may come from any thread; the backend posts work to the main loop.
class WindowSystem {
 public:
  virtual ~WindowSystem() = default;

  // Windows, by label.
  virtual std::expected<void, std::string> create_window(const WindowOptions& options) = 0;
  virtual bool has_window(const std::string& label) = 0;
  virtual void navigate(const std::string& label, const std::string& url) = 0;
  // The committed top-level address that the window shows, when known.
  virtual std::optional<std::string> current_url(const std::string& label) = 0;
  virtual void show(const std::string& label) = 0;
  virtual void hide(const std::string& label) = 0;
  virtual void unminimize(const std::string& label) = 0;
  virtual void unmaximize(const std::string& label) = 0;
  virtual void focus(const std::string& label) = 0;
  virtual void center(const std::string& label) = 0;
  virtual void set_size(const std::string& label, int width, int height) = 0;
  virtual void set_min_size(const std::string& label, std::optional<std::pair<int, int>> size) = 0;
  virtual void set_resizable(const std::string& label, bool on) = 0;
  virtual void set_maximizable(const std::string& label, bool on) = 0;
  virtual void set_fullscreen(const std::string& label, bool on) = 0;
  virtual void request_attention(const std::string& label) = 0;
  virtual void eval(const std::string& label, const std::string& script) = 0;

  // Sends an event to every page that listens for it.
  // The payload keeps its members in the order given, so records reach pages in field order.
  virtual void emit(const std::string& event, const nlohmann::ordered_json& payload) = 0;

  // Menu, global shortcut, dialogs, opener, process.
  virtual std::expected<void, std::string> set_menu(const std::vector<MenuItem>& menu) = 0;
  // The application-wide handler of menu events: the id of the custom item chosen. Main thread.
  virtual void set_menu_event_handler(std::function<void(const std::string& id)> handler) { (void)handler; }
  virtual std::expected<void, std::string> register_shortcut(const std::string& accelerator,
                                                            std::function<void()> on_pressed) = 0;
  // Questions to the person in the system's dialogs. Neither waits: each shows its dialog and calls its
  // callback once, on the main thread, with the answer: whether the ok button was chosen, the folder chosen.
  // A dialog closed unanswered, or one that cannot be shown, answers no (no folder). The cancel button is the
  // default, and a key already down when the dialog gets the keyboard answers nothing.
  virtual void confirm(const MessageDialog& dialog, std::function<void(bool ok)> answered) = 0;
  virtual void pick_folder(const std::string& title, std::function<void(std::optional<std::string>)> chosen) = 0;
  virtual std::expected<void, std::string> open_external(const std::string& url) = 0;
  // Whether the system opener shows the system's settings panes by their addresses
  // ("x-apple.systempreferences:…"). A Mac's does; this platform has no such panes, so its backend says no.
  virtual bool opens_settings_panes() const { return false; }
  virtual void exit(int code) = 0;
  virtual void restart() = 0;
};

// The answer header through which the server of a page's document says who served it. The window keeps
// its value from the answer of the document it committed, so that a page's rights can follow where it came
// from rather than what its address names now.
inline constexpr const char* kServedByHeader = "x-kavelo-served-by";

// A page command as it reaches the shell: who called (window, committed address, and the value of
// kServedByHeader in the answer that brought the document, empty when it had none), what, and how to answer.
struct Invocation {
  std::string window_label;
  std::string page_url;
  std::string command;
  nlohmann::json args = nlohmann::json::object();
  // Resolves (value) or rejects (error value: a text, or an object where a command says so) the page's call.
  // Answers keep their members in the order the command wrote them (records in field order).
  std::function<void(std::expected<nlohmann::ordered_json, nlohmann::ordered_json>)> respond;
  std::string page_served_by;
};

// The one place on screen for a question to the person. The program's own questions and the dialogs that a
// page's engine opens (a file to attach, a page's confirm) take it in turn, so that never two stand at once and
// none opens beside another; whoever finds it taken is refused. Any thread.
class QuestionPlace {
 public:
  // Takes the place when it is free; answers whether it did.
  bool take() { return !taken_.exchange(true); }
  void give_back() { taken_.store(false); }

 private:
  std::atomic<bool> taken_{false};
};

struct AppShared {
  AppIdentity identity;
  std::shared_ptr<QuestionPlace> question_place = std::make_shared<QuestionPlace>();
  StateRegistry states;
  Runtime* runtime = nullptr;
  std::shared_ptr<WindowSystem> windows;
  // The application's resource folder (the bundled engine lies below it), when the framework knows it.
  std::optional<std::filesystem::path> resource_dir;
};

class AppHandle {
 public:
  AppHandle() = default;
  explicit AppHandle(std::shared_ptr<AppShared> shared) : s_(std::move(shared)) {}

  const AppIdentity& identity() const { return s_->identity; }
  StateRegistry& states() const { return s_->states; }
  template <class T>
  std::shared_ptr<T> state() const { return s_->states.try_get<T>(); }
  Runtime& runtime() const { return *s_->runtime; }
  bool has_runtime() const { return s_ && s_->runtime; }
  WindowSystem& windows() const { return *s_->windows; }
  bool has_windows() const { return s_ && s_->windows; }
  const std::shared_ptr<QuestionPlace>& question_place() const { return s_->question_place; }
  const std::optional<std::filesystem::path>& resource_dir() const { return s_->resource_dir; }
  explicit operator bool() const { return static_cast<bool>(s_); }

 private:
  friend class WeakAppHandle;
  std::shared_ptr<AppShared> s_;
};

// A reference to the application that does not keep it alive. Callbacks that the window system keeps hold
// one: the application owns the window system, so a callback holding the application itself would form a
// cycle that is never freed.
class WeakAppHandle {
 public:
  explicit WeakAppHandle(const AppHandle& app) : s_(app.s_) {}
  // The application while it lives; an empty handle once it is gone.
  AppHandle lock() const {
    auto shared = s_.lock();
    return shared ? AppHandle(std::move(shared)) : AppHandle();
  }

 private:
  std::weak_ptr<AppShared> s_;
};

}  // namespace kavelo
