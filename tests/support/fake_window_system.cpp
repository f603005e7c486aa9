/*
 * Fakes the window system for tests. Each platform call appends a text line such as "show main" to
 * one call log, and per-label Window records hold the state those calls change. Setup methods seed
 * windows or make later calls fail. Dialog calls either answer at once from a preset answer or,
 * after hold_dialogs, queue their callbacks for answer_held_dialog. Callbacks, hooks and shortcut
 * handlers are copied under the mutex and run after it is released, so they can call back into
 * this object.
 */
#include "support/fake_window_system.hpp"

#include <fmt/format.h>

#include "src/shell/app_states.hpp"

namespace kavelo::testing {

// Logs the call even when no window has the label; the change runs only on an existing window, and
// only while the lock is held.
template <class F>
void FakeWindowSystem::on_window(const std::string& label, std::string call, F change) {
  std::lock_guard lock(m_);
  calls_.push_back(std::move(call));
  if (auto it = windows_.find(label); it != windows_.end()) change(it->second);
}

// Seeds a window without logging a call, so test setup stays out of calls().
void FakeWindowSystem::add_window(const std::string& label, const std::string& url) {
  std::lock_guard lock(m_);
  Window w;
  w.options.label = label;
  w.options.url = url;
  w.url = url;
  windows_[label] = std::move(w);
}

// Unlogged removal; later calls on the label are still logged but change nothing.
void FakeWindowSystem::remove_window(const std::string& label) {
  std::lock_guard lock(m_);
  windows_.erase(label);
}

void FakeWindowSystem::minimize(const std::string& label) {
  std::lock_guard lock(m_);
  // Also unlogged, and a missing label is ignored.
  if (auto it = windows_.find(label); it != windows_.end()) it->second.minimized = true;
}

// An error makes every later create_window fail with it, until nullopt is passed here.
void FakeWindowSystem::fail_create_window(std::optional<std::string> error) {
  std::lock_guard lock(m_);
  create_error_ = std::move(error);
}

void FakeWindowSystem::fail_open_external(std::optional<std::string> error) {
  std::lock_guard lock(m_);
  open_error_ = std::move(error);
}

void FakeWindowSystem::set_opens_settings_panes(bool on) {
  std::lock_guard lock(m_);
  opens_panes_ = on;
}

bool FakeWindowSystem::opens_settings_panes() const {
  std::lock_guard lock(m_);
  return opens_panes_;
}

void FakeWindowSystem::fail_set_menu(std::optional<std::string> error) {
  std::lock_guard lock(m_);
  menu_error_ = std::move(error);
}

void FakeWindowSystem::fail_register_shortcut(std::optional<std::string> error) {
  std::lock_guard lock(m_);
  shortcut_error_ = std::move(error);
}

void FakeWindowSystem::answer_pick_folder(std::optional<std::string> path) {
  std::lock_guard lock(m_);
  picked_ = std::move(path);
}

void FakeWindowSystem::answer_confirm(bool ok) {
  std::lock_guard lock(m_);
  confirm_answer_ = ok;
}

bool FakeWindowSystem::press_shortcut(const std::string& accelerator) {
  std::function<void()> handler;
  {
    std::lock_guard lock(m_);
    auto it = shortcuts_.find(accelerator);
    // Returns false when nothing is registered for the accelerator.
    if (it == shortcuts_.end()) return false;
    handler = it->second;
  }
  handler();
  return true;
}

// Returns a copy, so later calls do not change it.
std::optional<FakeWindowSystem::Window> FakeWindowSystem::window(const std::string& label) const {
  std::lock_guard lock(m_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> FakeWindowSystem::calls() const {
  std::lock_guard lock(m_);
  return calls_;
}

// Matches on the text after the first space. For "main", both "set_size main 800x600" and "show
// main" count, but "show mainframe" does not. Entries with no space, such as "set_menu" or
// "restart", never count.
std::vector<std::string> FakeWindowSystem::calls_for(const std::string& label) const {
  std::lock_guard lock(m_);
  std::vector<std::string> out;
  for (const auto& c : calls_) {
    auto space = c.find(' ');
    if (space == std::string::npos) continue;
    auto rest = std::string_view(c).substr(space + 1);
    if (rest == label || rest.starts_with(label + " ")) out.push_back(c);
  }
  return out;
}

// Clears only the call log; emitted events, menus, scripts and dialogs stay.
void FakeWindowSystem::clear_calls() {
  std::lock_guard lock(m_);
  calls_.clear();
}

std::vector<std::pair<std::string, nlohmann::ordered_json>> FakeWindowSystem::emitted() const {
  std::lock_guard lock(m_);
  return emitted_;
}

std::vector<std::string> FakeWindowSystem::opened_urls() const {
  std::lock_guard lock(m_);
  return opened_;
}

std::vector<std::vector<MenuItem>> FakeWindowSystem::menus() const {
  std::lock_guard lock(m_);
  return menus_;
}

std::vector<std::pair<std::string, std::string>> FakeWindowSystem::scripts() const {
  std::lock_guard lock(m_);
  return scripts_;
}

std::vector<std::string> FakeWindowSystem::picker_titles() const {
  std::lock_guard lock(m_);
  return picker_titles_;
}

std::optional<int> FakeWindowSystem::exit_code() const {
  std::lock_guard lock(m_);
  return exit_code_;
}

int FakeWindowSystem::restarts() const {
  std::lock_guard lock(m_);
  return restarts_;
}

std::expected<void, std::string> FakeWindowSystem::create_window(const WindowOptions& options) {
  std::lock_guard lock(m_);
  calls_.push_back(fmt::format("create_window {} {}", options.label, options.url));
  // The failed attempt is still logged, and no window is made or changed.
  if (create_error_) return std::unexpected(*create_error_);
  Window w;
  w.options = options;
  w.url = options.url;
  w.visible = options.visible;
  w.focused = options.focused;
  w.width = options.width;
  w.height = options.height;
  w.min_size = options.min_size;
  w.resizable = options.resizable;
  w.maximizable = options.maximizable;
  // Creating a label that already exists replaces its whole record.
  windows_[options.label] = std::move(w);
  return {};
}

bool FakeWindowSystem::has_window(const std::string& label) {
  std::lock_guard lock(m_);
  return windows_.contains(label);
}

void FakeWindowSystem::navigate(const std::string& label, const std::string& url) {
  // Only the current URL changes; options.url keeps the URL the window was created with.
  on_window(label, fmt::format("navigate {} {}", label, url), [&](Window& w) { w.url = url; });
}

std::optional<std::string> FakeWindowSystem::current_url(const std::string& label) {
  std::lock_guard lock(m_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second.url;
}

void FakeWindowSystem::show(const std::string& label) {
  on_window(label, "show " + label, [](Window& w) { w.visible = true; });
}

void FakeWindowSystem::hide(const std::string& label) {
  on_window(label, "hide " + label, [](Window& w) { w.visible = false; });
}

void FakeWindowSystem::unminimize(const std::string& label) {
  on_window(label, "unminimize " + label, [](Window& w) { w.minimized = false; });
}

void FakeWindowSystem::unmaximize(const std::string& label) {
  on_window(label, "unmaximize " + label, [](Window& w) { w.maximized = false; });
}

void FakeWindowSystem::focus(const std::string& label) {
  on_window(label, "focus " + label, [](Window& w) { w.focused = true; });
}

void FakeWindowSystem::center(const std::string& label) {
  // Logged only, since the record has no position to change.
  on_window(label, "center " + label, [](Window&) {});
}

void FakeWindowSystem::set_size(const std::string& label, int width, int height) {
  on_window(label, fmt::format("set_size {} {}x{}", label, width, height), [&](Window& w) {
    w.width = width;
    w.height = height;
  });
}

void FakeWindowSystem::set_min_size(const std::string& label, std::optional<std::pair<int, int>> size) {
  // The log shows "none" when the minimum is removed and WIDTHxHEIGHT otherwise, e.g.
  // "set_min_size main 400x300".
  std::string detail = size ? fmt::format("{}x{}", size->first, size->second) : "none";
  on_window(label, fmt::format("set_min_size {} {}", label, detail), [&](Window& w) { w.min_size = size; });
}

void FakeWindowSystem::set_resizable(const std::string& label, bool on) {
  // The flag is printed as true or false, e.g. "set_resizable main false".
  on_window(label, fmt::format("set_resizable {} {}", label, on), [&](Window& w) { w.resizable = on; });
}

void FakeWindowSystem::set_maximizable(const std::string& label, bool on) {
  on_window(label, fmt::format("set_maximizable {} {}", label, on), [&](Window& w) { w.maximizable = on; });
}

void FakeWindowSystem::set_fullscreen(const std::string& label, bool on) {
  on_window(label, fmt::format("set_fullscreen {} {}", label, on), [&](Window& w) { w.fullscreen = on; });
}

void FakeWindowSystem::request_attention(const std::string& label) {
  on_window(label, "request_attention " + label, [](Window& w) { w.attention = true; });
}

void FakeWindowSystem::eval(const std::string& label, const std::string& script) {
  // The script is recorded even when the window is missing; the lock is taken again after
  // on_window releases it.
  on_window(label, "eval " + label, [](Window&) {});
  std::lock_guard lock(m_);
  scripts_.emplace_back(label, script);
}

void FakeWindowSystem::emit(const std::string& event, const nlohmann::ordered_json& payload) {
  std::function<void(const std::string&, const nlohmann::ordered_json&)> hook;
  {
    std::lock_guard lock(m_);
    calls_.push_back("emit " + event);
    // Every event is logged and kept with its payload before the hook sees it.
    emitted_.emplace_back(event, payload);
    hook = emit_hook_;
  }
  if (hook) hook(event, payload);
}

void FakeWindowSystem::on_emit(std::function<void(const std::string&, const nlohmann::ordered_json&)> hook) {
  std::lock_guard lock(m_);
  emit_hook_ = std::move(hook);
}

std::expected<void, std::string> FakeWindowSystem::set_menu(const std::vector<MenuItem>& menu) {
  std::lock_guard lock(m_);
  calls_.push_back("set_menu");
  // A failing menu is logged but not kept in menus().
  if (menu_error_) return std::unexpected(*menu_error_);
  menus_.push_back(menu);
  return {};
}

std::expected<void, std::string> FakeWindowSystem::register_shortcut(const std::string& accelerator,
                                                                    std::function<void()> on_pressed) {
  std::lock_guard lock(m_);
  calls_.push_back("register_shortcut " + accelerator);
  if (shortcut_error_) return std::unexpected(*shortcut_error_);
  // Registering an accelerator again replaces its handler.
  shortcuts_[accelerator] = std::move(on_pressed);
  return {};
}

void FakeWindowSystem::pick_folder(const std::string& title, std::function<void(std::optional<std::string>)> chosen) {
  std::optional<std::string> picked;
  {
    std::lock_guard lock(m_);
    calls_.push_back("pick_folder");
    picker_titles_.push_back(title);
    // A held picker keeps the folder preset at this moment. Answering it yes gives that folder,
    // and no gives nullopt.
    if (holding_) return held_.push_back([chosen, picked = picked_](bool yes) { chosen(yes ? picked : std::nullopt); });
    // When not held, the picker gets the preset answer, which may be nullopt, as for a cancelled
    // picker.
    picked = picked_;
  }
  chosen(std::move(picked));
}

void FakeWindowSystem::confirm(const MessageDialog& dialog, std::function<void(bool)> answered) {
  bool ok = false;
  {
    std::lock_guard lock(m_);
    calls_.push_back("confirm " + dialog.title);
    dialogs_.push_back(dialog);
    // Held confirms join the same queue as held pickers and are answered in the order they were
    // made.
    if (holding_) return held_.push_back(std::move(answered));
    ok = confirm_answer_;
  }
  answered(ok);
}

void FakeWindowSystem::hold_dialogs() {
  std::lock_guard lock(m_);
  holding_ = true;
}

std::size_t FakeWindowSystem::dialogs_open() const {
  std::lock_guard lock(m_);
  // Counts only held dialogs; dialogs answered at once are not open.
  return held_.size();
}

bool FakeWindowSystem::answer_held_dialog(bool yes) {
  std::function<void(bool)> answer;
  {
    std::lock_guard lock(m_);
    if (held_.empty()) return false;
    answer = std::move(held_.front());
    // Answers the oldest held dialog first; returns false when nothing is held.
    held_.erase(held_.begin());
  }
  answer(yes);
  return true;
}

std::vector<MessageDialog> FakeWindowSystem::dialogs() const {
  std::lock_guard lock(m_);
  return dialogs_;
}

std::expected<void, std::string> FakeWindowSystem::open_external(const std::string& url) {
  std::function<std::expected<void, std::string>(const std::string&)> hook;
  {
    std::lock_guard lock(m_);
    calls_.push_back("open_external " + url);
    // A failing open is logged but not added to opened_urls(), and the hook is not called.
    if (open_error_) return std::unexpected(*open_error_);
    opened_.push_back(url);
    hook = open_hook_;
  }
  // With a hook set, its result is what the caller gets.
  if (hook) return hook(url);
  return {};
}

void FakeWindowSystem::on_open_external(std::function<std::expected<void, std::string>(const std::string& url)> hook) {
  std::lock_guard lock(m_);
  open_hook_ = std::move(hook);
}

void FakeWindowSystem::exit(int code) {
  std::lock_guard lock(m_);
  calls_.push_back(fmt::format("exit {}", code));
  // Only records the code; nothing stops.
  exit_code_ = code;
}

void FakeWindowSystem::restart() {
  std::lock_guard lock(m_);
  calls_.push_back("restart");
  ++restarts_;
}

// Builds an app around the fake with the runtime states registered. The runtime is stored as the
// given pointer, and resource_dir may be empty.
AppHandle make_test_app(std::shared_ptr<FakeWindowSystem> windows, Runtime* runtime,
                        std::optional<std::filesystem::path> resource_dir) {
  auto shared = std::make_shared<AppShared>();
  shared->windows = std::move(windows);
  shared->runtime = runtime;
  shared->resource_dir = std::move(resource_dir);
  AppHandle app(shared);
  register_runtime_states(app);
  return app;
}

}  // namespace kavelo::testing
