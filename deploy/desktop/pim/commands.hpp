// The subcommands of kavelo-pim and the dispatch on the first argument. Every subcommand gives the value
// that the run prints as its one line: its answer, or an error object.
#pragma once
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "deploy/desktop/pim/access.hpp"
#include "deploy/desktop/pim/frame.hpp"
#include "deploy/desktop/pim/store.hpp"
#include "deploy/desktop/pim/unicode.hpp"

namespace kavelo::pim {

// An answer's text written piece by piece, byte for byte as `output_line` writes the whole value, texts that
// are not UTF-8 (a store's own) written with U+FFFD in place of each ill-formed sequence. An answer that prints
// a list as large as the store (one event's attendees, one contact's addresses) is never built as a value,
// which would take some fifty bytes an entry.
//
// Once the program has named where answers go (`write_answers_to`), the text goes there as it is made, a block
// at a time: an answer may be many times the store (a calendar's long title printed with each of its events),
// and is never held whole.
class AnswerText {
 public:
  // A whole value.
  void value(const json& value);
  // An object of `members` and of the members that `more` write, each under its key, all in the order of their
  // keys.
  void object(const json& members, const std::map<std::string, std::function<void()>>& more);
  // A list of the entries `each` writes; it calls the function it is given before writing each one.
  void list(const std::function<void(const std::function<void()>& next)>& each);
  // A list of the entries, each written as the value `text` gives for it.
  template <class T, class Text>
  void entries(const Entries<T>& entries, const Text& text) {
    list([&](const std::function<void()>& next) {
      entries.each([&](const T& entry) {
        next();
        value(text(entry));
        return true;
      });
    });
  }
  // The text written and not yet sent on, with the line feed that ends the line.
  std::string line() && {
    text_ += '\n';
    return std::move(text_);
  }

 private:
  void append(std::string_view piece);
  std::string text_;
};

// Where answers written piece by piece go as they are made (the program's standard output); without it an answer
// is kept until its line is asked for.
void write_answers_to(std::FILE* out);

// What a run prints: a value, or the text of one written piece by piece.
class Answer {
 public:
  Answer(json value) : value_(std::move(value)) {}  // NOLINT: every small answer and error
  Answer(AnswerText written) : written_(std::move(written)) {}  // NOLINT
  // The line with its line feed, as `output_line` gives the value.
  std::string line() &&;

 private:
  json value_;
  std::optional<AnswerText> written_;
};

// Whether the subcommand (chosen as below) creates an item in the store.
bool creates_item(const Args& args);

// Chooses the subcommand by exact equality with element 1 of the argument list; anything else gives the
// usage error. Texts of the answer that are not UTF-8 (a store's own) come back with U+FFFD in place of each
// ill-formed sequence. `run_line` gives the line the program prints, `run` that line read back as a value.
std::string run_line(const Args& args, Platform& platform, const Waits& waits = {});
json run(const Args& args, Platform& platform, const Waits& waits = {});

// A date-time option: no date when absent or not in the date form.
std::optional<Instant> date_option(const Args& args, std::string_view name);

// How many leading entries a limit keeps of `available`; a negative limit keeps none, as 0 does.
std::size_t kept_count(std::int64_t limit, std::size_t available);

Answer events_command(const Args& args, Platform& platform, const Waits& waits);
Answer contacts_command(const Args& args, Platform& platform, const Waits& waits);
json event_create_command(const Args& args, Platform& platform, const Waits& waits);
Answer reminders_list_command(const Args& args, Platform& platform, const Waits& waits);
json reminder_create_command(const Args& args, Platform& platform, const Waits& waits);

// One event as printed but for its attendees: title, dates, all-day flag and calendar always; location and notes
// (cut after 500 user-perceived characters) when they hold something. The texts are the ones the listing
// already read.
json event_record(const Event& event, const std::string& title, const std::string& location,
                  const std::string& notes);
// The whole event as printed: the record and, when it has any, its attendees.
void write_event(AnswerText& out, const Event& event);

// One contact as printed.
void write_contact(AnswerText& out, const Contact& contact);

// The walk over all contacts: what each visit shares.
struct VisitorState {
  Pattern query;                                // lower-cased, never empty
  std::function<void(const Contact&)> keep;     // given each contact that matches
  std::int64_t limit;
  std::int64_t found = 0;                       // contacts given to `keep`
};
// Gives the contact to `keep` when its organisation and e-mail addresses contain the query, ignoring case;
// stops the walk once `limit` contacts were given.
void visitContact(const Contact& contact, bool& stop, VisitorState& state);

// The first calendar of the list that allows changes and whose title equals the name once both are
// lower-cased; null when none does.
CalendarPtr findWritableCalendar(const std::vector<CalendarPtr>& calendars, const std::string& name);

// The calendar (or reminder list) that receives a new item: the named one when found, else the store's
// default; null when there is none or it does not allow changes.
CalendarPtr chooseCalendar(EventStore& store, EntityType type, const std::optional<std::string>& name);

}  // namespace kavelo::pim
