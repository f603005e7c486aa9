/*
 * Checks that the host probe runs sysctl, sw_vers and df through a fake runner and turns their
 * output into chip, memory, free disk, OS and documents figures, with null for anything missing or
 * unreadable. Programs installs scripted answers for as long as it lives, so each test builds one
 * before it probes. The last test runs the probe and the folder chooser as tasks on a runtime with
 * a fake window system.
 */
#include "src/shell/host.hpp"

#include <gtest/gtest.h>

#include "platform/env.hpp"
#include "support/fake_runner.hpp"
#include "support/fake_window_system.hpp"
#include "support/temp_dir.hpp"

namespace kavelo {
namespace {

using testing::FakeRunner;
using testing::FakeWindowSystem;
using testing::ScopedRunner;

struct Programs {
  // This field is declared before scoped, so it is already built when ScopedRunner takes it.
  // Swapping the two fields would hand ScopedRunner a pointer that is not yet constructed.
  std::shared_ptr<FakeRunner> runner = std::make_shared<FakeRunner>();
  ScopedRunner scoped{runner};

  Programs(std::string memsize, std::string df) {
    runner->on("sysctl", [memsize](const ProgramCall& call) -> std::expected<ProgramResult, std::string> {
      ProgramResult r;
      r.exit_code = 0;
      // args.at(1) is the name after -n, so hw.memsize gets the memory answer and the brand-string
      // query gets the chip.
      r.out = call.args.at(1) == "hw.memsize" ? memsize : "Apple M2 Pro\n";
      return r;
    });
    runner->on("sw_vers", 0, "14.5\n");
    runner->on("df", 0, std::move(df));
  }
};

// Available is 157286400 KiB, which is 150 GiB, and 17179869184 bytes of memory is 16 GiB; these
// are the figures the first test expects.
const char* const kDf =
    "Filesystem   1024-blocks      Used Available Capacity iused ifree %iused  Mounted on\n"
    "/dev/disk3s5   482797652 301371348 157286400    66% 2480339 1572864000    0%   /System/Volumes/Data\n";

TEST(Host, ProbeReadsTheFourPrograms) {
  Programs programs("17179869184\n", kDf);
  HostInfo info = probe_host(std::filesystem::path("/Users/ann"), std::filesystem::path("/Users/ann/Documents"));
  EXPECT_EQ(to_json(info).dump(),
            R"({"chip":"Apple M2 Pro","ram_gb":16.0,"free_gb":150.0,"os":"macOS 14.5","documents":"/Users/ann/Documents"})");
  std::vector<std::string> calls;
  for (const auto& c : programs.runner->calls()) calls.push_back(c.joined());
  EXPECT_EQ(calls, (std::vector<std::string>{"sysctl -n machdep.cpu.brand_string", "sysctl -n hw.memsize",
                                             "sw_vers -productVersion", "df -k /Users/ann"}));
}

TEST(Host, MemoryAndDiskFigures) {
  // Figures are in GiB at one decimal: 17200000000 bytes / 2^30 ≈ 16.02 gives 16.0, and 123456789
  // KiB / 2^20 ≈ 117.74 gives 117.7. CRLF endings and a trailing blank line still parse, while a
  // last line with too few fields gives null.
  struct Case {
    std::string memsize;
    std::string df;
    std::optional<double> ram, free;
  } cases[] = {
      {"17200000000", kDf, 16.0, 150.0},
      {"not a number", "", std::nullopt, std::nullopt},
      {"1073741824", "Filesystem 1024-blocks Used Available Capacity Mounted on\r\n/dev/x 100 50 1048576 50% /\r\n\r\n",
       1.0, 1.0},
      // A device name too long for its column wraps the data line: its last line has five fields.
      {"536870912", "Filesystem 1024-blocks Used Available Capacity Mounted\n/dev/very-long-device-name\n  100 50 2097152 50% /\n",
       0.5, 2.0},
      {"1", "Filesystem\n/dev/x 1 2\n", 0.0, std::nullopt},
      {"1", "a b c d e f g\nonly two\n", 0.0, std::nullopt},
      {"1", "x 1 2 3 4 5\n/dev/x 100 50 123456789 50% /\n", 0.0, 117.7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.df);
    Programs programs(c.memsize, c.df);
    HostInfo info = probe_host(std::filesystem::path("/home/x"), std::nullopt);
    EXPECT_EQ(info.ram_gb, c.ram);
    EXPECT_EQ(info.free_gb, c.free);
  }
}

TEST(Host, MissingProgramsAndHomeGiveNulls) {
  auto runner = std::make_shared<FakeRunner>();
  ScopedRunner scoped(runner);
  runner->on("sw_vers", 1, "", "boom");
  // sysctl has no scripted answer and sw_vers exits 1, so every field is null; with no home, df is
  // not run at all.
  EXPECT_EQ(to_json(probe_host(std::nullopt, std::nullopt)).dump(),
            R"({"chip":null,"ram_gb":null,"free_gb":null,"os":null,"documents":null})");
  for (const auto& c : runner->calls()) EXPECT_NE(c.program, "df");
}

TEST(Host, TasksRunOnTheBlockingPool) {
  testing::TempDir home;
  ScopedEnv env{{{"HOME", home.str()}}};
  Programs programs("17179869184", kDf);
  Runtime runtime(1, 1);
  auto windows = std::make_shared<FakeWindowSystem>();
  AppHandle app = testing::make_test_app(windows, &runtime);

  HostInfo info = runtime.block_on(host_info_task(app));
  EXPECT_EQ(info.documents, home.str() + "/Documents");
  EXPECT_EQ(info.ram_gb, 16.0);

  // Cancelled: null, and the same page's next ask is refused for a while, without a chooser.
  const AskedBy page = asked_by("http://127.0.0.1:8765/settings", "", "pick_folder");
  // No folder is queued in the fake window system, so this chooser comes back cancelled.
  EXPECT_EQ(runtime.block_on(pick_folder_task(app, page)), std::nullopt);
  windows->answer_pick_folder("/Users/ann/Projects");
  EXPECT_EQ(runtime.block_on(pick_folder_task(app, page)), std::unexpected(held_back_text(kHoldAfterNo)));
  const AskedBy other = asked_by("http://127.0.0.1:9000/", "", "pick_folder");
  EXPECT_EQ(runtime.block_on(pick_folder_task(app, other)), "/Users/ann/Projects");
  // There are only two choosers, because the held-back ask opened none.
  EXPECT_EQ(windows->picker_titles(), (std::vector<std::string>{"Kies een map voor Kavelo", "Kies een map voor Kavelo"}));
}

}  // namespace
}  // namespace kavelo
