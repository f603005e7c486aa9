/*
 * Checks run_shell against /bin/sh and a fake runner, checks shell_quote by round-tripping values
 * through the shell, and checks how current_uid reads id's output.
 */
#include "src/services/shell_command.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/fake_runner.hpp"

namespace kavelo {
namespace {

// Exit status alone decides success. A failing command's error is its stderr trimmed, and is empty
// when it wrote none or died by a signal.
TEST(RunShell, OutcomesAgainstTheRealShell) {
  struct Case {
    const char* command;
    bool ok;
    const char* error;
  } cases[] = {
      {"echo to-stderr >&2; exit 0", true, ""},
      {"echo ignored-output", true, ""},
      {"exit 1", false, ""},
      {"printf '  boom \\n' >&2; exit 3", false, "boom"},
      {"kill -9 $$", false, ""},
      {"echo \"$0\" >&2; false", false, "/bin/sh"},
  };
  for (const auto& c : cases) {
    auto r = run_shell(c.command);
    EXPECT_EQ(r.has_value(), c.ok) << c.command;
    if (!r) {
      EXPECT_EQ(r.error(), c.error) << c.command;
    }
  }
}

TEST(RunShell, ErrorOutputIsDecodedWithReplacement) {
  // Byte 0xFF is not valid UTF-8 and becomes U+FFFD.
  auto r = run_shell("printf 'bad \\377 byte' >&2; exit 2");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "bad \uFFFD byte");
}

TEST(RunShell, ShellThatCannotStartGivesTheSystemsError) {
  auto fake = std::make_shared<testing::FakeRunner>();  // knows no programs at all
  testing::ScopedRunner scoped(fake);
  auto r = run_shell("true");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
  ASSERT_EQ(fake->calls().size(), 1u);
  // The shell gets -c and the whole command as one argument.
  EXPECT_EQ(fake->calls()[0].args, (std::vector<std::string>{"-c", "true"}));
}

TEST(ShellQuote, ValuesStayOneWord) {
  for (std::string v : {"plain", "two words", "it's", "$(touch /tmp/x) `id` ;|&", ""}) {
    // The quoted value printed back must equal the quoted value, so spaces, quotes, substitutions
    // and the empty string each stay one word.
    auto r = run_shell("test \"$(printf '%s' " + shell_quote(v) + ")\" = " + shell_quote(v));
    EXPECT_TRUE(r) << v;
  }
}

TEST(CurrentUid, RealIdProgram) { EXPECT_EQ(current_uid(), ::getuid()); }

TEST(CurrentUid, OutputCases) {
  struct Case {
    std::string out;
    std::uint32_t uid;
  } cases[] = {
      {"1000\n", 1000}, {"+501", 501},   {"  42 \n", 42},        {"", 501},          {"+", 501},
      {"-1", 501},      {"abc", 501},    {"4294967295", 4294967295u}, {"4294967296", 501}, {"12\xff", 501},
  };
  // A leading plus and surrounding whitespace are accepted up to 4294967295; anything else falls
  // back to 501.
  for (const auto& c : cases) {
    auto fake = std::make_shared<testing::FakeRunner>();
    fake->on("/usr/bin/id", 0, c.out);
    testing::ScopedRunner scoped(fake);
    EXPECT_EQ(current_uid(), c.uid) << c.out;
  }
  // A runner that cannot start id also gives 501.
  auto none = std::make_shared<testing::FakeRunner>();
  testing::ScopedRunner scoped(none);
  EXPECT_EQ(current_uid(), 501u);
}

}  // namespace
}  // namespace kavelo
