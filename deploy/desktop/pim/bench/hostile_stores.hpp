// Store files as large as a store may be, each of a shape that puts its bulk where one command meets all of
// it at once: a text that a step rewrites piece by piece, a search text against a long query, a run of
// combining marks, many contacts or calendars against a long query, many reminders. Each comes with the
// command that meets it and the answer that command must give. The store bench times the real program over
// them; the tests check the answers.
#pragma once
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kavelo::pim::hostile {

using nlohmann::json;

// The longest query a command line carries comfortably: Linux takes at most 128 KiB in one argument.
inline constexpr std::size_t query_length = 100'000;

// A little under the largest store file that is read (16 MiB), so that every shape is read.
inline constexpr std::size_t store_bytes = 16 * 1024 * 1024 - 64 * 1024;

struct Case {
  json store;
  std::vector<std::string> args;  // after the program's path
  json answer;
};

struct Shape {
  const char* name;
  const char* what;
  std::function<Case(std::size_t bytes)> make;  // a store of at most `bytes` as compact JSON
};

inline std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  out.reserve(unit.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// How many units of `unit_bytes` (as the file writes them) fill `bytes`, with room for the rest of the store.
inline std::size_t copies(std::size_t bytes, std::size_t unit_bytes) { return (bytes - 4096) / unit_bytes; }

// Access granted to every kind, one calendar and one reminder list.
inline json base_store() {
  return json{{"authorization", {{"events", 3}, {"reminders", 3}, {"contacts", 3}}},
              {"calendars",
               {{{"id", "home"}, {"title", "Home"}, {"type", "event"}},
                {{"id", "todo"}, {"title", "Todo"}, {"type", "reminder"}}}},
              {"default_calendars", {{"event", "home"}, {"reminder", "todo"}}}};
}

inline const std::vector<std::string> one_day = {"events", "--from", "2024-05-01T00:00:00Z", "--to",
                                                 "2024-05-02T00:00:00Z"};

inline std::vector<std::string> with(std::vector<std::string> args, std::initializer_list<std::string> more) {
  args.insert(args.end(), more);
  return args;
}

// The store's one event "Team" with `fields`, and its record as `events` prints it with `printed`.
inline json team(json fields) {
  json event{{"title", "Team"}, {"start", "2024-05-01T09:00:00Z"}, {"end", "2024-05-01T10:00:00Z"}, {"calendar", "home"}};
  event.update(fields);
  return event;
}
inline json team_record(json printed) {
  json record{{"all_day", false}, {"calendar", "Home"}, {"end", "2024-05-01T10:00:00Z"},
              {"start", "2024-05-01T09:00:00Z"}, {"title", "Team"}};
  record.update(printed);
  return record;
}

// A contact as the store holds it and as `contacts` prints it (no organisation, no phones, no addresses).
inline json printed_contact(const std::string& name, json emails, json more = json::object()) {
  json record{{"addresses", json::array()}, {"emails", std::move(emails)}, {"name", name}, {"phones", json::array()}};
  record.update(more);
  return record;
}

// `count` copies of `item` and then `last`, as a store list.
inline json many(const json& item, std::size_t count, json last) {
  json list = json::array();
  for (std::size_t i = 0; i < count; ++i) list.push_back(item);
  list.push_back(std::move(last));
  return list;
}

inline std::vector<Shape> shapes() {
  // Marks of two classes, alternating: putting them in canonical order moves every other one.
  static constexpr std::string_view marks = "\xcc\x81\xcc\x96";  // U+0301 (above), U+0316 (below)
  return {
      {"mailto", "events: an attendee address of \"mailto:\" over and over",
       [](std::size_t bytes) {
         json store = base_store();
         store["events"] = {team({{"attendees", {{{"url", repeat("mailto:", copies(bytes, 7)) + "ann@acme.test"}}}}})};
         return Case{store, one_day, {{"events", {team_record({{"attendees", {"ann@acme.test"}}})}}}};
       }},
      {"street", "contacts: a street of line breaks, of a contact found by name",
       [](std::size_t bytes) {
         json store = base_store();
         const std::size_t breaks = copies(bytes, 2);
         store["contacts"] = {{{"given_name", "Ann"}, {"addresses", {{{"street", repeat("\n", breaks)}}}}}};
         return Case{store, {"contacts", "--query", "ann"},
                     {{"contacts", {printed_contact("Ann", json::array(), {{"addresses", {repeat(", ", breaks)}}})}}}};
       }},
      {"notes-query", "events: notes of one letter and another, searched for a long run of the first and the other",
       [](std::size_t bytes) {
         json store = base_store();
         store["events"] = {team({{"notes", repeat("a", copies(bytes, 1)) + "b"}})};
         return Case{store, with(one_day, {"--query", repeat("a", query_length) + "b"}),
                     {{"events", {team_record({{"notes", repeat("a", 500)}})}}}};
       }},
      {"marks", "events: notes of one letter with combining marks in alternating classes, searched",
       [](std::size_t bytes) {
         json store = base_store();
         // One user-perceived character: the record holds it whole.
         const std::string notes = "a" + repeat(marks, copies(bytes, marks.size()));
         store["events"] = {team({{"notes", notes}})};
         return Case{store, with(one_day, {"--query", "TEAM"}), {{"events", {team_record({{"notes", notes}})}}}};
       }},
      {"accents", "events: notes of letters with accents, searched for the bare letter",
       [](std::size_t bytes) {
         json store = base_store();
         // "u" occurs everywhere, but never as a whole character.
         store["events"] = {team({{"notes", repeat("u\xcc\x81", copies(bytes, 3))}})};
         return Case{store, with(one_day, {"--query", "u"}), {{"events", json::array()}}};
       }},
      {"walk", "contacts: many organisations walked for a long query, found in the last",
       [](std::size_t bytes) {
         json store = base_store();
         const json acme{{"organization", "Acme"}, {"emails", {"a@acme.test"}}};
         const std::string query = repeat("z", query_length);
         store["contacts"] = many(acme, copies(bytes - query_length, acme.dump().size() + 1), {{"organization", query}});
         return Case{store, {"contacts", "--query", query},
                     {{"contacts", {printed_contact("", json::array(), {{"organization", query}})}}}};
       }},
      {"small-events", "events: millions of the smallest events, {}, and then the one of the day",
       [](std::size_t bytes) {
         json store = base_store();
         store["events"] = many(json::object(), copies(bytes, 3), team(json::object()));
         return Case{store, one_day, {{"events", {team_record(json::object())}}}};
       }},
      {"small-contacts", "contacts: millions of the smallest contacts, {}, walked for an organisation, found in the last",
       [](std::size_t bytes) {
         json store = base_store();
         store["contacts"] = many(json::object(), copies(bytes, 3), {{"given_name", "Ann"}, {"organization", "Acme"}});
         return Case{store, {"contacts", "--query", "acme"},
                     {{"contacts", {printed_contact("Ann", json::array(), {{"organization", "Acme"}})}}}};
       }},
      {"small-create", "event-create: a store of millions of the smallest events, {}, written back with one more",
       [](std::size_t bytes) {
         json store = base_store();
         store["events"] = many(json::object(), copies(bytes, 3) - 40, json::object());
         return Case{store,
                     {"event-create", "--title", "x", "--start", "2024-05-01T09:00:00Z", "--end", "2024-05-01T10:00:00Z"},
                     {{"calendar", "Home"}, {"ok", true}}};
       }},
      {"small-calendars", "status: millions of the smallest calendars, {}, which a calendar may not be",
       [](std::size_t bytes) {
         json store = base_store();
         store["calendars"] = many(json::object(), copies(bytes, 3), json::object());
         return Case{store,
                     {"status"},
                     {{"calendar", "restricted"}, {"contacts", "restricted"}, {"reminders", "restricted"}}};
       }},
      {"names", "contacts: many names against a query of many words, found in the last",
       [](std::size_t bytes) {
         json store = base_store();
         const json ann{{"given_name", "Ann"}, {"family_name", "Smith"}};
         store["contacts"] = many(ann, copies(bytes, ann.dump().size() + 1), {{"given_name", "Zz"}, {"family_name", "Ann"}});
         return Case{store, {"contacts", "--query", repeat("a ", query_length / 2 - 1) + "ZZ"},
                     {{"contacts", {printed_contact("Zz Ann", json::array())}}}};
       }},
      {"emails", "contacts: many addresses against a long query with an at sign, equal to the last",
       [](std::size_t bytes) {
         json store = base_store();
         const json ann{{"given_name", "Ann"}, {"emails", {"ann@acme.test"}}};
         const std::string address = "Z@" + repeat("Z", query_length);
         store["contacts"] = many(ann, copies(bytes - query_length, ann.dump().size() + 1),
                                  {{"given_name", "Ann"}, {"emails", {address}}});
         return Case{store, {"contacts", "--query", "z@" + repeat("z", query_length)},
                     {{"contacts", {printed_contact("Ann", {address})}}}};
       }},
      {"calendars", "event-create: many calendars against a long calendar name, equal to the last",
       [](std::size_t bytes) {
         json store = base_store();
         const std::string title = repeat("W", query_length);
         const auto work = [](std::size_t i) {
           return json{{"id", fmt::format("c{}", i)}, {"title", "Work"}, {"type", "event"}};
         };
         const std::size_t count = copies(bytes - query_length, work(9'999'999).dump().size() + 1);
         for (std::size_t i = 0; i < count; ++i) store["calendars"].push_back(work(i));
         store["calendars"].push_back({{"id", "last"}, {"title", title}, {"type", "event"}});
         return Case{store,
                     {"event-create", "--title", "x", "--start", "2024-05-01T09:00:00Z", "--end", "2024-05-01T10:00:00Z",
                      "--calendar", repeat("w", query_length)},
                     {{"calendar", title}, {"ok", true}}};
       }},
      {"reminders", "reminders-list: many reminders",
       [](std::size_t bytes) {
         json store = base_store();
         const json call{{"title", "Call"}, {"list", "todo"}, {"due", {{"year", 2024}, {"month", 5}, {"day", 2}}}};
         store["reminders"] = many(call, copies(bytes, call.dump().size() + 1), {{"title", "Last"}});
         const json printed{{"due", "2024-05-02T00:00:00Z"}, {"list", "Todo"}, {"title", "Call"}};
         return Case{store, {"reminders-list", "--limit", "2"}, {{"reminders", {printed, printed}}}};
       }},
      {"small-reminders", "reminders-list: millions of the smallest reminders, {}, the first two of them",
       [](std::size_t bytes) {
         json store = base_store();
         store["reminders"] = many(json::object(), copies(bytes, 3), {{"title", "Last"}});
         const json printed{{"list", ""}, {"title", ""}};
         return Case{store, {"reminders-list", "--limit", "2"}, {{"reminders", {printed, printed}}}};
       }},
      {"small-reminder-create", "reminder-create: a store of millions of the smallest reminders, {}, written back with one more",
       [](std::size_t bytes) {
         json store = base_store();
         store["reminders"] = many(json::object(), copies(bytes, 3) - 40, json::object());
         return Case{store, {"reminder-create", "--title", "x"}, {{"list", "Todo"}, {"ok", true}}};
       }},
  };
}

// Shapes whose bulk sits where no command prints it, or inside one item: one event's attendees, one contact's
// e-mail addresses, a list under a member read as one value, an object inside a member the store does not know,
// a list inside the list of events, and hundreds of thousands of events in the range. The bench runs them for the program's memory and time;
// the memory tests run the program over the same shapes.
inline std::vector<Shape> memory_shapes() {
  const auto smallest = [](std::size_t bytes) { return copies(bytes, 3) - 40; };
  const std::vector<std::string> create = {"event-create", "--title", "x", "--start", "2024-05-01T09:00:00Z",
                                           "--end", "2024-05-01T10:00:00Z"};
  const json granted{{"calendar", "granted"}, {"contacts", "granted"}, {"reminders", "granted"}};
  const json created{{"calendar", "Home"}, {"ok", true}};
  const auto attendees = [smallest](std::size_t bytes) {
    json store = base_store();
    store["events"] = {team({{"attendees", many(json::object(), smallest(bytes), json::object())}})};
    return store;
  };
  const auto emails = [](std::size_t bytes) {
    json store = base_store();
    store["contacts"] = {{{"given_name", "Ann"}, {"emails", many("a", copies(bytes, 4), "a")}}};
    return store;
  };
  const auto small_events = [smallest](std::size_t bytes) {
    json store = base_store();
    store["events"] = many(json::object(), smallest(bytes), json::object());
    return store;
  };
  // Millions of calendars of one id after the store's own: one calendar more, the first of them, and the rest
  // read and checked.
  const auto id_calendars = [](std::size_t bytes) {
    json store = base_store();
    const json calendar{{"id", ""}};
    for (const json& more : many(calendar, copies(bytes, calendar.dump().size() + 1), calendar))
      store["calendars"].push_back(more);
    return store;
  };
  const auto member = [smallest](const char* key, bool in_list) {
    return [=](std::size_t bytes) {
      json store = base_store();
      const json items = many(json::object(), smallest(bytes), json::object());
      store[key] = in_list ? json::array({items}) : json{{"list", items}};
      return store;
    };
  };
  return {
      {"attendees", "events: one event with millions of the smallest attendees, {}",
       [=](std::size_t bytes) {
         const json store = attendees(bytes);
         return Case{store, one_day,
                     {{"events", {team_record({{"attendees", many("", smallest(bytes), "")}})}}}};
       }},
      {"attendees-status", "status: the same store",
       [=](std::size_t bytes) { return Case{attendees(bytes), {"status"}, granted}; }},
      {"attendees-create", "event-create: the same store, written back with one more event",
       [=](std::size_t bytes) { return Case{attendees(bytes), create, created}; }},
      {"many-emails", "contacts: one contact with millions of e-mail addresses, found by name",
       [=](std::size_t bytes) {
         return Case{emails(bytes), {"contacts", "--query", "ann"},
                     {{"contacts", {printed_contact("Ann", many("a", copies(bytes, 4), "a"))}}}};
       }},
      {"many-emails-status", "status: the same store",
       [=](std::size_t bytes) { return Case{emails(bytes), {"status"}, granted}; }},
      {"requests-list", "status: millions of the smallest values, {}, in a list under requests",
       [=](std::size_t bytes) { return Case{member("requests", false)(bytes), {"status"}, granted}; }},
      {"unknown-object", "status: an object of a member the store does not know, holding millions of {}",
       [=](std::size_t bytes) { return Case{member("notes", false)(bytes), {"status"}, granted}; }},
      {"unknown-create", "event-create: the same store, written back with one more event",
       [=](std::size_t bytes) { return Case{member("notes", false)(bytes), create, created}; }},
      {"small-events-status", "status: millions of the smallest events, {}, the store of small-create",
       [=](std::size_t bytes) { return Case{small_events(bytes), {"status"}, granted}; }},
      {"id-calendars-status", "status: millions of calendars of one id, {\"id\":\"\"}",
       [=](std::size_t bytes) { return Case{id_calendars(bytes), {"status"}, granted}; }},
      {"id-calendars-create", "event-create: the same store, written back with one more event",
       [=](std::size_t bytes) { return Case{id_calendars(bytes), create, created}; }},
      {"list-in-list", "status: a list of millions of {} as the one item of the events",
       [=](std::size_t bytes) { return Case{member("events", true)(bytes), {"status"}, granted}; }},
      {"events-in-range", "events: hundreds of thousands of events of the day that have only a start, then one whole",
       [](std::size_t bytes) {
         json store = base_store();
         const json start_only{{"start", "2024-05-01T09:00:00Z"}};
         store["events"] = many(start_only, copies(bytes, start_only.dump().size() + 1), team(json::object()));
         return Case{store, one_day, {{"events", {team_record(json::object())}}}};
       }},
  };
}

}  // namespace kavelo::pim::hostile
