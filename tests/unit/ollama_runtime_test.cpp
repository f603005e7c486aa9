// Finding, probing, reusing, replacing and starting Ollama, against the fake Ollama server and scripted
// programs.
#include <gtest/gtest.h>
#include <unistd.h>

#include "ollama_test_app.hpp"
#include "src/shell/dispatcher.hpp"

namespace kavelo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FakeChild;
using testing::FakeRunner;
using testing::OllamaTestApp;
using testing::Reply;
using testing::ScopedRunner;
using testing::calls_of;
using testing::spawns;

// Per the cases, leading "v"/"V" letters are skipped, and parsing stops at "-" or "+". A component
// that is empty, not a number, or too large for 64 bits becomes 0. An empty text still yields one
// component, {0}.
TEST(OllamaVersion, ParsesComponents) {
  const struct {
    const char* text;
    std::vector<std::uint64_t> parts;
  } cases[] = {
      {"0.6.2", {0, 6, 2}},       {"vV0.6.2-rc1", {0, 6, 2}}, {"0.6", {0, 6}},
      {"0.x.3", {0, 0, 3}},       {"1.2+build.7", {1, 2}},    {"", {0}},
      {"1.+2", {1, 0}},           {"1..2", {1, 0, 2}},        {"99999999999999999999.1", {0, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_ollama_version(c.text), c.parts) << c.text;
}

TEST(OllamaVersion, OlderOnlyWhenTheFirstDifferingComponentIsSmaller) {
  const struct {
    const char* running;
    const char* managed;
    bool older;
  } cases[] = {
      {"0.5.7", "0.6.0", true},     {"v0.6.0-rc1", "0.6.0", false}, {"0.6", "0.6.0", false},
      {"0.10.0", "0.9.9", false},   {"0.6.0", "0.6.0.1", true},     {"0.6.1", "0.6", false},
      {"garbage", "0.0.1", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ollama_version_older(c.running, c.managed), c.older) << c.running << " vs " << c.managed;
}

// The output of "sw_vers -productVersion" is trimmed. The major number is read up to the first
// dot, or from the whole text when there is no dot. Only a major that reads as a number below 14
// is unsupported; a failed or missing sw_vers reports an empty version and counts as supported.
TEST(MacosVersion, OnlyAKnownMajorBelowFourteenIsUnsupported) {
  const struct {
    const char* name;
    std::optional<int> exit_code;  // none: sw_vers cannot be started
    std::string out;
    bool supported;
    std::string os_version;
  } cases[] = {
      {"13.6.1", 0, "13.6.1\n", false, "13.6.1"},
      {"14.0", 0, "14.0\n", true, "14.0"},
      {"15.2", 0, " 15.2 \n", true, "15.2"},
      {"no dot", 0, "12\n", false, "12"},
      {"empty", 0, "", true, ""},
      {"not a number", 0, "thirteen.1", true, "thirteen.1"},
      {"failing sw_vers", 1, "13.0\n", true, ""},
      {"no sw_vers", std::nullopt, "", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = std::make_shared<FakeRunner>();
    // With no rule registered, the fake cannot start sw_vers, yet the call is still recorded for
    // the check below.
    if (c.exit_code) fake->on("sw_vers", *c.exit_code, c.out);
    ScopedRunner scoped(fake);
    const auto mac = macos_version();
    EXPECT_EQ(mac.supported, c.supported);
    EXPECT_EQ(mac.os_version, c.os_version);
    EXPECT_EQ(fake->calls().at(0).joined(), "sw_vers -productVersion");
  }
}

// The search order is the managed install, then the fixed candidates in order, then PATH entries.
// A fixed place only has to exist, so a folder counts and a broken link does not. A PATH entry
// must be an executable file.
TEST(FindOllama, FixedPlacesThenExecutableFilesOnPath) {
  OllamaTestApp t;
  const fs::path dir = t.base.dir.path() / "path";
  const fs::path plain = dir / "plain", exec = dir / "exec", folder = dir / "folder";
  testing::write_file(plain / "ollama", "not executable");
  testing::make_program(exec / "ollama");
  fs::create_directories(folder / "ollama");
  // Only the first three fixed candidates are used, and the cases rely on their order.
  const auto& fixed = ollama_settings().fixed_candidates;

  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::optional<std::string> path_env;
    std::optional<fs::path> found;
  };
  const std::vector<Case> cases = {
      {"nothing anywhere, PATH unset", [] {}, std::nullopt, std::nullopt},
      {"a folder in a fixed place counts", [&] { fs::create_directories(fixed[1]); }, std::nullopt, fixed[1]},
      {"a broken link in a fixed place does not",
       [&] {
         fs::create_directories(fixed[0].parent_path());
         fs::create_symlink(t.places / "gone", fixed[0]);
       },
       std::nullopt, std::nullopt},
      {"fixed places in order", [&] { testing::make_program(fixed[2]); fs::create_directories(fixed[1]); },
       std::nullopt, fixed[1]},
      {"the managed install first", [&] { t.install_managed("0.6.0"); fs::create_directories(fixed[1]); },
       std::nullopt, t.managed() / "bin" / "ollama"},
      {"PATH: a file that is not executable, a folder, then the program",
       [] {}, plain.string() + ":" + folder.string() + ":" + exec.string(), exec / "ollama"},
      {"PATH with empty entries only never searches the current folder", [] {}, "::", std::nullopt},
  };
  const fs::path cwd = fs::current_path();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no fixed places and no managed install, so earlier arrangements cannot
    // leak into it.
    fs::remove_all(t.places);
    fs::remove_all(t.managed());
    c.arrange();
    // An "ollama" program in the current folder, which an empty PATH entry would name.
    fs::current_path(exec);
    // A missing value leaves PATH unset, which is the first case.
    t.base.env->set("PATH", c.path_env);
    auto found = find_ollama_binary(t.app);
    // The folder is restored before the check, so a failing case does not leave later cases
    // running inside "exec".
    fs::current_path(cwd);
    EXPECT_EQ(found, c.found);
  }
}

// Which Ollama stays and which is replaced, as the answering version, the managed "version.txt", the desktop
// app's quit and the port's listeners decide.
TEST(EnsureOllama, ReusesOrReplacesTheAnsweringServer) {
  // Reused means no program is run at all. Started means exactly one spawn of the managed program
  // with "serve". NotStopped means the older server outlived both the quit and the TERM.
  enum Outcome { Reused, Started, NotStopped };
  struct Case {
    const char* name;
    std::optional<Reply> version;       // what /api/version answers
    std::optional<std::string> managed;  // "version.txt"; none: no managed install
    bool quit_works;                     // the desktop app quits when asked
    // The lines lsof prints for the listeners on the Ollama port, one or more process ids per
    // line.
    std::string lsof_out;
    bool kill_works;  // TERM to the ollama listener stops it
    Outcome outcome;
    // The expected kill commands, each joined into one line.
    std::vector<std::string> kills;
  };
  // Builds an /api/version answer, so a case can give a string, a number or any other JSON as the
  // version.
  auto v = [](json version) { return Reply::json(200, {{"version", version}}); };
  const std::vector<Case> cases = {
      {"no managed install: reused", v("0.1.0"), std::nullopt, false, "", false, Reused, {}},
      {"0.5.7 against 0.6.0: the app quits, ours starts", v("0.5.7"), "0.6.0", true, "", false, Started, {}},
      {"0.6.0-rc1 against 0.6.0 with a line end: equal", v("0.6.0-rc1"), "0.6.0\n", false, "", false, Reused, {}},
      {"v0.6.0 against 0.6.0: equal", v("v0.6.0"), "0.6.0", false, "", false, Reused, {}},
      {"0.6 against 0.6.0: equal", v("0.6"), "0.6.0", false, "", false, Reused, {}},
      {"0.10.0 against 0.9.9: newer", v("0.10.0"), "0.9.9", false, "", false, Reused, {}},
      {"not JSON: reused", Reply::text(200, "version 0.1.0"), "0.6.0", false, "", false, Reused, {}},
      {"a numeric version: reused", v(0.1), "0.6.0", false, "", false, Reused, {}},
      {"an error status with a text version still counts", Reply::json(500, {{"version", "0.1"}}), "0.6.0", true,
       "", false, Started, {}},
      {"empty version.txt: reused", v("0.1.0"), " \n", false, "", false, Reused, {}},
      {"older, the app stays: only the ollama listener gets TERM", v("0.5.7"), "0.6.0", false, "111\n222 333\n",
       true, Started, {"kill -TERM 111"}},
      {"older and nothing stops it", v("0.5.7"), "0.6.0", false, "111\n", false, NotStopped, {"kill -TERM 111"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OllamaTestApp t;
    if (c.version) t.ollama.set_version_reply(*c.version);
    fs::path program = c.managed ? t.install_managed(*c.managed) : fs::path();
    auto fake = std::make_shared<FakeRunner>();
    // Asking the desktop app to quit makes the fake server stop answering only when the case says
    // the quit works.
    fake->on("osascript", [&](const ProgramCall&) {
      if (c.quit_works) t.ollama.set_answering(false);
      return ProgramResult{.exit_code = 0};
    });
    fake->on("lsof", 0, c.lsof_out);
    // Process 111 names an ollama program and 222 a helper whose name only begins with "ollama".
    // Only 111 is expected to get TERM, so the check is on the program's own name.
    fake->on("ps", [](const ProgramCall& call) {
      const std::string& pid = call.args.back();
      std::string comm = pid == "111" ? "/usr/local/bin/ollama\n" : pid == "222" ? "ollama-helper\n" : "python3\n";
      return ProgramResult{.exit_code = 0, .out = comm};
    });
    fake->on("kill", [&](const ProgramCall&) {
      if (c.kill_works) t.ollama.set_answering(false);
      return ProgramResult{.exit_code = 0};
    });
    // Starting our server makes the fake answer as 0.6.0, so a start against a 0.6.0 managed
    // install succeeds.
    fake->on_spawn([&](const SpawnSpec&) -> std::expected<std::unique_ptr<ChildProcess>, std::string> {
      t.ollama.set_version("0.6.0");
      t.ollama.set_answering(true);
      return std::make_unique<FakeChild>(4242);
    });
    ScopedRunner scoped(fake);

    auto result = t.run(ensure_ollama_running(t.app));
    // Only the NotStopped case fails; a reused or started server both succeed.
    EXPECT_EQ(result.has_value(), c.outcome != NotStopped);
    if (c.outcome == NotStopped) {
      EXPECT_EQ(result.error(), "an older Ollama is running and could not be stopped");
    }
    const auto started = spawns(*fake);
    if (c.outcome == Started) {
      ASSERT_EQ(started.size(), 1u);
      EXPECT_EQ(started[0].program, program.string());
      EXPECT_EQ(started[0].args, std::vector<std::string>{"serve"});
      EXPECT_TRUE(has_ollama_child(t.app));
      ASSERT_EQ(calls_of(*fake, "osascript").size(), 1u);
      EXPECT_EQ(calls_of(*fake, "osascript")[0].args,
                (std::vector<std::string>{
                    "-e", "if application \"Ollama\" is running then tell application \"Ollama\" to quit"}));
    } else {
      EXPECT_TRUE(started.empty());
      EXPECT_FALSE(has_ollama_child(t.app));
    }
    if (c.outcome == Reused) {
      // A reused server is decided from the HTTP answer and "version.txt" alone, without running
      // osascript, lsof or anything else.
      EXPECT_TRUE(fake->calls().empty());
    }
    std::vector<std::string> kills;
    for (const auto& k : calls_of(*fake, "kill")) kills.push_back(k.joined());
    EXPECT_EQ(kills, c.kills);
    if (!c.lsof_out.empty()) {
      const auto port = t.ollama.base_url().substr(t.ollama.base_url().rfind(':') + 1);
      EXPECT_EQ(calls_of(*fake, "lsof").at(0).args,
                (std::vector<std::string>{"-nP", "-tiTCP:" + port, "-sTCP:LISTEN"}));
      EXPECT_EQ(calls_of(*fake, "ps").at(0).joined(), "ps -o comm= -p 111");
    }
  }
}

TEST(EnsureOllama, StartFailures) {
  struct Case {
    const char* name;
    bool installed;
    std::optional<std::string> spawn_error;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"nothing installed", false, std::nullopt, "ollama not installed"},
      {"the program cannot be started", true, "Permission denied (os error 13)",
       "ollama serve failed: Permission denied (os error 13)"},
      {"started but never answers", true, std::nullopt, "ollama serve started but daemon did not answer in time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OllamaTestApp t;
    // Nothing answers the probe, so each case goes on to try a start.
    t.nothing_listens();
    if (c.installed) t.install_managed("0.6.0");
    auto fake = std::make_shared<FakeRunner>();
    // Without a spawn rule, the fake runner's spawn still yields a child, which the last case
    // depends on.
    if (c.spawn_error)
      fake->on_spawn([&](const SpawnSpec&) -> std::expected<std::unique_ptr<ChildProcess>, std::string> {
        return std::unexpected(*c.spawn_error);
      });
    ScopedRunner scoped(fake);
    auto result = t.run(ensure_ollama_running(t.app));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    // A process that never answered stays held until it is replaced or the app ends.
    EXPECT_EQ(has_ollama_child(t.app), c.name == std::string("started but never answers"));
  }
}

// A child handle whose fake outlives it, so a test can look at a child after the app dropped it.
class SharedChild final : public ChildProcess {
 public:
  explicit SharedChild(std::shared_ptr<FakeChild> child) : child_(std::move(child)) {}
  int pid() const override { return child_->pid(); }
  std::optional<int> try_wait() override { return child_->try_wait(); }
  void kill() override { child_->kill(); }
  int wait() override { return child_->wait(); }

 private:
  // Shared with the test's own list, so killed() and waited() can be read after the app has let go
  // of its handle.
  std::shared_ptr<FakeChild> child_;
};

// The app's own server that ended, or that never answered, does not count as running: the next start
// collects it and starts a new one. One that lives and was not given up on is left alone.
TEST(EnsureOllama, HeldChildThatEndedOrNeverAnsweredIsReplaced) {
  OllamaTestApp t;
  t.install_managed("0.6.0");
  t.ollama.set_answering(false);
  auto fake = std::make_shared<FakeRunner>();
  std::vector<std::shared_ptr<FakeChild>> children;
  bool answer_on_start = false;
  fake->on_spawn([&](const SpawnSpec&) -> std::expected<std::unique_ptr<ChildProcess>, std::string> {
    children.push_back(std::make_shared<FakeChild>(5000 + static_cast<int>(children.size())));
    if (answer_on_start) t.ollama.set_answering(true);
    return std::make_unique<SharedChild>(children.back());
  });
  ScopedRunner scoped(fake);

  // The first child never answers. It is kept, not killed, while the start reports the time-out.
  EXPECT_EQ(t.run(ensure_ollama_running(t.app)).error(), "ollama serve started but daemon did not answer in time");
  ASSERT_EQ(children.size(), 1u);
  EXPECT_FALSE(children[0]->killed());

  // The next start finds the held child silent. It kills and waits on that child before the new
  // child, which answers, is started.
  answer_on_start = true;
  ASSERT_TRUE(t.run(ensure_ollama_running(t.app)));
  ASSERT_EQ(children.size(), 2u);
  EXPECT_TRUE(children[0]->killed());
  EXPECT_TRUE(children[0]->waited());

  // The second child ends by itself while an older Ollama answers: that answer is not taken for ours, the
  // older one is asked to quit and a third child is started.
  children[1]->exit_with(1);
  // The second child exited, so the answer now comes from a server reporting 0.5.0, older than the
  // managed 0.6.0. That triggers the single quit request counted below.
  t.ollama.set_version("0.5.0");
  fake->on("osascript", [&](const ProgramCall&) {
    t.ollama.set_answering(false);
    return ProgramResult{.exit_code = 0};
  });
  ASSERT_TRUE(t.run(ensure_ollama_running(t.app)));
  ASSERT_EQ(children.size(), 3u);
  EXPECT_TRUE(children[1]->waited());
  EXPECT_EQ(calls_of(*fake, "osascript").size(), 1u);

  // A live child of ours that answers is reused, whatever version it reports.
  ASSERT_TRUE(t.run(ensure_ollama_running(t.app)));
  EXPECT_EQ(children.size(), 3u);
  EXPECT_FALSE(children[2]->killed());
  EXPECT_EQ(calls_of(*fake, "osascript").size(), 1u);
}

TEST(OllamaCommands, StatusAndStart) {
  OllamaTestApp t;
  auto fake = std::make_shared<FakeRunner>();
  // sw_vers reports 13.6.1, so every status in this test is unsupported.
  fake->on("sw_vers", 0, "13.6.1\n");
  ScopedRunner scoped(fake);
  // The promise can live on the stack, since done.get() blocks until the callback has set it.
  auto invoke = [&](const std::string& command) {
    std::promise<std::expected<nlohmann::ordered_json, nlohmann::ordered_json>> answer;
    auto done = answer.get_future();
    invoke_command(t.app, Invocation{"main", "kavelo-app://localhost/index.html", command, json::object(),
                                     [&](auto a) { answer.set_value(std::move(a)); }});
    return done.get();
  };

  // Nothing installed: still reports the server that answers.
  EXPECT_EQ(invoke("ollama_status")->dump(),
            R"({"installed":false,"running":true,"managed":false,"supported":false,"os_version":"13.6.1","path":null})");

  const auto program = t.install_managed("0.6.0");
  t.ollama.set_answering(false);
  EXPECT_EQ(invoke("ollama_status")->dump(),
            R"({"installed":true,"running":false,"managed":false,"supported":false,"os_version":"13.6.1","path":")" +
                program.string() + R"("})");

  fake->on_spawn([&](const SpawnSpec&) -> std::expected<std::unique_ptr<ChildProcess>, std::string> {
    t.ollama.set_answering(true);
    return std::make_unique<FakeChild>(4343);
  });
  // After a start the server is the app's child, so status reports it as managed.
  EXPECT_EQ(*invoke("ollama_start"), nullptr);
  EXPECT_EQ((*invoke("ollama_status"))["managed"], true);

  // Our own server, still coming up or not, is not started twice.
  t.nothing_listens();
  EXPECT_EQ(*invoke("ollama_start"), nullptr);
  EXPECT_EQ(spawns(*fake).size(), 1u);

  // The child is dropped and the install removed, so the next start has nothing to run.
  kill_ollama_child(t.app);
  fs::remove_all(t.managed());
  EXPECT_EQ(invoke("ollama_start").error(), "ollama not installed");
}

TEST(OllamaAutoStart, LogsWhyItSkipped) {
  OllamaTestApp t;
  t.nothing_listens();
  testing::LogCapture log;
  auto fake = std::make_shared<FakeRunner>();
  ScopedRunner scoped(fake);
  // The task's result is not checked; only the logged reason for skipping is.
  t.run(ollama_auto_start_task(t.app));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[kavelo] ollama auto-start skipped: ollama not installed"});
}

}  // namespace
}  // namespace kavelo
