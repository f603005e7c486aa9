#include "platform/log.hpp"

#include <unistd.h>

#include <cerrno>

#include "platform/locked.hpp"

namespace kavelo {
namespace {
Locked<LogSink> sink;
}  // namespace

void set_log_sink(LogSink s) { sink.set(std::move(s)); }

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto ch = static_cast<unsigned char>(text[i]);
    if (ch == '\n') out += "\\n";
    else if (ch == '\r') out += "\\r";
    else if (ch == '\t') out += "\\t";
    else if (ch < 0x20 || ch == 0x7f) out += fmt::format("\\x{:02x}", ch);
    // U+0080..U+009F (C2 80..C2 9F in UTF-8): terminals take some of them as commands.
    else if (ch == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f &&
             static_cast<unsigned char>(text[i + 1]) >= 0x80)
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[++i]));
    else out.push_back(static_cast<char>(ch));
  }
  return out;
}

void log_line(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 10);
  line.append("[kavelo] ").append(escape_controls(text)).push_back('\n');
  const bool sunk = sink.with([&](const LogSink& to) {
    if (to) to(std::string_view(line).substr(0, line.size() - 1));
    return static_cast<bool>(to);
  });
  if (sunk) return;
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace kavelo
