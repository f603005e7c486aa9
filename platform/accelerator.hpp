// Keyboard accelerators in the framework's text form ("CmdOrCtrl+Shift+K", "Alt+Space", "CmdOrCtrl+,"):
// modifiers joined by "+", then one key. Parsing is toolkit-free; the desktop backend turns the result into
// its own form (on this platform Cmd, CmdOrCtrl and Ctrl all mean the Control key; Super is the logo key).
#pragma once
#include <expected>
#include <string>
#include <string_view>

namespace kavelo {

struct Accelerator {
  bool control = false;
  bool alt = false;
  bool shift = false;
  bool super = false;
  std::string key;  // the toolkit's key name: "a".."z", "0".."9", "space", "comma", "F5", "Return", ...

  bool operator==(const Accelerator&) const = default;
};

// Parses one accelerator; the error names what is wrong ("unknown key: Foo", "missing key", ...).
std::expected<Accelerator, std::string> parse_accelerator(std::string_view text);

// A shortcut for the whole display: an accelerator holding Control, Alt or Super, or a function key (F1 to
// F24), with or without Shift. Any other key would be taken (or, with Shift alone, a capital) from every
// program the person types in.
std::expected<Accelerator, std::string> parse_global_shortcut(std::string_view text);

// GTK's text form of an accelerator: "<Control><Shift>k".
std::string gtk_accelerator_text(const Accelerator& a);

}  // namespace kavelo
