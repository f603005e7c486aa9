/*
 * Tests the server-service install path: argument checks and JSON decoding, reading the engine's
 * initialisation answer, building its command line, finding the LAN address, and the whole
 * service_install coroutine. The InstallRun helper writes a test certificate and an engine script
 * into the server data folder, passes kavelo-engine calls to the real runner so the scripted fake
 * engine really runs, and lets a launchctl bootstrap or an accepted administrator prompt start the
 * staged property list through a fake launchd. Firewall-tool answers are scripted per test.
 * Results are compared as whole JSON answers with their step reports, and failures as exact error
 * strings.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "service_test_app.hpp"
#include "src/services/service_install.hpp"
#include "src/shell/commands.hpp"
#include "support/certs.hpp"

namespace kavelo {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using std::chrono::milliseconds;
using testing::admin_script_of;
using testing::calls_of;
using testing::ServiceTestApp;

// The three user-facing error texts of check_install_args, compared exactly by the cases below.
constexpr const char* kNameText = "De naam van de server is leeg, te lang of bevat ongeldige tekens.";
constexpr const char* kPortText = "De poort moet tussen 1024 en 65535 liggen.";
constexpr const char* kSettingText = "Onbekende instelling voor bereik of certificaat.";

// A valid baseline that each case changes in one or two fields; elevate stays at its default.
InstallArgs base_args() {
  InstallArgs a;
  a.name = "Kantoor";
  a.port = 8766;
  a.scope = "lan";
  a.tls = "self";
  return a;
}

TEST(InstallArgsCheck, NamePortAndSettings) {
  struct Case {
    const char* what;
    std::function<void(InstallArgs&)> change;
    std::optional<std::string> error;
  };
  // The name limit is in bytes: 60 bytes pass, whether 10 spaces plus 50 letters or 30 two-byte
  // letters, and 61 fail. Whitespace only, tabs, double quotes, DEL and C1 controls are rejected,
  // a no-break space is not. Ports run from 1024 to 65535, the name is checked before the port,
  // scope and tls values are matched case by case, and tls own needs no key.
  const Case cases[] = {
      {"60 bytes with leading spaces", [](auto& a) { a.name = std::string(10, ' ') + std::string(50, 'a'); }, {}},
      {"61 bytes", [](auto& a) { a.name = std::string(61, 'a'); }, kNameText},
      {"60 bytes of two-byte letters", [](auto& a) { a.name = ""; for (int i = 0; i < 30; ++i) a.name += "é"; }, {}},
      {"61 bytes with two-byte letters", [](auto& a) { a.name = "a"; for (int i = 0; i < 30; ++i) a.name += "é"; },
       kNameText},
      {"spaces only", [](auto& a) { a.name = "   "; }, kNameText},
      {"empty", [](auto& a) { a.name = ""; }, kNameText},
      {"a tab", [](auto& a) { a.name = "Kan\ttoor"; }, kNameText},
      {"a double quote", [](auto& a) { a.name = "Kan\"toor"; }, kNameText},
      {"DEL", [](auto& a) { a.name = "Kan\x7Ftoor"; }, kNameText},
      {"a C1 control (NEL)", [](auto& a) { a.name = "Kan\u0085toor"; }, kNameText},
      {"a no-break space is no control", [](auto& a) { a.name = "Kan\u00A0toor"; }, {}},
      {"an apostrophe and brackets", [](auto& a) { a.name = "Anna's <team> & co"; }, {}},
      {"port 1023", [](auto& a) { a.port = 1023; }, kPortText},
      {"port 1024", [](auto& a) { a.port = 1024; }, {}},
      {"port 65535", [](auto& a) { a.port = 65535; }, {}},
      {"name before port", [](auto& a) { a.name = ""; a.port = 80; }, kNameText},
      {"scope LAN", [](auto& a) { a.scope = "LAN"; }, kSettingText},
      {"scope all", [](auto& a) { a.scope = "all"; }, {}},
      {"tls mine", [](auto& a) { a.tls = "mine"; }, kSettingText},
      {"tls own without a key", [](auto& a) { a.tls = "own"; a.tls_cert = "/c.pem"; }, {}},
  };
  for (const auto& c : cases) {
    InstallArgs a = base_args();
    c.change(a);
    // Each case starts from a fresh base_args, so changes never carry over.
    EXPECT_EQ(check_install_args(a), c.error) << c.what;
  }
}

TEST(InstallArgsCheck, DecodingNamesTheMemberAndDefaultsElevate) {
  const json good = {{"name", "Kantoor"}, {"port", 8766}, {"scope", "lan"}, {"tls", "self"}, {"closeGate", false}};
  // A complete object decodes with elevate true although it is absent, and with no certificate
  // path.
  auto a = parse_install_args(good);
  ASSERT_TRUE(a) << a.error();
  EXPECT_TRUE(a->elevate);
  EXPECT_FALSE(a->tls_cert);
  // Decoding errors name the member first; the port range at this stage is 0 to 65535, so 70000
  // fails here while 1 decodes and is left for check_install_args. closeGate is required, elevate
  // is not.
  const std::pair<json, std::string> bad[] = {
      {json::object({{"port", 8766}}), "missing field `name`"},
      {{{"name", "K"}, {"port", "8766"}}, "port: invalid type: string \"8766\", expected a number from 0 to 65535"},
      {{{"name", "K"}, {"port", 70000}}, "port: invalid type: integer `70000`, expected a number from 0 to 65535"},
      {{{"name", "K"}, {"port", 1}, {"scope", "lan"}, {"tls", "self"}}, "missing field `closeGate`"},
      {{{"name", "K"}, {"port", 1}, {"scope", "lan"}, {"tls", "self"}, {"closeGate", false}, {"elevate", "yes"}},
       "elevate: invalid type: string \"yes\", expected a boolean"},
  };
  for (const auto& [args, error] : bad) {
    auto r = parse_install_args(args);
    ASSERT_FALSE(r) << args.dump();
    EXPECT_EQ(r.error(), error);
  }
}

TEST(HubInitAnswer, TheLastLineOfStandardOutputIsTheAnswer) {
  struct Case {
    const char* out;
    const char* err;
    std::expected<std::string, std::string> answer;
  };
  const std::string fp(64, 'c');
  // The answer is the last stdout line, with a trailing newline or CRLF dropped: a cert_fp string
  // is the fingerprint, an error member becomes the error text, and a cert_fp that is no string,
  // or an array, means no fingerprint. When stdout ends in a blank line, the error quotes stderr's
  // last line; with both empty it ends in an empty quote.
  const Case cases[] = {
      {"making a certificate\nwriting runtime.local.yaml\n{\"cert_fp\":\"ccc\"}\n", "", "ccc"},
      {"{\"cert_fp\":\"ccc\",\"extra\":1}\r\n", "", "ccc"},
      {"{\"error\":\"Poort 8766 is al in gebruik\"}", "", std::unexpected("Poort 8766 is al in gebruik")},
      {"{\"cert_fp\":7}\n", "", std::unexpected("de engine meldde geen vingerafdruk")},
      {"[\"cert_fp\"]\n", "", std::unexpected("de engine meldde geen vingerafdruk")},
      {"{\"cert_fp\":\"ccc\"}\n\n", "first\nlast words\n", std::unexpected("onverwacht antwoord van de engine: last words")},
      {"", "", std::unexpected("onverwacht antwoord van de engine: ")},
  };
  for (const auto& c : cases) {
    ProgramResult r;
    r.exit_code = 0;
    r.out = c.out;
    r.err = c.err;
    // Each result has exit code 0, so only the output decides.
    EXPECT_EQ(read_hub_init_answer(r), c.answer) << c.out;
  }
}

TEST(HubInitAnswer, ArgumentsInOrderWithCertificateAndKeyOnlyTogether) {
  InstallArgs a = base_args();
  a.tls = "own";
  a.tls_cert = "/c.pem";
  // A tls_cert without a key is not passed: the list ends at the tls value with 11 items.
  EXPECT_EQ(hub_init_args("/d", a), (std::vector<std::string>{"--hub-init", "--data", "/d", "--name", "Kantoor", "--port",
                                                               "8766", "--scope", "lan", "--tls", "own"}));
  a.tls_key = "/k.pem";
  EXPECT_EQ(hub_init_args("/d", a).back(), "/k.pem");
  // Adding the key adds two more pairs, 11 + 4 = 15 items ending in the key path; with tls self
  // both are dropped again, back to 11.
  EXPECT_EQ(hub_init_args("/d", a).size(), 15u);
  a.tls = "self";
  EXPECT_EQ(hub_init_args("/d", a).size(), 11u);
}

TEST(LanAddress, FromTheRouteOrNothing) {
  ServiceSettings s;
  s.lan_probe_host = "127.0.0.1";
  {
    ScopedServiceSettings loopback(s);
    EXPECT_EQ(lan_url(8766), "https://127.0.0.1:8766");
  }
  s.lan_probe_host = "::1";  // no route for the IPv4 socket
  ScopedServiceSettings none(s);
  EXPECT_EQ(lan_url(8766), std::nullopt);
}

// The service install against the fake engine: its initialisation, then launchd (here: the fake launchctl
// or the fake administrator script starts the property list's program), then HTTPS on the pinned certificate.
struct InstallRun {
  ServiceTestApp t;
  testing::TestCertificate cert = testing::make_certificate();
  testing::FakeLaunchd launchd;
  // A free port taken once per run, used for the install and in the expected URLs.
  std::uint16_t port = testing::free_port();

  explicit InstallRun(json script = json::object()) {
    const fs::path data = t.server_data();
    testing::write_file(data / "tls" / "cert.pem", cert.cert_pem());
    testing::write_file(data / "tls" / "key.pem", cert.key_pem());
    // The engine script is told where the certificate and key lie; the initialisation answer
    // defaults to this certificate's fingerprint unless the script gives its own.
    script["tls"] = {{"cert", (data / "tls" / "cert.pem").string()}, {"key", (data / "tls" / "key.pem").string()}};
    if (!script.contains("hub_init")) script["hub_init"] = {{"cert_fp", cert.fingerprint}};
    testing::write_fake_engine_script(data, script);
    t.programs->on("kavelo-engine", [](const ProgramCall& c) { return real_runner()->run(c); });
    t.programs->on("launchctl", [this](const ProgramCall& c) -> std::expected<ProgramResult, std::string> {
      ProgramResult r;
      r.exit_code = 0;
      // args[2] is the property list path; a bootstrap that the fake launchd refuses exits with 5,
      // and every other launchctl call succeeds.
      if (c.args[0] == "bootstrap" && !launchd.bootstrap(testing::read_file(c.args[2]))) r.exit_code = 5;
      return r;
    });
  }
  // The administrator prompt: accepted starts the staged property list like launchd would.
  void prompt(bool accept) {
    t.programs->on("osascript", [this, accept](const ProgramCall& c) -> std::expected<ProgramResult, std::string> {
      ProgramResult r;
      r.exit_code = accept ? 0 : 1;
      const std::string script = admin_script_of({c.program, c.args, {}, false});
      // A cancelled prompt exits with 1 and starts nothing. On accept, the path is read from the
      // script between the quote after "cp '" (four characters, so from points just past it) and
      // the next quote.
      if (accept && script.find("cp '") != std::string::npos) {
        auto from = script.find("cp '") + 4;
        launchd.bootstrap(testing::read_file(script.substr(from, script.find('\'', from) - from)));
      }
      return r;
    });
  }
  // The firewall tool exits with 0 and prints the given state text.
  void firewall(const char* state) { t.programs->on(service_settings().firewall_tool, 0, state); }

  std::expected<json, std::string> run(InstallArgs args) {
    // The port is always replaced with the run's free port, whatever the caller set.
    args.port = port;
    return t.runtime.block_on(service_install(t.app, std::move(args)));
  }
  // The fake engine writes the arguments of its initialisation run to this file.
  json hub_init_args() const { return json::parse(testing::read_file(t.server_data() / "fake-engine-hub-init.json")); }
};

TEST(ServiceInstall, FullInstallWaitsOutTenUnhealthyAnswersAndClosesTheGate) {
  // The health check answers 503 ten times, then the script's default healthy answer, so 11 health
  // requests come before the gate request.
  json script = {{"sequence", {{"GET /api/health", {{{"status", 503}, {"text", "starting"}, {"times", 10}}}}}}};
  InstallRun run(script);
  run.firewall("Firewall is disabled. (State = 0)");
  InstallArgs args = base_args();
  // A name with an apostrophe, angle brackets and an ampersand must reach the engine arguments,
  // environment and answer unchanged.
  args.name = "Anna's <team> & co";
  args.close_gate = true;
  // Without elevation no prompt is shown and the agent registration is used.
  args.elevate = false;
  auto result = run.run(args);
  ASSERT_TRUE(result) << result.error();

  const std::string fp = run.cert.fingerprint;
  const std::string port = std::to_string(run.port);
  // The certificate step shows only the first 16 characters of the fingerprint.
  json expected = {
      {"cert_fp", fp},
      {"lan_url", "https://127.0.0.1:" + port},
      {"name", args.name},
      {"port", run.port},
      {"url", "https://127.0.0.1:" + port},
      {"steps",
       {{{"label", "Serverinstellingen vastgelegd"}, {"detail", args.name + " · poort " + port + " · alleen dit netwerk"}, {"ok", true}},
        {{"label", "Certificaat aangemaakt"}, {"detail", "vingerafdruk " + fp.substr(0, 16) + "…"}, {"ok", true}},
        {{"label", "Kavelo Server als dienst registreren"}, {"detail", "stopt als je uitlogt"}, {"ok", true}},
        {{"label", "Firewall-regel voor poort " + port}, {"detail", "de macOS-firewall staat uit: geen regel nodig"}, {"ok", true}},
        {{"label", "Eerste gezondheidscheck"}, {"detail", "de server antwoordt"}, {"ok", true}},
        {{"label", "Poort naar buiten dicht"}, {"detail", "er gaat niets naar buiten"}, {"ok", true}}}},
  };
  EXPECT_EQ(*result, expected);
  // nlohmann::json orders object members by key, so cert_fp comes first, right after the opening
  // brace.
  EXPECT_EQ(result->dump().find("\"cert_fp\""), 1u);  // members in key order

  // The engine got its initialisation arguments; the service ran with the property list's environment.
  EXPECT_EQ(run.hub_init_args(), json({"--hub-init", "--data", run.t.server_data().string(), "--name", args.name,
                                        "--port", port, "--scope", "lan", "--tls", "self"}));
  auto requests = testing::fake_engine_requests(run.t.server_data());
  ASSERT_EQ(requests.size(), 12u);
  for (int i = 0; i < 11; ++i) EXPECT_EQ(requests[i]["target"], "/api/health") << i;
  EXPECT_EQ(requests[11]["method"], "PUT");
  EXPECT_EQ(requests[11]["target"], "/api/v1/network/policy");
  EXPECT_EQ(json::parse(requests[11]["body"].get<std::string>()), json({{"gate", "closed"}}));
  EXPECT_EQ(requests[11]["content_type"], "application/json");
  // The fake engine writes its environment into server.log, which shows the property list's
  // variables reached it.
  const std::string log = testing::read_file(run.t.server_data() / "server.log");
  EXPECT_NE(log.find("KAVELO_AUTH_MODE=hub"), std::string::npos) << log;
  EXPECT_NE(log.find("KAVELO_NODE_NAME=" + args.name), std::string::npos) << log;
  // The own server's data is the person's alone, also what lay in its folder, with wider modes, before.
  const fs::path data = run.t.server_data();
  // symlink_status checks each path's own mode bits; group and other bits must all be clear.
  for (const fs::path& p : {data, data / "tls", data / "tls" / "key.pem"})
    EXPECT_EQ(fs::symlink_status(p).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none)
        << p;
}

// The wait counts tries, not time: two requests that each run into their time-out leave the third try, and
// the server that answers it is healthy, though the tries took far longer than tries times pauses.
TEST(ServiceInstall, TheHealthWaitCountsTriesHoweverLongEachTook) {
  ServiceSettings s = service_settings();
  s.health_tries = 3;
  s.health_timeout = milliseconds(500);
  ScopedServiceSettings three_tries(s);
  // Each stalled request runs into the 500 ms time-out; the third try gets the healthy default
  // answer.
  json script = {{"sequence", {{"GET /api/health", {{{"stall", true}, {"times", 2}}}}}}};
  InstallRun run(script);
  run.firewall("Firewall is disabled. (State = 0)");
  InstallArgs args = base_args();
  args.elevate = false;
  auto result = run.run(args);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ((*result)["steps"][4], json({{"label", "Eerste gezondheidscheck"}, {"detail", "de server antwoordt"}, {"ok", true}}));
  // Exactly three tries, and no gate request since close_gate is not set.
  EXPECT_EQ(testing::fake_engine_requests(run.t.server_data()).size(), 3u);
}

TEST(ServiceInstall, DaemonAcceptedOrCancelledAndTheFirewallStep) {
  struct Case {
    const char* what;
    bool accept;
    const char* firewall;
    std::string register_detail;
    StepReport firewall_step_without_label;
  };
  // An accepted prompt registers a daemon; a cancelled one falls back to an agent. A firewall step
  // can fail with ok false while the install still succeeds.
  const Case cases[] = {
      {"daemon, firewall on", true, "Firewall is enabled. (State = 1)",
       "start bij het opstarten van deze Mac · herstart zichzelf", {"", "Kavelo mag inkomende verbindingen ontvangen", true}},
      {"prompt cancelled: agent, firewall refused", false, "ENABLED", "zonder beheerdersrechten: stopt als je uitlogt",
       {"", "niet gelukt: sta Kavelo toe bij de melding die macOS toont", false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    InstallRun run;
    run.prompt(c.accept);
    run.firewall(c.firewall);
    auto result = run.run(base_args());
    ASSERT_TRUE(result) << result.error();
    const json& steps = (*result)["steps"];
    ASSERT_EQ(steps.size(), 5u) << steps.dump();  // no gate step without closeGate
    EXPECT_EQ(steps[2]["detail"], c.register_detail);
    EXPECT_EQ(steps[3]["detail"], c.firewall_step_without_label.detail);
    EXPECT_EQ(steps[3]["ok"], c.firewall_step_without_label.ok);
    EXPECT_EQ(steps[4]["ok"], true);
    // The agent property list exists only after a cancelled prompt.
    EXPECT_EQ(fs::exists(run.t.agent()), !c.accept);
  }
}

TEST(ServiceInstall, AServerThatNeverAnswersFailsWithTheFailedStepsOnly) {
  ServiceSettings s = service_settings();
  s.health_tries = 3;
  ScopedServiceSettings few_tries(s);
  InstallRun run;
  run.firewall("Firewall is disabled. (State = 0)");
  // Every bootstrap fails with 5 and a stderr line, so the service never starts.
  run.t.programs->on("launchctl", [](const ProgramCall& c) -> std::expected<ProgramResult, std::string> {
    ProgramResult r;
    r.exit_code = c.args[0] == "bootstrap" ? 5 : 0;
    r.err = c.args[0] == "bootstrap" ? "Bootstrap failed: 5: Input/output error" : "";
    return r;
  });
  InstallArgs args = base_args();
  args.elevate = false;
  args.close_gate = true;
  auto result = run.run(args);
  ASSERT_FALSE(result);
  // The error joins only the failed steps, label and detail, with a middle dot after a lead
  // sentence; the gate step does not appear.
  EXPECT_EQ(result.error(),
            "De server startte niet. Kavelo Server als dienst registreren: Bootstrap failed: 5: Input/output error · "
            "Eerste gezondheidscheck: de server antwoordde niet binnen 45 seconden — kijk in server.log");
}

TEST(ServiceInstall, TheEnginesInitialisationFailures) {
  struct Case {
    json hub_init;
    std::string error;
  };
  // An error member, a missing fingerprint and unreadable output each stop the install with the
  // text read_hub_init_answer gives, before any launchctl call.
  const Case cases[] = {
      {{{"error", "Poort bezet door een ander programma"}}, "Poort bezet door een ander programma"},
      {{{"no_fingerprint", true}}, "de engine meldde geen vingerafdruk"},
      {{{"garbage", true}}, "onverwacht antwoord van de engine: fake engine: the certificate store is locked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hub_init.dump());
    InstallRun run(json{{"hub_init", c.hub_init}});
    auto result = run.run(base_args());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    EXPECT_TRUE(calls_of(*run.t.programs, "launchctl").empty());
  }
}

TEST(ServiceInstall, OwnCertificateWithoutKeyAndTheChecksBeforeTheEngine) {
  InstallRun run(json{{"hub_init", {{"error", "stop here"}}}});
  InstallArgs own = base_args();
  own.tls = "own";
  own.tls_cert = "/etc/kavelo/cert.pem";
  // The engine's initialisation fails here on purpose; its arguments still end in own, since a
  // certificate without a key is not passed.
  EXPECT_EQ(run.run(own).error(), "stop here");
  EXPECT_EQ(run.hub_init_args().back(), "own");

  InstallArgs bad = base_args();
  bad.scope = "LAN";
  // A bad scope is rejected before the engine runs, so the count of engine runs stays at one.
  EXPECT_EQ(run.t.runtime.block_on(service_install(run.t.app, bad)).error(), kSettingText);
  int engine_runs = 0;
  for (const auto& call : run.t.programs->calls()) engine_runs += call.program.ends_with("/kavelo-engine");
  EXPECT_EQ(engine_runs, 1);

  // Without the bundled engine the install stops with its own message before any engine call.
  ServiceTestApp without({.bundled_engine = false});
  EXPECT_EQ(without.runtime.block_on(service_install(without.app, base_args())).error(),
            "De ingebouwde engine is niet gevonden. Installeer de server met het commando uit het venster.");
}

TEST(ServiceInstall, TheCommandRejectsArgumentsItCannotDecode) {
  ServiceTestApp t;
  // The command layer decodes args itself and prefixes the decoding error with the argument and
  // command names.
  CommandCall call{t.app, "service_install", {{"args", {{"name", "K"}, {"port", true}}}}, "main", true};
  auto answer = t.runtime.block_on(commands::service_install(std::move(call)));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "invalid args `args` for command `service_install`: port: invalid type: boolean `true`, "
                            "expected a number from 0 to 65535");
}

}  // namespace
}  // namespace kavelo
