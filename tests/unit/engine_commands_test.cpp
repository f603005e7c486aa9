// The bodies of engine_start and engine_stop, and kill_engine_child.
#include <gtest/gtest.h>

#include "engine_test_app.hpp"
#include "src/base/config.hpp"
#include "src/services/engine.hpp"

namespace kavelo {
namespace {

using testing::EngineTestApp;
using testing::FakeChild;
using testing::FakeRunner;
using testing::ScopedRunner;

const std::string kKickstart = "launchctl kickstart 'gui/501/com.velmorin.kavelo'";
const std::string kBootstrap = "launchctl bootstrap 'gui/501' ~/'Library/LaunchAgents/com.velmorin.kavelo.plist'";
const std::string kKill = "launchctl kill SIGTERM 'gui/501/com.velmorin.kavelo'";
const std::string kBootout = "launchctl bootout 'gui/501/com.velmorin.kavelo'";

// Installs the fake runner for as long as the object lives: `fake` is declared before `scoped`
// because members are built in declaration order and `scoped` is built from it. The exit codes go
// to the shell lines in the order they run.
struct Programs {
  std::shared_ptr<FakeRunner> fake = std::make_shared<FakeRunner>();
  ScopedRunner scoped{fake};
  explicit Programs(std::vector<int> shell_exit_codes = {}) { testing::script_shell(*fake, shell_exit_codes); }
  std::vector<std::string> lines() const { return testing::shell_lines(*fake); }
};

// Starting spawns the bundled engine once and records its address. The child is then ended, and a
// scripted spawn failure must come back with the prefix "spawn engine failed: " added to the
// system's text.
TEST(EngineStartCommand, ManagedStartWhenTheBundledEngineIsThere) {
  EngineTestApp t;
  Programs programs;
  t.config([](AppConfig& c) { c.reuse_external_engine = false; });
  EXPECT_TRUE(engine_start(t.app));
  EXPECT_EQ(testing::spawns(*programs.fake).size(), 1u);
  EXPECT_TRUE(t.engine_runtime().url.get());

  // Ends the first child, so the second engine_start begins with no running child and has to
  // spawn.
  kill_engine_child(t.app);
  programs.fake->on_spawn([](const SpawnSpec&) -> std::expected<std::unique_ptr<ChildProcess>, std::string> {
    return std::unexpected(std::string("Permission denied (os error 13)"));
  });
  EXPECT_EQ(engine_start(t.app), std::unexpected(std::string("spawn engine failed: Permission denied (os error 13)")));
}

// With no managed bundled engine and a start command set, only that command runs. Without a
// command, launchctl kickstart runs, and bootstrap runs only after kickstart exits non-zero. No
// case spawns a process, and every failure reads "command failed".
TEST(EngineStartCommand, WithoutManagedEngineUsesTheCommandOrLaunchctl) {
  struct Case {
    const char* name;
    bool bundled;
    bool managed;
    std::optional<std::string> start_cmd;
    std::vector<int> exit_codes;
    std::vector<std::string> lines;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"start command", true, false, "open -a Kavelo", {0}, {"open -a Kavelo"}, true},
      {"managed, but no bundled engine", false, true, "open -a Kavelo", {0}, {"open -a Kavelo"}, true},
      {"failing start command", true, false, "false", {1}, {"false"}, false},
      {"kickstart", true, false, std::nullopt, {0}, {kKickstart}, true},
      {"kickstart fails, bootstrap works", true, false, std::nullopt, {1, 0}, {kKickstart, kBootstrap}, true},
      {"both fail", true, false, std::nullopt, {1, 1}, {kKickstart, kBootstrap}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineTestApp t({.bundled_engine = c.bundled});
    // Example: {1, 0} makes kickstart exit 1, so bootstrap runs next, exits 0, and the start
    // succeeds.
    Programs programs(c.exit_codes);
    t.config([&](AppConfig& cfg) {
      cfg.managed_engine = c.managed;
      cfg.start_cmd = c.start_cmd;
    });
    auto r = engine_start(t.app);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!r) {
      EXPECT_EQ(r.error(), "command failed");
    }
    EXPECT_EQ(programs.lines(), c.lines);
    EXPECT_TRUE(testing::spawns(*programs.fake).empty());
  }
}

// A label with shell characters is refused before any shell line is built, for both start and
// stop. The refusal is logged and returned with the same text.
TEST(EngineStartCommand, LabelThatIsNoLaunchdLabelNeverReachesTheShell) {
  for (bool start : {true, false}) {
    // Without a bundled engine, start goes the launch-agent way, where the label would be used.
    EngineTestApp t({.bundled_engine = false});
    testing::LogCapture log;
    Programs programs;
    t.config([](AppConfig& c) { c.launch_agent = "x; rm -rf ~"; });
    auto r = start ? engine_start(t.app) : engine_stop(t.app);
    EXPECT_EQ(r, std::unexpected(std::string("'x; rm -rf ~' is not a valid launchd label")));
    EXPECT_TRUE(programs.lines().empty());
    EXPECT_TRUE(log.has("skipping the launch agent: 'x; rm -rf ~' is not a valid launchd label"));
  }
}

// A child process that the test can still look at after the app dropped it.
class WatchedChild final : public ChildProcess {
 public:
  // Holds the FakeChild through a shared pointer, so the test can still check killed() and
  // waited() after the app drops its own pointer.
  explicit WatchedChild(std::shared_ptr<FakeChild> c) : c_(std::move(c)) {}
  int pid() const override { return c_->pid(); }
  std::optional<int> try_wait() override { return c_->try_wait(); }
  void kill() override { c_->kill(); }
  int wait() override { return c_->wait(); }

 private:
  std::shared_ptr<FakeChild> c_;
};

// Stopping a managed engine kills the child, waits for it, clears the address and agent_started,
// and runs launchctl kill once. Its exit code 1 still counts as success.
TEST(EngineStopCommand, ManagedStopKillsTheChildAndStopsTheAgentOnce) {
  EngineTestApp t;
  Programs programs({1});  // a failing launchctl kill changes nothing
  t.config();
  auto child = std::make_shared<FakeChild>(4100);
  t.engine_runtime().child.set(std::make_shared<WatchedChild>(child));
  t.engine_runtime().url.set("http://127.0.0.1:4100");
  t.engine_runtime().agent_started.set(true);

  EXPECT_TRUE(engine_stop(t.app));
  EXPECT_TRUE(child->killed());
  EXPECT_TRUE(child->waited());
  EXPECT_EQ(t.engine_runtime().child.get(), nullptr);
  EXPECT_EQ(t.engine_runtime().url.get(), std::nullopt);
  EXPECT_FALSE(t.engine_runtime().agent_started.get());
  EXPECT_EQ(programs.lines(), std::vector<std::string>{kKill});

  // agent_started is now false, so a second stop adds no shell line.
  EXPECT_TRUE(engine_stop(t.app));
  EXPECT_EQ(programs.lines(), std::vector<std::string>{kKill});
}

TEST(EngineStopCommand, WithoutManagedEngineUsesTheCommandOrBootout) {
  for (auto stop_cmd : {std::optional<std::string>("stop-engine --now"), std::optional<std::string>()}) {
    EngineTestApp t;
    Programs programs({1});
    t.config([&](AppConfig& c) {
      c.managed_engine = false;
      c.stop_cmd = stop_cmd;
    });
    EXPECT_EQ(engine_stop(t.app), std::unexpected(std::string("command failed")));
    // value_or gives the one line expected: the configured stop command, or bootout when none is
    // set.
    EXPECT_EQ(programs.lines(), std::vector<std::string>{stop_cmd.value_or(kBootout)});
  }
}

// A child that has already exited is not killed but is still waited for, and its address is
// cleared.
TEST(KillEngineChild, EndedChildIsWaitedForButNotKilled) {
  EngineTestApp t;
  auto child = std::make_shared<FakeChild>(4200);
  child->exit_with(0);
  t.engine_runtime().child.set(std::make_shared<WatchedChild>(child));
  t.engine_runtime().url.set("http://127.0.0.1:4200");
  kill_engine_child(t.app);
  EXPECT_FALSE(child->killed());
  EXPECT_TRUE(child->waited());
  EXPECT_EQ(t.engine_runtime().url.get(), std::nullopt);

  // Without the registered state there is nothing to do.
  kill_engine_child(AppHandle(std::make_shared<AppShared>()));
}

TEST(KillEngineChild, RealEngineEnds) {
  EngineTestApp t;
  // Runs the real bundled engine, not the fake runner.
  ASSERT_TRUE(start_managed_engine(t.app, t.config([](AppConfig& c) { c.reuse_external_engine = false; })));
  auto child = t.engine_runtime().child.get();
  ASSERT_TRUE(child);
  const std::string url = *t.engine_runtime().url.get();
  ASSERT_TRUE(testing::wait_for_port(static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)))));
  kill_engine_child(t.app);
  // After kill_engine_child the child has already ended, so try_wait has its exit value and the
  // health request fails.
  EXPECT_TRUE(child->try_wait());
  EXPECT_FALSE(t.runtime.block_on(engine_health(url)));
}

}  // namespace
}  // namespace kavelo
