#include "commands.hpp"

#include <string_view>

#include "deploy/desktop/pim/dates.hpp"

namespace kavelo::pim {

std::optional<Instant> date_option(const Args& args, std::string_view name) {
  const auto value = arg(args, name);
  return value ? parseDateTime(*value) : std::nullopt;
}

std::size_t kept_count(std::int64_t limit, std::size_t available) {
  if (limit <= 0) return 0;
  return static_cast<std::uint64_t>(limit) < available ? static_cast<std::size_t>(limit) : available;
}

json run(const Args& args, Platform& platform, const Waits& waits) {
  const std::string_view cmd = args.size() >= 2 ? std::string_view(args[1]) : std::string_view();
  if (cmd == "status") return status_command(platform);
  if (cmd == "events") return events_command(args, platform, waits);
  if (cmd == "contacts") return contacts_command(args, platform, waits);
  if (cmd == "event-create") return event_create_command(args, platform, waits);
  if (cmd == "reminders-list") return reminders_list_command(args, platform, waits);
  if (cmd == "reminder-create") return reminder_create_command(args, platform, waits);
  return json{{"error", "usage"}, {"usage", usage_text}};
}

}  // namespace kavelo::pim
