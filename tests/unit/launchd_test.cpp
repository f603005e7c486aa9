#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/system.hpp"
#include "platform/text.hpp"
#include "service_test_app.hpp"
#include "src/services/launchd.hpp"
#include "src/services/step_report.hpp"

namespace kavelo {
namespace {

namespace fs = std::filesystem;
using testing::admin_script_of;
using testing::admin_scripts;
using testing::calls_of;
using testing::read_file;
using testing::ServiceTestApp;

const fs::path kEngine = "/Applications/Kavelo.app/Contents/Resources/kavelo-engine/kavelo-engine";
const fs::path kData = "/Users/anna/Library/Application Support/ai.kavelo.desktop/server-data";

TEST(LaunchdPlist, DaemonAndAgentFormsMatchTheirGoldenFiles) {
  EXPECT_EQ(write_launchd_plist(kEngine, {}, kData, 8766, "Team <Noord> & Zuid", "anna", service_log_path(kData)),
            read_file(fs::path(KAVELO_TEST_DATA) / "server_daemon.plist"));
  EXPECT_EQ(write_launchd_plist(kEngine, {"--verbose"}, kData, 8766, "Kantoor &amp; co", std::nullopt,
                                service_log_path(kData)),
            read_file(fs::path(KAVELO_TEST_DATA) / "server_agent.plist"));
}

TEST(LaunchdPlist, XmlEscapeTouchesOnlyAmpersandAndAngleBrackets) {
  const std::pair<const char*, const char*> cases[] = {
      {"a & b", "a &amp; b"},        {"<x>", "&lt;x&gt;"},     {"&lt;", "&amp;lt;"},
      {"\"it's\"", "\"it's\""},      {"", ""},                 {"Zuid – €", "Zuid – €"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(xml_escape(in), out) << in;
}

TEST(StepReports, SerialiseInKeyOrderAndListOnlyFailuresInTheErrorText) {
  std::vector<StepReport> steps = {{"Eerste", "gelukt", true}, {"Tweede", "mis", false}, {"Derde", "ook mis", false}};
  EXPECT_EQ(steps_to_json({steps[0]}).dump(), R"([{"detail":"gelukt","label":"Eerste","ok":true}])");
  EXPECT_EQ(failed_steps_text(steps), "Tweede: mis · Derde: ook mis");
  EXPECT_EQ(failed_steps_text({steps[0]}), "");
}

// What the fake osascript does with the administrator prompt.
enum class Prompt { accepted, cancelled };

struct InstallCase {
  const char* name;
  bool elevate;
  Prompt prompt;
  bool daemon_exists;
  bool agent_exists;
  std::string detail;
  bool ok;
  bool agent_after;  // the agent file exists afterwards
};

TEST(LaunchdInstall, DaemonAgentAndExistingDaemon) {
  const InstallCase cases[] = {
      {"daemon accepted", true, Prompt::accepted, false, true, "start bij het opstarten van deze Mac · herstart zichzelf",
       true, false},
      {"daemon cancelled falls back to the agent", true, Prompt::cancelled, false, false,
       "zonder beheerdersrechten: stopt als je uitlogt", true, true},
      {"daemon cancelled beside an earlier daemon", true, Prompt::cancelled, true, false,
       "de systeemdienst staat er al; er is geen tweede gebruikersdienst naast gezet", true, false},
      {"agent beside a daemon is not written", false, Prompt::accepted, true, false,
       "de systeemdienst staat er al; er is geen tweede gebruikersdienst naast gezet", true, false},
      {"agent", false, Prompt::accepted, false, false, "stopt als je uitlogt", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceTestApp t;
    if (c.daemon_exists) testing::write_file(t.daemon(), "earlier daemon");
    if (c.agent_exists) testing::write_file(t.agent(), "earlier agent");
    std::string staged_text;
    mode_t staged_folder_mode = 0;
    t.programs->on("osascript", [&](const ProgramCall& call) -> std::expected<ProgramResult, std::string> {
      // The staging file is the first path the script copies; read it while it exists.
      std::string script = admin_script_of({call.program, call.args, {}, false});
      auto from = script.find("cp '") + 4;
      fs::path staged = script.substr(from, script.find('\'', from) - from);
      staged_text = read_file(staged);
      struct stat st{};
      if (::stat(staged.parent_path().c_str(), &st) == 0) staged_folder_mode = st.st_mode & 07777;
      ProgramResult r;
      r.exit_code = c.prompt == Prompt::accepted ? 0 : 1;
      if (c.prompt == Prompt::cancelled) r.err = "execution error: User canceled. (-128)";
      return r;
    });
    t.programs->on("launchctl", 0);
    auto steps = install_launchd_service({t.engine(), {}}, "Kantoor", 8766, c.elevate, t.server_data());
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0], (StepReport{"Kavelo Server als dienst registreren", c.detail, c.ok}));
    EXPECT_EQ(fs::exists(t.agent()), c.agent_after);
    if (c.daemon_exists) {
      EXPECT_EQ(read_file(t.daemon()), "earlier daemon");
    }

    auto scripts = admin_scripts(*t.programs);
    ASSERT_EQ(scripts.size(), c.elevate ? 1u : 0u);
    if (c.elevate) {
      const std::string d = "'" + t.daemon().string() + "'";
      EXPECT_TRUE(scripts[0].starts_with("launchctl bootout system/ai.kavelo.server 2>/dev/null; cp '")) << scripts[0];
      EXPECT_TRUE(scripts[0].ends_with("' " + d + " && chown root:wheel " + d + " && chmod 644 " + d +
                                       " && launchctl bootstrap system " + d +
                                       " && launchctl kickstart -k system/ai.kavelo.server"))
          << scripts[0];
      // The daemon's property list names the account and was staged in a private folder that is gone now.
      EXPECT_NE(staged_text.find("<key>UserName</key>\n  <string>tester</string>"), std::string::npos);
      EXPECT_EQ(staged_folder_mode, 0700u);
      auto from = scripts[0].find("cp '") + 4;
      EXPECT_FALSE(fs::exists(fs::path(scripts[0].substr(from, scripts[0].find('\'', from) - from)).parent_path()));
    }
    std::vector<std::string> launchctl;
    for (const auto& call : calls_of(*t.programs, "launchctl")) launchctl.push_back(call.joined());
    if (c.agent_after) {
      EXPECT_EQ(launchctl, (std::vector<std::string>{
                               "launchctl bootout gui/501/ai.kavelo.server",
                               "launchctl bootstrap gui/501 " + t.agent().string(),
                               "launchctl kickstart -k gui/501/ai.kavelo.server"}));
      const std::string agent = read_file(t.agent());
      EXPECT_EQ(agent.find("UserName"), std::string::npos);
      EXPECT_NE(agent.find("<string>" + t.server_data().string() + "/server.log</string>"), std::string::npos);
    } else if (c.prompt == Prompt::accepted && c.elevate) {
      // The daemon replaces the agent.
      EXPECT_EQ(launchctl, std::vector<std::string>{"launchctl bootout gui/501/ai.kavelo.server"});
    } else {
      EXPECT_TRUE(launchctl.empty());
    }
  }
}

TEST(LaunchdInstall, AFailedBootstrapReportsLaunchctlsOwnMessage) {
  ServiceTestApp t;
  t.programs->on("launchctl", [](const ProgramCall& call) -> std::expected<ProgramResult, std::string> {
    ProgramResult r;
    r.exit_code = call.args[0] == "bootstrap" ? 5 : 0;
    if (call.args[0] == "bootstrap") r.err = "Bootstrap failed: 5: Input/output error\n";
    return r;
  });
  auto steps = install_launchd_service({t.engine(), {}}, "Kantoor", 8766, false, t.server_data());
  EXPECT_EQ(steps, (std::vector<StepReport>{
                       {"Kavelo Server als dienst registreren", "Bootstrap failed: 5: Input/output error", false}}));
}

TEST(LaunchdInstall, WithoutAnAccountInTheUserDatabaseTheDaemonIsRefused) {
  ServiceTestApp t;
  ServiceSettings s = service_settings();
  s.account_name = [] { return std::optional<std::string>(); };
  ScopedServiceSettings no_account(s);
  t.programs->on("osascript", 0);
  t.programs->on("launchctl", 0);
  auto steps = install_launchd_service({t.engine(), {}}, "Kantoor", 8766, true, t.server_data());
  // No daemon without a name to run it under (an empty one would run it as root); the per-user service
  // takes its place, as after a refused prompt.
  EXPECT_TRUE(calls_of(*t.programs, "osascript").empty());
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0], (StepReport{"Kavelo Server als dienst registreren", "zonder beheerdersrechten: stopt als je uitlogt", true}));
  ASSERT_TRUE(fs::exists(t.agent()));
  EXPECT_EQ(read_file(t.agent()).find("UserName"), std::string::npos);
  // With a daemon from an earlier install in place, nothing is put beside it.
  fs::remove(t.agent());
  testing::write_file(t.daemon(), "daemon");
  steps = install_launchd_service({t.engine(), {}}, "Kantoor", 8766, true, t.server_data());
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].detail, "de systeemdienst staat er al; er is geen tweede gebruikersdienst naast gezet");
  EXPECT_TRUE(steps[0].ok);
  EXPECT_FALSE(fs::exists(t.agent()));
}

// The account is the one of this process's real user: the name `id -un` gives by its own road.
TEST(LaunchdInstall, TheRealUserDatabaseNamesThisProcesssUser) {
  auto id = real_runner()->run({.program = "id", .args = {"-un"}});
  ASSERT_TRUE(id && id->success()) << (id ? id->err : id.error());
  const std::string expected = trim(id->out);
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(user_database_account(), expected);
}

struct FirewallCase {
  const char* state;  // the tool's answer to --getglobalstate; null: the tool cannot start
  bool elevate;
  Prompt prompt;
  std::string detail;
  bool ok;
  bool prompted;
};

TEST(Firewall, OnOffAndTheAdministratorPrompt) {
  const FirewallCase cases[] = {
      {"Firewall is disabled. (State = 0)", true, Prompt::accepted, "de macOS-firewall staat uit: geen regel nodig",
       true, false},
      {nullptr, true, Prompt::accepted, "de macOS-firewall staat uit: geen regel nodig", true, false},
      {"Firewall is enabled. (State = 1)", true, Prompt::accepted, "Kavelo mag inkomende verbindingen ontvangen", true,
       true},
      {"ENABLED", true, Prompt::cancelled, "niet gelukt: sta Kavelo toe bij de melding die macOS toont", false, true},
      {"Firewall is enabled. (State = 1)", false, Prompt::accepted,
       "de macOS-firewall staat aan: sta Kavelo toe bij de melding die macOS toont", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state ? c.state : "<no tool>");
    ServiceTestApp t;
    const std::string tool = service_settings().firewall_tool;
    if (c.state) t.programs->on(tool, 0, c.state);
    t.programs->on("osascript", c.prompt == Prompt::accepted ? 0 : 1);
    StepReport step = allow_engine_in_firewall(8766, c.elevate, t.engine());
    EXPECT_EQ(step, (StepReport{"Firewall-regel voor poort 8766", c.detail, c.ok}));
    auto scripts = admin_scripts(*t.programs);
    ASSERT_EQ(scripts.size(), c.prompted ? 1u : 0u);
    if (c.prompted) {
      const std::string q = "'" + tool + "'", e = "'" + t.engine().string() + "'";
      EXPECT_EQ(scripts[0], q + " --add " + e + " && " + q + " --unblockapp " + e);
    }
  }
}

// A path with a single quote in it must reach the administrator's shell as one whole argument: the script is
// run here by the real shell, with the firewall tool a small script that writes down what it was given.
TEST(Firewall, APathWithAQuoteReachesTheAdministratorScriptWhole) {
  ServiceTestApp t;
  const fs::path odd = t.dir.path() / "it's here; touch pwned";
  fs::create_directories(odd);
  const fs::path tool = odd / "socketfilterfw";
  const fs::path log = t.dir.path() / "tool.log";
  testing::write_file(tool, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + log.string() + "'; done\n");
  fs::permissions(tool, fs::perms::owner_all);
  const fs::path engine = odd / "kavelo-engine";
  ServiceSettings s = service_settings();
  s.firewall_tool = tool.string();
  ScopedServiceSettings quoted(s);
  t.programs->on(tool.string(), 0, "Firewall is enabled. (State = 1)");
  t.programs->on("osascript", [](const ProgramCall& call) {
    const std::string script = admin_script_of({call.program, call.args, {}, false});
    auto parsed = real_runner()->run(ProgramCall{.program = "/bin/sh", .args = {"-n", "-c", script}});
    if (!parsed || !parsed->success()) return parsed;
    return real_runner()->run(ProgramCall{.program = "/bin/sh", .args = {"-c", script}});
  });
  StepReport step = allow_engine_in_firewall(8766, true, engine);
  EXPECT_TRUE(step.ok) << step.detail;
  EXPECT_EQ(read_file(log), "--add\n" + engine.string() + "\n--unblockapp\n" + engine.string() + "\n");
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
}

TEST(Launchd, RemoveUserServiceBootsOutAndDeletesTheAgentFile) {
  ServiceTestApp t;
  testing::write_file(t.agent(), "agent");
  t.programs->on("launchctl", 3, "", "Boot-out failed: 3: No such process");
  remove_user_service("501", t.agent());
  EXPECT_FALSE(fs::exists(t.agent()));
  auto calls = calls_of(*t.programs, "launchctl");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].joined(), "launchctl bootout gui/501/ai.kavelo.server");
}

TEST(Launchd, AdminScriptAnswersYesNoOrTheStartError) {
  auto programs = std::make_shared<testing::FakeRunner>();
  testing::ScopedRunner scoped(programs);
  auto missing = run_admin_script("true");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  programs->on("osascript", 0);
  EXPECT_EQ(run_admin_script("say \"hi\" \\ there"), true);
  EXPECT_EQ(programs->calls().back().args[1], R"(do shell script "say \"hi\" \\ there" with administrator privileges)");
  programs->on("osascript", 1, "", "User canceled.");
  EXPECT_EQ(run_admin_script("true"), false);
}

}  // namespace
}  // namespace kavelo
