// kavelo-pim: answers one calendar, contact or reminder request from its command line with one line of
// JSON on standard output, and exits with status 0 whatever the outcome.
#include <csignal>
#include <exception>

#include "deploy/desktop/pim/commands.hpp"
#include "deploy/desktop/pim/dates.hpp"
#include "deploy/desktop/pim/file_store.hpp"

int main(int argc, char** argv) {
  using namespace kavelo::pim;
  // A reader that went away must not turn the exit status into a signal.
  std::signal(SIGPIPE, SIG_IGN);
  settle_time_zone();
  std::string line;
  try {
    const Args args(argv, argv + argc);
    auto platform = platform_from_environment(store_use(args));
    write_answers_to(stdout);
    line = run_line(args, *platform);
  } catch (const std::exception&) {
    // An answer that could not be produced is reported like one that could not be written.
    line = encode_error_line;
  }
  emit(line);
}
