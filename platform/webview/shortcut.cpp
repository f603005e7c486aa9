// Global shortcuts through keybinder (X11 key grabs). The grab reports key presses only, and a held key
// repeats them; a shortcut fires once per press, and not again until its key has been let go.
#include <gdk/gdkx.h>
#include <keybinder.h>

#include <fmt/format.h>

#include "platform/accelerator.hpp"
#include "platform/webview/gtk_desktop.hpp"

namespace kavelo::webview {
namespace {

constexpr guint kReleasePollMs = 40;

struct Binding {
  std::string keystring;
  unsigned keycode = 0;
  std::function<void()> on_pressed;
  guint poll = 0;  // while the key is held
};

bool key_down(unsigned keycode) {
  GdkDisplay* d = gdk_display_get_default();
  if (!d || !GDK_IS_X11_DISPLAY(d) || keycode == 0) return false;
  char keys[32];
  XQueryKeymap(GDK_DISPLAY_XDISPLAY(d), keys);
  return (keys[keycode / 8] >> (keycode % 8)) & 1;
}

class KeybinderShortcuts final : public GlobalShortcuts {
 public:
  KeybinderShortcuts() { keybinder_init(); }
  ~KeybinderShortcuts() override {
    for (auto& b : bindings_) {
      keybinder_unbind(b->keystring.c_str(), &KeybinderShortcuts::pressed);
      if (b->poll) g_source_remove(b->poll);
    }
  }

  std::expected<void, std::string> bind(const std::string& accelerator, std::function<void()> on_pressed) override {
    auto parsed = parse_global_shortcut(accelerator);
    if (!parsed) return std::unexpected(parsed.error());
    GdkDisplay* d = gdk_display_get_default();
    if (!d || !GDK_IS_X11_DISPLAY(d)) return std::unexpected(std::string("global shortcuts need an X11 display"));
    auto b = std::make_unique<Binding>();
    b->keystring = gtk_accelerator_text(*parsed);
    b->keycode = XKeysymToKeycode(GDK_DISPLAY_XDISPLAY(d), gdk_keyval_from_name(parsed->key.c_str()));
    b->on_pressed = std::move(on_pressed);
    if (!keybinder_bind(b->keystring.c_str(), &KeybinderShortcuts::pressed, b.get()))
      return std::unexpected(fmt::format("the key combination {} is taken by another program", accelerator));
    bindings_.push_back(std::move(b));
    return {};
  }

 private:
  static void pressed(const char*, void* data) {
    auto* b = static_cast<Binding*>(data);
    if (b->poll) return;  // still held since the last press: a repeat
    b->on_pressed();
    if (!key_down(b->keycode)) return;
    b->poll = g_timeout_add(kReleasePollMs, [](gpointer p) -> gboolean {
      auto* b = static_cast<Binding*>(p);
      if (key_down(b->keycode)) return G_SOURCE_CONTINUE;
      b->poll = 0;
      return G_SOURCE_REMOVE;
    }, b);
  }

  std::vector<std::unique_ptr<Binding>> bindings_;
};

}  // namespace

std::unique_ptr<GlobalShortcuts> GlobalShortcuts::create() { return std::make_unique<KeybinderShortcuts>(); }

}  // namespace kavelo::webview
