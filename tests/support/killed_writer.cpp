/*
 * Forks a writer that loops over two saves and SIGKILLs it after a delay. It reaps the writer
 * before the caller checks the files on disk.
 */
#include "support/killed_writer.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kavelo::testing {

void kill_writer_mid_save(int rounds, const std::function<void()>& save_a, const std::function<void()>& save_b,
                          const std::function<void(int round)>& check) {
  // The delay grows by 300 µs each round: round 0 waits 500 µs, round 3 waits 1400 µs.
  for (int round = 0; round < rounds; ++round) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (;;) {
        save_a();
        save_b();
      }
    }
    ::usleep(static_cast<useconds_t>(500 + round * 300));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    check(round);
  }
}

}  // namespace kavelo::testing
