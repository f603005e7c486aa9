// Consent to the person's calendars, reminders and contacts: the status words, the blocking access
// requests, and the access step that every subcommand but `status` takes first.
#pragma once
#include <chrono>
#include <optional>
#include <string>

#include "deploy/desktop/pim/frame.hpp"
#include "deploy/desktop/pim/store.hpp"

namespace kavelo::pim {

// How long the helper waits for the person's answer to an access request, and for the reminders fetch.
// Tests shorten them.
inline constexpr std::chrono::milliseconds access_wait = std::chrono::seconds(120);
inline constexpr std::chrono::milliseconds fetch_wait = std::chrono::seconds(30);

struct Waits {
  std::chrono::milliseconds access = access_wait;
  std::chrono::milliseconds fetch = fetch_wait;
};

// The first system version whose requests ask for full access and whose write-only level exists.
inline constexpr SystemVersion full_access_version{14, 0, 0};

// Raw platform status to "granted", "denied", "restricted", "not_determined" or "unknown".
std::string event_status_word(int raw, SystemVersion system);
std::string contacts_status_word(int raw);

std::string calendarStatus(Platform& platform);
std::string remindersStatus(Platform& platform);
std::string contactsStatus(Platform& platform);

// Ask the person and wait up to `wait` from the moment the request call returned; true only when access
// was granted in that time.
bool requestCalendar(EventStore& store, SystemVersion system, std::chrono::milliseconds wait);
bool requestReminders(EventStore& store, SystemVersion system, std::chrono::milliseconds wait);
bool requestContacts(ContactStore& store, std::chrono::milliseconds wait);

// The access step: nothing when the kind is granted, or granted on request; otherwise the denied error
// with the kind's status word read after the request.
std::optional<json> ensureAccess(Platform& platform, EventStore& store, EntityType type, const Waits& waits);
std::optional<json> ensureAccess(Platform& platform, ContactStore& store, const Waits& waits);

// The `status` subcommand: the three words, without a store and without asking anything.
json status_command(Platform& platform);

}  // namespace kavelo::pim
