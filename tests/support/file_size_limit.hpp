// Runs a piece of code while this process may write files of a few bytes only, so that a save made in it
// fails part-way ("File too large") while everything already on disk stays readable.
#pragma once
#include <signal.h>
#include <sys/resource.h>

#include <functional>

namespace kavelo::testing {

inline void with_tiny_file_size_limit(const std::function<void()>& body) {
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &old);
  rlimit saved_limit;
  ::getrlimit(RLIMIT_FSIZE, &saved_limit);
  rlimit small = saved_limit;
  small.rlim_cur = 16;
  ::setrlimit(RLIMIT_FSIZE, &small);
  body();
  ::setrlimit(RLIMIT_FSIZE, &saved_limit);
  ::sigaction(SIGXFSZ, &old, nullptr);
}

}  // namespace kavelo::testing
