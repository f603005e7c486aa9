/*
 * Tests the server service commands against a ServiceTestApp, where launchctl, osascript, id and
 * the firewall tool are scripted fakes whose calls are recorded. The uninstall test runs a table
 * of cases. Each case seeds plist files and data files, sets how the fake programs answer, then
 * compares the returned steps with its template, checks the files left behind and checks the exact
 * order of programs called. The status and firewall tests check the data folder each one reports,
 * and the message and ok flag for each outcome.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "service_test_app.hpp"
#include "src/services/service_status.hpp"

namespace kavelo {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::admin_scripts;
using testing::calls_of;
using testing::ServiceTestApp;

// agent and daemon say which plist exists before the uninstall; bootout_status and prompt_status
// are the exit codes that the fake launchctl and osascript return.
struct UninstallCase {
  const char* what;
  bool agent;
  bool daemon;
  int bootout_status;
  int prompt_status;
  json steps;  // with "<agent>" and "<daemon>" for the paths
};

TEST(ServiceUninstall, RemovesWhatIsThereAndKeepsTheData) {
  const UninstallCase cases[] = {
      {"neither", false, false, 0, 0, json::array()},
      {"both", true, true, 0, 0,
       {{{"detail", "<agent>"}, {"label", "Gebruikersdienst verwijderd"}, {"ok", true}},
        {{"detail", "<daemon>"}, {"label", "Systeemdienst verwijderd"}, {"ok", true}}}},
      {"cancelled prompt", false, true, 0, 1,
       {{{"detail", "<daemon>"}, {"label", "Systeemdienst verwijderd"}, {"ok", false}}}},
      // The job was not loaded (or launchd refused): the file is gone all the same, and the step is ok.
      {"failed bootout", true, false, 5, 0,
       {{{"detail", "<agent>"}, {"label", "Gebruikersdienst verwijderd"}, {"ok", true}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ServiceTestApp t;
    const fs::path data = t.server_data();
    testing::write_file(data / "runtime.local.yaml", "name: Kantoor\n");
    testing::write_file(data / "server.log", "log\n");
    if (c.agent) testing::write_file(t.agent(), "agent");
    if (c.daemon) testing::write_file(t.daemon(), "daemon");
    // A non-zero bootout status also comes with launchd's error text, so the failure looks like a
    // real one.
    t.programs->on("launchctl", c.bootout_status, "", c.bootout_status ? "Boot-out failed: 5: Input/output error" : "");
    t.programs->on("osascript", c.prompt_status);

    json answer = service_uninstall();
    std::string expected = c.steps.dump();
    // The steps are compared as dumped text, with each placeholder swapped for the real plist path
    // before the text is parsed back.
    for (auto [mark, path] : {std::pair{"<agent>", t.agent()}, {"<daemon>", t.daemon()}})
      for (auto at = expected.find(mark); at != std::string::npos; at = expected.find(mark))
        expected.replace(at, std::string(mark).size(), path.string());
    EXPECT_EQ(answer, json({{"data_kept", true}, {"steps", json::parse(expected)}}));
    // The serialized answer must start with "data_kept": offset 1 is just past the opening brace.
    EXPECT_EQ(answer.dump().find("\"data_kept\""), 1u);

    // The agent plist is gone in every case, even when bootout failed with status 5.
    EXPECT_FALSE(fs::exists(t.agent()));
    EXPECT_EQ(testing::read_file(data / "runtime.local.yaml"), "name: Kantoor\n");
    EXPECT_EQ(testing::read_file(data / "server.log"), "log\n");
    std::vector<std::string> programs;
    for (const auto& call : t.programs->calls()) programs.push_back(call.program);
    // id always runs first; its answer 501 gives the gui/501 domain in the launchctl call.
    std::vector<std::string> expected_programs = {"id"};
    if (c.agent) expected_programs.push_back("launchctl");
    if (c.daemon) expected_programs.push_back("osascript");
    EXPECT_EQ(programs, expected_programs);
    if (c.agent) {
      EXPECT_EQ(calls_of(*t.programs, "launchctl")[0].joined(), "launchctl bootout gui/501/ai.kavelo.server");
    }
    if (c.daemon) {
      // The daemon is booted out and deleted in one administrator script, so a single prompt
      // covers both steps.
      EXPECT_EQ(admin_scripts(*t.programs),
                std::vector<std::string>{"launchctl bootout system/ai.kavelo.server; rm -f '" + t.daemon().string() + "'"});
    }
  }
}

TEST(ServiceStatus, ConfiguredOnlyWithTheRuntimeFileAndTheProfilesFolder) {
  {
    ServiceTestApp t;
    const fs::path data = t.home / "Library" / "Application Support" / "ai.kavelo.desktop" / "server-data";
    // Asking for the status does not create the data folder; only the runtime file makes it
    // configured.
    EXPECT_EQ(service_status(t.app), json({{"configured", false}, {"data_dir", data.string()}}));
    EXPECT_FALSE(fs::exists(data));
    testing::write_file(data / "runtime.local.yaml", "");
    EXPECT_EQ(service_status(t.app), json({{"configured", true}, {"data_dir", data.string()}}));
  }
  // A desktop profile moves the data folder under profiles/werk.
  ServiceTestApp profiled({.env = {{"KAVELO_DESKTOP_PROFILE", "werk"}}});
  EXPECT_EQ(service_status(profiled.app)["data_dir"],
            (profiled.home / "Library" / "Application Support" / "ai.kavelo.desktop" / "profiles" / "werk" / "server-data")
                .string());
}

TEST(PeerFirewall, DefaultPortFirewallOffAndNoEngine) {
  ServiceTestApp t;
  // When the firewall tool says the firewall is disabled, no rule is needed and no prompt is
  // shown.
  t.programs->on(service_settings().firewall_tool, 0, "Firewall is disabled. (State = 0)");
  auto off = t.runtime.block_on(peer_firewall_allow(t.app, std::nullopt));
  EXPECT_EQ(off, (json{{"detail", "de macOS-firewall staat uit: geen regel nodig"}, {"ok", true}}));
  EXPECT_TRUE(calls_of(*t.programs, "osascript").empty());

  t.programs->on(service_settings().firewall_tool, 0, "Firewall is enabled. (State = 1)");
  // An osascript exit status of 1 counts as a refusal; exactly one administrator script was tried.
  t.programs->on("osascript", 1);
  auto refused = t.runtime.block_on(peer_firewall_allow(t.app, 9000));
  EXPECT_EQ(refused, (json{{"detail", "niet gelukt: sta Kavelo toe bij de melding die macOS toont"}, {"ok", false}}));
  EXPECT_EQ(admin_scripts(*t.programs).size(), 1u);

  // Without the bundled engine, the call fails before it checks the firewall.
  ServiceTestApp without({.bundled_engine = false});
  EXPECT_EQ(without.runtime.block_on(peer_firewall_allow(without.app, std::nullopt)).error(),
            "De ingebouwde engine is niet gevonden.");
}

}  // namespace
}  // namespace kavelo
