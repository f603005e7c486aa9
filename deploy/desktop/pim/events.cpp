// `events`: the events of a time range in start order, filtered by a search phrase, up to a limit.
#include <algorithm>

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
  if (event.attendees && !event.attendees->empty()) {
    json attendees = json::array();
    for (const Attendee& attendee : *event.attendees) {
      // A name wins even when empty; an attendee with neither name nor address prints as "".
      if (attendee.name)
        attendees.push_back(*attendee.name);
      else
        attendees.push_back(without_mailto(attendee.url.value_or("")));
    }
    record["attendees"] = std::move(attendees);
  }
  return record;
}

json events_command(const Args& args, Platform& platform, const Waits& waits) {
  auto store = platform.make_event_store();
  if (auto refused = ensureAccess(platform, *store, EntityType::event, waits)) return *refused;

  const auto from = date_option(args, "--from");
  if (!from) return PimError("bad_range");
  const auto to = date_option(args, "--to");
  if (!to || !(*to > *from)) return PimError("bad_range");
  const std::int64_t limit = integer_option(args, "--limit", default_limit);
  const std::string query = lower(arg(args, "--query").value_or(""));
  const Pattern wanted(query);

  std::vector<Event> events = store->events_matching(*from, *to);
  // An event the store gives without both dates cannot be ordered or printed; it is left out.
  std::erase_if(events, [](const Event& e) { return !e.start || !e.end; });
  std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return *a.start < *b.start; });

  json records = json::array();
  for (const Event& event : events) {
    const std::string title = event.title.value_or("");
    const std::string location = event.location.value_or("");
    const std::string notes = event.notes.value_or("");
    if (!query.empty() && !wanted.found_in(lower(title + " " + location + " " + notes))) continue;
    records.push_back(event_record(event, title, location, notes));
    // Checked after the append: a limit of 0 or less still lets the first passing event through.
    if (static_cast<std::int64_t>(records.size()) >= limit) break;
  }
  return json{{"events", std::move(records)}};
}

}  // namespace kavelo::pim
