#include "platform/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace kavelo {
namespace {

// Standard error goes to a file while the object lives.
class StderrToFile {
 public:
  explicit StderrToFile(const std::filesystem::path& file) {
    saved_ = ::dup(STDERR_FILENO);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrToFile() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }

 private:
  int saved_ = -1;
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    out.push_back(text.substr(start, end - start));
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

// A server's name that holds a line break and the log's own prefix writes one line, not two.
TEST(Log, ANameFromElsewhereCannotWriteALineOfItsOwn) {
  testing::TempDir dir;
  const auto file = dir.path() / "stderr";
  {
    StderrToFile redirect(file);
    const std::string name = "Team\n[kavelo] team: failing over to the backup server\r\n";
    klog("team: proxy for {} on {}", name, "http://127.0.0.1:1");
  }
  EXPECT_EQ(lines_of(testing::read_file(file)),
            std::vector<std::string>{"[kavelo] team: proxy for Team\\n[kavelo] team: failing over to the backup "
                                     "server\\r\\n on http://127.0.0.1:1"});
}

TEST(Log, ControlCharactersAreWrittenOut) {
  struct Case {
    std::string text;
    std::string logged;
  } cases[] = {
      {"plain text, é and … and a \\ stay", "plain text, é and … and a \\ stay"},
      {"tab\there", "tab\\there"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"\x1b[2Jcleared", "\\x1b[2Jcleared"},
      {"del\x7f", "del\\x7f"},  // U+007F, the code point before the C1 range
      {"pad\xc2\x80" "C1", "pad\\u0080C1"},  // U+0080, the range's first
      {"csi\xc2\x9b" "2J", "csi\\u009b2J"},
      {"apc\xc2\x9f" "C1", "apc\\u009fC1"},  // U+009F, the range's last
      {"nbsp\xc2\xa0kept", "nbsp\xc2\xa0kept"},  // U+00A0, the code point after it
      {"lead byte \xc2\x7f", "lead byte \xc2\\x7f"},  // no C1 character: C2 before a byte below 0x80
      {"cut off \xc2", "cut off \xc2"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> seen;
    set_log_sink([&](std::string_view line) { seen.emplace_back(line); });
    log_line(c.text);
    set_log_sink({});
    EXPECT_EQ(seen, std::vector<std::string>{"[kavelo] " + c.logged}) << c.logged;
  }
}

}  // namespace
}  // namespace kavelo
