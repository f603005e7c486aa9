// `events`: the events of a time range in start order, filtered by a search phrase, up to a limit.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <tuple>
#include <vector>

#include "deploy/desktop/pim/commands.hpp"
#include "deploy/desktop/pim/dates.hpp"
#include "deploy/desktop/pim/unicode.hpp"

namespace kavelo::pim {
namespace {

constexpr std::size_t notes_characters = 500;
constexpr std::int64_t default_limit = 50;

// Every "mailto:" removed, in one pass over the text. The search goes on after each one it removes, so the
// word that two pieces form once the one between them is gone ("mamailto:ilto:") stays.
std::string without_mailto(std::string_view text) {
  static constexpr std::string_view scheme = "mailto:";
  std::string out;
  out.reserve(text.size());
  for (std::size_t from = 0;;) {
    const std::size_t at = text.find(scheme, from);
    out.append(text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) return out;
    from = at + scheme.size();
  }
}

}  // namespace

json event_record(const Event& event, const std::string& title, const std::string& location,
                  const std::string& notes) {
  json record{{"title", title},
              {"start", iso_text(*event.start)},
              {"end", iso_text(*event.end)},
              {"all_day", event.all_day},
              {"calendar", event.calendar ? event.calendar->title.value_or("") : ""}};
  if (!location.empty()) record["location"] = location;
  if (!notes.empty()) record["notes"] = first_characters(notes, notes_characters);
  return record;
}

void write_event(AnswerText& out, const Event& event) {
  std::map<std::string, std::function<void()>> attendees;
  if (!event.attendees.empty())
    attendees["attendees"] = [&] {
      // A name wins even when empty; an attendee with neither name nor address prints as "".
      out.entries(event.attendees, [](const Attendee& attendee) {
        return attendee.name ? *attendee.name : without_mailto(attendee.url.value_or(""));
      });
    };
  out.object(event_record(event, event.title.value_or(""), event.location.value_or(""), event.notes.value_or("")),
             attendees);
}

Answer events_command(const Args& args, Platform& platform, const Waits& waits) {
  auto store = platform.make_event_store();
  if (auto refused = ensureAccess(platform, *store, EntityType::event, waits)) return *refused;

  const auto from = date_option(args, "--from");
  if (!from) return PimError("bad_range");
  const auto to = date_option(args, "--to");
  if (!to || !(*to > *from)) return PimError("bad_range");
  const std::int64_t limit = integer_option(args, "--limit", default_limit);
  const std::string query = lower(arg(args, "--query").value_or(""));
  const Pattern wanted(query);

  // The first `kept` events that pass, earliest first (of equal starts, the store's first), are all that is
  // held: the store hands over its events one at a time, and one that cannot be among them is let go at once.
  // Of each, only what orders it and the store's way to make it again is held, and it is made again as it is
  // written: a whole event takes far more than its place in a store. An event the store gives without both
  // dates cannot be ordered or printed; it is left out.
  const std::size_t kept = limit <= 0 ? 1 : static_cast<std::size_t>(std::min<std::int64_t>(limit, PTRDIFF_MAX));
  struct Held {
    Instant start;
    std::size_t order;  // in the store
    EventAgain event;
  };
  const auto earlier = [](const Held& a, const Held& b) { return std::tie(a.start, a.order) < std::tie(b.start, b.order); };
  std::vector<Held> held;  // a heap whose top is the latest held
  std::size_t order = 0;
  store->events_matching(*from, *to, [&](Event&& event, const EventAgain& again) {
    const std::size_t at = order++;
    if (!event.start || !event.end) return true;
    if (held.size() == kept && !(std::tie(*event.start, at) < std::tie(held.front().start, held.front().order)))
      return true;
    if (!query.empty()) {
      // The joined text is let go before the search, which holds the lower-cased one twice more as it works.
      const std::string searched =
          lower(event.title.value_or("") + " " + event.location.value_or("") + " " + event.notes.value_or(""));
      if (!wanted.found_in(searched)) return true;
    }
    if (held.size() == kept) {
      std::pop_heap(held.begin(), held.end(), earlier);
      held.pop_back();
    }
    held.push_back({*event.start, at, again});
    std::push_heap(held.begin(), held.end(), earlier);
    return true;
  });
  std::sort_heap(held.begin(), held.end(), earlier);

  AnswerText out;
  out.object(json::object(), {{"events", [&] {
                                 out.list([&](const std::function<void()>& next) {
                                   for (const Held& h : held) {
                                     next();
                                     write_event(out, h.event());
                                   }
                                 });
                               }}});
  return out;
}

}  // namespace kavelo::pim
