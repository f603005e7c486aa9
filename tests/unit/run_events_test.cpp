/*
 * Tests the app's run-event, window-event and second-instance handlers against a fake program
 * runner, a fake window system and a fake engine process, with HOME pointed at a temporary
 * directory. Each test writes a config naming the engine URL and agent label, sets runtime state
 * such as agent_started or child handles, then drives the handlers and checks the recorded shell
 * commands, window calls, engine requests and captured log lines. Shell commands are read back
 * from the fake runner's /bin/sh calls, so each expected launchctl command is compared as the text
 * given to the shell.
 */
#include "src/shell/run_events.hpp"

#include <gtest/gtest.h>


#include "platform/env.hpp"
#include "platform/log.hpp"
#include "src/base/config.hpp"
#include "src/services/engine.hpp"
#include "src/base/states.hpp"
#include "support/fake_engine.hpp"
#include "support/fake_runner.hpp"
#include "support/fake_window_system.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace kavelo {
namespace {

using nlohmann::json;
using testing::FakeChild;
using testing::FakeEngineProcess;
using testing::FakeRunner;
using testing::FakeWindowSystem;
using testing::ScopedRunner;
using testing::TempDir;

// Members are built in declaration order, so home exists before env points HOME at it, and
// programs exists before scoped_runner installs it; reordering them would break that.
class RunEventsTest : public ::testing::Test {
 protected:
  TempDir home;
  ScopedEnv env{{{"HOME", home.str()}}};
  std::shared_ptr<FakeRunner> programs = std::make_shared<FakeRunner>();
  ScopedRunner scoped_runner{programs};
  std::shared_ptr<FakeWindowSystem> windows = std::make_shared<FakeWindowSystem>();
  AppHandle app = testing::make_test_app(windows);
  testing::LogCapture log;

  // The fake id answers 501, which is the uid in the expected gui/501/... launchctl target;
  // /bin/sh succeeds with exit code 0 unless a test registers another answer.
  void SetUp() override {
    programs->on("/usr/bin/id", 0, "501\n");
    programs->on("/bin/sh", 0);
  }

  // ASSERT_TRUE in a void helper returns only from this helper, so a failed save does not stop the
  // calling test by itself.
  void configure(const std::string& engine_url) {
    AppConfig config;
    config.engine_url = engine_url;
    config.launch_agent = "com.example.kavelo";
    ASSERT_TRUE(save_config(app, config));
  }

  // Keeps only /bin/sh calls and takes their second argument, the command text; at() throws if
  // such a call has fewer than two arguments.
  std::vector<std::string> shell_lines() {
    std::vector<std::string> out;
    for (const auto& c : programs->calls())
      if (c.program == "/bin/sh") out.push_back(c.args.at(1));
    return out;
  }
  std::vector<std::string> logged() { return log.lines(); }

  // Both exit events go through on_run_event in this order, and neither may be prevented, so the
  // exit sequence runs twice per call.
  void exit_twice() {
    RunEvent requested{RunEventKind::ExitRequested};
    on_run_event(app, requested);
    RunEvent exit{RunEventKind::Exit};
    on_run_event(app, exit);
    EXPECT_FALSE(requested.prevent);
    EXPECT_FALSE(exit.prevent);
  }
};

// The agent that the app started is stopped only when the engine says no client is left, and at most once
// although the sequence runs for both exit events.
TEST_F(RunEventsTest, AgentStoppedOnlyWithoutClients) {
  // Only a non-negative whole number is read as a client count: 0 stops the agent with one
  // launchctl kill, 2 leaves it running and reports the number, while -1, 1.5 and the string "0"
  // all give the unknown-count line.
  struct Case {
    json sse_clients;  // null: left out of the answer
    std::vector<std::string> shell;
    std::string line;
  } cases[] = {
      {0, {"launchctl kill SIGTERM 'gui/501/com.example.kavelo'"}, "[kavelo] stopped engine agent com.example.kavelo (no clients left)"},
      {2, {}, "[kavelo] leaving engine agent running \u2014 2 client(s) still connected"},
      {-1, {}, "[kavelo] leaving engine agent running \u2014 client count unknown"},
      {1.5, {}, "[kavelo] leaving engine agent running \u2014 client count unknown"},
      {"0", {}, "[kavelo] leaving engine agent running \u2014 client count unknown"},
  };
  // One engine process serves every case; its request record is cleared per case so the
  // one-request check holds for each.
  FakeEngineProcess engine({.data = home.path() / "engine-data"});
  configure(engine.url());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sse_clients.dump());
    // A new runner replaces the fixture's for this case, so SetUp is called again to register the
    // id and sh answers on it, and no shell line of an earlier case leaks into shell_lines().
    programs = std::make_shared<FakeRunner>();
    ScopedRunner scoped(programs);
    SetUp();
    log.clear();
    testing::clear_fake_engine_requests(engine.data());
    // The fake engine merges this sse_clients value into its health answer; a null value leaves
    // the member out.
    engine.script({{"health", {{"merge", {{"sse_clients", c.sse_clients}}}}}});
    app.state<EngineRuntime>()->agent_started.set(true);

    exit_twice();
    EXPECT_EQ(shell_lines(), c.shell);
    EXPECT_EQ(logged(), std::vector<std::string>{c.line});
    // The flag is cleared whether or not the agent was stopped, which is what keeps the second
    // exit event from asking the engine again.
    EXPECT_FALSE(app.state<EngineRuntime>()->agent_started.get());
    // One health request despite two exit events: the sequence asks at most once.
    EXPECT_EQ(engine.requests().size(), 1u);
  }
}

TEST_F(RunEventsTest, AgentLeftRunningWhenTheEngineDoesNotAnswer) {
  // Nothing listens on a free port, so the health request fails and the handler treats it like an
  // unknown count, running no launchctl.
  configure("http://127.0.0.1:" + std::to_string(testing::free_port()));
  app.state<EngineRuntime>()->agent_started.set(true);
  exit_twice();
  EXPECT_TRUE(shell_lines().empty());
  EXPECT_EQ(logged(), std::vector<std::string>{"[kavelo] leaving engine agent running \u2014 client count unknown"});
}

TEST_F(RunEventsTest, FailingLaunchctlIsLogged) {
  FakeEngineProcess engine({.data = home.path() / "engine-data"});
  configure(engine.url());
  // The shell exits with 3; the log line carries its stderr text without the trailing newline.
  programs->on("/bin/sh", 3, "", "Boot-out failed: 3: No such process\n");
  app.state<EngineRuntime>()->agent_started.set(true);
  exit_twice();
  // One attempt only, the second exit event does not retry after the failure.
  EXPECT_EQ(shell_lines().size(), 1u);
  EXPECT_EQ(logged(), std::vector<std::string>{
                          "[kavelo] could not stop engine agent com.example.kavelo: Boot-out failed: 3: No such process"});
}

// The label goes into a shell command line: one that is no launchd label (changed in the file after the agent
// was started) is never run, and the log says why the agent was left.
TEST_F(RunEventsTest, AnAgentLabelThatIsNoLaunchdLabelIsNotStoppedThroughTheShell) {
  FakeEngineProcess engine({.data = home.path() / "engine-data"});
  configure(engine.url());
  AppConfig config = load_config(app);
  // The label is changed in the saved config after configure, and the log line shows this new
  // label, so the exit handler takes the label from the config, and its shell metacharacters must
  // stop it before any shell call.
  config.launch_agent = "x; rm -rf ~";
  ASSERT_TRUE(save_config(app, config));
  app.state<EngineRuntime>()->agent_started.set(true);
  exit_twice();
  EXPECT_TRUE(shell_lines().empty());
  EXPECT_EQ(logged(), std::vector<std::string>{"[kavelo] could not stop engine agent x; rm -rf ~: not a valid launchd label"});
}

// Without an agent that the app started: no health request, no launchctl, no line; the children the app
// started are killed and waited for.
TEST_F(RunEventsTest, ChildrenKilledAndWaitedFor) {
  FakeEngineProcess engine({.data = home.path() / "engine-data"});
  configure(engine.url());
  auto engine_child = std::make_shared<FakeChild>(4101);
  auto ollama_child = std::make_shared<FakeChild>(4102);
  app.state<EngineRuntime>()->child.set(engine_child);
  // With agent_started left unset, a set engine URL must not lead to a health request; the URL is
  // expected cleared along with both child handles.
  app.state<EngineRuntime>()->url.set("http://127.0.0.1:9999");
  app.state<OllamaRuntime>()->child.set(ollama_child);

  exit_twice();
  EXPECT_TRUE(engine_child->killed());
  EXPECT_TRUE(engine_child->waited());
  EXPECT_TRUE(ollama_child->killed());
  EXPECT_TRUE(ollama_child->waited());
  EXPECT_FALSE(app.state<EngineRuntime>()->child.get());
  EXPECT_FALSE(app.state<EngineRuntime>()->url.get());
  EXPECT_FALSE(app.state<OllamaRuntime>()->child.get());
  EXPECT_TRUE(engine.requests().empty());
  // Not even the id lookup runs, since no agent needs stopping.
  EXPECT_TRUE(programs->calls().empty());
  EXPECT_TRUE(logged().empty());
}

TEST_F(RunEventsTest, AChildThatEndedOnItsOwnIsOnlyCollected) {
  auto child = std::make_shared<FakeChild>(4103);
  // The child has already exited with 0, so exit handling only collects it and does not kill it.
  child->exit_with(0);
  app.state<OllamaRuntime>()->child.set(child);
  RunEvent exit{RunEventKind::Exit};
  on_run_event(app, exit);
  EXPECT_FALSE(child->killed());
  EXPECT_TRUE(child->waited());
}

TEST_F(RunEventsTest, ExitWithoutRegisteredStatesStillStopsNothingAndReturns) {
  // An AppShared with only windows set has no runtime states registered; Exit must return without
  // calling any program.
  auto bare = std::make_shared<AppShared>();
  bare->windows = windows;
  AppHandle empty(bare);
  RunEvent exit{RunEventKind::Exit};
  on_run_event(empty, exit);
  EXPECT_TRUE(programs->calls().empty());
}

TEST_F(RunEventsTest, MainIsHiddenInsteadOfClosedWhileSetupKeepsTheAppAlive) {
  windows->add_window("main");
  windows->add_window("local");
  auto installer = app.state<InstallerRuntime>();

  RunEvent close{RunEventKind::WindowCloseRequested, "main"};
  // With keep_alive false, closing main goes through.
  on_window_event(app, close);
  EXPECT_FALSE(close.prevent);

  // keep_alive is set while setup is running; then main is hidden and its close prevented, while
  // other windows still close.
  installer->keep_alive.store(true);
  RunEvent kept{RunEventKind::WindowCloseRequested, "main"};
  on_window_event(app, kept);
  EXPECT_TRUE(kept.prevent);
  EXPECT_FALSE(windows->window("main")->visible);
  RunEvent other{RunEventKind::WindowCloseRequested, "local"};
  on_window_event(app, other);
  EXPECT_FALSE(other.prevent);

  // Reopening from the Dock shows and focuses it, without unminimizing.
  windows->clear_calls();
  // Reopen shows and focuses main only; no unminimize call is made.
  RunEvent reopen{RunEventKind::Reopen};
  on_run_event(app, reopen);
  EXPECT_EQ(windows->calls(), (std::vector<std::string>{"show main", "focus main"}));
  EXPECT_TRUE(windows->window("main")->visible);

  installer->keep_alive.store(false);
  RunEvent closes{RunEventKind::WindowCloseRequested, "main"};
  on_window_event(app, closes);
  EXPECT_FALSE(closes.prevent);
}

TEST_F(RunEventsTest, SecondStartRaisesMain) {
  // With no main window a second start makes no window calls; once main exists and is minimized,
  // it is shown, unminimized and focused in that order.
  on_second_instance(app, {"kavelo-desktop"}, "/");
  EXPECT_TRUE(windows->calls().empty());
  windows->add_window("main");
  windows->minimize("main");
  on_second_instance(app, {"kavelo-desktop", "--x"}, "/tmp");
  EXPECT_EQ(windows->calls(), (std::vector<std::string>{"show main", "unminimize main", "focus main"}));
  EXPECT_FALSE(windows->window("main")->minimized);
}

}  // namespace
}  // namespace kavelo
