// An application for the server service tests: the engine test app with scripted macOS programs, the daemon
// folder in the temporary folder, a fixed account, and the service waits shortened.
#pragma once
#include <nlohmann/json.hpp>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine_test_app.hpp"
#include "src/services/launchd.hpp"
#include "src/services/supervisor.hpp"

namespace kavelo::testing {

// The shell script inside an osascript call "do shell script <JSON literal> with administrator privileges".
inline std::string admin_script_of(const RecordedCall& call) {
  const std::string prefix = "do shell script ", suffix = " with administrator privileges";
  if (call.args.size() != 2 || call.args[0] != "-e" || !call.args[1].starts_with(prefix) ||
      !call.args[1].ends_with(suffix))
    return "<not an administrator script: " + call.joined() + ">";
  return nlohmann::json::parse(call.args[1].substr(prefix.size(), call.args[1].size() - prefix.size() - suffix.size()))
      .get<std::string>();
}

inline std::vector<std::string> admin_scripts(const FakeRunner& runner) {
  std::vector<std::string> out;
  for (const auto& c : calls_of(runner, "osascript")) out.push_back(admin_script_of(c));
  return out;
}

// Plays launchd: starts the program of a property list (a fake engine) with its environment and log, as a
// bootstrap would. The services it started are killed when it goes.
class FakeLaunchd {
 public:
  ~FakeLaunchd() {
    for (auto& c : children_) {
      c->kill();
      c->wait();
    }
  }
  bool bootstrap(const std::string& plist) {
    auto strings_between = [&](std::string_view from, std::string_view to) {
      std::vector<std::string> out;
      auto begin = plist.find(from);
      if (begin == std::string::npos) return out;
      auto end = plist.find(to, begin);
      for (auto at = plist.find("<", begin + from.size()); at < end; at = plist.find("<", at + 1)) {
        for (std::string_view tag : {"<string>", "<key>"}) {
          if (plist.compare(at, tag.size(), tag) != 0) continue;
          auto close = plist.find("</", at);
          out.push_back(unescape(plist.substr(at + tag.size(), close - at - tag.size())));
          at = close;
        }
      }
      return out;
    };
    auto program = strings_between("<key>ProgramArguments</key>", "</array>");
    auto env = strings_between("<key>EnvironmentVariables</key>", "</dict>");
    auto log = strings_between("<key>StandardOutPath</key>", "</string>");
    if (program.empty() || log.empty()) return false;
    SpawnSpec spec{.program = program[0], .args = {program.begin() + 1, program.end()}};
    for (std::size_t i = 0; i + 1 < env.size(); i += 2) spec.env_set.emplace_back(env[i], env[i + 1]);
    spec.output_file = log[0];
    auto child = real_runner()->spawn(spec);
    if (!child) return false;
    // Unlike launchd, this returns once the service listens (or has ended): the install's wait for its health,
    // shortened for the tests to a fraction of a second, must not race the start of a program on a busy machine.
    ChildProcess& started = **child;
    wait_until([&] { return listening_port(log[0]) || started.try_wait(); }, std::chrono::seconds(120));
    children_.push_back(std::move(*child));
    return true;
  }

 private:
  static std::string unescape(std::string s) {
    for (auto [from, to] : {std::pair{"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}})
      for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + 1)) s.replace(at, strlen(from), to);
    return s;
  }
  std::vector<std::unique_ptr<ChildProcess>> children_;
};

inline ServiceSettings test_service_settings(const std::filesystem::path& root) {
  ServiceSettings s;
  s.daemon_dir = root / "LaunchDaemons";
  s.firewall_tool = (root / "socketfilterfw").string();
  s.account_name = [] { return std::optional<std::string>("tester"); };
  s.health_pause = std::chrono::milliseconds(10);
  s.health_timeout = std::chrono::milliseconds(3000);
  s.gate_timeout = std::chrono::milliseconds(3000);
  s.lan_probe_host = "127.0.0.1";
  s.probe_timeout = std::chrono::milliseconds(3000);
  s.hang_timeout = std::chrono::milliseconds(3000);
  s.term_grace = std::chrono::milliseconds(0);
  return s;
}

struct ServiceTestApp : EngineTestApp {
  std::shared_ptr<FakeRunner> programs = std::make_shared<FakeRunner>();
  ScopedRunner scoped_runner{programs};
  ScopedServiceSettings settings{test_service_settings(dir.path())};

  ServiceTestApp() : ServiceTestApp(Options{}) {}
  explicit ServiceTestApp(Options options) : EngineTestApp(std::move(options)) {
    std::filesystem::create_directories(dir.path() / "LaunchDaemons");
    programs->on("id", 0, "501\n");
  }

  std::filesystem::path agent() const { return agent_plist_path(); }
  std::filesystem::path daemon() const { return daemon_plist_path(); }
  std::filesystem::path server_data() const { return server_data_dir(app); }
  std::filesystem::path engine() const { return *builtin_engine_path(app); }
};

}  // namespace kavelo::testing
