#include "memory_store.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "deploy/desktop/pim/dates.hpp"
#include "deploy/desktop/pim/unicode.hpp"

namespace kavelo::pim {

struct MemoryPlatform::State {
  std::mutex mutex;
  std::condition_variable held_changed;
  StoreData data;
  Persist persist;
  std::function<void()> asking;
  std::vector<std::string> calls;
  std::size_t visited = 0;
  std::deque<std::pair<AccessKind, AccessCompletion>> held_access;
  std::deque<RemindersCompletion> held_fetch;

  void record(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }

  // A save that throws is one that failed, whichever thread the change came on: an exception that left the
  // thread of a late access answer would end the run without its line.
  bool keep(const StoreChange& change) {
    try {
      return !persist || persist(change);
    } catch (const std::exception&) {
      return false;
    }
  }

  void set_status(AccessKind kind, int raw) {
    std::lock_guard lock(mutex);
    // A status the store already holds is not written again: a run that changes nothing writes nothing.
    const auto held = data.status.find(kind);
    if ((held == data.status.end() ? 0 : held->second) == raw) return;
    // The system's consent record changes even if writing it back fails.
    keep(StatusChange{kind, raw});
    data.status[kind] = raw;
  }
};

namespace {

using StatePtr = std::shared_ptr<MemoryPlatform::State>;

// Runs `work` at once, or after `delay` on a thread of its own, as a platform completion may come.
void later(std::chrono::milliseconds delay, std::function<void()> work) {
  if (delay.count() <= 0) {
    work();
    return;
  }
  std::thread([delay, work = std::move(work)] {
    std::this_thread::sleep_for(delay);
    // Nothing may leave the thread: that would end the run without its line. A completion that does not come
    // is waited for as one nobody answers.
    try {
      work();
    } catch (...) {
    }
  }).detach();
}

void answer_request(const StatePtr& state, AccessKind kind, AccessCompletion done) {
  if (state->asking) state->asking();
  AccessAnswer answer;
  {
    std::lock_guard lock(state->mutex);
    if (auto it = state->data.answers.find(kind); it != state->data.answers.end()) answer = it->second;
  }
  using Mode = AccessAnswer::Mode;
  if (answer.mode == Mode::never) return;
  if (answer.mode == Mode::hold) {
    {
      std::lock_guard lock(state->mutex);
      state->held_access.emplace_back(kind, std::move(done));
    }
    state->held_changed.notify_all();
    return;
  }
  later(answer.delay, [state, kind, answer, done = std::move(done)] {
    const bool granted = answer.mode == Mode::grant;
    if (answer.mode != Mode::fail || answer.status_after)
      state->set_status(kind, answer.status_after.value_or(granted ? 3 : 2));
    if (answer.mode == Mode::fail)
      done(0, "The operation couldn't be completed.");
    else
      done(granted ? answer.granted : 0, std::nullopt);
  });
}

// Visits the items of one kind in the store's order, the stored ones first, until `visit` answers false. Each
// is made (or copied) for its visit, so `visit` may keep it.
template <class Item, class Visit>
void each(const ItemSource* stored, void (ItemSource::*walk)(const std::function<bool(Item&&)>&) const,
          const std::vector<Item>& items, Visit visit) {
  bool going = true;
  if (stored) (stored->*walk)([&](Item&& item) { return going = visit(std::move(item)); });
  for (auto it = items.begin(); going && it != items.end(); ++it) going = visit(Item(*it));
}

bool overlaps(const Event& event, Instant from, Instant to) {
  if (!event.start && !event.end) return false;
  // An event that lacks one of its dates is placed by the one it has.
  const Instant start = event.start.value_or(*event.end), end = event.end.value_or(*event.start);
  if (start == end) return start >= from && start < to;
  return start < to && end > from;
}

// Calls `visit` with each word of the text, the runs between blanks, in order.
template <class Visit>
void each_word(std::string_view text, const Visit& visit) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  for (std::size_t at = 0; at < text.size();) {
    if (blank(text[at])) {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < text.size() && !blank(text[end])) ++end;
    visit(text.substr(at, end - at));
    at = end;
  }
}

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  each_word(text, [&out](std::string_view word) { out.emplace_back(word); });
  return out;
}

// The store's name match: every word of the query begins a word of the given or family name, ignoring case.
// The query's words are prepared once for all contacts, and each contact's names are walked once.
class NameMatch {
 public:
  explicit NameMatch(const std::string& query) : wanted_(words(lower(query))), seen_(wanted_.size(), none) {}

  bool operator()(const Contact& contact) {
    if (wanted_.size() == 0) return false;
    ++contact_;
    std::size_t found = 0;
    // The names' words are walked where they lie: a name of millions of words is never held as a list of them.
    for (const std::optional<std::string>* name : {&contact.given_name, &contact.family_name})
      each_word(lower(name->value_or("")), [&](std::string_view name_word) {
        wanted_.each_beginning(name_word, [&](std::size_t word) {
          if (seen_[word] != contact_) {
            seen_[word] = contact_;
            ++found;
          }
        });
      });
    return found == wanted_.size();
  }

 private:
  static constexpr std::size_t none = 0;
  WordStarts wanted_;
  std::vector<std::size_t> seen_;  // for each query word, the last contact (counted from 1) one of whose names it began
  std::size_t contact_ = none;
};

class MemoryEventStore : public EventStore {
 public:
  explicit MemoryEventStore(StatePtr state) : state_(std::move(state)) {}

  void request_full_access_to_events(AccessCompletion done) override {
    state_->record("request_full_access_to_events");
    answer_request(state_, AccessKind::events, std::move(done));
  }
  void request_full_access_to_reminders(AccessCompletion done) override {
    state_->record("request_full_access_to_reminders");
    answer_request(state_, AccessKind::reminders, std::move(done));
  }
  void request_access(EntityType type, AccessCompletion done) override {
    state_->record(fmt::format("request_access({})", static_cast<int>(type)));
    answer_request(state_, type == EntityType::event ? AccessKind::events : AccessKind::reminders, std::move(done));
  }

  void events_matching(Instant start, Instant end, const EventVisitor& visit) override {
    state_->record("events_matching");
    std::lock_guard lock(state_->mutex);
    const auto overlapping = [&](Event&& event, const EventAgain& again) {
      return !overlaps(event, start, end) || visit(std::move(event), again);
    };
    bool going = true;
    if (const auto& stored = state_->data.stored)
      stored->events([&](Event&& event, const EventAgain& again) { return going = overlapping(std::move(event), again); });
    // Made again from its place in the list, which stays while the store is unchanged.
    const std::vector<Event>* events = &state_->data.events;
    for (std::size_t i = 0; going && i < events->size(); ++i)
      going = overlapping(Event((*events)[i]), [events, i] { return (*events)[i]; });
  }

  void calendars(EntityType type, const std::function<bool(const CalendarPtr&)>& visit) override {
    std::lock_guard lock(state_->mutex);
    bool going = true;
    if (const auto& stored = state_->data.stored)
      stored->calendars([&](CalendarPtr calendar) { return going = calendar->type != type || visit(calendar); });
    for (std::size_t i = 0; going && i < state_->data.calendars.size(); ++i)
      if (const CalendarPtr& calendar = state_->data.calendars[i]; calendar->type == type) going = visit(calendar);
  }

  CalendarPtr default_calendar(EntityType type) override {
    std::lock_guard lock(state_->mutex);
    const std::string& id =
        type == EntityType::event ? state_->data.default_event_calendar : state_->data.default_reminder_calendar;
    if (id.empty()) return nullptr;
    if (const auto& stored = state_->data.stored)
      if (CalendarPtr calendar = stored->calendar(id)) return calendar->type == type ? calendar : nullptr;
    for (const CalendarPtr& calendar : state_->data.calendars)
      if (!id.empty() && calendar->id == id && calendar->type == type) return calendar;
    return nullptr;
  }

  bool save_event(const Event& event) override { return save("save_event", event, &StoreData::events); }

  bool save_reminder(const Reminder& reminder) override {
    return save("save_reminder", reminder, &StoreData::reminders);
  }

  void fetch_incomplete_reminders(std::optional<Instant> due_before, std::size_t at_most,
                                  RemindersCompletion done) override {
    state_->record("fetch_incomplete_reminders");
    FetchAnswer answer;
    std::shared_ptr<const ItemSource> stored;
    std::vector<std::uint32_t> places;
    std::vector<Reminder> added;
    {
      std::lock_guard lock(state_->mutex);
      answer = state_->data.fetch;
      stored = state_->data.stored;
      // With an upper end only reminders due strictly before it qualify; one without a due date does not.
      const auto qualifies = [&](const Reminder& reminder) {
        if (reminder.completed) return false;
        if (!due_before) return true;
        const auto due = reminder.due ? local_instant(*reminder.due) : std::nullopt;
        return due && *due < *due_before;
      };
      // A stored reminder is kept as its place: the list may hold millions.
      if (stored)
        stored->reminders([&](Reminder&& reminder, std::uint32_t place) {
          if (places.size() >= at_most) return false;
          if (qualifies(reminder)) places.push_back(place);
          return true;
        });
      for (const Reminder& reminder : state_->data.reminders) {
        if (places.size() + added.size() >= at_most) break;
        if (qualifies(reminder)) added.push_back(reminder);
      }
    }
    ReminderList found(
        [stored](std::uint32_t place) { return stored->reminder_at(place); }, std::move(places), std::move(added));
    using Mode = FetchAnswer::Mode;
    switch (answer.mode) {
      case Mode::never: return;
      case Mode::hold: {
        {
          std::lock_guard lock(state_->mutex);
          state_->held_fetch.push_back(std::move(done));
        }
        state_->held_changed.notify_all();
        return;
      }
      case Mode::no_list: later(answer.delay, [done = std::move(done)] { done(std::nullopt); }); return;
      case Mode::deliver:
        later(answer.delay, [done = std::move(done), found = std::move(found)]() mutable { done(std::move(found)); });
        return;
    }
  }

 private:
  // An item becomes part of the store only once it has been made to last.
  template <class Item>
  bool save(const char* call, const Item& item, std::vector<Item> StoreData::*items) {
    state_->record(call);
    std::lock_guard lock(state_->mutex);
    if (state_->data.refuse_saves || !state_->keep(item)) return false;
    (state_->data.*items).push_back(item);
    return true;
  }

  StatePtr state_;
};

class MemoryContactStore : public ContactStore {
 public:
  explicit MemoryContactStore(StatePtr state) : state_(std::move(state)) {}

  void request_access(AccessCompletion done) override {
    state_->record("contacts.request_access");
    answer_request(state_, AccessKind::contacts, std::move(done));
  }

  bool contacts_matching_name(const std::string& name, const FoundContact& found) override {
    state_->record("contacts_matching_name");
    return select(state_->data.fail_name_search, NameMatch(name), found);
  }

  // The store's e-mail match: an address equal to the query, ignoring case.
  bool contacts_matching_email(const std::string& address, const FoundContact& found) override {
    state_->record("contacts_matching_email");
    const Pattern wanted(lower(address));
    return select(
        state_->data.fail_email_search,
        [&](const Contact& contact) {
          bool equal = false;
          contact.email_addresses.each([&](const std::string& a) { return !(equal = wanted.equals(lower(a))); });
          return equal;
        },
        found);
  }

  bool enumerate_contacts(const ContactVisitor& visit) override {
    state_->record("enumerate_contacts");
    // Visited with the lock released: the visitor may call the store. The stored items never change.
    std::vector<Contact> added;
    std::shared_ptr<const ItemSource> stored;
    std::optional<std::size_t> fail_after;
    {
      std::lock_guard lock(state_->mutex);
      added = state_->data.contacts;
      stored = state_->data.stored;
      fail_after = state_->data.fail_enumeration_after;
    }
    std::size_t visited = 0;
    bool failed = false;
    each(stored.get(), &ItemSource::contacts, added, [&](Contact&& contact) {
      if (fail_after && visited >= *fail_after) {
        failed = true;
        return false;
      }
      bool stop = false;
      visit(contact, stop);
      ++visited;
      {
        std::lock_guard lock(state_->mutex);
        ++state_->visited;
      }
      return !stop;
    });
    return !failed;
  }

 private:
  template <class Match>
  bool select(const bool& fails, Match match, const FoundContact& found) {
    std::lock_guard lock(state_->mutex);
    if (fails) return false;
    each(state_->data.stored.get(), &ItemSource::contacts, state_->data.contacts,
         [&](Contact&& contact) { return !match(contact) || found(contact); });
    return true;
  }

  StatePtr state_;
};

}  // namespace

MemoryPlatform::MemoryPlatform(StoreData data, Persist persist, std::function<void()> asking)
    : state_(std::make_shared<State>()) {
  state_->data = std::move(data);
  state_->persist = std::move(persist);
  state_->asking = std::move(asking);
}

MemoryPlatform::~MemoryPlatform() = default;

SystemVersion MemoryPlatform::system_version() {
  std::lock_guard lock(state_->mutex);
  return state_->data.system;
}

int MemoryPlatform::authorization_status(AccessKind kind) {
  std::lock_guard lock(state_->mutex);
  auto it = state_->data.status.find(kind);
  return it == state_->data.status.end() ? 0 : it->second;
}

std::unique_ptr<EventStore> MemoryPlatform::make_event_store() {
  state_->record("make_event_store");
  return std::make_unique<MemoryEventStore>(state_);
}

std::unique_ptr<ContactStore> MemoryPlatform::make_contact_store() {
  state_->record("make_contact_store");
  return std::make_unique<MemoryContactStore>(state_);
}

StoreData MemoryPlatform::data() const {
  std::lock_guard lock(state_->mutex);
  return state_->data;
}

std::vector<std::string> MemoryPlatform::calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->calls;
}

std::size_t MemoryPlatform::contacts_visited() const {
  std::lock_guard lock(state_->mutex);
  return state_->visited;
}

bool MemoryPlatform::answer_held(int granted, std::chrono::milliseconds within) {
  std::pair<AccessKind, AccessCompletion> held;
  {
    std::unique_lock lock(state_->mutex);
    if (!state_->held_changed.wait_for(lock, within, [&] { return !state_->held_access.empty(); })) return false;
    held = std::move(state_->held_access.front());
    state_->held_access.pop_front();
  }
  state_->set_status(held.first, granted != 0 ? 3 : 2);
  held.second(granted, std::nullopt);
  return true;
}

bool MemoryPlatform::deliver_held(std::optional<ReminderList> reminders, std::chrono::milliseconds within) {
  RemindersCompletion done;
  {
    std::unique_lock lock(state_->mutex);
    if (!state_->held_changed.wait_for(lock, within, [&] { return !state_->held_fetch.empty(); })) return false;
    done = std::move(state_->held_fetch.front());
    state_->held_fetch.pop_front();
  }
  done(std::move(reminders));
  return true;
}

StoreData unavailable_store() {
  StoreData data;
  const AccessAnswer refuse{.mode = AccessAnswer::Mode::refuse, .status_after = 1};
  for (AccessKind kind : {AccessKind::events, AccessKind::reminders, AccessKind::contacts}) {
    data.status[kind] = 1;
    data.answers[kind] = refuse;
  }
  return data;
}

}  // namespace kavelo::pim
