// `event-create` and `reminder-create`: one new item, saved with commit into the calendar or list chosen
// by title or the store's default.
#include <algorithm>
#include <initializer_list>
#include <iterator>

#include "deploy/desktop/pim/commands.hpp"
#include "deploy/desktop/pim/dates.hpp"
#include "deploy/desktop/pim/unicode.hpp"

namespace kavelo::pim {
namespace {

// An option whose empty value means the same as its absence.
std::optional<std::string> text_option(const Args& args, std::string_view name) {
  auto value = arg(args, name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

// The store keeps text, and a title, location or notes that is not UTF-8 would make every later listing of
// the item unwritable as JSON; such a create is refused before anything is saved.
bool all_text(std::initializer_list<std::optional<std::string>> values) {
  for (const auto& value : values)
    if (value && !is_utf8(*value)) return false;
  return true;
}

// An option written as a bare flag: last on the line, or followed by another option's name, which `arg`
// then reads as its value.
bool bare_flag(const Args& args, std::string_view name) {
  const auto at = std::find(args.begin(), args.end(), name);
  return at != args.end() && (std::next(at) == args.end() || std::next(at)->starts_with("--"));
}

}  // namespace

namespace {

// The first calendar the walk visits that allows changes and whose title equals the name once both are
// lower-cased; null when none does.
CalendarPtr find_writable(const std::function<void(const std::function<bool(const CalendarPtr&)>&)>& calendars,
                          const std::string& name) {
  const Pattern wanted(lower(name));
  CalendarPtr found;
  calendars([&](const CalendarPtr& calendar) {
    if (calendar->allows_content_modifications && wanted.equals(lower(calendar->title.value_or(""))))
      found = calendar;
    return !found;
  });
  return found;
}

}  // namespace

CalendarPtr findWritableCalendar(const std::vector<CalendarPtr>& calendars, const std::string& name) {
  return find_writable(
      [&](const auto& visit) {
        for (const CalendarPtr& calendar : calendars)
          if (!visit(calendar)) return;
      },
      name);
}

CalendarPtr chooseCalendar(EventStore& store, EntityType type, const std::optional<std::string>& name) {
  CalendarPtr target;
  if (name && !name->empty())
    target = find_writable([&](const auto& visit) { store.calendars(type, visit); }, *name);
  if (!target) target = store.default_calendar(type);
  if (!target || !target->allows_content_modifications) return nullptr;
  return target;
}

json event_create_command(const Args& args, Platform& platform, const Waits& waits) {
  auto store = platform.make_event_store();
  if (auto refused = ensureAccess(platform, *store, EntityType::event, waits)) return *refused;

  const auto title = text_option(args, "--title");
  if (!title) return PimError("bad_title");
  const auto location = text_option(args, "--location"), notes = text_option(args, "--notes");
  if (!all_text({title, location, notes})) return PimError("bad_text");
  auto start = date_option(args, "--start");
  auto end = date_option(args, "--end");
  const bool all_day = flag_option(args, "--all-day");
  if (all_day) {
    if (auto day = localDay(arg(args, "--start-day"))) start = day;
    if (auto day = localDay(arg(args, "--end-day"))) end = day;
  }
  // "--all-day" takes the value 1. Written bare it would be read as off and the event saved as a timed one,
  // which is not what its caller asked for: such a create is refused with the range error, and nothing is
  // saved.
  if (bare_flag(args, "--all-day")) return PimError("bad_range");
  if (!start || !end || !(*end > *start)) return PimError("bad_range");

  Event event{.title = title, .location = location, .notes = notes,
              .start = start, .end = end, .all_day = all_day};
  event.calendar = chooseCalendar(*store, EntityType::event, arg(args, "--calendar"));
  if (!event.calendar) return PimError("no_calendar");
  if (!store->save_event(event)) return PimError("save_failed");
  return json{{"calendar", event.calendar->title.value_or("")}, {"ok", true}};
}

json reminder_create_command(const Args& args, Platform& platform, const Waits& waits) {
  auto store = platform.make_event_store();
  if (auto refused = ensureAccess(platform, *store, EntityType::reminder, waits)) return *refused;

  const auto title = text_option(args, "--title");
  if (!title) return PimError("bad_title");
  const auto notes = text_option(args, "--notes");
  if (!all_text({title, notes})) return PimError("bad_text");
  Reminder reminder{.title = title, .notes = notes};
  reminder.calendar = chooseCalendar(*store, EntityType::reminder, arg(args, "--list"));
  if (!reminder.calendar) return PimError("no_calendar");
  // The due date is kept as the minute it falls in on this machine's calendar; seconds are dropped. Fields in
  // a year outside 1 to 9999 are not kept: no run could write them back as a date, so the reminder would be
  // saved with a due date that it is never listed by.
  if (auto due = date_option(args, "--due")) {
    const DateComponents fields = local_components(*due);
    if (*fields.year >= 1 && *fields.year <= 9999) reminder.due = fields;
  }
  if (!store->save_reminder(reminder)) return PimError("save_failed");
  return json{{"list", reminder.calendar->title.value_or("")}, {"ok", true}};
}

}  // namespace kavelo::pim
