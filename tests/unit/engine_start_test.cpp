// The managed engine start: reuse, launch agent or spawn, against the fake engine and scripted programs.
#include <gtest/gtest.h>
#include <unistd.h>

#include "engine_test_app.hpp"
#include "src/base/config.hpp"
#include "src/services/engine.hpp"

namespace kavelo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::EngineTestApp;
using testing::FakeEngineProcess;
using testing::FakeRunner;
using testing::ScopedRunner;

// The kickstart line the start sends through the shell for the default label; the domain number is
// the 501 that script_shell's /usr/bin/id answers, so it only matches while the shell is scripted
// that way.
const std::string kKickstart = "launchctl kickstart 'gui/501/com.velmorin.kavelo'";

// Timings that keep the waiting cases quick: a 2 s health timeout, a 3 s blocking deadline and a
// 10 ms stale pause, installed with ScopedEngineTimings by the tests that face a stale engine or
// nothing at all.
EngineTimings short_waits() {
  EngineTimings t;
  t.health_timeout = std::chrono::seconds(2);
  t.blocking_deadline = std::chrono::seconds(3);
  t.stale_pause = std::chrono::milliseconds(10);
  return t;
}

// The pid of the stale engine in these tests: above the kernel's largest pid, so never a live process and
// never one of our own process group, which kill_process refuses whatever else runs at the same time.
constexpr std::uint64_t kStalePid = 5'000'000;

// An address on a port free_port hands out, so the health request finds no engine and the start
// goes on to the launch agent or a spawn.
std::string unused_url() { return "http://127.0.0.1:" + std::to_string(testing::free_port()); }

// The agent path is taken only when this definition exists under the test home; a bare <plist/> is
// enough for it in these cases.
void write_agent_definition(const EngineTestApp& t, const std::string& label) {
  testing::write_file(t.home / "Library" / "LaunchAgents" / (label + ".plist"), "<plist/>");
}

// lsof and kill as this host has them; spawns stay fake.
std::shared_ptr<FakeRunner> host_lsof_and_kill() {
  // Every other program keeps the FakeRunner's scripted answers, so a spawn is only recorded,
  // while lsof and kill reach the real runner and act on real processes.
  auto fake = std::make_shared<FakeRunner>();
  for (const char* program : {"lsof", "kill"})
    fake->on(program, [](const ProgramCall& call) { return real_runner()->run(call); });
  return fake;
}

// The start fails before running anything: the error text is fixed and the runner records no call
// at all.
TEST(ManagedEngineStart, WithoutBundledEngineFails) {
  EngineTestApp t({.bundled_engine = false});
  auto fake = std::make_shared<FakeRunner>();
  ScopedRunner scoped(fake);
  auto r = start_managed_engine(t.app, t.config());
  EXPECT_EQ(r, std::unexpected(std::string("bundled engine not found")));
  EXPECT_TRUE(fake->calls().empty());
}

// Reuse, launch agent or spawn, as the engine at `engine_url`, the app's build and the launch agent decide.
TEST(ManagedEngineStart, ChoosesReuseAgentOrSpawn) {
  ScopedEngineTimings waits(short_waits());
  // Reuse and Agent hand back the configured engine_url; Spawn hands back the address of a newly
  // spawned child, which is also stored in the runtime.
  enum Outcome { Reuse, Agent, Spawn };
  // Compared with the engine's health answer: a commit where one is a prefix of the other and an
  // equal built_at make the same build; a different built_at makes another build, which is not
  // reused.
  const json app_build = {{"commit", "0123456789abcdef0123"}, {"built_at", "2026-03-01T10:00:00Z"}};
  struct Case {
    const char* name;
    std::optional<json> health;  // members laid over the fake engine's answer; none: nothing answers
    std::optional<json> build_info;
    bool agent_definition;
    // Exit statuses the scripted shell gives out in order, one per shell line; once they run out
    // every line exits 0.
    std::vector<int> shell_exit_codes;
    Outcome outcome;
    std::vector<std::string> lines;  // "{boot}" stands for the bootstrap line
    // What the fake lsof prints, the pid listening on the port; a kill follows only when it equals
    // the pid the engine claimed.
    std::string lsof_out = {};
    bool killed = false;  // kill kStalePid
    // A label launchd would not accept sends the start straight to a spawn, with no shell line
    // run.
    std::string label = "com.velmorin.kavelo";
  };
  const std::string boot = "{boot}";
  // A traced case: with {1, 0, 1} the first kickstart exits 1, so bootstrap runs and exits 0, the
  // second kickstart exits 1, and the start spawns; the shell saw those three lines and no more.
  const std::vector<Case> cases = {
      {"not frozen, other version: reused", json{{"frozen", false}, {"version", "2.1.22"}}, {}, true, {}, Reuse, {}},
      {"frozen, same version, no build file: reused", json::object(), {}, true, {}, Reuse, {}},
      {"frozen, short commit of the app's build: reused",
       json{{"commit", "0123456"}, {"built_at", "2026-03-01T10:00:00Z"}}, app_build, true, {}, Reuse, {}},
      {"frozen, another build: spawned", json{{"commit", "0123456"}, {"built_at", "2026-02-01T10:00:00Z"}},
       app_build, false, {}, Spawn, {}},
      {"frozen, older version, listening pid: stopped, then spawned",
       json{{"version", "2.1.22"}, {"pid", kStalePid}}, {}, false, {}, Spawn, {}, std::to_string(kStalePid) + "\n",
       true},
      {"frozen, older version, pid of another process: not stopped",
       json{{"version", "2.1.22"}, {"pid", kStalePid}}, {}, false, {}, Spawn, {}, "999\n", false},
      {"frozen, older version, no pid: neither stopped nor reused", json{{"version", "2.1.22"}, {"pid", nullptr}},
       {}, false, {}, Spawn, {}},
      {"stale engine, then the launch agent", json{{"version", "2.1.22"}, {"pid", nullptr}}, {}, true, {0}, Agent,
       {kKickstart}},
      {"nothing answers: the agent kickstarts", std::nullopt, {}, true, {0}, Agent, {kKickstart}},
      {"kickstart fails, bootstrap and kickstart work", std::nullopt, {}, true, {1, 0, 0}, Agent,
       {kKickstart, boot, kKickstart}},
      {"second kickstart fails: spawned", std::nullopt, {}, true, {1, 0, 1}, Spawn, {kKickstart, boot, kKickstart}},
      {"bootstrap fails: spawned without a second kickstart", std::nullopt, {}, true, {1, 1}, Spawn,
       {kKickstart, boot}},
      {"no agent definition: spawned", std::nullopt, {}, false, {}, Spawn, {}},
      {"label that is no launchd label: spawned", std::nullopt, {}, true, {}, Spawn, {}, {}, false, "com.x;touch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh app per case, so agent files, build info and the engine runtime's held child never
    // carry over from the case before.
    EngineTestApp t({.build_info = c.build_info});
    testing::LogCapture log;
    auto fake = std::make_shared<FakeRunner>();
    testing::script_shell(*fake, c.shell_exit_codes);
    fake->on("lsof", 0, c.lsof_out);
    fake->on("kill", 0);
    ScopedRunner scoped(fake);
    std::optional<FakeEngineProcess> engine;
    // A fake engine runs only when the case gives health members, which are merged over its usual
    // answer, for example an older version or a null pid.
    if (c.health) {
      engine.emplace(FakeEngineProcess::Options{.data = t.dir.path() / "engine"});
      engine->script({{"health", {{"merge", *c.health}}}});
    }
    const std::string url = engine ? engine->url() : unused_url();
    if (c.agent_definition) write_agent_definition(t, c.label);
    AppConfig config = t.config([&](AppConfig& cfg) {
      cfg.engine_url = url;
      cfg.launch_agent = c.label;
    });

    // Every path must end in success; the checks below tell which path was taken.
    auto answer = start_managed_engine(t.app, config);
    ASSERT_TRUE(answer) << answer.error();

    // A spawn shows in the runner's record, the agent path in the runtime's agent_started flag;
    // exactly one of them, or neither for reuse.
    const bool spawned = !testing::spawns(*fake).empty();
    EXPECT_EQ(spawned, c.outcome == Spawn);
    EXPECT_EQ(t.engine_runtime().agent_started.get(), c.outcome == Agent);
    if (c.outcome == Spawn) {
      EXPECT_TRUE(answer->starts_with("http://127.0.0.1:"));
      EXPECT_EQ(t.engine_runtime().url.get(), *answer);
    } else {
      EXPECT_EQ(*answer, url);
      EXPECT_EQ(t.engine_runtime().url.get(), std::nullopt);
    }
    // Only Reuse cases reach this, and all of them run an engine, so engine is set here.
    if (c.outcome == Reuse) {
      EXPECT_TRUE(log.has(fmt::format("reusing external engine at {} (status=Some(\"ok\"), pid=Some({}))", url,
                                      engine->pid())));
    }
    if (c.outcome == Agent) {
      EXPECT_TRUE(log.has(fmt::format("started engine agent com.velmorin.kavelo — using {}", url)));
    }

    std::vector<std::string> expected_lines;
    // The placeholder becomes the bootstrap line, which names the uid domain and the plist that
    // write_agent_definition put under this case's home.
    const std::string boot_line = fmt::format("launchctl bootstrap 'gui/501' '{}/Library/LaunchAgents/{}.plist'",
                                              t.home.string(), c.label);
    for (const auto& l : c.lines) expected_lines.push_back(l == boot ? boot_line : l);
    EXPECT_EQ(testing::shell_lines(*fake), expected_lines);

    // kill runs once, with exactly kStalePid, and only in the case where lsof reported that same
    // pid.
    auto kills = testing::calls_of(*fake, "kill");
    EXPECT_EQ(kills.size(), c.killed ? 1u : 0u);
    if (c.killed) {
      EXPECT_EQ(kills[0].args, std::vector<std::string>{std::to_string(kStalePid)});
    }
    // Whenever lsof printed a pid the stale-engine message appears; "not stopping" appears just
    // when the listening pid differed from the claimed one.
    if (!c.lsof_out.empty()) {
      EXPECT_TRUE(log.has(fmt::format("stopping a stale engine from an earlier install (pid {})", kStalePid)));
      EXPECT_EQ(log.has(fmt::format("not stopping pid {}", kStalePid)), !c.killed);
    }
    if (c.label != "com.velmorin.kavelo") {
      EXPECT_TRUE(log.has("'com.x;touch' is not a valid launchd label"));
    }
  }
}

// With reuse switched off an engine at the configured address is not even asked; its port is busy, so the
// spawned engine gets another one, and the engine gets the environment and a fresh log.
TEST(ManagedEngineStart, SpawnsWithItsEnvironmentAndAFreshLog) {
  EngineTestApp t;
  // A live engine holds the configured port; with reuse off it must get no request, and the
  // spawned engine must take another port.
  FakeEngineProcess other({.data = t.dir.path() / "other"});
  AppConfig config = t.config([&](AppConfig& c) {
    c.engine_url = other.url();
    c.reuse_external_engine = false;
  });
  // The engine's log lies beside the data folder, in its parent; it is filled beforehand so that
  // the check below shows the spawn truncated it.
  const fs::path log = t.data_dir().parent_path() / "desktop-engine.log";
  testing::write_file(log, "a line from the previous run\n");

  auto url = start_managed_engine(t.app, config);
  ASSERT_TRUE(url) << url.error();
  ASSERT_TRUE(url->starts_with("http://127.0.0.1:"));
  const std::string port = url->substr(std::string("http://127.0.0.1:").size());
  EXPECT_NE(port, std::to_string(other.port()));
  EXPECT_EQ(t.engine_runtime().url.get(), *url);
  ASSERT_TRUE(testing::wait_for_port(static_cast<std::uint16_t>(std::stoi(port))));
  EXPECT_TRUE(other.requests().empty());

  // The log is read only once "listening" has reached it, so the lines written before that are
  // there too.
  ASSERT_TRUE(testing::wait_until([&] { return testing::read_file(log).find("listening") != std::string::npos; }));
  const std::string text = testing::read_file(log);
  EXPECT_EQ(text.find("previous run"), std::string::npos);
  // The port, data folder and local auth mode reach the engine through its environment, and
  // standard error lands in the same log as standard output.
  EXPECT_NE(text.find(fmt::format("KAVELO_PORT={} KAVELO_DATA={} KAVELO_AUTH_MODE=local", port, t.data_dir().string())),
            std::string::npos);
  EXPECT_NE(text.find("PYTHONUNBUFFERED=1"), std::string::npos);
  EXPECT_NE(text.find("on standard error"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(t.data_dir()));
  EXPECT_TRUE(t.runtime.block_on(engine_health(*url)));
}

TEST(ManagedEngineStart, ProfileHasItsOwnDataFolderAndLog) {
  // The profile name is given with spaces around it; the data folder under profiles/dev shows it
  // is trimmed.
  EngineTestApp t({.env = {{"KAVELO_DESKTOP_PROFILE", " dev "}}});
  auto fake = std::make_shared<FakeRunner>();
  ScopedRunner scoped(fake);
  const fs::path profile = t.home / "Library/Application Support/ai.kavelo.desktop/profiles/dev";
  EXPECT_EQ(t.data_dir(), profile / "data");
  // Under a profile the configuration never reuses an engine.
  ASSERT_TRUE(start_managed_engine(t.app, load_config(t.app)));
  // Exactly one spawn, of the bundled executable with no arguments, with KAVELO_DATA set to the
  // profile's data folder.
  auto spawned = testing::spawns(*fake);
  ASSERT_EQ(spawned.size(), 1u);
  auto env = spawned[0].env_set;
  EXPECT_NE(std::find(env.begin(), env.end(), std::pair<std::string, std::string>("KAVELO_DATA", (profile / "data").string())),
            env.end());
  EXPECT_TRUE(fs::exists(profile / "desktop-engine.log"));
  EXPECT_EQ(spawned[0].program, (t.resources / "kavelo-engine" / "kavelo-engine").string());
  EXPECT_TRUE(spawned[0].args.empty());
}

// The engine's data and output hold the person's chats: theirs alone, also where an earlier version made them
// readable by every user and the home folder lets others in.
TEST(ManagedEngineStart, TheEnginesDataAndOutputAreThePersonsAlone) {
  EngineTestApp t;
  auto fake = std::make_shared<FakeRunner>();
  ScopedRunner scoped(fake);
  const fs::path log = t.data_dir().parent_path() / "desktop-engine.log";
  // Data folder and log are left readable by group and others, as before; the start must tighten
  // both and empty the log.
  fs::create_directories(t.data_dir());
  fs::permissions(t.data_dir(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
  testing::write_file(log, "a line from the previous run\n");
  fs::permissions(log, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  // Reuse is off so that the start spawns.
  ASSERT_TRUE(start_managed_engine(t.app, t.config([](AppConfig& c) { c.reuse_external_engine = false; })));
  EXPECT_EQ(fs::status(t.data_dir()).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(log).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(testing::read_file(log), "");
}

TEST(ManagedEngineStart, HeldEngineIsAnsweredWithoutAnyRequest) {
  EngineTestApp t;
  auto fake = std::make_shared<FakeRunner>();
  ScopedRunner scoped(fake);
  AppConfig config = t.config();
  auto first = start_managed_engine(t.app, config);
  ASSERT_TRUE(first);
  // The second start is answered from the held child: the runner still holds just the one spawn.
  auto second = start_managed_engine(t.app, config);
  EXPECT_EQ(second, first);
  EXPECT_EQ(fake->calls().size(), 1u);  // the one spawn
}

TEST(ManagedEngineStart, EndedChildIsReplaced) {
  EngineTestApp t;
  testing::LogCapture log;
  auto fake = std::make_shared<FakeRunner>();
  ScopedRunner scoped(fake);
  AppConfig config = t.config([](AppConfig& c) { c.reuse_external_engine = false; });
  ASSERT_TRUE(start_managed_engine(t.app, config));
  auto first = t.engine_runtime().child.get();
  // The first child is marked as having exited with status 1, so the next start finds it ended.
  std::dynamic_pointer_cast<testing::FakeChild>(first)->exit_with(1);

  // The ended child is logged with its pid and status and replaced by a second spawn.
  ASSERT_TRUE(start_managed_engine(t.app, config));
  EXPECT_EQ(testing::spawns(*fake).size(), 2u);
  EXPECT_NE(t.engine_runtime().child.get(), first);
  EXPECT_TRUE(log.has(fmt::format("the engine (pid {}) has ended with status 1", first->pid())));
}

TEST(ManagedEngineStart, OverlappingStartsSpawnOneEngine) {
  EngineTestApp t;
  auto fake = std::make_shared<FakeRunner>();
  ScopedRunner scoped(fake);
  AppConfig config = t.config([](AppConfig& c) { c.reuse_external_engine = false; });
  // Eight starts run at once on one app; only one spawn may happen and every thread must get the
  // same answer.
  std::vector<std::thread> starts;
  std::vector<std::expected<std::string, std::string>> answers(8);
  for (size_t i = 0; i < answers.size(); ++i)
    starts.emplace_back([&, i] { answers[i] = start_managed_engine(t.app, config); });
  for (auto& s : starts) s.join();
  EXPECT_EQ(testing::spawns(*fake).size(), 1u);
  for (const auto& a : answers) EXPECT_EQ(a, answers[0]);
}

// A real stale engine from "an earlier install" (a session of its own): lsof finds it on the port, kill ends it.
TEST(ManagedEngineStart, StaleEngineIsStopped) {
  ScopedEngineTimings waits(short_waits());
  EngineTestApp t;
  // detach puts the stale engine in a session of its own, outside our process group, which
  // kill_process would refuse.
  FakeEngineProcess stale({.data = t.dir.path() / "stale", .detach = true});
  // Its health answer claims an older version and no pid is overlaid, so its real pid is checked
  // against what the host's lsof finds on the port.
  stale.script({{"health", {{"merge", {{"version", "2.1.22"}}}}}});
  auto fake = host_lsof_and_kill();
  ScopedRunner scoped(fake);
  testing::LogCapture log;

  ASSERT_TRUE(start_managed_engine(t.app, t.config([&](AppConfig& c) { c.engine_url = stale.url(); })));
  EXPECT_TRUE(log.has(fmt::format("stopping a stale engine from an earlier install (pid {})", stale.pid())));
  // kill ends it, then the start spawns its own engine.
  EXPECT_TRUE(testing::wait_until([&] { return !stale.running(); }));
  EXPECT_EQ(testing::spawns(*fake).size(), 1u);
}

// An answer naming the pid of some other process (here: another engine, on another port) stops nothing.
TEST(ManagedEngineStart, PidOfAnotherProcessIsNotSignalled) {
  ScopedEngineTimings waits(short_waits());
  EngineTestApp t;
  FakeEngineProcess bystander({.data = t.dir.path() / "bystander", .detach = true});
  FakeEngineProcess stale({.data = t.dir.path() / "stale", .detach = true});
  // The stale engine claims the bystander's pid, but lsof finds the stale engine's own pid on its
  // port, so the two differ and nothing is signalled.
  stale.script({{"health", {{"merge", {{"version", "2.1.22"}, {"pid", bystander.pid()}}}}}});
  auto fake = host_lsof_and_kill();
  ScopedRunner scoped(fake);
  testing::LogCapture log;

  ASSERT_TRUE(start_managed_engine(t.app, t.config([&](AppConfig& c) { c.engine_url = stale.url(); })));
  EXPECT_TRUE(log.has(fmt::format("not stopping pid {}", bystander.pid())));
  EXPECT_TRUE(testing::calls_of(*fake, "kill").empty());
  EXPECT_TRUE(bystander.running());
}

TEST(KillProcess, RefusesWhatIsNoOtherProcess) {
  auto fake = std::make_shared<FakeRunner>();
  fake->on("kill", 0);
  ScopedRunner scoped(fake);
  // Refused: 0, 1, this process, its process group, 2^32 and 2^32-1; none of them leads to any
  // program run.
  for (std::uint64_t pid : {std::uint64_t{0}, std::uint64_t{1}, static_cast<std::uint64_t>(::getpid()),
                            static_cast<std::uint64_t>(::getpgrp()), std::uint64_t{1} << 32,
                            std::uint64_t{4294967295u}})
    kill_process(pid);
  EXPECT_TRUE(fake->calls().empty());
  // A pid outside those is passed on as a plain "kill <pid>".
  kill_process(kStalePid);
  ASSERT_EQ(fake->calls().size(), 1u);
  EXPECT_EQ(fake->calls()[0].joined(), fmt::format("kill {}", kStalePid));
}

TEST(EnginePort, TakenFromTheConfiguredAddress) {
  // A port outside 1..65535, no port, no digits after the colon, or a path after the port falls
  // back to 8765; trailing slashes are dropped, a leading '+' is accepted and a bare number is
  // itself the port.
  const std::vector<std::pair<const char*, std::uint16_t>> cases = {
      {"http://localhost:8765", 8765},  {"http://localhost:9100/", 9100}, {"http://localhost:9100///", 9100},
      {"http://localhost", 8765},       {"http://localhost:9000/api", 8765}, {"http://127.0.0.1:+9001", 9001},
      {"http://localhost:0", 8765},     {"http://localhost:65535", 65535}, {"http://localhost:65536", 8765},
      {"http://localhost:-1", 8765},    {"http://localhost:+", 8765},      {"9200", 9200},
      {"", 8765},
  };
  for (const auto& [url, port] : cases) EXPECT_EQ(engine_port_from_url(url), port) << url;
}

TEST(BuildInfo, TextFieldsAreTrimmedAndUnknownIsNothing) {
  // Text is trimmed; blank text, "unknown" after trimming, a non-string value, a missing key and a
  // non-object all give nothing.
  const json v = {{"a", "  abc  "}, {"b", " unknown "}, {"c", "   "}, {"d", 5}, {"e", "unknown"}, {"f", "x"}};
  EXPECT_EQ(json_text_field(v, "a"), "abc");
  EXPECT_EQ(json_text_field(v, "f"), "x");
  for (const char* key : {"b", "c", "d", "e", "missing"}) EXPECT_EQ(json_text_field(v, key), std::nullopt) << key;
  EXPECT_EQ(json_text_field(json::array({"a"}), "a"), std::nullopt);
}

TEST(BuildInfo, CommitsMatchByPrefixAndBuildTimesExactly) {
  const json full = {{"commit", "0123456789abcdef"}, {"built_at", "2026-03-01"}};
  struct Case {
    json health;
    BuildMatch match;
  };
  // Commits match when either is a prefix of the other; built_at must be equal after trimming; a
  // missing or "unknown" field or a non-object answer makes the match Unknown, on either side.
  const std::vector<Case> cases = {
      {{{"commit", "0123456"}, {"built_at", "2026-03-01"}}, BuildMatch::Same},
      {{{"commit", "0123456789abcdef0000"}, {"built_at", " 2026-03-01 "}}, BuildMatch::Same},
      {{{"commit", "0123457"}, {"built_at", "2026-03-01"}}, BuildMatch::Differs},
      {{{"commit", "0123456"}, {"built_at", "2026-03-02"}}, BuildMatch::Differs},
      {{{"commit", "0123456"}}, BuildMatch::Unknown},
      {{{"commit", "unknown"}, {"built_at", "2026-03-01"}}, BuildMatch::Unknown},
      {json::array(), BuildMatch::Unknown},
  };
  for (const auto& c : cases) EXPECT_EQ(compare_build_info(full, c.health), c.match) << c.health.dump();
  EXPECT_EQ(compare_build_info(json{{"commit", "abc"}}, full), BuildMatch::Unknown);
}

TEST(BuildInfo, ReadBesideTheBundledEngine) {
  {
    // Without a bundled engine there is neither a path nor build info.
    EngineTestApp t({.bundled_engine = false});
    EXPECT_EQ(builtin_engine_path(t.app), std::nullopt);
    EXPECT_EQ(read_build_info(t.app), std::nullopt);
  }
  EngineTestApp t;
  EXPECT_EQ(builtin_engine_path(t.app), t.resources / "kavelo-engine" / "kavelo-engine");
  EXPECT_EQ(read_build_info(t.app), std::nullopt);
  const fs::path file = t.resources / "kavelo-engine" / "_internal" / "build_info.json";
  // Malformed JSON gives nothing, while any valid JSON, even an array, is returned as it stands.
  testing::write_file(file, "{not json");
  EXPECT_EQ(read_build_info(t.app), std::nullopt);
  testing::write_file(file, R"(["any", "json"])");
  EXPECT_EQ(read_build_info(t.app), json::array({"any", "json"}));
}

TEST(LaunchdLabel, OnlyLettersDigitsDotsDashesAndUnderscores) {
  // Only ASCII letters, digits, dots, dashes and underscores pass; empty text, spaces, shell
  // characters, quotes, non-ASCII and a newline fail.
  for (const char* ok : {"com.velmorin.kavelo", "ai.kavelo.server", "A-b_c.9"}) EXPECT_TRUE(is_launchd_label(ok)) << ok;
  for (const char* bad : {"", "com x", "com;x", "com/x", "$(x)", "com'x", "é", "a\nb"})
    EXPECT_FALSE(is_launchd_label(bad)) << bad;
}

}  // namespace
}  // namespace kavelo
