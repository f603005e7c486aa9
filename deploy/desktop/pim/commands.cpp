#include "commands.hpp"

#include <string_view>

#include "deploy/desktop/pim/dates.hpp"
#include "deploy/desktop/pim/unicode.hpp"

namespace kavelo::pim {

std::optional<Instant> date_option(const Args& args, std::string_view name) {
  const auto value = arg(args, name);
  return value ? parseDateTime(*value) : std::nullopt;
}

std::size_t kept_count(std::int64_t limit, std::size_t available) {
  if (limit <= 0) return 0;
  return static_cast<std::uint64_t>(limit) < available ? static_cast<std::size_t>(limit) : available;
}

namespace {

// The answer with every text made well-formed UTF-8. Creates refuse text that is not, but a store may already
// hold some; printing it with U+FFFD in its place keeps the rest of the answer readable, where the ill-formed
// bytes would turn the whole line into the encode error. Keys are the program's own.
json with_valid_text(json value) {
  if (value.is_string()) {
    if (const auto& text = value.get_ref<const std::string&>(); !is_utf8(text)) value = valid_utf8(text);
  } else if (value.is_structured()) {
    for (json& item : value) item = with_valid_text(std::move(item));
  }
  return value;
}

json answer(const Args& args, Platform& platform, const Waits& waits) {
  const std::string_view cmd = args.size() >= 2 ? std::string_view(args[1]) : std::string_view();
  if (cmd == "status") return status_command(platform);
  if (cmd == "events") return events_command(args, platform, waits);
  if (cmd == "contacts") return contacts_command(args, platform, waits);
  if (cmd == "event-create") return event_create_command(args, platform, waits);
  if (cmd == "reminders-list") return reminders_list_command(args, platform, waits);
  if (cmd == "reminder-create") return reminder_create_command(args, platform, waits);
  return json{{"error", "usage"}, {"usage", usage_text}};
}

}  // namespace

json run(const Args& args, Platform& platform, const Waits& waits) {
  return with_valid_text(answer(args, platform, waits));
}

}  // namespace kavelo::pim
