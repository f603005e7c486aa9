#include "platform/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/locked.hpp"

namespace kavelo {
namespace {
Locked<LogSink> sink;

// What this run has written to the log, and its bound. One lock, so that the line that says the bound was
// reached is the last one, whichever threads log at once.
struct RunBudget {
  std::mutex m;
  std::size_t bound = kLogRunBytes;
  std::size_t written = 0;
  bool full = false;
};
RunBudget& run_budget() {
  static RunBudget budget;
  return budget;
}

void write_out(const std::string& line) {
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

}  // namespace

void set_log_sink(LogSink s) { sink.set(std::move(s)); }

void set_log_run_bytes(std::size_t bytes) {
  RunBudget& budget = run_budget();
  std::lock_guard lock(budget.m);
  budget.bound = bytes;
  budget.written = 0;
  budget.full = false;
}

namespace {

// Escapes `text` onto `out` while `out` stays within `room` bytes; a character or an escape is
// written whole or not at all. Answers how many bytes of `text` were taken.
std::size_t escape_into(std::string& out, std::string_view text, std::size_t room) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto ch = static_cast<unsigned char>(text[i]);
    std::string piece;
    std::size_t taken = 1;
    if (ch == '\n') piece = "\\n";
    else if (ch == '\r') piece = "\\r";
    else if (ch == '\t') piece = "\\t";
    else if (ch < 0x20 || ch == 0x7f) piece = fmt::format("\\x{:02x}", ch);
    // U+0080..U+009F (C2 80..C2 9F in UTF-8): terminals take some of them as commands.
    else if (ch == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f &&
             static_cast<unsigned char>(text[i + 1]) >= 0x80) {
      piece = fmt::format("\\u{:04x}", static_cast<unsigned char>(text[i + 1]));
      taken = 2;
    } else {
      // A character's continuation bytes go with it.
      while (i + taken < text.size() && (static_cast<unsigned char>(text[i + taken]) & 0xc0) == 0x80 && ch >= 0xc0)
        ++taken;
      piece = text.substr(i, taken);
    }
    if (out.size() + piece.size() > room) break;
    out += piece;
    i += taken;
  }
  return i;
}

std::string cut_mark(std::size_t bytes) { return fmt::format(" [cut at {} bytes]", bytes); }

}  // namespace

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  escape_into(out, text, std::string::npos);
  return out;
}

std::string cut_for_log(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return std::string(text);
  // Cut before a character, not within one.
  std::size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
  return std::string(text.substr(0, end)) + cut_mark(end);
}

void log_line(std::string_view text) {
  // The bound holds for what is written: the line's start, the text escaped with the mark of a cut when there
  // is one, and its end.
  constexpr std::string_view start = "[kavelo] ";
  std::string line(start);
  const std::size_t taken = escape_into(line, text, kLogLineBytes - 1);
  if (taken < text.size()) {
    line.resize(start.size());
    const std::size_t kept = escape_into(line, text, kLogLineBytes - 1 - cut_mark(text.size()).size());
    line += cut_mark(kept);
  }
  line.push_back('\n');
  RunBudget& budget = run_budget();
  std::lock_guard lock(budget.m);
  if (budget.full) return;
  if (budget.written + line.size() > budget.bound) {
    budget.full = true;
    write_out(fmt::format("[kavelo] log: this run has written {} bytes to the log; its further lines are left out\n",
                          budget.written));
    return;
  }
  budget.written += line.size();
  write_out(line);
}

}  // namespace kavelo
