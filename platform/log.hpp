// The shell's log: plain lines on standard error, each beginning "[kavelo] ".
#pragma once
#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace kavelo {

// Writes "[kavelo] " + text + "\n" to standard error in one write, so lines from threads never interleave.
void log_line(std::string_view text);

template <class... A>
void klog(fmt::format_string<A...> format, A&&... args) {
  log_line(fmt::format(format, std::forward<A>(args)...));
}

// Tests capture log lines instead of writing them; an empty function restores standard error.
using LogSink = std::function<void(std::string_view line)>;
void set_log_sink(LogSink sink);

}  // namespace kavelo
