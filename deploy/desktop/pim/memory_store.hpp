// A calendar, reminder and contact store held in memory. Tests drive the helper through it, and the file
// backend keeps its data in one, writing changes back through `Persist`.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "deploy/desktop/pim/store.hpp"

namespace kavelo::pim {

// How the system answers an access request of one kind.
struct AccessAnswer {
  enum class Mode {
    grant,   // the person allows access
    refuse,  // the person refuses
    fail,    // the request ends with an error, not granted
    never,   // nobody answers
    hold,    // kept until a test answers it (MemoryPlatform::answer_held)
  };
  Mode mode = Mode::grant;
  int granted = 1;                     // the value handed to the completion on a grant
  std::chrono::milliseconds delay{0};  // 0: answered before the request call returns; else on another thread
  std::optional<int> status_after;     // the raw status held afterwards; default 3 on a grant, 2 on a refusal
};

// How the store answers the reminders fetch.
struct FetchAnswer {
  enum class Mode { deliver, no_list, never, hold };
  Mode mode = Mode::deliver;
  std::chrono::milliseconds delay{0};
};

// Items kept outside a store's vectors, before them in the store's order: a store file's, held in a compact
// form and made into items one at a time as a command walks them (built all at once, a file of small items
// takes some hundred times its size).
class ItemSource {
 public:
  virtual ~ItemSource() = default;
  // Each calls `visit` with the items in order, each made for that call (the visitor may keep it), until it
  // answers false.
  virtual void events(const EventVisitor& visit) const = 0;
  // Reminders come with their place, from which `reminder_at` makes the same one again.
  virtual void reminders(const std::function<bool(Reminder&&, std::uint32_t place)>& visit) const = 0;
  virtual Reminder reminder_at(std::uint32_t place) const = 0;
  virtual void contacts(const std::function<bool(Contact&&)>& visit) const = 0;
  // The calendars, one per id, in the store's order, each made for its visit, until `visit` answers false; and
  // the one of an id, or null. A source without calendars of its own has none.
  virtual void calendars(const std::function<bool(CalendarPtr)>& visit) const { (void)visit; }
  virtual CalendarPtr calendar(std::string_view id) const {
    (void)id;
    return nullptr;
  }
};

struct StoreData {
  SystemVersion system{14, 0, 0};
  std::map<AccessKind, int> status;            // absent kinds: 0, never asked
  std::map<AccessKind, AccessAnswer> answers;  // absent kinds: granted at once
  std::vector<CalendarPtr> calendars;          // in the store's order, both types, after those of `stored`
  std::string default_event_calendar;          // a calendar id; empty: none
  std::string default_reminder_calendar;
  std::vector<Event> events;
  std::vector<Reminder> reminders;
  std::vector<Contact> contacts;
  FetchAnswer fetch;
  bool refuse_saves = false;
  bool fail_name_search = false;
  bool fail_email_search = false;
  std::optional<std::size_t> fail_enumeration_after;  // contacts visited before the enumeration fails
  std::shared_ptr<const ItemSource> stored;            // items before those of the vectors; null: none
};

struct StatusChange {
  AccessKind kind;
  int raw;
};
using StoreChange = std::variant<Event, Reminder, StatusChange>;
// Makes a change last before it takes effect; false refuses it and nothing changes.
using Persist = std::function<bool(const StoreChange&)>;

class MemoryPlatform : public Platform {
 public:
  // `asking` is called as a request goes to the person, before their answer can come (a file store lets go of
  // the lock it holds: the answer may take longer than another run waits for it).
  explicit MemoryPlatform(StoreData data, Persist persist = {}, std::function<void()> asking = {});
  ~MemoryPlatform() override;

  SystemVersion system_version() override;
  int authorization_status(AccessKind kind) override;
  std::unique_ptr<EventStore> make_event_store() override;
  std::unique_ptr<ContactStore> make_contact_store() override;

  // For tests: the data as it stands, the store calls made so far ("request_full_access_to_events",
  // "request_access(1)", "contacts.request_access", "events_matching", "fetch_incomplete_reminders",
  // "contacts_matching_name", "contacts_matching_email", "enumerate_contacts", "save_event",
  // "save_reminder", "make_event_store", "make_contact_store"), and the contacts the enumeration visited.
  StoreData data() const;
  std::vector<std::string> calls() const;
  std::size_t contacts_visited() const;

  // Answers the oldest held access request, or delivers to the oldest held fetch, once one is held;
  // false when none came within `within`.
  bool answer_held(int granted, std::chrono::milliseconds within);
  bool deliver_held(std::optional<ReminderList> reminders, std::chrono::milliseconds within);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A platform for a machine whose stores cannot be reached: every kind is restricted and every request
// is refused at once.
StoreData unavailable_store();

}  // namespace kavelo::pim
