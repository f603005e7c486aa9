#include "src/shell/app_log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/env.hpp"
#include "support/fake_runner.hpp"
#include "support/stderr_to_file.hpp"
#include "support/temp_dir.hpp"

namespace kavelo {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The log holds what pages and servers wrote: only the person may read it, also the previous start's file
// that an earlier version left readable by everyone, and a file that another start adds to.
TEST(AppLog, TheLogFilesAreThePersonsAlone) {
  testing::TempDir home;
  ScopedEnv env{{{"HOME", home.str()}}};
  auto runner = std::make_shared<testing::FakeRunner>();
  runner->on("sw_vers", 0, "14.2\n");
  testing::ScopedRunner scoped(runner);
  const fs::path dir = home.path() / "Library/Logs/Kavelo";
  fs::create_directories(dir);
  testing::write_file(dir / "app.log", "[kavelo] the earlier run\n");
  ::chmod((dir / "app.log").c_str(), 0644);
  const mode_t mask = ::umask(0);  // what the files get must not depend on the umask
  {
    testing::StderrToFile aside(home.path() / "stderr");
    ASSERT_TRUE(redirect_log("2.1.23", LogStart::fresh));
  }
  EXPECT_EQ(mode_of(dir / "app.log"), 0600u);
  EXPECT_EQ(mode_of(dir / "app.prev.log"), 0600u);
  EXPECT_EQ(testing::read_file(dir / "app.prev.log"), "[kavelo] the earlier run\n");
  ::chmod((dir / "app.log").c_str(), 0644);
  {
    testing::StderrToFile aside(home.path() / "stderr");
    ASSERT_TRUE(redirect_log("2.1.23", LogStart::append));
  }
  ::umask(mask);
  EXPECT_EQ(mode_of(dir / "app.log"), 0600u);
  EXPECT_EQ(testing::read_file(dir / "app.prev.log"), "[kavelo] the earlier run\n");
  const std::string log = testing::read_file(dir / "app.log");
  EXPECT_TRUE(log.starts_with("[kavelo] app 2.1.23 (x86_64) on macOS 14.2 · started at unix ")) << log;
}

}  // namespace
}  // namespace kavelo
