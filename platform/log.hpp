// The shell's log: plain lines on standard error, each beginning "[kavelo] ".
#pragma once
#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace kavelo {

// Writes "[kavelo] " + text + "\n" to standard error in one write, so lines from threads never interleave.
// Control characters in the text are written escaped, so that a name or an answer from elsewhere that holds
// a line break cannot write a line of its own.
void log_line(std::string_view text);

// The text with its control characters written out: "\n", "\r", "\t", "\x1b" for the other C0 characters
// and DEL, "\u009b" for the C1 characters; everything else as it is.
std::string escape_controls(std::string_view text);

template <class... A>
void klog(fmt::format_string<A...> format, A&&... args) {
  log_line(fmt::format(format, std::forward<A>(args)...));
}

// Tests capture log lines instead of writing them; an empty function restores standard error.
using LogSink = std::function<void(std::string_view line)>;
void set_log_sink(LogSink sink);

}  // namespace kavelo
