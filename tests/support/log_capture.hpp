// The program's log lines captured, instead of written, for as long as the object lives.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "platform/locked.hpp"
#include "platform/log.hpp"

namespace kavelo::testing {

class LogCapture {
 public:
  LogCapture() {
    set_log_sink([this](std::string_view line) { lines_.with([&](auto& lines) { lines.emplace_back(line); }); });
  }
  ~LogCapture() { set_log_sink({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const { return lines_.get(); }
  bool has(std::string_view text) const {
    for (const auto& l : lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  void clear() { lines_.set({}); }

 private:
  Locked<std::vector<std::string>> lines_;
};

}  // namespace kavelo::testing
