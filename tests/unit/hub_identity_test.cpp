/*
 * Tests how user_display_name and computer_name pick a name. A FakeRunner answers calls to the
 * programs id and hostname, and ScopedEnv sets the environment for each case. The user name tries
 * id -F first, then USERNAME, USER and LOGNAME, and falls back to the computer name. The computer
 * name tries COMPUTERNAME, HOSTNAME and HOST, then the hostname command, then a fixed default.
 */
#include "src/team/identity.hpp"

#include <gtest/gtest.h>

#include "platform/env.hpp"
#include "support/fake_runner.hpp"

namespace kavelo {
namespace {

using testing::FakeRunner;
using testing::ScopedRunner;

// Builds a successful run whose raw and processed output are both the given text, so the code
// under test sees the same bytes whichever it reads.
std::expected<ProgramResult, std::string> prints(std::string out) {
  ProgramResult r;
  r.exit_code = 0;
  r.raw_out = out;
  r.out = out;
  return r;
}

// Fails the way a program that cannot be started fails, so the name must come from the next source
// in order.
std::expected<ProgramResult, std::string> cannot_start(const ProgramCall&) {
  return std::unexpected(std::string("No such file or directory (os error 2)"));
}

struct IdentityTest : ::testing::Test {
  std::shared_ptr<FakeRunner> fake = std::make_shared<FakeRunner>();
  // ScopedRunner installs the fake for the test's lifetime, so every program call in a test goes
  // to it.
  ScopedRunner scoped{fake};
};

TEST_F(IdentityTest, UserDisplayNameRules) {
  struct Case {
    const char* name;
    std::function<std::expected<ProgramResult, std::string>(const ProgramCall&)> id;
    std::map<std::string, std::string> env;
    std::string expected;
  } cases[] = {
      {"full name from id -F, trimmed", [](const ProgramCall&) { return prints("  Anna de Vries\n"); },
       {{"USER", "anna"}}, "Anna de Vries"},
      {"id prints nothing, USERNAME blank, USER set", [](const ProgramCall&) { return prints(""); },
       {{"USERNAME", "   "}, {"USER", " anna \n"}, {"LOGNAME", "log"}}, "anna"},
      {"exit status does not count", [](const ProgramCall&) {
         auto r = prints("Anna\n");
         // A nonzero exit code with usable output still gives that output as the name.
         r->exit_code = 1;
         return r;
       },
       {{"USER", "anna"}}, "Anna"},
      {"USERNAME before USER", cannot_start, {{"USERNAME", "Anna"}, {"USER", "anna"}}, "Anna"},
      {"LOGNAME last", cannot_start, {{"LOGNAME", "logged"}}, "logged"},
      {"non-UTF-8 variable counts as empty", cannot_start, {{"USERNAME", "\xff\xfe"}, {"USER", "anna"}}, "anna"},
      {"falls back to the computer name", cannot_start, {{"COMPUTERNAME", "Werkplek-3"}}, "Werkplek-3"},
  };
  for (const auto& c : cases) {
    fake->on("id", c.id);
    // hostname cannot start here, so the last case can only get its name from COMPUTERNAME.
    fake->on("hostname", cannot_start);
    ScopedEnv env(c.env);
    EXPECT_EQ(user_display_name(), c.expected) << c.name;
  }
  auto calls = fake->calls();
  ASSERT_FALSE(calls.empty());
  // The first recorded call shows the exact command line used for the full name.
  EXPECT_EQ(calls.front().joined(), "id -F");
}

TEST_F(IdentityTest, ComputerNameRules) {
  struct Case {
    const char* name;
    std::function<std::expected<ProgramResult, std::string>(const ProgramCall&)> hostname;
    std::map<std::string, std::string> env;
    std::string expected;
  } cases[] = {
      {"COMPUTERNAME wins", [](const ProgramCall&) { return prints("host\n"); },
       {{"COMPUTERNAME", " Werkplek "}, {"HOSTNAME", "h"}, {"HOST", "x"}}, "Werkplek"},
      {"HOSTNAME next", [](const ProgramCall&) { return prints("host\n"); }, {{"HOSTNAME", "h1"}, {"HOST", "x"}}, "h1"},
      {"HOST next", [](const ProgramCall&) { return prints("host\n"); }, {{"HOSTNAME", " "}, {"HOST", "x"}}, "x"},
      {"hostname command, line feed dropped", [](const ProgramCall&) { return prints("studio.local\n"); }, {},
       "studio.local"},
      {"hostname prints invalid UTF-8", [](const ProgramCall&) { return prints("stu\xff\n"); }, {}, "Kavelo-apparaat"},
      {"hostname prints nothing", [](const ProgramCall&) { return prints("\n"); }, {}, "Kavelo-apparaat"},
      {"hostname cannot start", cannot_start, {}, "Kavelo-apparaat"},
  };
  // Output of only a line feed or of invalid UTF-8, and a failed start, all end at the fixed
  // default, as no variable is set in those cases.
  for (const auto& c : cases) {
    fake->on("hostname", c.hostname);
    ScopedEnv env(c.env);
    EXPECT_EQ(computer_name(), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace kavelo
