// Plays the installed application for the update test: started from a copy inside a temporary installed
// folder, it runs install_update through the command table against the update service the test names,
// and when the install asks for the restart it ends its loop and starts the installed program again, as
// the desktop program does. Exit status: 2 when the install answered instead of restarting, 3 when the
// restart could not start the program.
//
// Environment: KAVELO_PROBE_ENDPOINT (the manifest's https address), KAVELO_PROBE_CA (a PEM file of the
// authority to trust), KAVELO_PROBE_PUBKEY (the Base64 minisign public key); HOME for the configuration.
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "platform/http/tls.hpp"
#include "platform/updater.hpp"
#include "src/shell/dispatcher.hpp"
#include "src/shell/updates.hpp"
#include "support/fake_window_system.hpp"
#include "support/temp_dir.hpp"

int main() {
  using namespace kavelo;
  // As at start-up: the program's path, before an update moves its folder away.
  (void)updater::running_program();
  const char* endpoint = std::getenv("KAVELO_PROBE_ENDPOINT");
  const char* ca = std::getenv("KAVELO_PROBE_CA");
  const char* pubkey = std::getenv("KAVELO_PROBE_PUBKEY");
  if (!endpoint || !ca || !pubkey) return 64;
  auto tls = http::TlsConfig::with_roots(testing::read_file(ca));
  if (!tls) return 65;

  std::optional<std::string> answer;
  {
    Runtime runtime(2, 1);
    auto windows = std::make_shared<testing::FakeWindowSystem>();
    AppHandle app = testing::make_test_app(windows, &runtime);
    auto environment = std::make_shared<UpdaterEnvironment>();
    environment->settings = {{endpoint}, pubkey};
    environment->program = updater::running_program();
    environment->tls = *tls;
    environment->restart_delay = std::chrono::milliseconds(0);
    app.states().manage(environment);

    auto answered = std::make_shared<std::promise<std::string>>();
    auto future = answered->get_future();
    invoke_command(app, Invocation{"main", "kavelo-app://localhost/setup/index.html#update", "install_update",
                                   nlohmann::json::object(), [answered](auto a) {
                                     answered->set_value(a ? a->dump() : a.error().dump());
                                   }});
    // The desktop's event loop runs until the restart request ends it.
    while (windows->restarts() == 0) {
      if (future.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready) {
        answer = future.get();
        break;
      }
    }
    runtime.stop();
  }
  if (answer) {
    std::fprintf(stderr, "install_update answered: %s\n", answer->c_str());
    return 2;
  }
  updater::exec_running_program();
  return 3;
}
