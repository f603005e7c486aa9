#include "commands.hpp"

#include <string_view>

namespace kavelo::pim {
namespace {

json usage_error() { return json{{"error", "usage"}, {"usage", usage_text}}; }

// The working subcommands: after the access step their work lands with the event, contact and reminder
// commands; until then a granted run answers as for a subcommand this build does not know.
json after_access(std::optional<json> refused) { return refused ? *refused : usage_error(); }

}  // namespace

json run(const Args& args, Platform& platform, const Waits& waits) {
  const std::string_view cmd = args.size() >= 2 ? std::string_view(args[1]) : std::string_view();
  if (cmd == "status") return status_command(platform);
  if (cmd == "events" || cmd == "event-create") {
    auto store = platform.make_event_store();
    return after_access(ensureAccess(platform, *store, EntityType::event, waits));
  }
  if (cmd == "contacts") {
    auto store = platform.make_contact_store();
    return after_access(ensureAccess(platform, *store, waits));
  }
  if (cmd == "reminders-list" || cmd == "reminder-create") {
    auto store = platform.make_event_store();
    return after_access(ensureAccess(platform, *store, EntityType::reminder, waits));
  }
  return usage_error();
}

}  // namespace kavelo::pim
