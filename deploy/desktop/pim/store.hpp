// The platform's calendar, reminder and contact services as the helper uses them: access status and
// requests, the calendar store (events, reminders, calendars, saves, the asynchronous reminders fetch) and
// the contact store (name and e-mail look-ups, enumeration with a stop flag).
//
// Texts the store does not have are std::nullopt; texts are UTF-8 as the store holds them and may be
// invalid (the output step reports that).
#pragma once
#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kavelo::pim {

using Instant = std::chrono::sys_seconds;

// The calendar store's entity types, with the platform's numeric values.
enum class EntityType { event = 0, reminder = 1 };

// The three separately guarded kinds of data.
enum class AccessKind { events, reminders, contacts };

struct SystemVersion {
  int major = 0;
  int minor = 0;
  int patch = 0;
  auto operator<=>(const SystemVersion&) const = default;
};

struct Calendar {
  std::string id;
  std::optional<std::string> title;
  EntityType type = EntityType::event;  // events calendar or reminder list
  bool allows_content_modifications = true;
};
using CalendarPtr = std::shared_ptr<const Calendar>;

// A list that one item may hold in great number (an event's attendees, a contact's addresses), walked one entry
// at a time: a store file's entries are made from its own compact form as they are walked, so an answer that
// prints a list as large as the file never holds it as a vector of entries. Copies share the entries.
template <class T>
class Entries {
 public:
  using Visit = std::function<bool(const T&)>;  // answers false to stop
  using Walk = std::function<void(const Visit&)>;

  Entries() = default;
  Entries(std::vector<T> held) {  // NOLINT: held in memory, as tests and new items give them
    auto entries = std::make_shared<const std::vector<T>>(std::move(held));
    walk_ = [entries](const Visit& visit) {
      for (const T& entry : *entries)
        if (!visit(entry)) return;
    };
  }
  Entries(std::initializer_list<T> held) : Entries(std::vector<T>(held)) {}
  static Entries walked(Walk walk) {
    Entries entries;
    entries.walk_ = std::move(walk);
    return entries;
  }

  // Visits the entries in order until `visit` answers false.
  void each(const Visit& visit) const {
    if (walk_) walk_(visit);
  }
  bool empty() const {
    bool any = false;
    each([&any](const T&) { return !(any = true); });
    return !any;
  }

 private:
  Walk walk_;
};

struct Attendee {
  std::optional<std::string> name;
  std::optional<std::string> url;
};

struct Event {
  std::optional<std::string> title;
  std::optional<std::string> location;
  std::optional<std::string> notes;
  std::optional<Instant> start;
  std::optional<Instant> end;
  bool all_day = false;
  CalendarPtr calendar;
  Entries<Attendee> attendees;
};

// Calendar fields of a due date, read in the machine's current calendar and time zone.
struct DateComponents {
  std::optional<int> year, month, day, hour, minute, second;
  bool operator==(const DateComponents&) const = default;
};

struct Reminder {
  std::optional<std::string> title;
  std::optional<std::string> notes;
  CalendarPtr calendar;  // its list
  std::optional<DateComponents> due;
  bool completed = false;
};

struct PostalAddress {
  std::string street, city, state, postal_code, country;
};

struct Contact {
  std::optional<std::string> given_name;
  std::optional<std::string> family_name;
  std::optional<std::string> organization_name;
  std::optional<std::string> job_title;
  Entries<std::string> email_addresses;
  Entries<std::string> phone_numbers;
  Entries<PostalAddress> postal_addresses;
};

// Called once, on a thread of the store's choosing (possibly before the request call returns), with the
// granted value (non-zero means granted) and an optional error text.
using AccessCompletion = std::function<void(int granted, std::optional<std::string> error)>;
// Reminders a fetch delivers, in order. A store file's are kept as their places in the file and made again each
// time one is read, four bytes each, so a list of millions of them takes less room than the file does; others are
// held whole. Copies share what they hold.
class ReminderList {
 public:
  using Make = std::function<Reminder(std::uint32_t place)>;
  ReminderList() = default;
  ReminderList(std::vector<Reminder> held)  // NOLINT: held in memory, as tests and new items give them
      : held_(std::make_shared<const std::vector<Reminder>>(std::move(held))) {}
  ReminderList(std::initializer_list<Reminder> held) : ReminderList(std::vector<Reminder>(held)) {}
  // The reminders at `places`, made by `make`, then those `held`.
  ReminderList(Make make, std::vector<std::uint32_t> places, std::vector<Reminder> held)
      : make_(std::move(make)),
        places_(std::make_shared<const std::vector<std::uint32_t>>(std::move(places))),
        held_(std::make_shared<const std::vector<Reminder>>(std::move(held))) {}

  std::size_t size() const { return (places_ ? places_->size() : 0) + (held_ ? held_->size() : 0); }
  // The reminder at `i` (below size()), made for the call.
  Reminder operator[](std::size_t i) const {
    const std::size_t made = places_ ? places_->size() : 0;
    return i < made ? make_((*places_)[i]) : (*held_)[i - made];
  }

 private:
  Make make_;
  std::shared_ptr<const std::vector<std::uint32_t>> places_;
  std::shared_ptr<const std::vector<Reminder>> held_;
};

// Called once with the matching reminders, or with no list at all.
using RemindersCompletion = std::function<void(std::optional<ReminderList>)>;
// Makes one event of a store again; visits an event with it, answering false to stop.
using EventAgain = std::function<Event()>;
using EventVisitor = std::function<bool(Event&&, const EventAgain&)>;
// Visits one contact a look-up found; answers false to stop.
using FoundContact = std::function<bool(const Contact&)>;
// Visits one contact; setting the flag ends the enumeration after this call.
using ContactVisitor = std::function<void(const Contact&, bool& stop)>;

class EventStore {
 public:
  virtual ~EventStore() = default;
  // The access requests of the system versions from 14.0.0 on, and of earlier ones.
  virtual void request_full_access_to_events(AccessCompletion done) = 0;
  virtual void request_full_access_to_reminders(AccessCompletion done) = 0;
  virtual void request_access(EntityType type, AccessCompletion done) = 0;

  // Visits the events of every calendar that overlap [start, end), in the store's order, each made for its
  // visit (the visitor may keep it), until `visit` answers false: a caller that prints a few of them never has
  // the store hold every one. With each comes what makes the same event again while the store is unchanged
  // (small, a place in the store): a caller that orders many events keeps that in place of the event.
  virtual void events_matching(Instant start, Instant end, const EventVisitor& visit) = 0;
  // Visits the calendars of the type, in the store's order, each made for its visit, until `visit` answers false:
  // a store may hold millions.
  virtual void calendars(EntityType type, const std::function<bool(const CalendarPtr&)>& visit) = 0;
  virtual CalendarPtr default_calendar(EntityType type) = 0;  // null when there is none
  // Save with commit; false when the store refused or could not write.
  virtual bool save_event(const Event& event) = 0;
  virtual bool save_reminder(const Reminder& reminder) = 0;
  // Incomplete reminders of every list, only those due before `due_before` when given, the first `at_most`
  // of them in the store's order: a caller that keeps only the first few never has the store make every one.
  // Returns at once; the completion may come later, or never.
  virtual void fetch_incomplete_reminders(std::optional<Instant> due_before, std::size_t at_most,
                                          RemindersCompletion done) = 0;
};

class ContactStore {
 public:
  virtual ~ContactStore() = default;
  virtual void request_access(AccessCompletion done) = 0;
  // Visit the contacts found, in the store's order, each made for its visit, until `found` answers false; false
  // when the fetch failed (then none is visited).
  virtual bool contacts_matching_name(const std::string& name, const FoundContact& found) = 0;
  virtual bool contacts_matching_email(const std::string& address, const FoundContact& found) = 0;
  // Calls the visitor once per contact, one call at a time, until it sets the stop flag; false when the
  // enumeration failed (the calls made until then stand).
  virtual bool enumerate_contacts(const ContactVisitor& visit) = 0;
};

// What the system offers without a store: its version, the raw authorisation status per kind (asked afresh
// on every call), and new stores.
class Platform {
 public:
  virtual ~Platform() = default;
  virtual SystemVersion system_version() = 0;
  virtual int authorization_status(AccessKind kind) = 0;
  virtual std::unique_ptr<EventStore> make_event_store() = 0;
  virtual std::unique_ptr<ContactStore> make_contact_store() = 0;
};

// The postal address as mailing text, lines separated by line feeds.
std::string format_postal_address(const PostalAddress& address);

}  // namespace kavelo::pim
