/*
 * Tests for the pim subcommands, run against a MemoryPlatform built over an in-memory StoreData.
 * Most tests fill a StoreData, pass argument vectors to run, and compare the json answer or
 * inspect what the platform recorded: calls made, contacts visited, saved data. They cover cutting
 * event notes to 500 user-perceived characters, calendar matching by lower-cased title, how limits
 * stop walks, and reminder fetches that answer late or never. They also check that due dates are
 * placed in the local zone, that non-UTF-8 text is refused on create and replaced on listing, and
 * that large stored sources are walked only as far as the printed items.
 */
#include <thread>

#include <gtest/gtest.h>

#include "deploy/desktop/pim/commands.hpp"
#include "deploy/desktop/pim/dates.hpp"
#include "deploy/desktop/pim/memory_store.hpp"
#include "deploy/desktop/pim/unicode.hpp"
#include "time_zone.hpp"

namespace kavelo::pim {
namespace {

using namespace std::chrono_literals;

// Waits of 50ms let a run against a store that never or late answers return quickly; the 60s waits
// are long enough that a delivery from another thread arrives before either deadline.
const Waits short_waits{.access = 50ms, .fetch = 50ms};
const Waits long_waits{.access = 60s, .fetch = 60s};

// For example, repeat("ab", 3) gives "ababab", and a count of 0 gives an empty string.
std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// Every test starts from this store: each of the three access kinds has status 3.
StoreData granted_store() {
  StoreData data;
  for (AccessKind kind : {AccessKind::events, AccessKind::reminders, AccessKind::contacts}) data.status[kind] = 3;
  return data;
}

// Each unit below is one user-perceived character, so 500 copies must come back whole and 501 must
// lose exactly the last copy. For "e" with a combining acute (3 bytes), 501 copies are 1503 bytes,
// and the cut falls at byte 1500.
TEST(EventNotes, AreCutAfter500UserPerceivedCharacters) {
  const struct {
    const char* name;
    std::string unit;
  } units[] = {{"letters", "a"},
               {"letters with a combining accent", "e\xcc\x81"},
               {"flags", "\xf0\x9f\x87\xb3\xf0\x9f\x87\xb1"},
               {"family emoji sequences", "\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7"},
               {"carriage return and line feed", "\r\n"},
               {"Hangul syllables in jamo", "\xe1\x84\x80\xe1\x85\xa1\xe1\x86\xa8"}};
  for (const auto& u : units) {
    EXPECT_EQ(first_characters(repeat(u.unit, 500), 500), repeat(u.unit, 500)) << u.name;
    EXPECT_EQ(first_characters(repeat(u.unit, 501), 500), repeat(u.unit, 500)) << u.name;
  }
  // A text shorter than the count is returned unchanged.
  EXPECT_EQ(first_characters("\n", 500), "\n");
  // Bytes that are not UTF-8 stay as they are, so the output step can refuse them.
  EXPECT_EQ(first_characters("ab\xff", 500), "ab\xff");

  // The notes are 499 "x" plus one accented letter plus "tail", so the 500th character is the
  // two-code-point é. The notes must end after it, with the accent kept. An empty location and
  // absent attendees add no keys to the record.
  const Event event{.start = Instant{}, .end = Instant{1h}};
  const json record = event_record(event, "t", "", repeat("x", 499) + "e\xcc\x81" + "tail");
  EXPECT_EQ(record["notes"], repeat("x", 499) + "e\xcc\x81");
  EXPECT_FALSE(record.contains("location"));
  EXPECT_FALSE(record.contains("attendees"));
}

// The id falls back to "none" when there is no title, which gives the untitled case at the end of
// the next test a name to look for.
CalendarPtr calendar(std::optional<std::string> title, bool writable = true) {
  return std::make_shared<Calendar>(Calendar{.id = title.value_or("none"), .title = title,
                                             .allows_content_modifications = writable});
}

// The result is the first calendar, in list order, that is writable and whose lower-cased title
// equals the lower-cased name. A read-only "Work" is passed over, and among equal titles the
// earlier one wins whatever its case.
TEST(FindWritableCalendar, MatchesTheFirstWritableTitleEqualWhenLowerCased) {
  const auto read_only_work = calendar("Work", false), upper_work = calendar("WORK"), mixed = calendar("wOrK");
  EXPECT_EQ(findWritableCalendar({read_only_work, upper_work, mixed}, "work"), upper_work);
  EXPECT_EQ(findWritableCalendar({mixed, upper_work}, "work"), mixed);
  EXPECT_EQ(findWritableCalendar({read_only_work}, "Work"), nullptr);
  EXPECT_EQ(findWritableCalendar({}, "Work"), nullptr);
  const auto home = calendar("Home"), lower_home = calendar("home");
  EXPECT_EQ(findWritableCalendar({home, lower_home}, "HOME"), home);

  // Lower-casing is not case folding: "Straße" stays with ß, so it never equals "strasse". "İZMİR"
  // lower-cases to i plus a combining dot, so only a name with that dot matches. Whitespace and
  // accents count, while precomposed and decomposed forms of one letter match.
  const struct {
    const char* title;
    const char* name;
    bool matches;
  } cases[] = {
      {"Work", "Work ", false},
      {"Café", "Cafe", false},
      {"café", "CAFÉ", true},
      {"cafe\xcc\x81", "CAF\xc3\x89", true},  // decomposed title, precomposed name
      {"Straße", "STRASSE", false},
      {"İZMİR", "izmir", false},
      {"İZMİR", "i\xcc\x87zmi\xcc\x87r", true},  // capital I with dot lower-cases to i and a combining dot
      {"ΣΟΦΙΑ", "σοφια", true},
      {"", "x", false},
  };
  for (const auto& c : cases) {
    const auto one = calendar(c.title);
    EXPECT_EQ(findWritableCalendar({one}, c.name) == one, c.matches) << c.title << " / " << c.name;
  }
  // A calendar without a title never matches, even though the name equals its fallback id.
  EXPECT_EQ(findWritableCalendar({calendar(std::nullopt)}, "none"), nullptr);
}

// Every contact made here has organization "Acme" and a name P0, P1 and so on, so any "acme" query
// matches all of them whatever its case.
std::vector<Contact> acme_people(int count) {
  std::vector<Contact> out;
  for (int i = 0; i < count; ++i) out.push_back(Contact{.given_name = "P" + std::to_string(i), .organization_name = "Acme"});
  return out;
}

// The visited count is how many contacts the platform handed to the walk. With ten contacts that
// all match, a limit of 3 stops after the third. A limit of 0 or below still visits one but prints
// none, and a limit of 25 runs out of contacts at 10.
TEST(ContactWalk, StopsOnceTheListHoldsTheLimit) {
  const struct {
    const char* limit;
    std::size_t visited;
    std::size_t printed;
  } cases[] = {{"3", 3, 3}, {"1", 1, 1}, {"0", 1, 0}, {"-4", 1, 0}, {"25", 10, 10}};
  for (const auto& c : cases) {
    StoreData data = granted_store();
    data.contacts = acme_people(10);
    MemoryPlatform platform{data};
    const json answer = run({"p", "contacts", "--query", "ACME", "--limit", c.limit}, platform);
    EXPECT_EQ(platform.contacts_visited(), c.visited) << c.limit;
    EXPECT_EQ(answer["contacts"].size(), c.printed) << c.limit;
  }
}

// visitContact sets stop itself, so the flag is reset between calls. With a limit of 0 the walk
// stops after one contact, and a matching contact is still reported before stopping.
TEST(ContactWalk, ALimitOfZeroStopsAfterTheFirstContactWhetherItMatchedOrNot) {
  std::vector<Contact> results;
  VisitorState state{Pattern("acme"), [&](const Contact& contact) { results.push_back(contact); }, 0};
  bool stop = false;
  visitContact(Contact{.organization_name = "Other"}, stop, state);
  EXPECT_TRUE(stop);
  EXPECT_TRUE(results.empty());
  stop = false;
  visitContact(Contact{.organization_name = "Acme"}, stop, state);
  EXPECT_TRUE(stop);
  EXPECT_EQ(results.size(), 1u);
}

TEST(ContactSearch, LaterStepsRunOnlyWhenEarlierOnesFoundNothing) {
  StoreData data = granted_store();
  data.contacts = {Contact{.given_name = "Ann", .email_addresses = {"ann@acme.test"}},
                   Contact{.given_name = "Bob", .organization_name = "ann@acme.test co"}};
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> calls;
    std::vector<std::string> names;
  } cases[] = {
      {{"p", "contacts"}, {"make_contact_store"}, {}},
      {{"p", "contacts", "--query", "ann"}, {"make_contact_store", "contacts_matching_name"}, {"Ann"}},
      // A name match wins even though the query also holds "@" and Bob carries the address.
      {{"p", "contacts", "--query", "ANN@ACME.TEST"},
       {"make_contact_store", "contacts_matching_name", "contacts_matching_email"}, {"Ann"}},
      {{"p", "contacts", "--query", "acme.test co"},
       {"make_contact_store", "contacts_matching_name", "enumerate_contacts"}, {"Bob"}},
  };
  for (const auto& c : cases) {
    MemoryPlatform platform{data};
    const json answer = run(c.args, platform);
    EXPECT_EQ(platform.calls(), c.calls) << json(c.args).dump();
    std::vector<std::string> names;
    for (const json& contact : answer["contacts"]) names.push_back(contact["name"]);
    EXPECT_EQ(names, c.names) << json(c.args).dump();
  }
}

// The fetch mode decides how the platform answers a reminders fetch, so the two stored reminders
// may never be seen.
StoreData reminder_store(FetchAnswer::Mode mode) {
  StoreData data = granted_store();
  data.reminders = {Reminder{.title = "one"}, Reminder{.title = "two"}};
  data.fetch.mode = mode;
  return data;
}

// In "never" mode the fetch does not complete. After the 50ms fetch wait, the run answers with an
// empty list instead of blocking.
TEST(RemindersFetch, AStoreThatNeverAnswersGivesAnEmptyList) {
  MemoryPlatform platform{reminder_store(FetchAnswer::Mode::never)};
  EXPECT_EQ(run({"p", "reminders-list"}, platform, short_waits), (json{{"reminders", json::array()}}));
}

// The delivery happens on another thread while run waits. The expected answer keeps the delivered
// order (b, then a) rather than sorting, and limit 2 drops c. The list is empty because the
// delivered reminders have no calendar.
TEST(RemindersFetch, ADeliveryWhileWaitingIsSeenWholeInItsOrder) {
  MemoryPlatform platform{reminder_store(FetchAnswer::Mode::hold)};
  std::thread store([&] {
    EXPECT_TRUE(platform.deliver_held(std::vector<Reminder>{{.title = "b"}, {.title = "a"}, {.title = "c"}}, 10s));
  });
  const json answer = run({"p", "reminders-list", "--limit", "2"}, platform, long_waits);
  store.join();
  EXPECT_EQ(answer, json::parse(R"({"reminders":[{"list":"","title":"b"},{"list":"","title":"a"}]})"));
}

// A store file's reminders, made one at a time as they are walked, every other one completed; it counts how
// many it made.
class CountedReminders : public ItemSource {
 public:
  explicit CountedReminders(std::size_t count) : count_(count) {}
  void events(const EventVisitor&) const override {}
  void contacts(const std::function<bool(Contact&&)>&) const override {}
  // The count goes up before each visit, so it includes the reminder on which the visitor returns
  // false and ends the walk.
  void reminders(const std::function<bool(Reminder&&, std::uint32_t)>& visit) const override {
    for (std::uint32_t i = 0; i < count_; ++i) {
      ++made;
      if (!visit(reminder(i), i)) return;
    }
  }
  // Made again as it is printed; not counted, as the walk is what the test bounds.
  Reminder reminder_at(std::uint32_t place) const override { return reminder(place); }
  // Mutable because the walk is const.
  mutable std::size_t made = 0;

 private:
  // Odd places are completed, so the reminders the expected answers list are the even ones: "0",
  // "2", "4" and so on.
  static Reminder reminder(std::uint32_t i) { return Reminder{.title = std::to_string(i), .completed = i % 2 == 1}; }
  std::size_t count_;
};

// 100,000 reminders make any full walk visible in made. The bound 2n+1 allows for printing n even
// titles: the walk reaches place 2n-2, may go one further, and a walk that prints nothing may
// still make one.
TEST(RemindersFetch, OnlyTheRemindersThatArePrintedAreMadeFromAStoreFile) {
  constexpr std::size_t stored = 100'000;
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> titles;
  } cases[] = {
      {{"p", "reminders-list", "--limit", "2"}, {"0", "2"}},
      {{"p", "reminders-list", "--limit", "0"}, {}},
      {{"p", "reminders-list", "--limit", "-3"}, {}},
      {{"p", "reminders-list", "--limit", "x"}, {}},  // the default of 30
  };
  for (const auto& c : cases) {
    StoreData data = granted_store();
    auto source = std::make_shared<CountedReminders>(stored);
    data.stored = source;
    data.reminders = {Reminder{.title = "added"}};
    MemoryPlatform platform{data};
    const json answer = run(c.args, platform);
    std::vector<std::string> titles;
    for (const json& reminder : answer["reminders"]) titles.push_back(reminder["title"]);
    std::vector<std::string> expected = c.titles;
    // An unreadable limit gives 30 reminders: titles 0, 2, …, 58.
    if (c.args.back() == "x")
      for (std::size_t i = 0; i < 30; ++i) expected.push_back(std::to_string(2 * i));
    EXPECT_EQ(titles, expected) << c.args.back();
    // The walk ends just after the last printed one, far before the end of the store.
    EXPECT_LE(source->made, 2 * expected.size() + 1) << c.args.back();
  }
}

// The run gives up after 50ms and answers empty. deliver_held returning true afterwards shows the
// held completion can still be delivered to without disturbing the answer already given.
TEST(RemindersFetch, ADeliveryAfterTheDeadlineChangesNothingAlreadyRead) {
  MemoryPlatform platform{reminder_store(FetchAnswer::Mode::hold)};
  EXPECT_EQ(run({"p", "reminders-list"}, platform, short_waits), (json{{"reminders", json::array()}}));
  // The completion still owns its cell: delivering now is harmless.
  EXPECT_TRUE(platform.deliver_held(std::vector<Reminder>{{.title = "late"}}, 1s));
}

// On 10 March 2025 Amsterdam is one hour ahead of UTC, so 14:45:30Z is stored as 15:45 local and
// the seconds are dropped. The 2,200 bytes of notes are saved whole, unlike the 500-character cut
// on event records.
TEST(ReminderCreate, KeepsTheDueMinuteOfTheLocalCalendar) {
  testing::ScopedTimeZone zone("Europe/Amsterdam");
  StoreData data = granted_store();
  data.calendars = {std::make_shared<Calendar>(Calendar{.id = "todo", .title = "Reminders", .type = EntityType::reminder})};
  data.default_reminder_calendar = "todo";
  MemoryPlatform platform{data};
  const std::string notes = repeat("long notes/", 200);
  EXPECT_EQ(run({"p", "reminder-create", "--title", "Pay", "--due", "2025-03-10T14:45:30Z", "--notes", notes}, platform),
            (json{{"list", "Reminders"}, {"ok", true}}));
  const Reminder saved = platform.data().reminders.at(0);
  EXPECT_EQ(saved.due, (DateComponents{.year = 2025, .month = 3, .day = 10, .hour = 15, .minute = 45}));
  EXPECT_EQ(saved.notes, notes);
  EXPECT_EQ(saved.calendar->id, "todo");
  EXPECT_FALSE(saved.completed);
}

// Due fields are written in the years 1 to 9999 like every date; a due instant that this machine's calendar
// places outside them would be stored and then read back as no date in most zones. It is saved without one,
// as an unreadable --due is, and every run lists the reminder the same way.
TEST(ReminderCreate, ADueDateWhoseLocalYearIsOutsideOneTo9999IsNotKept) {
  // Etc/GMT-1 is UTC+1 and Etc/GMT+1 is UTC−1 (POSIX signs are inverted). So 9999-12-31T23:30Z is
  // 00:30 in year 10000 locally, and 0001-01-01T00:30Z is 23:30 of year 0; both are dropped. An
  // hour earlier or later keeps them, at 23:30 and 00:30.
  struct Case {
    const char* zone;
    const char* due;
    std::optional<DateComponents> kept;
  } cases[] = {
      {"Etc/GMT-1", "9999-12-31T22:30:00Z", DateComponents{.year = 9999, .month = 12, .day = 31, .hour = 23, .minute = 30}},
      {"Etc/GMT-1", "9999-12-31T23:30:00Z", std::nullopt},
      {"Etc/GMT+1", "0001-01-01T01:30:00Z", DateComponents{.year = 1, .month = 1, .day = 1, .hour = 0, .minute = 30}},
      {"Etc/GMT+1", "0001-01-01T00:30:00Z", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.due);
    testing::ScopedTimeZone zone(c.zone);
    StoreData data = granted_store();
    data.calendars = {std::make_shared<Calendar>(Calendar{.id = "todo", .title = "Reminders", .type = EntityType::reminder})};
    data.default_reminder_calendar = "todo";
    MemoryPlatform platform{data};
    EXPECT_EQ(run({"p", "reminder-create", "--title", "Far", "--due", c.due}, platform),
              (json{{"list", "Reminders"}, {"ok", true}}));
    EXPECT_EQ(platform.data().reminders.at(0).due, c.kept);
    // Listed in this zone: with its due when one was kept, without one otherwise.
    const json listed = run({"p", "reminders-list"}, platform)["reminders"].at(0);
    EXPECT_EQ(listed.contains("due"), c.kept.has_value()) << listed;
    if (c.kept) {
      // A kept due reads back as the same UTC text that was given.
      EXPECT_EQ(listed["due"], c.due);
    }
  }
}

// The change callback returns false for every change, so both creates must report save_failed and
// leave no event or reminder behind.
TEST(Creation, ARefusedSaveLeavesTheStoreAsItWas) {
  StoreData data = granted_store();
  data.calendars = {std::make_shared<Calendar>(Calendar{.id = "home", .title = "Home"}),
                    std::make_shared<Calendar>(Calendar{.id = "todo", .title = "Todo", .type = EntityType::reminder})};
  data.default_event_calendar = "home";
  data.default_reminder_calendar = "todo";
  // The store accepts the change in memory only if it could be made to last.
  MemoryPlatform platform{data, [](const StoreChange&) { return false; }};
  EXPECT_EQ(run({"p", "event-create", "--title", "x", "--start", "2024-05-01T10:00:00Z", "--end",
                 "2024-05-01T11:00:00Z"},
                platform),
            PimError("save_failed"));
  EXPECT_EQ(run({"p", "reminder-create", "--title", "x"}, platform), PimError("save_failed"));
  EXPECT_TRUE(platform.data().events.empty());
  EXPECT_TRUE(platform.data().reminders.empty());
}

// Model-made text reaches the helper as it is. A title, location or notes that is not UTF-8 would be kept and
// then make every listing that meets the item unwritable, so such a create is refused and nothing is saved.
TEST(Creation, TextThatIsNotUtf8IsRefusedAndNothingIsSaved) {
  const std::vector<std::string> event = {"p", "event-create", "--start", "2024-05-01T10:00:00Z", "--end",
                                          "2024-05-01T11:00:00Z"};
  const std::vector<std::string> reminder = {"p", "reminder-create"};
  // Takes args by value, so each case appends to its own copy of the base arguments.
  const auto with = [](std::vector<std::string> args, std::initializer_list<std::string> more) {
    args.insert(args.end(), more);
    return args;
  };
  // Refused inputs cover a stray 0xFF byte, a lead byte followed by a non-continuation byte, an
  // encoded surrogate, an overlong slash and a truncated sequence. The accepted event has U+FFFD
  // itself in its notes, which is well-formed UTF-8.
  const struct {
    const char* name;
    std::vector<std::string> args;
    json answer;
  } cases[] = {
      {"event title", with(event, {"--title", "bad\xff"}), PimError("bad_text")},
      {"event location", with(event, {"--title", "ok", "--location", "\xc3("}), PimError("bad_text")},
      {"event notes (a surrogate)", with(event, {"--title", "ok", "--notes", "\xed\xa0\x80"}), PimError("bad_text")},
      {"reminder title (an overlong slash)", with(reminder, {"--title", "\xc0\xaf"}), PimError("bad_text")},
      {"reminder notes (cut short)", with(reminder, {"--title", "ok", "--notes", "caf\xc3"}), PimError("bad_text")},
      {"event in UTF-8", with(event, {"--title", "Caf\xc3\xa9 \xf0\x9f\x8d\xb0", "--notes", "\xef\xbf\xbd"}),
       json{{"calendar", "Home"}, {"ok", true}}},
      {"reminder in UTF-8", with(reminder, {"--title", "Caf\xc3\xa9"}), json{{"list", "Todo"}, {"ok", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreData data = granted_store();
    data.calendars = {std::make_shared<Calendar>(Calendar{.id = "home", .title = "Home"}),
                      std::make_shared<Calendar>(Calendar{.id = "todo", .title = "Todo", .type = EntityType::reminder})};
    data.default_event_calendar = "home";
    data.default_reminder_calendar = "todo";
    MemoryPlatform platform{data};
    EXPECT_EQ(run(c.args, platform), c.answer);
    // Exactly one item is saved for an accepted create and none for a refused one.
    const bool saved = c.answer.contains("ok");
    EXPECT_EQ(platform.data().events.size() + platform.data().reminders.size(), saved ? 1u : 0u);
  }
}

// A store may already hold text that is not UTF-8. Every listing still answers, with U+FFFD in place of each
// ill-formed sequence, for that item and the others.
TEST(Listings, StoredTextThatIsNotUtf8IsPrintedWithReplacementCharacters) {
  // The expected answers show how sequences are replaced. "\xc0\xaf" becomes two U+FFFD while the
  // cut-short "\xe2\x82" becomes one, and the damaged item does not keep the well-formed items
  // beside it from being printed.
  StoreData data = granted_store();
  auto home = std::make_shared<Calendar>(Calendar{.id = "home", .title = "Ho\xffme"});
  auto todo = std::make_shared<Calendar>(Calendar{.id = "todo", .title = "Todo", .type = EntityType::reminder});
  data.calendars = {home, todo};
  const Instant nine = *parseDateTime("2024-05-01T09:00:00Z");
  data.events = {Event{.title = "Lunch\xff", .notes = "a\xc3(b", .start = nine, .end = nine + 1h, .calendar = home,
                       .attendees = std::vector<Attendee>{{"Ann\xe2\x82", std::nullopt}}},
                 Event{.title = "Team", .start = nine, .end = nine + 1h, .calendar = home}};
  data.reminders = {Reminder{.title = "Call\xc0\xaf", .calendar = todo}, Reminder{.title = "Pay", .calendar = todo}};
  data.contacts = {Contact{.given_name = "Ann", .family_name = "S\xffmith", .email_addresses = {"ann@acme.test\x80"}},
                   Contact{.given_name = "Anna"}};
  MemoryPlatform platform{data};
  const std::string fffd = "\xef\xbf\xbd";
  const struct {
    std::vector<std::string> args;
    json answer;
  } cases[] = {
      {{"p", "events", "--from", "2024-05-01T00:00:00Z", "--to", "2024-05-02T00:00:00Z"},
       json{{"events",
             {{{"all_day", false}, {"attendees", {"Ann" + fffd}}, {"calendar", "Ho" + fffd + "me"},
               {"end", "2024-05-01T10:00:00Z"}, {"notes", "a" + fffd + "(b"}, {"start", "2024-05-01T09:00:00Z"},
               {"title", "Lunch" + fffd}},
              {{"all_day", false}, {"calendar", "Ho" + fffd + "me"}, {"end", "2024-05-01T10:00:00Z"},
               {"start", "2024-05-01T09:00:00Z"}, {"title", "Team"}}}}}},
      {{"p", "reminders-list"},
       json{{"reminders", {{{"list", "Todo"}, {"title", "Call" + fffd + fffd}}, {{"list", "Todo"}, {"title", "Pay"}}}}}},
      {{"p", "contacts", "--query", "ann"},
       json{{"contacts",
             {{{"addresses", json::array()}, {"emails", {"ann@acme.test" + fffd}}, {"name", "Ann S" + fffd + "mith"},
               {"phones", json::array()}},
              {{"addresses", json::array()}, {"emails", json::array()}, {"name", "Anna"}, {"phones", json::array()}}}}}},
  };
  // Compared as printed lines: the whole answer, byte for byte.
  for (const auto& c : cases) EXPECT_EQ(output_line(run(c.args, platform)), output_line(c.answer)) << c.args[1];
}

// Only the event with both a start and an end is listed; one with a start alone or an end alone is
// left out.
TEST(EventListing, EventsWithoutBothDatesAreLeftOut) {
  StoreData data = granted_store();
  const Instant nine = *parseDateTime("2024-05-01T09:00:00Z");
  data.events = {Event{.title = "no end", .start = nine}, Event{.title = "no start", .end = nine + 1h},
                 Event{.title = "whole", .start = nine, .end = nine + 1h}};
  MemoryPlatform platform{data};
  const json answer =
      run({"p", "events", "--from", "2024-05-01T00:00:00Z", "--to", "2024-05-02T00:00:00Z"}, platform);
  // ASSERT stops the test before the [0] index if the count is wrong.
  ASSERT_EQ(answer["events"].size(), 1u);
  EXPECT_EQ(answer["events"][0]["title"], "whole");
}

// A store file's events of one day, made one at a time as they are walked, each earlier than the one before;
// it records the most of them alive at once (each holds the one calendar, so the calendar's count of owners
// tells).
class CountedEvents : public ItemSource {
 public:
  explicit CountedEvents(std::size_t count) : count_(count) {}
  // use_count minus one leaves out the reference that calendar_ holds itself, so the count is the
  // number of made events still alive when the next one is made.
  void events(const EventVisitor& visit) const override {
    for (std::size_t i = 0; i < count_; ++i) {
      most_alive = std::max(most_alive, static_cast<std::size_t>(calendar_.use_count()) - 1);
      if (!visit(event(i), [this, i] { return event(i); })) return;
    }
  }
  void reminders(const std::function<bool(Reminder&&, std::uint32_t)>&) const override {}
  Reminder reminder_at(std::uint32_t) const override { return {}; }
  void contacts(const std::function<bool(Contact&&)>&) const override {}
  mutable std::size_t most_alive = 0;

 private:
  Event event(std::size_t i) const {
    // Start is midnight plus (count − i) seconds: place 0 is the latest, and place count−1 starts
    // one second after midnight, so the earliest events come last in the walk.
    const Instant start = *parseDateTime("2024-05-01T00:00:00Z") + std::chrono::seconds(count_ - i);
    return Event{.title = std::to_string(i), .start = start, .end = start + 1h, .calendar = calendar_};
  }
  std::size_t count_;
  // The one calendar every event shares; its owner count is what most_alive reads.
  CalendarPtr calendar_ = std::make_shared<Calendar>(Calendar{.id = "home", .title = "Home"});
};

// The listing holds no more events than it prints, however many of the range the store has: each is let go
// as soon as an earlier one takes its place.
TEST(EventListing, OnlyTheEventsThatArePrintedAreHeld) {
  // 50,000 starts a second apart span under 14 hours, so all fall inside the queried day.
  constexpr std::size_t stored = 50'000;  // a second apart, all within the day
  // For events, a limit of 0 or below still prints one, and an unreadable limit gives 50.
  for (const auto& [limit, printed] : {std::pair{"3", 3}, {"1", 1}, {"0", 1}, {"-3", 1}, {"x", 50}}) {
    StoreData data = granted_store();
    auto source = std::make_shared<CountedEvents>(stored);
    data.stored = source;
    MemoryPlatform platform{data};
    const json answer =
        run({"p", "events", "--from", "2024-05-01T00:00:00Z", "--to", "2024-05-02T00:00:00Z", "--limit", limit}, platform);
    std::vector<std::string> titles, expected;
    for (const json& event : answer["events"]) titles.push_back(event["title"]);
    // Events are listed by start, earliest first, so the first printed are the highest places: for
    // limit 3, titles 49999, 49998 and 49997.
    for (int i = 0; i < printed; ++i) expected.push_back(std::to_string(stored - 1 - static_cast<std::size_t>(i)));
    EXPECT_EQ(titles, expected) << limit;
    // At no point were more events alive than are printed, so the listing lets each event go once
    // an earlier one displaces it.
    EXPECT_LE(source->most_alive, static_cast<std::size_t>(printed)) << limit;
  }
}

}  // namespace
}  // namespace kavelo::pim
