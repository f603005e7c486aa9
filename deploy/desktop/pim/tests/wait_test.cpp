#include "deploy/desktop/pim/wait.hpp"

#include <thread>

#include <gtest/gtest.h>

namespace kavelo::pim {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Semaphore, KeepsASignalThatCameBeforeTheWait) {
  Semaphore semaphore;
  semaphore.signal();
  semaphore.signal();
  // A deadline already past: only kept signals can end these waits as signalled.
  EXPECT_TRUE(semaphore.wait_until(Clock::now()));
  EXPECT_TRUE(semaphore.wait_until(Clock::now()));
  EXPECT_FALSE(semaphore.wait_until(Clock::now()));
}

TEST(Semaphore, ASignalFromAnotherThreadEndsTheWait) {
  Semaphore semaphore;
  std::thread completion([&] { semaphore.signal(); });
  EXPECT_TRUE(semaphore.wait_until(Clock::now() + 60s));
  completion.join();
}

}  // namespace
}  // namespace kavelo::pim
