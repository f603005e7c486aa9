// The subcommands of kavelo-pim and the dispatch on the first argument. Every subcommand gives the value
// that the run prints as its one line: its answer, or an error object.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "deploy/desktop/pim/access.hpp"
#include "deploy/desktop/pim/frame.hpp"
#include "deploy/desktop/pim/store.hpp"
#include "deploy/desktop/pim/unicode.hpp"

namespace kavelo::pim {

// Chooses the subcommand by exact equality with element 1 of the argument list; anything else gives the
// usage error. Texts of the answer that are not UTF-8 (a store's own) come back with U+FFFD in place of each
// ill-formed sequence.
json run(const Args& args, Platform& platform, const Waits& waits = {});

// A date-time option: no date when absent or not in the date form.
std::optional<Instant> date_option(const Args& args, std::string_view name);

// How many leading entries a limit keeps of `available`; a negative limit keeps none, as 0 does.
std::size_t kept_count(std::int64_t limit, std::size_t available);

json events_command(const Args& args, Platform& platform, const Waits& waits);
json contacts_command(const Args& args, Platform& platform, const Waits& waits);
json event_create_command(const Args& args, Platform& platform, const Waits& waits);
json reminders_list_command(const Args& args, Platform& platform, const Waits& waits);
json reminder_create_command(const Args& args, Platform& platform, const Waits& waits);

// One event as printed: title, dates, all-day flag and calendar always; location, notes (cut after 500
// user-perceived characters) and attendees when they hold something. The texts are the ones the listing
// already read.
json event_record(const Event& event, const std::string& title, const std::string& location,
                  const std::string& notes);

// One contact as printed.
json contactRecord(const Contact& contact);

// The walk over all contacts: what each visit shares.
struct VisitorState {
  Pattern query;                  // lower-cased, never empty
  std::vector<Contact>& results;  // the subcommand's list
  std::int64_t limit;
};
// Appends the contact when its organisation and e-mail addresses contain the query, ignoring case; stops
// the walk once the list holds `limit` contacts.
void visitContact(const Contact& contact, bool& stop, VisitorState& state);

// The first calendar of the list that allows changes and whose title equals the name once both are
// lower-cased; null when none does.
CalendarPtr findWritableCalendar(const std::vector<CalendarPtr>& calendars, const std::string& name);

// The calendar (or reminder list) that receives a new item: the named one when found, else the store's
// default; null when there is none or it does not allow changes.
CalendarPtr chooseCalendar(EventStore& store, EntityType type, const std::optional<std::string>& name);

}  // namespace kavelo::pim
