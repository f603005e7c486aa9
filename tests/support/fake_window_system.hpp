// A window system that keeps windows as plain records and writes down every request, in place of the
// desktop toolkit. Requests on a window that does not exist are recorded and otherwise ignored, as the real
// backend ignores them.
#pragma once
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/app.hpp"

namespace kavelo::testing {

class FakeWindowSystem final : public WindowSystem {
 public:
  struct Window {
    WindowOptions options;  // as created
    std::string url;        // the page it shows now
    bool visible = true;
    bool minimized = false;
    bool maximized = false;
    bool focused = false;
    bool fullscreen = false;
    bool attention = false;
    int width = 0, height = 0;
    std::optional<std::pair<int, int>> min_size;
    bool resizable = true, maximizable = true;
  };

  // Test set-up.
  void add_window(const std::string& label, const std::string& url = {});
  void remove_window(const std::string& label);  // as when the person closed it
  void minimize(const std::string& label);
  void fail_create_window(std::optional<std::string> error);
  void fail_open_external(std::optional<std::string> error);
  // Stands for a Mac's opener, which shows settings panes (the default is this platform's, which has none).
  void set_opens_settings_panes(bool on);
  void fail_set_menu(std::optional<std::string> error);
  void fail_register_shortcut(std::optional<std::string> error);  // as when another program holds the keys
  void answer_pick_folder(std::optional<std::string> path);
  // Runs the handler of a registered global shortcut, as a key press would.
  bool press_shortcut(const std::string& accelerator);

  // What happened.
  std::optional<Window> window(const std::string& label) const;
  // One line per request, "operation label [detail]", e.g. "show main", "navigate main http://x/".
  std::vector<std::string> calls() const;
  std::vector<std::string> calls_for(const std::string& label) const;
  void clear_calls();
  std::vector<std::pair<std::string, nlohmann::ordered_json>> emitted() const;
  std::vector<std::string> opened_urls() const;
  std::vector<std::vector<MenuItem>> menus() const;
  std::vector<std::pair<std::string, std::string>> scripts() const;  // (label, script) of eval
  std::vector<std::string> picker_titles() const;
  std::vector<MessageDialog> dialogs() const;  // every confirm, as asked
  std::optional<int> exit_code() const;
  int restarts() const;

  // WindowSystem.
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
  std::expected<void, std::string> register_shortcut(const std::string& accelerator,
                                                    std::function<void()> on_pressed) override;
  void pick_folder(const std::string& title, std::function<void(std::optional<std::string>)> chosen) override;
  void confirm(const MessageDialog& dialog, std::function<void(bool)> answered) override;
  std::expected<void, std::string> open_external(const std::string& url) override;
  bool opens_settings_panes() const override;
  void exit(int code) override;
  void restart() override;

  // The answer of confirm (true: the ok button); the dialogs shown are recorded as calls. Dialogs answer at
  // once, unless held: then each stays open until a test answers it (the folder chooser's yes gives the
  // folder of answer_pick_folder).
  void answer_confirm(bool ok);
  void hold_dialogs();
  std::size_t dialogs_open() const;
  // Answers the dialog held longest; false when none is open.
  bool answer_held_dialog(bool yes);
  // Hands every address that open_external accepts to `hook` (on the calling thread, after it was
  // recorded), which answers in the opener's place: a test's browser.
  void on_open_external(std::function<std::expected<void, std::string>(const std::string& url)> hook);
  // Also hands every emitted event to `hook`, on the emitting thread, after it was recorded.
  void on_emit(std::function<void(const std::string& event, const nlohmann::ordered_json& payload)> hook);

 private:
  // Records the request and, when the window exists, applies `change` to it.
  template <class F>
  void on_window(const std::string& label, std::string call, F change);

  mutable std::mutex m_;
  std::map<std::string, Window> windows_;
  std::vector<std::string> calls_;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> emitted_;
  std::function<void(const std::string&, const nlohmann::ordered_json&)> emit_hook_;
  std::vector<std::string> opened_;
  std::function<std::expected<void, std::string>(const std::string&)> open_hook_;
  std::vector<std::vector<MenuItem>> menus_;
  std::vector<std::pair<std::string, std::string>> scripts_;
  std::vector<std::string> picker_titles_;
  std::vector<MessageDialog> dialogs_;
  std::map<std::string, std::function<void()>> shortcuts_;
  std::optional<std::string> create_error_, open_error_, menu_error_, shortcut_error_;
  std::optional<std::string> picked_;
  bool confirm_answer_ = true;
  bool holding_ = false;
  std::vector<std::function<void(bool)>> held_;
  bool opens_panes_ = false;
  std::optional<int> exit_code_;
  int restarts_ = 0;
};

// An application handle over `windows` (and `runtime`, when given) with all runtime states registered.
AppHandle make_test_app(std::shared_ptr<FakeWindowSystem> windows, Runtime* runtime = nullptr,
                        std::optional<std::filesystem::path> resource_dir = std::nullopt);

}  // namespace kavelo::testing
