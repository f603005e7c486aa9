/*
 * Turns raw platform authorization codes into status words, and asks the person for access to
 * calendars, reminders or contacts, blocking until an answer or a deadline. Every request goes
 * through blocking_request, which hands the store a completion that writes the answer into a
 * shared cell and signals a semaphore, then waits on that semaphore and reads the cell.
 * ensureAccess checks the status word first and requests only when it is not "granted"; on refusal
 * it returns a denied error. status_command only reads the three words.
 */
#include "access.hpp"

#include <functional>
#include <memory>

#include "deploy/desktop/pim/wait.hpp"

namespace kavelo::pim {
namespace {

// The completion of every access request: the answer goes into the cell before the semaphore is
// signalled, so a wait that ends by the signal sees it. The completion owns its shares of both, so one that
// comes after the deadline still writes into live memory.
AccessCompletion storeAccessAnswer(std::shared_ptr<AnswerCell<bool>> cell, std::shared_ptr<Semaphore> signal) {
  return [cell = std::move(cell), signal = std::move(signal)](int granted, std::optional<std::string>) {
    cell->store(granted != 0);
    signal->signal();
  };
}

bool blocking_request(const std::function<void(AccessCompletion)>& send, std::chrono::milliseconds wait) {
  auto signal = std::make_shared<Semaphore>();
  auto cell = std::make_shared<AnswerCell<bool>>(false);
  send(storeAccessAnswer(cell, signal));
  // The wait's outcome is not checked; the cell decides. It holds false until a completion stores
  // the answer, so a deadline passed with no answer reads as not granted.
  signal->wait_until(std::chrono::steady_clock::now() + wait);
  return cell->load();
}

json denied(std::string word) { return json{{"error", "denied"}, {"status", std::move(word)}}; }

}  // namespace

std::string event_status_word(int raw, SystemVersion system) {
  switch (raw) {
    case 0: return "not_determined";
    case 1: return "restricted";
    case 2: return "denied";
    case 3: return "granted";
    // Raw 4 depends on the system: on 14.0.0 or later it reads "denied", on 13.x it reads
    // "unknown".
    case 4: return system >= full_access_version ? "denied" : "unknown";  // write-only access
    default: return "unknown";
  }
}

std::string contacts_status_word(int raw) {
  switch (raw) {
    case 0: return "not_determined";
    case 1: return "restricted";
    case 2: return "denied";
    // Every raw value from 3 up, including values not listed, maps to "granted". event_status_word
    // instead maps unlisted values to "unknown".
    default: return "granted";
  }
}

std::string calendarStatus(Platform& platform) {
  return event_status_word(platform.authorization_status(AccessKind::events), platform.system_version());
}

std::string remindersStatus(Platform& platform) {
  return event_status_word(platform.authorization_status(AccessKind::reminders), platform.system_version());
}

std::string contactsStatus(Platform& platform) {
  return contacts_status_word(platform.authorization_status(AccessKind::contacts));
}

// Systems from 14.0.0 on ask for full access with a call per type; earlier ones name the entity type.
bool request_event_store_access(EventStore& store, EntityType type, SystemVersion system,
                                std::chrono::milliseconds wait) {
  return blocking_request(
      [&](AccessCompletion done) {
        if (system < full_access_version)
          store.request_access(type, std::move(done));
        else if (type == EntityType::event)
          store.request_full_access_to_events(std::move(done));
        else
          store.request_full_access_to_reminders(std::move(done));
      },
      wait);
}

bool requestCalendar(EventStore& store, SystemVersion system, std::chrono::milliseconds wait) {
  return request_event_store_access(store, EntityType::event, system, wait);
}

bool requestReminders(EventStore& store, SystemVersion system, std::chrono::milliseconds wait) {
  return request_event_store_access(store, EntityType::reminder, system, wait);
}

bool requestContacts(ContactStore& store, std::chrono::milliseconds wait) {
  return blocking_request([&](AccessCompletion done) { store.request_access(std::move(done)); }, wait);
}

std::optional<json> ensureAccess(Platform& platform, EventStore& store, EntityType type, const Waits& waits) {
  const bool events = type == EntityType::event;
  // An empty optional means no error, so the caller goes on with its command.
  if ((events ? calendarStatus(platform) : remindersStatus(platform)) == "granted") return std::nullopt;
  const SystemVersion system = platform.system_version();
  if (events ? requestCalendar(store, system, waits.access) : requestReminders(store, system, waits.access))
    return std::nullopt;
  // The status is read again after the request, so the error shows the outcome of asking (for
  // example "denied" rather than the earlier "not_determined").
  return denied(events ? calendarStatus(platform) : remindersStatus(platform));
}

std::optional<json> ensureAccess(Platform& platform, ContactStore& store, const Waits& waits) {
  // The contacts step follows the same order as the event one: check, then ask, then re-read the
  // word for the error.
  if (contactsStatus(platform) == "granted") return std::nullopt;
  if (requestContacts(store, waits.access)) return std::nullopt;
  return denied(contactsStatus(platform));
}

json status_command(Platform& platform) {
  const std::string calendar = calendarStatus(platform);
  const std::string contacts = contactsStatus(platform);
  const std::string reminders = remindersStatus(platform);
  return json{{"calendar", calendar}, {"contacts", contacts}, {"reminders", reminders}};
}

}  // namespace kavelo::pim
