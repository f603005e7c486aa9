#include "platform/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace kavelo {
namespace {
std::mutex sink_mutex;
LogSink sink;
}  // namespace

void set_log_sink(LogSink s) {
  std::lock_guard lock(sink_mutex);
  sink = std::move(s);
}

void log_line(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 10);
  line.append("[kavelo] ").append(text).push_back('\n');
  {
    std::lock_guard lock(sink_mutex);
    if (sink) {
      sink(std::string_view(line).substr(0, line.size() - 1));
      return;
    }
  }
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
