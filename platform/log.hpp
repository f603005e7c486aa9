// The shell's log: plain lines on standard error, each beginning "[kavelo] ".
#pragma once
#include <fmt/format.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

namespace kavelo {

// Much of what the log says comes from elsewhere (a server's name or answer, a page's text, a link, a file),
// so its size is not the program's to choose. Each text given to klog is cut at kLogTextBytes, the whole
// line at kLogLineBytes, and one run writes at most kLogRunBytes of lines; past that the log says so once
// and takes no more lines.
inline constexpr std::size_t kLogTextBytes = 8 * 1024;
inline constexpr std::size_t kLogLineBytes = 64 * 1024;
inline constexpr std::size_t kLogRunBytes = std::size_t{64} << 20;

// Writes "[kavelo] " + text + "\n" to standard error in one write, so lines from threads never interleave.
// Control characters in the text are written escaped, so that a name or an answer from elsewhere that holds
// a line break cannot write a line of its own; a text whose line would be longer than kLogLineBytes as
// written (its start and line break included) is cut.
void log_line(std::string_view text);

// The text with its control characters written out: "\n", "\r", "\t", "\x1b" for the other C0 characters
// and DEL, "\u009b" for the C1 characters; everything else as it is.
std::string escape_controls(std::string_view text);

// The text as the log keeps it: whole when it has at most `bytes` bytes, else its first bytes up to a
// character's start and the mark " [cut at <n> bytes]".
std::string cut_for_log(std::string_view text, std::size_t bytes = kLogTextBytes);

namespace log_detail {
// A text argument of klog, written cut.
struct CutText {
  std::string_view text;
};
template <class A>
decltype(auto) bounded(A&& a) {
  if constexpr (std::is_convertible_v<A&&, std::string_view>) return CutText{std::string_view(a)};
  else return std::forward<A>(a);
}
}  // namespace log_detail

// fmt's placeholders; every text argument is cut at kLogTextBytes, whoever passes it.
template <class... A>
void klog(fmt::format_string<A...> format, A&&... args) {
  log_line(fmt::format(fmt::runtime(fmt::string_view(format)), log_detail::bounded(std::forward<A>(args))...));
}

// Tests capture log lines instead of writing them; an empty function restores standard error.
using LogSink = std::function<void(std::string_view line)>;
void set_log_sink(LogSink sink);

// Tests only: sets the bound of one run's lines and starts the count of this run afresh.
void set_log_run_bytes(std::size_t bytes);

}  // namespace kavelo

template <>
struct fmt::formatter<kavelo::log_detail::CutText> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const kavelo::log_detail::CutText& t, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(kavelo::cut_for_log(t.text), ctx);
  }
};
