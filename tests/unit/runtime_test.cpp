#include "platform/runtime.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "engine_test_app.hpp"
#include "support/fake_engine.hpp"

namespace kavelo {
namespace {

// A handler that throws on one of the runtime's threads is logged and dropped; the threads go on serving.
TEST(RuntimeTest, ATaskThatThrowsIsLoggedAndTheRuntimeGoesOn) {
  testing::LogCapture log;
  Runtime rt{2, 1};
  asio::post(rt.io(), [] { throw std::runtime_error("field value too large"); });
  asio::post(rt.io(), [] { throw 7; });
  asio::post(rt.blocking_pool(), [] { throw std::length_error("blocking work failed"); });
  ASSERT_TRUE(testing::wait_until([&] { return log.lines().size() == 3; }));
  EXPECT_TRUE(log.has("[kavelo] runtime: a task failed and was dropped: field value too large"));
  EXPECT_TRUE(log.has("[kavelo] runtime: a task failed and was dropped"));
  EXPECT_TRUE(log.has("[kavelo] blocking pool: a task failed and was dropped: blocking work failed"));
  // Both kinds of thread still run what comes next.
  auto answer = []() -> Task<int> { co_return 42; };
  EXPECT_EQ(rt.block_on(answer()), 42);
  auto blocking = [&rt]() -> Task<int> { co_return co_await run_blocking(rt, [] { return 7; }); };
  EXPECT_EQ(rt.block_on(blocking()), 7);
}

}  // namespace
}  // namespace kavelo
