// Health answers, the status probe, the engine_status command and the status watcher, against the fake engine.
#include <gtest/gtest.h>

#include "engine_test_app.hpp"
#include "src/shell/commands.hpp"
#include "src/base/config.hpp"
#include "src/services/engine.hpp"

namespace kavelo {
namespace {

using nlohmann::json;
using testing::EngineTestApp;
using testing::FakeEngineProcess;

EngineTimings short_waits() {
  return EngineTimings{.health_timeout = std::chrono::milliseconds(400),
                       .blocking_deadline = std::chrono::milliseconds(800),
                       .watch_interval = std::chrono::milliseconds(20),
                       .stale_pause = std::chrono::milliseconds(10)};
}

TEST(EngineHealth, HealthAddressDropsEveryTrailingSlash) {
  for (const char* base : {"http://127.0.0.1:9", "http://127.0.0.1:9/", "http://127.0.0.1:9///"})
    EXPECT_EQ(health_url(base), "http://127.0.0.1:9/api/health") << base;
}

TEST(EngineHealth, StatusSerialisesCompactlyInFieldOrder) {
  EXPECT_EQ(to_json(EngineStatus{true, "ok"}).dump(), R"({"up":true,"engine_status":"ok"})");
  EXPECT_EQ(to_json(EngineStatus{}).dump(), R"({"up":false,"engine_status":null})");
}

// What engine_health accepts and what the probe reports, for answers a test scripts into the fake engine.
TEST(EngineHealth, AnswersThatCountAndAnswersThatDoNot) {
  EngineTestApp t;
  FakeEngineProcess engine({.data = t.dir.path() / "engine"});
  struct Case {
    const char* name;
    json answer;  // what the fake engine sends for /api/health
    bool accepted;
    EngineStatus probe;
  };
  const std::vector<Case> cases = {
      {"no engine member", {{"json", {{"status", "ok"}}}}, true, {true, "ok"}},
      {"another engine", {{"json", {{"status", "ok"}, {"engine", "other"}}}}, false, {true, "ok"}},
      {"engine not text", {{"json", {{"status", "ok"}, {"engine", 5}}}}, true, {true, "ok"}},
      {"empty status text", {{"json", {{"status", ""}, {"engine", "kavelo"}}}}, true, {true, ""}},
      {"status not text", {{"json", {{"status", 1}}}}, false, {true, std::nullopt}},
      {"not an object", {{"json", json::array({1, 2})}}, false, {true, std::nullopt}},
      {"engine name in other case", {{"json", {{"status", "ok"}, {"engine", "Kavelo"}}}}, false, {true, "ok"}},
      {"error status with a status text", {{"status", 500}, {"json", {{"status", "starting"}}}}, true,
       {true, "starting"}},
      {"404 page", {{"status", 404}, {"text", "<html>nope</html>"}, {"content_type", "text/html"}}, false,
       {true, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine.script({{"health", c.answer}});
    auto health = t.runtime.block_on(engine_health(engine.url() + "///"));
    EXPECT_EQ(health.has_value(), c.accepted);
    if (health) {
      EXPECT_EQ(*health, c.answer["json"]);
    }
    EXPECT_EQ(t.runtime.block_on(engine_status_probe(engine.url())), c.probe);
  }
}

TEST(EngineHealth, NothingListeningIsDownAndNoAnswer) {
  EngineTestApp t;
  std::string url = "http://127.0.0.1:" + std::to_string(testing::free_port());
  EXPECT_EQ(t.runtime.block_on(engine_status_probe(url)), EngineStatus{});
  EXPECT_FALSE(t.runtime.block_on(engine_health(url)));
  EXPECT_FALSE(engine_health_blocking(url));
}

TEST(EngineHealth, BlockingFormGivesTheWholeAnswer) {
  EngineTestApp t;
  FakeEngineProcess engine({.data = t.dir.path() / "engine"});
  auto health = engine_health_blocking(engine.url() + "/");
  ASSERT_TRUE(health);
  EXPECT_EQ((*health)["pid"], engine.pid());
  EXPECT_EQ((*health)["engine"], "kavelo");
}

// A body read after its head is held only up to its bound; a longer one counts as a body that failed, and the
// head still counts.
TEST(EngineHealth, AHeadFirstBodyIsReadOnlyUpToItsBound) {
  EngineTestApp t;
  FakeEngineProcess engine({.data = t.dir.path() / "engine"});
  engine.script({{"health", {{"text", std::string(4096, 'x')}}}});
  for (auto [bound, whole] : {std::pair<std::size_t, bool>{4096, true}, {4095, false}}) {
    SCOPED_TRACE(bound);
    auto answer = t.runtime.block_on(
        fetch_head_first(http::Client{}, http::Request::get(health_url(engine.url())), bound));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body.has_value(), whole);
    EXPECT_EQ(answer.error, whole ? "" : http::body_too_large_text(bound));
  }
}

// A server that takes the connection but never answers: down after the request's time-out, and the blocking
// form gives up at its own deadline even when the request would wait longer.
TEST(EngineHealth, SilentServerIsDown) {
  EngineTestApp t;
  FakeEngineProcess engine({.data = t.dir.path() / "engine"});
  engine.script({{"health", {{"stall", true}}}});
  {
    ScopedEngineTimings waits(short_waits());
    EXPECT_EQ(t.runtime.block_on(engine_status_probe(engine.url())), EngineStatus{});
    EXPECT_FALSE(engine_health_blocking(engine.url()));
  }
  EngineTimings deadline_first = short_waits();
  deadline_first.health_timeout = std::chrono::seconds(30);
  deadline_first.blocking_deadline = std::chrono::milliseconds(200);
  ScopedEngineTimings waits(deadline_first);
  EXPECT_FALSE(engine_health_blocking(engine.url()));
}

TEST(EngineHealth, StatusCommandAsksTheAddressOfWindowMain) {
  EngineTestApp t;
  FakeEngineProcess engine({.data = t.dir.path() / "engine"});
  t.config([&](AppConfig& c) { c.engine_url = "http://127.0.0.1:1"; });
  // The engine the app started wins over the configured address.
  t.engine_runtime().url.set(engine.url());
  EXPECT_EQ(to_json(t.runtime.block_on(engine_status_task(t.app))).dump(), R"({"up":true,"engine_status":"ok"})");
  t.engine_runtime().url.set(std::nullopt);
  EXPECT_EQ(t.runtime.block_on(engine_status_task(t.app)), EngineStatus{});
}

// The page's answer to the command engine_status, as the dispatcher hands it over.
TEST(EngineHealth, StatusCommandAnswersCompactly) {
  EngineTestApp t;
  FakeEngineProcess engine({.data = t.dir.path() / "engine"});
  t.config([&](AppConfig& c) { c.engine_url = engine.url(); });
  auto answer = t.runtime.block_on(commands::engine_status(CommandCall{.app = t.app, .command = "engine_status"}));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->dump(), R"({"up":true,"engine_status":"ok"})");
}

TEST(EngineStatusWatch, ReportsOnlyChangesOfReachability) {
  EngineStatusWatch watch;
  struct Step {
    EngineStatus probed;
    bool reported;
  };
  const std::vector<Step> steps = {
      {{false, std::nullopt}, true},  // the first round always reports
      {{false, std::nullopt}, false}, {{true, "starting"}, true}, {{true, "ok"}, false},
      {{true, std::nullopt}, false},  {{false, std::nullopt}, true}, {{true, "ok"}, true},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    auto r = watch.next(steps[i].probed);
    EXPECT_EQ(r.has_value(), steps[i].reported) << "step " << i;
    if (r) {
      EXPECT_EQ(*r, steps[i].probed);
    }
  }
}

// The watcher over a fake engine that comes up, changes its status text and goes down again: one event per
// change of reachability, none for the rounds in between or for the new status text.
TEST(EngineStatusWatch, EmitsOncePerChange) {
  // No probe here should run out of time: an engine that is down refuses at once. A short bound would let a
  // busy machine turn a slow answer into a change of reachability.
  EngineTimings waits_here = short_waits();
  waits_here.health_timeout = std::chrono::seconds(30);
  ScopedEngineTimings waits(waits_here);
  EngineTestApp t;
  const std::uint16_t port = testing::free_port();
  t.config([&](AppConfig& c) { c.engine_url = "http://127.0.0.1:" + std::to_string(port); });
  t.runtime.spawn_detached(engine_status_watch_task(t.app), "watch");
  auto events = [&] { return t.windows->emitted().size(); };

  ASSERT_TRUE(testing::wait_until([&] { return events() == 1; }));
  auto engine = std::make_unique<FakeEngineProcess>(FakeEngineProcess::Options{.port = port, .data = t.dir.path() / "e"});
  ASSERT_TRUE(testing::wait_until([&] { return events() == 2; }));
  engine->script({{"health", {{"merge", {{"status", "degraded"}}}}}});
  const size_t asked = engine->requests().size();
  ASSERT_TRUE(testing::wait_until([&] { return engine->requests().size() >= asked + 5; }));
  engine->stop();
  ASSERT_TRUE(testing::wait_until([&] { return events() == 3; }));

  auto all = t.windows->emitted();
  ASSERT_EQ(all.size(), 3u);
  for (const auto& e : all) EXPECT_EQ(e.first, "kavelo://engine-status");
  // Pages get the record in field order.
  EXPECT_EQ(all[0].second.dump(), R"({"up":false,"engine_status":null})");
  EXPECT_EQ(all[1].second.dump(), R"({"up":true,"engine_status":"ok"})");
  EXPECT_EQ(all[2].second.dump(), R"({"up":false,"engine_status":null})");
}

}  // namespace
}  // namespace kavelo
