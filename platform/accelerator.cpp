/*
 * Turns the framework's accelerator text into an Accelerator and writes it back in GTK's form.
 * parse_accelerator splits the text at "+" and reads each part as a modifier or as the one key,
 * which must come last. key_name maps the key's spelling to the toolkit's name through the two
 * tables. parse_global_shortcut runs the same parse and then requires Control, Alt or Super unless
 * the key is a function key.
 */
#include "platform/accelerator.hpp"

#include <array>
#include <cctype>
#include <utility>

#include "platform/text.hpp"

namespace kavelo {
namespace {

// Named keys of the accelerator syntax and the toolkit's names for them.
constexpr std::array<std::pair<std::string_view, std::string_view>, 40> kNamedKeys{{
    {"space", "space"},       {"enter", "Return"},       {"return", "Return"},     {"tab", "Tab"},
    {"backspace", "BackSpace"}, {"delete", "Delete"},    {"escape", "Escape"},     {"esc", "Escape"},
    {"insert", "Insert"},     {"home", "Home"},          {"end", "End"},           {"pageup", "Page_Up"},
    {"pagedown", "Page_Down"}, {"up", "Up"},             {"down", "Down"},         {"left", "Left"},
    {"right", "Right"},       {"arrowup", "Up"},         {"arrowdown", "Down"},    {"arrowleft", "Left"},
    {"arrowright", "Right"},  {"plus", "plus"},          {"minus", "minus"},       {"comma", "comma"},
    {"period", "period"},     {"slash", "slash"},        {"backslash", "backslash"}, {"semicolon", "semicolon"},
    {"quote", "apostrophe"},  {"backquote", "grave"},    {"bracketleft", "bracketleft"},
    {"bracketright", "bracketright"}, {"equal", "equal"}, {"printscreen", "Print"}, {"capslock", "Caps_Lock"},
    {"numlock", "Num_Lock"},  {"scrolllock", "Scroll_Lock"}, {"pause", "Pause"},  {"menu", "Menu"},
    {"numpadenter", "KP_Enter"},
}};

// Single punctuation characters, mapped to the names kNamedKeys gives their spelled-out forms, so
// "Ctrl+," and "Ctrl+comma" parse to equal accelerators.
constexpr std::array<std::pair<char, std::string_view>, 12> kPunctuation{{
    {'+', "plus"}, {',', "comma"}, {'.', "period"}, {'/', "slash"}, {'\\', "backslash"}, {';', "semicolon"}, {'\'', "apostrophe"},
    {'`', "grave"}, {'[', "bracketleft"}, {']', "bracketright"}, {'-', "minus"}, {'=', "equal"},
}};

// The cast to unsigned char keeps bytes above 127 from reaching tolower as negative values, which
// it does not accept.
std::string lower(std::string_view s) {
  std::string o(s);
  for (char& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return o;
}

// Tries, in order: one letter, digit or punctuation character; "KeyX"; "DigitN"; "F" with a
// number; then the named keys. Matching ignores case, but the error quotes the token as written.
std::expected<std::string, std::string> key_name(std::string_view token) {
  if (token.size() == 1) {
    const auto c = static_cast<unsigned char>(token[0]);
    // Letters become lower case ("K" gives "k"), the form GTK's text expects.
    if (std::isalnum(c)) return std::string(1, static_cast<char>(std::tolower(c)));
    for (const auto& [p, name] : kPunctuation)
      if (p == token[0]) return std::string(name);
  }
  const std::string l = lower(token);
  // "KeyK" lowers to "keyk" and gives "k"; only a single letter may follow "key".
  if (l.size() == 4 && l.starts_with("key") && std::isalpha(static_cast<unsigned char>(l[3]))) return l.substr(3);
  if (l.size() == 6 && l.starts_with("digit") && std::isdigit(static_cast<unsigned char>(l[5]))) return l.substr(5);
  if (l.size() >= 2 && l[0] == 'f') {
    // The '+' test refuses a sign before the number ("f+5"); the result has a capital F ("f5"
    // gives "F5"), which parse_global_shortcut relies on.
    if (auto n = parse_unsigned(l.substr(1), 24); n && *n >= 1 && l[1] != '+') return "F" + std::to_string(*n);
  }
  for (const auto& [name, gtk] : kNamedKeys)
    if (name == l) return std::string(gtk);
  return std::unexpected("unknown key: " + std::string(token));
}

}  // namespace

// Example "Ctrl++": "Ctrl" sets control, then the '+' at the new start is skipped as a separator,
// leaving "+" as the token, which is the plus key. With "a+b", "b" arrives once a key is held and
// is refused.
std::expected<Accelerator, std::string> parse_accelerator(std::string_view text) {
  const std::string t = trim(text);
  if (t.empty()) return std::unexpected(std::string("empty shortcut"));
  Accelerator a;
  bool have_key = false;
  std::size_t start = 0;
  while (start <= t.size()) {
    std::size_t plus = t.find('+', start);
    // A "+" right after a separator is the plus key itself ("Ctrl++").
    if (plus == start && plus != std::string::npos) plus = t.find('+', start + 1);
    std::string_view token = std::string_view(t).substr(start, plus == std::string::npos ? std::string::npos : plus - start);
    const std::string l = lower(token);
    if (token.empty()) return std::unexpected(std::string("empty part in shortcut"));
    if (have_key) return std::unexpected("a key must come last: " + std::string(token));
    // A modifier given twice ("Ctrl+Control+K") is accepted; the flag is just set again.
    if (l == "cmdorctrl" || l == "commandorcontrol" || l == "cmd" || l == "command" || l == "ctrl" ||
        l == "control") {
      a.control = true;
    } else if (l == "alt" || l == "option") {
      a.alt = true;
    } else if (l == "shift") {
      a.shift = true;
    } else if (l == "super" || l == "meta") {
      a.super = true;
    } else {
      auto k = key_name(token);
      if (!k) return std::unexpected(k.error());
      a.key = *k;
      have_key = true;
    }
    if (plus == std::string::npos) break;
    start = plus + 1;
    // A trailing separator, as in "Ctrl+", ends here; "Ctrl++" never does, since its last '+' is
    // read as the key.
    if (start == t.size()) return std::unexpected(std::string("missing key"));
  }
  // Modifiers alone, e.g. "Ctrl+Shift", end the loop without a key.
  if (!have_key) return std::unexpected(std::string("missing key"));
  return a;
}

// A parse error passes through unchanged; the extra rule is only checked on a parsed accelerator.
std::expected<Accelerator, std::string> parse_global_shortcut(std::string_view text) {
  auto a = parse_accelerator(text);
  // A function key types nothing, so it may stand alone (or with Shift).
  const bool function_key = a && a->key.size() >= 2 && a->key[0] == 'F' && a->key[1] >= '1' && a->key[1] <= '9';
  if (a && !a->control && !a->alt && !a->super && !function_key)
    return std::unexpected("a global shortcut needs Ctrl, Alt or Super, or a function key (F1 to F24): " + trim(text));
  return a;
}

// The modifiers always come out in this order, whatever order the text gave: "Shift+Ctrl+K" gives
// "<Control><Shift>k".
std::string gtk_accelerator_text(const Accelerator& a) {
  std::string s;
  if (a.control) s += "<Control>";
  if (a.alt) s += "<Alt>";
  if (a.shift) s += "<Shift>";
  if (a.super) s += "<Super>";
  return s + a.key;
}

}  // namespace kavelo
