// `reminders-list`: the incomplete reminders, optionally only those due before a date, in the store's
// order, up to a limit.
#include <limits>
#include <memory>

#include "deploy/desktop/pim/commands.hpp"
#include "deploy/desktop/pim/dates.hpp"
#include "deploy/desktop/pim/wait.hpp"

namespace kavelo::pim {
namespace {

constexpr std::int64_t default_limit = 30;

using ReminderCell = AnswerCell<ReminderList>;

// The fetch's completion: the delivered list (none counts as empty) goes into the cell before the
// semaphore is signalled. It owns its shares of both, so a late delivery writes into live memory.
RemindersCompletion storeFetchedReminders(std::shared_ptr<ReminderCell> cell, std::shared_ptr<Semaphore> signal) {
  return [cell = std::move(cell), signal = std::move(signal)](std::optional<ReminderList> reminders) {
    cell->store(std::move(reminders).value_or(ReminderList{}));
    signal->signal();
  };
}

}  // namespace

Answer reminders_list_command(const Args& args, Platform& platform, const Waits& waits) {
  auto store = platform.make_event_store();
  if (auto refused = ensureAccess(platform, *store, EntityType::reminder, waits)) return *refused;

  const std::int64_t limit = integer_option(args, "--limit", default_limit);
  const auto before = date_option(args, "--before");

  auto signal = std::make_shared<Semaphore>();
  auto cell = std::make_shared<ReminderCell>(ReminderList{});
  // Only the first `limit` are printed, so the store is asked for no more than those.
  store->fetch_incomplete_reminders(before, kept_count(limit, std::numeric_limits<std::size_t>::max()),
                                    storeFetchedReminders(cell, signal));
  signal->wait_until(std::chrono::steady_clock::now() + waits.fetch);
  // Copies share the list; each reminder is made as it is written, and let go before the next.
  const ReminderList reminders = cell->load();

  AnswerText out;
  out.object(json::object(), {{"reminders", [&] {
                                 out.list([&](const std::function<void()>& next) {
                                   for (std::size_t i = 0; i < kept_count(limit, reminders.size()); ++i) {
                                     const Reminder reminder = reminders[i];
                                     json record{{"title", reminder.title.value_or("")},
                                                 {"list", reminder.calendar ? reminder.calendar->title.value_or("") : ""}};
                                     if (reminder.due)
                                       if (auto due = local_instant(*reminder.due)) record["due"] = iso_text(*due);
                                     next();
                                     out.value(std::move(record));
                                   }
                                 });
                               }}});
  return out;
}

}  // namespace kavelo::pim
