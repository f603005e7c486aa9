// For the stand-in server programs: their servers run on threads of their own, so main only has to wait
// until the test ends the program.
#pragma once
#include <signal.h>

namespace kavelo::testing {

inline void wait_until_terminated() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigprocmask(SIG_BLOCK, &signals, nullptr);
  int signal_number = 0;
  sigwait(&signals, &signal_number);
}

}  // namespace kavelo::testing
