#include "platform/log.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/stderr_to_file.hpp"
#include "support/temp_dir.hpp"

namespace kavelo {
namespace {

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
    testing::StderrToFile redirect(file);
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

// Lines as a sink sees them, while the object lives.
class CapturedLines {
 public:
  CapturedLines() {
    set_log_sink([this](std::string_view line) { lines.emplace_back(line); });
  }
  ~CapturedLines() { set_log_sink({}); }
  std::vector<std::string> lines;
};

// Whatever a caller passes, a text from elsewhere is cut in the log: a host of 2 MB, a tool's name of 1 MiB, an
// exception's text. A character is never split, and a short text stays whole.
TEST(Log, EveryTextArgumentIsCutAtItsBound) {
  const std::string long_host(2'000'000, 'h');
  const std::string at_bound(kLogTextBytes, 'b');
  // "é" is two bytes; the bound falls on its second byte.
  const std::string accented = std::string(kLogTextBytes - 1, 'a') + "\xc3\xa9" + "tail";
  struct Case {
    std::string name;
    std::function<void()> log;
    std::string expected;
  } cases[] = {
      {"std::string", [&] { klog("team: not using {} as the backup", long_host); },
       "[kavelo] team: not using " + std::string(kLogTextBytes, 'h') + " [cut at 8192 bytes] as the backup"},
      {"string_view", [&] { klog("tool: {}", std::string_view(long_host)); },
       "[kavelo] tool: " + std::string(kLogTextBytes, 'h') + " [cut at 8192 bytes]"},
      {"char pointer", [&] { klog("failed: {}", long_host.c_str()); },
       "[kavelo] failed: " + std::string(kLogTextBytes, 'h') + " [cut at 8192 bytes]"},
      {"temporary", [&] { klog("{} and {}", long_host + "x", 7); },
       "[kavelo] " + std::string(kLogTextBytes, 'h') + " [cut at 8192 bytes] and 7"},
      {"at the bound", [&] { klog("{}", at_bound); }, "[kavelo] " + at_bound},
      {"within a character", [&] { klog("{}", accented); },
       "[kavelo] " + std::string(kLogTextBytes - 1, 'a') + " [cut at 8191 bytes]"},
      {"escaped after the cut", [&] { klog("{}", std::string(kLogTextBytes + 1, '\n')); },
       "[kavelo] " + [] {
         std::string out;
         for (std::size_t i = 0; i < kLogTextBytes; ++i) out += "\\n";
         return out;
       }() + " [cut at 8192 bytes]"},
  };
  for (const auto& c : cases) {
    CapturedLines captured;
    c.log();
    ASSERT_EQ(captured.lines.size(), 1u) << c.name;
    EXPECT_EQ(captured.lines[0], c.expected) << c.name;
  }
}

// A line written without klog's placeholders is cut too, at the bound of a whole line. The bound holds for
// what is written: a control character takes four bytes there, so a line of them is cut at a quarter of the
// bytes; an escape or a character is never split, and the mark says how much of the text was kept.
TEST(Log, AWholeLineIsCutAtItsBoundAsWritten) {
  struct Case {
    std::string name;
    std::string text;
  } cases[] = {
      {"plain", std::string(1 << 20, 'x')},
      {"line breaks", std::string(1 << 20, '\n')},
      {"other control characters", std::string(1 << 20, '\x01')},
      {"C1 characters", [] {
         std::string s;
         while (s.size() < (1u << 20)) s += "\xc2\x9b";
         return s;
       }()},
      {"accented letters", [] {
         std::string s;
         while (s.size() < (1u << 20)) s += "\xc3\xa9";
         return s;
       }()},
  };
  const std::string prefix = "[kavelo] ";
  for (const auto& c : cases) {
    CapturedLines captured;
    log_line(c.text);
    ASSERT_EQ(captured.lines.size(), 1u) << c.name;
    const std::string& line = captured.lines[0];
    ASSERT_TRUE(line.starts_with(prefix)) << c.name;
    // The whole line as written, its line break included.
    EXPECT_LE(line.size() + 1, kLogLineBytes) << c.name;
    const std::string body = line.substr(prefix.size());
    const auto mark = body.rfind(" [cut at ");
    ASSERT_NE(mark, std::string::npos) << c.name;
    const std::size_t kept = std::stoul(body.substr(mark + 9));
    EXPECT_EQ(body.substr(mark), " [cut at " + std::to_string(kept) + " bytes]") << c.name;
    EXPECT_EQ(body.substr(0, mark), escape_controls(c.text.substr(0, kept))) << c.name;
    // The room is used: no more is left over than one escape and the spare digits of the mark.
    EXPECT_GT(line.size() + 1, kLogLineBytes - 8) << c.name;
  }
  // A line that fits is written whole, however many of its bytes the escapes take; one escape more is cut.
  // The edge as docs/departures.md gives it: 64 KiB written, 32,763 line breaks of two bytes each after "[kavelo] ".
  const std::string fits(32'763, '\n');
  CapturedLines captured;
  log_line(fits);
  log_line(fits + "\n");
  ASSERT_EQ(captured.lines.size(), 2u);
  EXPECT_EQ(captured.lines[0], prefix + escape_controls(fits));
  EXPECT_EQ(captured.lines[0].size() + 1, 65'536u);
  EXPECT_TRUE(captured.lines[1].ends_with(" bytes]"));
  EXPECT_LE(captured.lines[1].size() + 1, 65'536u);
}

// What a reader of the log finds: no written line is longer than 64 KiB with its "[kavelo] " and its line
// break, and a line that just fits is written whole. At each edge the last character of the text takes one,
// two, three or four bytes as it stands, or two, four or six bytes written out as an escape; the rest is plain
// letters, so that the line with the text one byte longer passes the bound by exactly one byte.
TEST(Log, NoWrittenLineIsLongerThan64KiBAndOneThatFitsIsWhole) {
  constexpr std::size_t kWholeLine = 64 * 1024;  // as the README promises
  const std::string prefix = "[kavelo] ";
  // The text's bytes a line has room for: the whole line but its start and its break.
  const std::size_t room = kWholeLine - prefix.size() - 1;
  struct Case {
    const char* name;
    std::string last;     // the text's last character
    std::string written;  // how the log writes it
  } cases[] = {
      {"one-byte letter", "x", "x"},
      {"two-byte letter", "\xc3\xa9", "\xc3\xa9"},
      {"three-byte sign", "\xe2\x82\xac", "\xe2\x82\xac"},
      {"four-byte character", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"line break", "\n", "\\n"},
      {"other control character", "\x01", "\\x01"},
      {"C1 character", "\xc2\x9b", "\\u009b"},
  };
  testing::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string fits = std::string(room - c.written.size(), 'a') + c.last;
    const std::string over = "a" + fits;
    const auto file = dir.path() / "stderr";
    {
      testing::StderrToFile redirect(file);
      log_line(fits);
      log_line(over);
    }
    const std::string read = testing::read_file(file);
    ASSERT_TRUE(read.ends_with('\n'));
    const auto lines = lines_of(read);
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& line : lines) EXPECT_LE(line.size() + 1, kWholeLine);
    // Exactly 64 KiB, whole.
    EXPECT_EQ(lines[0].size() + 1, kWholeLine);
    EXPECT_EQ(lines[0], prefix + std::string(room - c.written.size(), 'a') + c.written);
    // One byte more is cut, and the mark says how much of the text was kept; no more room is left unused than
    // the longest escape takes.
    const auto mark = lines[1].rfind(" [cut at ");
    ASSERT_NE(mark, std::string::npos);
    const std::size_t kept = std::stoul(lines[1].substr(mark + 9));
    EXPECT_EQ(lines[1].substr(mark), " [cut at " + std::to_string(kept) + " bytes]");
    EXPECT_EQ(lines[1].substr(0, mark), prefix + std::string(kept, 'a'));
    EXPECT_GT(lines[1].size() + 1 + 6, kWholeLine);
  }
}

// Past the bound of one run, the log says so once and takes no further line; the run's first lines stay.
TEST(Log, OneRunWritesABoundedAmount) {
  CapturedLines captured;
  set_log_run_bytes(100);
  for (int i = 0; i < 20; ++i) klog("poll {}: the server asked for a tool that is not offered", i);
  set_log_run_bytes(kLogRunBytes);
  // Each line is 65 bytes with its line break: one fits, the second would pass 100.
  EXPECT_EQ(captured.lines,
            (std::vector<std::string>{
                "[kavelo] poll 0: the server asked for a tool that is not offered",
                "[kavelo] log: this run has written 65 bytes to the log; its further lines are left out"}));
  klog("a new run's budget");
  EXPECT_EQ(captured.lines.back(), "[kavelo] a new run's budget");
}

}  // namespace
}  // namespace kavelo
