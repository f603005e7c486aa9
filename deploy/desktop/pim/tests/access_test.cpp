/*
 * Tests how raw access values become status words, and how a run asks for access to events,
 * reminders or contacts on a `MemoryPlatform` built from `StoreData` with a scripted answer for
 * each kind. Each test fills the data through `store_with`, then calls `run` or `ensureAccess`
 * with a pair of `Waits`. It checks the JSON that comes back and, where it matters, the list of
 * platform calls recorded in order. Held answers are given from another thread with `answer_held`,
 * either while the run waits or after its deadline has passed.
 */
#include "deploy/desktop/pim/access.hpp"

#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "deploy/desktop/pim/commands.hpp"
#include "deploy/desktop/pim/memory_store.hpp"

namespace kavelo::pim {
namespace {

using namespace std::chrono_literals;
using Mode = AccessAnswer::Mode;

// Waits that end a test quickly when nobody answers, and one long enough that an answer always comes first.
const Waits short_waits{.access = 50ms, .fetch = 50ms};
const Waits long_waits{.access = 60s, .fetch = 60s};

// Builds the store data for one test from a raw status per kind, an answer per kind, and the
// running system, which defaults to 14.0.0. The status command shows that a kind left out of
// `status` reports not_determined.
StoreData store_with(std::map<AccessKind, int> status, std::map<AccessKind, AccessAnswer> answers = {},
                     SystemVersion system = {14, 0, 0}) {
  StoreData data;
  data.status = std::move(status);
  data.answers = std::move(answers);
  data.system = system;
  return data;
}

// The two event columns differ only in raw 4, which reads as denied on 14 and later and as unknown
// on 13. Contacts treat every value above 3, and -1 as well, as granted.
TEST(StatusWords, MapRawValuesPerKindAndSystem) {
  const SystemVersion sonoma{14, 0, 0}, later{15, 1, 2}, ventura{13, 6, 9};
  const struct {
    int raw;
    const char* events_14;
    const char* events_13;
    const char* contacts;
  } cases[] = {
      {0, "not_determined", "not_determined", "not_determined"},
      {1, "restricted", "restricted", "restricted"},
      {2, "denied", "denied", "denied"},
      {3, "granted", "granted", "granted"},
      {4, "denied", "unknown", "granted"},
      {5, "unknown", "unknown", "granted"},
      {-1, "unknown", "unknown", "granted"},
  };
  for (const auto& c : cases) {
    // Both 14.0.0 and 15.1.2 are checked against the same column, so every version from 14 on
    // reads the same.
    EXPECT_EQ(event_status_word(c.raw, sonoma), c.events_14) << c.raw;
    EXPECT_EQ(event_status_word(c.raw, later), c.events_14) << c.raw;
    EXPECT_EQ(event_status_word(c.raw, ventura), c.events_13) << c.raw;
    EXPECT_EQ(contacts_status_word(c.raw), c.contacts) << c.raw;
  }
}

// The extra option and its value are ignored, and `calls()` stays empty, so status neither makes a
// store nor sends a request.
TEST(StatusCommand, ReportsTheThreeWordsWithoutAStoreOrARequest) {
  MemoryPlatform never_asked{StoreData{}};
  EXPECT_EQ(run({"p", "status", "--anything", "x"}, never_asked),
            (json{{"calendar", "not_determined"}, {"contacts", "not_determined"}, {"reminders", "not_determined"}}));
  EXPECT_TRUE(never_asked.calls().empty());

  // The system defaults to 14, so the same raw 4 gives denied for calendar but granted for
  // contacts.
  MemoryPlatform mixed{store_with({{AccessKind::events, 4}, {AccessKind::contacts, 4}, {AccessKind::reminders, 3}})};
  EXPECT_EQ(run({"p", "status"}, mixed),
            (json{{"calendar", "denied"}, {"contacts", "granted"}, {"reminders", "granted"}}));
}

// Event and reminder subcommands use the full-access call from 14 on, and `request_access` with 0
// or 1 before that. Contacts use the same call on both systems.
TEST(AccessRequest, TakesTheCallOfTheRunningSystem) {
  const struct {
    const char* subcommand;
    SystemVersion system;
    const char* call;
  } cases[] = {
      {"events", {14, 0, 0}, "request_full_access_to_events"},
      {"events", {13, 6, 9}, "request_access(0)"},
      {"event-create", {15, 0, 0}, "request_full_access_to_events"},
      {"reminders-list", {14, 0, 0}, "request_full_access_to_reminders"},
      {"reminders-list", {12, 3, 0}, "request_access(1)"},
      {"reminder-create", {13, 9, 99}, "request_access(1)"},
      {"contacts", {13, 0, 0}, "contacts.request_access"},
      {"contacts", {14, 0, 0}, "contacts.request_access"},
  };
  for (const auto& c : cases) {
    StoreData data = store_with({}, {}, c.system);
    // Every kind refuses, so whichever kind a subcommand asks for, the run prints denied.
    for (AccessKind kind : {AccessKind::events, AccessKind::reminders, AccessKind::contacts})
      data.answers[kind] = {.mode = Mode::refuse};
    MemoryPlatform platform{data};
    EXPECT_EQ(run({"p", c.subcommand}, platform, short_waits), (json{{"error", "denied"}, {"status", "denied"}}))
        << c.subcommand;
    const auto calls = platform.calls();
    ASSERT_EQ(calls.size(), 2u) << c.subcommand;  // the store, then the one request
    EXPECT_EQ(calls[1], c.call) << c.subcommand;
  }
}

// A raw 3 means granted, so `ensureAccess` returns nothing and the only recorded call is the
// store's creation.
TEST(AccessRequest, AGrantedKindSendsNoRequest) {
  MemoryPlatform platform{store_with({{AccessKind::contacts, 3}})};
  auto store = platform.make_contact_store();
  EXPECT_EQ(ensureAccess(platform, *store, short_waits), std::nullopt);
  EXPECT_EQ(platform.calls(), (std::vector<std::string>{"make_contact_store"}));
}

TEST(AccessRequest, OutcomesOfTheRequest) {
  const struct {
    const char* name;
    int status;
    AccessAnswer answer;
    // This is the status word expected in the denial. It comes from the status after the request:
    // `status_after` 1 gives restricted and 7 gives unknown.
    std::optional<std::string> denied_word;  // nothing: access granted
  } cases[] = {
      {"granted at once", 0, {.mode = Mode::grant}, std::nullopt},
      {"granted with another true value", 0, {.mode = Mode::grant, .granted = 2}, std::nullopt},
      {"granted on a thread", 0, {.mode = Mode::grant, .delay = 5ms}, std::nullopt},
      {"refused", 0, {.mode = Mode::refuse}, "denied"},
      {"refused again after an earlier refusal", 2, {.mode = Mode::refuse}, "denied"},
      {"failed with an error", 0, {.mode = Mode::fail}, "not_determined"},
      {"restricted", 1, {.mode = Mode::refuse, .status_after = 1}, "restricted"},
      {"never answered", 0, {.mode = Mode::never}, "not_determined"},
      {"unexpected value afterwards", 0, {.mode = Mode::refuse, .status_after = 7}, "unknown"},
  };
  for (const auto& c : cases) {
    MemoryPlatform platform{store_with({{AccessKind::events, c.status}}, {{AccessKind::events, c.answer}})};
    auto store = platform.make_event_store();
    // Only a request that is never answered may end by its deadline. Every other case waits long
    // enough for the answer to arrive, including the one delayed onto another thread.
    const Waits waits = c.answer.mode == Mode::never ? short_waits : long_waits;
    const auto refused = ensureAccess(platform, *store, EntityType::event, waits);
    if (c.denied_word)
      EXPECT_EQ(refused, (json{{"error", "denied"}, {"status", *c.denied_word}})) << c.name;
    else
      EXPECT_EQ(refused, std::nullopt) << c.name;
  }
}

TEST(AccessRequest, AnAnswerWhileWaitingLetsTheRunGoOn) {
  MemoryPlatform platform{store_with({}, {{AccessKind::contacts, {.mode = Mode::hold}}})};
  // The held request is answered from a second thread while `ensureAccess` is still waiting. The
  // waiting call then returns granted, and so does the status command after the join.
  std::thread person([&] { EXPECT_TRUE(platform.answer_held(1, 10s)); });
  auto store = platform.make_contact_store();
  EXPECT_EQ(ensureAccess(platform, *store, long_waits), std::nullopt);
  person.join();
  EXPECT_EQ(run({"p", "status"}, platform)["contacts"], "granted");
}

TEST(AccessRequest, AnAnswerAfterTheDeadlineChangesNothingAlreadyReturned) {
  MemoryPlatform platform{store_with({}, {{AccessKind::reminders, {.mode = Mode::hold}}})};
  {
    auto store = platform.make_event_store();
    // Short waits expire before the held answer, so the call returns denied with not_determined.
    // The store is destroyed when this block ends.
    EXPECT_EQ(ensureAccess(platform, *store, EntityType::reminder, short_waits),
              (json{{"error", "denied"}, {"status", "not_determined"}}));
  }
  // The completion outlives the request and its store: answering now writes only into what it owns.
  EXPECT_TRUE(platform.answer_held(1, 1s));
  // The late answer still changes the platform's stored status, so a later run reads granted even
  // though the earlier call had already returned denied.
  EXPECT_EQ(run({"p", "status"}, platform)["reminders"], "granted");
}

// A save that throws, on the thread of an answer that comes later or on the run's own: nothing leaves the
// thread, the run answers its line, the access the answer gave holds for the run, and a create fails.
TEST(AccessRequest, ASaveThatThrowsFailsOnWhicheverThreadTheAnswerCameOn) {
  // With 20ms the grant comes on another thread after the run has started waiting; with 0ms it
  // comes on the run's own thread.
  for (const auto delay : {20ms, 0ms}) {
    SCOPED_TRACE(delay.count());
    StoreData data = store_with({}, {{AccessKind::reminders, {.mode = Mode::grant, .delay = delay}}});
    data.calendars.push_back(std::make_shared<Calendar>(Calendar{.id = "todo", .title = "Todo", .type = EntityType::reminder}));
    data.default_reminder_calendar = "todo";
    // The second argument is the save function, and it throws for every change.
    MemoryPlatform platform(std::move(data), [](const StoreChange&) -> bool { throw std::runtime_error("no disk"); });
    const Waits waits{.access = 5s, .fetch = 5s};
    // Listing needs no save, so it succeeds with an empty array despite the throwing save.
    EXPECT_EQ(run({"p", "reminders-list"}, platform, waits), (json{{"reminders", json::array()}}));
    // A raw 3 confirms that the grant held even though the save threw.
    EXPECT_EQ(platform.authorization_status(AccessKind::reminders), 3);
    EXPECT_EQ(run({"p", "reminder-create", "--title", "x"}, platform, waits), (json{{"error", "save_failed"}}));
  }
}

TEST(AccessRequest, IsAskedBeforeAnyOptionIsRead) {
  // With access refused the options' own errors never show.
  MemoryPlatform platform{store_with({{AccessKind::events, 2}, {AccessKind::reminders, 2}},
                                     {{AccessKind::events, {.mode = Mode::refuse}},
                                      {AccessKind::reminders, {.mode = Mode::refuse}}})};
  const json denied = {{"error", "denied"}, {"status", "denied"}};
  // Both stores already read denied and both answers refuse, so each run stops at the access
  // check. The bad `--start` value and the `--limit` option are never looked at.
  EXPECT_EQ(run({"p", "events"}, platform, short_waits), denied);
  EXPECT_EQ(run({"p", "event-create", "--start", "bad"}, platform, short_waits), denied);
  EXPECT_EQ(run({"p", "reminder-create", "--limit", "3"}, platform, short_waits), denied);
}

}  // namespace
}  // namespace kavelo::pim
