#include "file_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "deploy/desktop/pim/commands.hpp"
#include "deploy/desktop/pim/compact_json.hpp"
#include "deploy/desktop/pim/dates.hpp"
#include "deploy/desktop/pim/frame.hpp"
#include "platform/json_limits.hpp"

namespace kavelo::pim {
namespace {

using nlohmann::json;
using compact::Kind;
using compact::Value;

struct Damaged : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The value as a text, as the library's get<std::string> takes it: any other kind is damage.
std::string_view string_of(const Value& value) {
  if (value.kind() != Kind::text) throw Damaged("not a text");
  return value.text();
}

// A text of the file: a JSON string, or {"hex": "..."} for bytes that are not UTF-8.
std::string text_of(const Value& value) {
  if (value.kind() == Kind::text) return std::string(value.text());
  const auto hex_value = value.find("hex");
  if (!hex_value) throw Damaged("not a text");
  const std::string_view hex = string_of(*hex_value);
  if (hex.size() % 2 != 0) throw Damaged("odd hex text");
  std::string bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2)
    bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return bytes;
}

// The member of an object, or nothing (also when there is no object).
std::optional<Value> find(const std::optional<Value>& object, const char* key) {
  return object ? object->find(key) : std::nullopt;
}

// An absent or null text is one the store does not have.
std::optional<std::string> text(const Value& object, const char* key) {
  const auto value = object.find(key);
  if (!value || value->is_null()) return std::nullopt;
  return text_of(*value);
}

json text_value(const std::string& value) {
  try {
    (void)json(value).dump(-1, ' ', false, json::error_handler_t::strict);
    return value;
  } catch (const json::exception&) {
    std::string hex;
    for (unsigned char c : value) hex += fmt::format("{:02x}", c);
    return json{{"hex", hex}};
  }
}

// A whole number that fits T. A fraction, a number out of T's range or another type is damage like any bad
// value: converting it would be undefined behaviour (a float) or a silent wrap (a wider integer).
template <class T>
T integer(const Value& value) {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
  if (value.kind() == Kind::unsigned_number) {
    if (const auto u = value.unsigned_number(); std::in_range<T>(u)) return static_cast<T>(u);
  } else if (value.kind() == Kind::signed_number) {
    if (const auto i = value.signed_number(); std::in_range<T>(i)) return static_cast<T>(i);
  } else if (value.kind() == Kind::float_number) {
    // T's bounds as doubles: -2^digits (signed) or 0, and 2^digits, which lies just past T's largest value.
    const double d = value.float_number();
    const double above = std::ldexp(1.0, std::numeric_limits<T>::digits);
    const double lowest = std::is_signed_v<T> ? -above : 0.0;
    if (std::isfinite(d) && d == std::trunc(d) && d >= lowest && d < above) return static_cast<T>(d);
  }
  throw Damaged("not a whole number in range");
}

template <class T>
T value_or(const std::optional<Value>& object, const char* key, T fallback) {
  const auto value = find(object, key);
  if (!value || value->is_null()) return fallback;
  if constexpr (std::is_same_v<T, bool>) {
    if (value->kind() != Kind::boolean) throw Damaged("not a truth value");
    return value->boolean();
  } else if constexpr (std::is_integral_v<T>) {
    return integer<T>(*value);
  } else {
    return T(string_of(*value));
  }
}

std::optional<Instant> date(const Value& object, const char* key) {
  const auto value = text(object, key);
  if (!value) return std::nullopt;
  auto instant = parseDateTime(*value);
  if (!instant) throw Damaged(fmt::format("bad date {}", *value));
  return instant;
}

const char* kind_key(AccessKind kind) {
  switch (kind) {
    case AccessKind::events: return "events";
    case AccessKind::reminders: return "reminders";
    case AccessKind::contacts: return "contacts";
  }
  return "";
}

constexpr AccessKind all_kinds[] = {AccessKind::events, AccessKind::reminders, AccessKind::contacts};

// The system version as stores have always been read: its first one to three numbers, separated by dots, each
// after any white space and with an optional sign ("14", "14.2", " 14.2.1", "14foo", "14.0.0x" and "1e9" read as
// 14.0.0, 14.2.0, 14.2.1, 14.0.0, 14.0.0 and 1.0.0); what follows them is not read. A number past an int is read
// as the nearest int, so a version newer than any int stays newer than every other. A text that does not begin
// with a number is damage.
SystemVersion version(std::string_view text) {
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::array<int, 3> numbers{};
  std::size_t read = 0;
  for (std::size_t at = 0; read < numbers.size(); ++read) {
    if (read > 0) {
      if (at >= text.size() || text[at] != '.') break;
      ++at;
    }
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
    if (at >= text.size() || !digit(text[at])) break;
    constexpr long long past = static_cast<long long>(std::numeric_limits<int>::max()) + 1;
    long long value = 0;
    for (; at < text.size() && digit(text[at]); ++at) value = std::min(value * 10 + (text[at] - '0'), past);
    numbers[read] = static_cast<int>(std::clamp(negative ? -value : value,
                                                static_cast<long long>(std::numeric_limits<int>::min()),
                                                static_cast<long long>(std::numeric_limits<int>::max())));
  }
  if (read == 0) throw Damaged("bad system version");
  return SystemVersion{numbers[0], numbers[1], numbers[2]};
}

template <class Mode>
Mode answer_mode(const std::optional<Value>& object, const char* fallback,
                 std::initializer_list<std::pair<const char*, Mode>> names) {
  const std::string word = value_or<std::string>(object, "answer", fallback);
  for (const auto& [name, mode] : names)
    if (word == name) return mode;
  throw Damaged(fmt::format("bad answer {}", word));
}

AccessAnswer access_answer(const Value& object) {
  using Mode = AccessAnswer::Mode;
  AccessAnswer answer;
  answer.mode = answer_mode<Mode>(
      object, "grant", {{"grant", Mode::grant}, {"refuse", Mode::refuse}, {"fail", Mode::fail}, {"never", Mode::never}});
  answer.granted = value_or<int>(object, "granted", 1);
  answer.delay = std::chrono::milliseconds(value_or<int>(object, "delay_ms", 0));
  if (const auto after = object.find("status_after")) answer.status_after = integer<int>(*after);
  return answer;
}

FetchAnswer fetch_answer(const std::optional<Value>& object) {
  using Mode = FetchAnswer::Mode;
  FetchAnswer answer;
  answer.mode = answer_mode<Mode>(object, "deliver",
                                  {{"deliver", Mode::deliver}, {"no_list", Mode::no_list}, {"never", Mode::never}});
  answer.delay = std::chrono::milliseconds(value_or<int>(object, "delay_ms", 0));
  return answer;
}

DateComponents components(const Value& object) {
  DateComponents out;
  const std::pair<const char*, std::optional<int>*> fields[] = {{"year", &out.year},   {"month", &out.month},
                                                                {"day", &out.day},     {"hour", &out.hour},
                                                                {"minute", &out.minute}, {"second", &out.second}};
  for (auto [key, field] : fields)
    if (const auto value = object.find(key); value && !value->is_null()) *field = integer<int>(*value);
  return out;
}

json components_value(const DateComponents& due) {
  json out = json::object();
  const std::pair<const char*, const std::optional<int>*> fields[] = {{"year", &due.year},   {"month", &due.month},
                                                                      {"day", &due.day},     {"hour", &due.hour},
                                                                      {"minute", &due.minute}, {"second", &due.second}};
  for (auto [key, field] : fields)
    if (*field) out[key] = **field;
  return out;
}

// A store file as it is read: the whole of it in the compact form, the text it was read from where a save writes
// it back, and the one change a save writes into it.
struct Document {
  compact::Document compact;
  std::string text;  // empty but for the read a save makes
  std::optional<compact::Edit> edit;
  Value root() const { return compact.root(); }
};

// A calendar of the store as it stands at its place in the file.
CalendarPtr calendar_of(const Value& c) {
  auto calendar = std::make_shared<Calendar>();
  const auto id = c.find("id");
  if (!id) throw Damaged("a calendar without an id");
  calendar->id = std::string(string_of(*id));
  calendar->title = text(c, "title");
  const std::string type = value_or<std::string>(c, "type", "event");
  if (type != "event" && type != "reminder") throw Damaged("bad calendar type");
  calendar->type = type == "event" ? EntityType::event : EntityType::reminder;
  calendar->allows_content_modifications = value_or<bool>(c, "writable", true);
  return calendar;
}

// One calendar per id: the first of the store's order. A later one of the same id is no calendar of the store (it
// is neither offered to a create nor named by an item), so the calendar a create answers with is the one every
// later run finds its item in. The calendars are held as their places in the file, eight bytes each, and made as
// they are asked for: a store may hold a million calendars of a dozen bytes each, which made whole take some
// twenty times the file.
class CalendarIds {
 public:
  // Every calendar of the list is made once: a damaged one makes the file no store.
  CalendarIds(std::shared_ptr<const std::string> bytes, std::optional<Value> list) : bytes_(std::move(bytes)) {
    if (!list) return;
    list_ = list->offset();
    std::size_t count = 0;
    list->each([&count](const Value&) { return ++count, true; });
    by_id_.reserve(count);
    list->each([&](const Value& c) {
      (void)calendar_of(c);
      // Places within the store's size bound fit four bytes.
      by_id_.push_back({static_cast<std::uint32_t>(c.offset()), static_cast<std::uint32_t>(c.find("id")->offset())});
      return true;
    });
    // Of one id, the first in the store's order stays.
    std::sort(by_id_.begin(), by_id_.end(),
              [this](Held a, Held b) { return std::pair(id(a), a.calendar) < std::pair(id(b), b.calendar); });
    by_id_.erase(std::unique(by_id_.begin(), by_id_.end(), [this](Held a, Held b) { return id(a) == id(b); }),
                 by_id_.end());
    by_id_.shrink_to_fit();
  }
  // The calendar an item names under `key`; nothing when it names none, damage when the store has no such calendar.
  CalendarPtr operator()(const Value& object, const char* key) const {
    const auto id = text(object, key);
    if (!id) return nullptr;
    CalendarPtr calendar = of_id(*id);
    if (!calendar) throw Damaged(fmt::format("unknown calendar {}", *id));
    return calendar;
  }
  CalendarPtr of_id(std::string_view id) const {
    const auto it = find(id);
    return it == by_id_.end() ? nullptr : calendar_of(Value(*bytes_, it->calendar));
  }
  // In the store's order, the first of each id alone.
  void each(const std::function<bool(CalendarPtr)>& visit) const {
    if (!list_) return;
    Value(*bytes_, *list_).each([&](const Value& c) {
      const auto it = find(string_of(*c.find("id")));
      return it == by_id_.end() || it->calendar != c.offset() || visit(calendar_of(c));
    });
  }

 private:
  struct Held {
    std::uint32_t calendar, id;  // where the calendar and its id begin in the bytes
  };
  std::string_view id(Held held) const { return Value(*bytes_, held.id).text(); }
  std::vector<Held>::const_iterator find(std::string_view id) const {
    const auto it = std::lower_bound(by_id_.begin(), by_id_.end(), id,
                                     [this](Held held, std::string_view wanted) { return this->id(held) < wanted; });
    return it != by_id_.end() && id == this->id(*it) ? it : by_id_.end();
  }

  std::shared_ptr<const std::string> bytes_;
  std::optional<std::size_t> list_;  // where the list begins
  std::vector<Held> by_id_;          // by id
};

// What making an item takes: the calendars by id, the document's bytes, and whether the item's lists are kept.
// With `whole` false (the check of every item) each entry of a list is made once and none is kept. With it, a
// list is kept as a walk over its place in the document, which makes one entry at a time: one item's list may
// be as large as the file, and an answer prints it entry by entry.
struct Making {
  const CalendarIds& calendar;
  std::shared_ptr<const std::string> bytes;  // what the lists' values point into, alive while a list is
  bool whole;
};

template <class T>
Entries<T> entries(const Value& object, const char* key, const Making& making, T (*make)(const Value&)) {
  const auto list = object.find(key);
  if (!list) return {};
  auto walk = [list = *list, bytes = making.bytes, make](const typename Entries<T>::Visit& visit) {
    list.each([&](const Value& entry) { return visit(make(entry)); });
  };
  if (!making.whole) {
    walk([](const T&) { return true; });
    return {};
  }
  return Entries<T>::walked(std::move(walk));
}

std::string text_entry(const Value& value) { return text_of(value); }

Attendee attendee_of(const Value& a) { return Attendee{text(a, "name"), text(a, "url")}; }

PostalAddress address_of(const Value& a) {
  return PostalAddress{text(a, "street").value_or(""), text(a, "city").value_or(""), text(a, "state").value_or(""),
                       text(a, "postal_code").value_or(""), text(a, "country").value_or("")};
}

// The items as the store gives them.
Event event_of(const Value& e, const Making& making) {
  return Event{.title = text(e, "title"), .location = text(e, "location"), .notes = text(e, "notes"),
               .start = date(e, "start"), .end = date(e, "end"), .all_day = value_or<bool>(e, "all_day", false),
               .calendar = making.calendar(e, "calendar"), .attendees = entries(e, "attendees", making, attendee_of)};
}

Reminder reminder_of(const Value& r, const Making& making) {
  Reminder reminder{.title = text(r, "title"), .notes = text(r, "notes"), .calendar = making.calendar(r, "list"),
                    .completed = value_or<bool>(r, "completed", false)};
  if (const auto due = r.find("due"); due && !due->is_null()) reminder.due = components(*due);
  return reminder;
}

Contact contact_of(const Value& c, const Making& making) {
  if (!c.is_object()) throw Damaged("a contact that is no object");
  return Contact{.given_name = text(c, "given_name"), .family_name = text(c, "family_name"),
                 .organization_name = text(c, "organization"), .job_title = text(c, "job_title"),
                 .email_addresses = entries(c, "emails", making, text_entry),
                 .phone_numbers = entries(c, "phones", making, text_entry),
                 .postal_addresses = entries(c, "addresses", making, address_of)};
}

// The members of a store that hold its items, which are nearly all of a large store.
constexpr const char* list_keys[] = {"events", "reminders", "contacts"};

// The items of a file, made one at a time from its compact form as they are walked.
class FileItems final : public ItemSource {
 public:
  FileItems(const Document& doc, CalendarIds calendars) : bytes_(doc.compact.bytes()), calendars_(std::move(calendars)) {
    for (std::size_t i = 0; i < lists_.size(); ++i) lists_[i] = doc.root().find(list_keys[i]);
  }
  // Every item made once: a damaged one makes the file no store.
  void check() const {
    each_of<Event>(0, event_of, false, [](Event&&, std::size_t) { return true; });
    each_of<Reminder>(1, reminder_of, false, [](Reminder&&, std::size_t) { return true; });
    each_of<Contact>(2, contact_of, false, [](Contact&&, std::size_t) { return true; });
  }
  // An event is made again from its place in the file's bytes, which never change.
  void events(const EventVisitor& visit) const override {
    each_of<Event>(0, event_of, true, [&](Event&& event, std::size_t at) {
      return visit(std::move(event), [this, at] { return event_of(Value(*bytes_, at), making(true)); });
    });
  }
  // A reminder's place is where it begins in the bytes, which the store's size bound keeps within four bytes.
  void reminders(const std::function<bool(Reminder&&, std::uint32_t)>& visit) const override {
    each_of<Reminder>(1, reminder_of, true, [&](Reminder&& reminder, std::size_t at) {
      return visit(std::move(reminder), static_cast<std::uint32_t>(at));
    });
  }
  Reminder reminder_at(std::uint32_t place) const override { return reminder_of(Value(*bytes_, place), making(true)); }
  void contacts(const std::function<bool(Contact&&)>& visit) const override {
    each_of<Contact>(2, contact_of, true, [&](Contact&& contact, std::size_t) { return visit(std::move(contact)); });
  }
  void calendars(const std::function<bool(CalendarPtr)>& visit) const override { calendars_.each(visit); }
  CalendarPtr calendar(std::string_view id) const override { return calendars_.of_id(id); }

 private:
  Making making(bool whole) const { return {.calendar = calendars_, .bytes = bytes_, .whole = whole}; }
  // Visits each item with where it begins in the bytes.
  template <class Item, class Make, class Visit>
  void each_of(std::size_t list, Make make, bool whole, const Visit& visit) const {
    const Making made = making(whole);
    if (const auto& items = lists_[list])
      items->each([&](const Value& item) { return visit(make(item, made), item.offset()); });
  }

  std::shared_ptr<const std::string> bytes_;  // what the lists' values point into
  CalendarIds calendars_;
  std::array<std::optional<Value>, std::size(list_keys)> lists_;
};

StoreData parse(const Document& doc) {
  const Value rest = doc.root();
  if (!rest.is_object()) throw Damaged("not an object");
  StoreData data;
  if (auto v = text(rest, "system_version")) data.system = version(*v);
  const auto authorization = rest.find("authorization");
  const auto requests = rest.find("requests");
  for (AccessKind kind : all_kinds) {
    if (const auto status = find(authorization, kind_key(kind))) data.status[kind] = integer<int>(*status);
    if (const auto answer = find(requests, kind_key(kind))) data.answers[kind] = access_answer(*answer);
  }
  CalendarIds calendars(doc.compact.bytes(), rest.find("calendars"));
  const auto defaults = rest.find("default_calendars");
  data.default_event_calendar = value_or<std::string>(defaults, "event", "");
  data.default_reminder_calendar = value_or<std::string>(defaults, "reminder", "");
  data.fetch = fetch_answer(rest.find("reminders_fetch"));
  data.refuse_saves = value_or<bool>(rest, "refuse_saves", false);
  if (const auto list = rest.find("failing_searches"))
    list->each([&](const Value& failing) {
      const std::string_view which = string_of(failing);
      if (which == "name") data.fail_name_search = true;
      else if (which == "email") data.fail_email_search = true;
      else throw Damaged("bad failing search");
      return true;
    });
  if (const auto after = rest.find("enumeration_fails_after"))
    data.fail_enumeration_after = integer<std::size_t>(*after);
  auto stored = std::make_shared<FileItems>(doc, std::move(calendars));
  stored->check();
  data.stored = std::move(stored);
  return data;
}

std::optional<StoreData> read_store(const Document& document) {
  try {
    return parse(document);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Whether the calendar a new item goes into stands in the store as read under the lock: the calendar of its id,
// of the same kind and title, still open to changes. The item was made on a read the run did not hold the lock
// through (it let go while the person was asked for access); put into a store that another run has changed
// since, it would name a calendar the store no longer has (and every later run would
// find the store damaged), or one other than the calendar the answer names, or one that takes no changes.
bool calendar_stands(const StoreData& now, const StoreChange& change) {
  CalendarPtr chosen;
  if (const auto* event = std::get_if<Event>(&change)) chosen = event->calendar;
  else if (const auto* reminder = std::get_if<Reminder>(&change)) chosen = reminder->calendar;
  if (!chosen) return true;
  const CalendarPtr calendar = now.stored ? now.stored->calendar(chosen->id) : nullptr;
  return calendar && calendar->type == chosen->type && calendar->title == chosen->title &&
         calendar->allows_content_modifications;
}

// What a change did to a document.
enum class Applied {
  changed,
  held,      // the document already holds it
  no_place,  // the member it goes into is of another type: writing it would lose what the member holds
};

// A held value equal to the number as the library compares them.
bool equals(const Value& held, int number) {
  switch (held.kind()) {
    case Kind::unsigned_number: return std::cmp_equal(held.unsigned_number(), number);
    case Kind::signed_number: return held.signed_number() == number;
    case Kind::float_number: return held.float_number() == static_cast<double>(number);
    default: return false;
  }
}

// Writes one change into the document, in the file's own format. The store's reader reads a member of another
// type than the change needs (a list given as an object or a number, statuses given as a list) as best it can;
// the change cannot go into one, and the save fails instead of throwing. An absent or null member is made of
// the type the change needs.
Applied apply(Document& doc, const StoreChange& change) {
  // The list the item goes into.
  const auto append = [&doc](const char* key, json item) {
    if (const auto held = doc.root().find(key); held && !held->is_null() && held->kind() != Kind::array)
      return Applied::no_place;
    doc.edit = compact::Edit{.member = key, .key = std::nullopt, .item = std::move(item)};
    return Applied::changed;
  };
  if (const auto* event = std::get_if<Event>(&change)) {
    json e{{"all_day", event->all_day}};
    if (event->title) e["title"] = text_value(*event->title);
    if (event->location) e["location"] = text_value(*event->location);
    if (event->notes) e["notes"] = text_value(*event->notes);
    if (event->start) e["start"] = iso_text(*event->start);
    if (event->end) e["end"] = iso_text(*event->end);
    if (event->calendar) e["calendar"] = event->calendar->id;
    return append("events", std::move(e));
  }
  if (const auto* reminder = std::get_if<Reminder>(&change)) {
    json r{{"completed", reminder->completed}};
    if (reminder->title) r["title"] = text_value(*reminder->title);
    if (reminder->notes) r["notes"] = text_value(*reminder->notes);
    if (reminder->calendar) r["list"] = reminder->calendar->id;
    if (reminder->due) r["due"] = components_value(*reminder->due);
    return append("reminders", std::move(r));
  }
  const auto& status = std::get<StatusChange>(change);
  const auto statuses = doc.root().find("authorization");
  if (statuses && !statuses->is_null() && !statuses->is_object()) return Applied::no_place;
  if (const auto held = find(statuses, kind_key(status.kind)); held && equals(*held, status.raw)) return Applied::held;
  doc.edit = compact::Edit{.member = "authorization", .key = kind_key(status.kind), .item = status.raw};
  return Applied::changed;
}

// A store is a person's calendars, reminders and contacts: far below this size, and a few levels deep. A
// file past either bound is not read as a store: a larger one costs several times its size in memory, and a
// deeper one could exhaust the stack in the copies and writes that walk it.
constexpr std::size_t max_store_bytes = 16 * 1024 * 1024;
constexpr std::size_t max_store_depth = 64;
// As many links as the system follows on the way to one file (Linux's and macOS's limit).
constexpr int max_links = 40;

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Where the store file is: its folder, held open, and its name there (a name that is no link when it was
// found, or that names nothing yet). The file, its lock, its temporary copy and the rename are all reached
// from the folder's descriptor, so no folder on the way is looked up again after it was checked.
struct Place {
  Descriptor folder;
  std::string name;
};

// The bytes of the store file, or nothing when it cannot be read, is not a regular file (a FIFO would be
// waited on for good, a device such as /dev/zero read without end), is a link (`store_place` has followed
// the links it may) or holds more than max_store_bytes.
std::optional<std::string> read_bytes(const Place& file) {
  // Without O_NONBLOCK, opening a FIFO waits until something opens it for writing.
  const Descriptor opened(
      ::openat(file.folder.get(), file.name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  if (opened.get() < 0 || ::fstat(opened.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  if (static_cast<std::uintmax_t>(info.st_size) > max_store_bytes) return std::nullopt;
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(info.st_size));
  // The file may grow after fstat: the bound holds for what is read.
  std::array<char, 64 * 1024> block;
  for (;;) {
    const ssize_t n = ::read(opened.get(), block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return bytes;
    if (bytes.size() + static_cast<std::size_t>(n) > max_store_bytes) return std::nullopt;
    bytes.append(block.data(), static_cast<std::size_t>(n));
  }
}

// The file as a Document, or nothing when it cannot be read, is not JSON or passes a bound; with its text when
// `for_save` (a save writes the change into it). The depth is measured on the bytes before the text is read: the
// library's reader with a callback, which could stop it there too, walks an object's whole parent each time the
// object ends (the square of a list's length).
std::optional<Document> read_document(const Place& file, bool for_save = false) {
  auto bytes = read_bytes(file);
  if (!bytes || json_nesting_depth(*bytes, max_store_depth) > max_store_depth) return std::nullopt;
  auto compact = compact::Document::read(*bytes);
  if (!compact) return std::nullopt;
  return Document{.compact = std::move(*compact), .text = for_save ? std::move(*bytes) : std::string(), .edit = std::nullopt};
}

// Gives the file the owner, group and permission bits, as far as they differ from what it has: the mode is set
// after the file is made, so the umask of the run takes nothing from it. False when this run may not set them.
bool give(int fd, uid_t owner, gid_t group, mode_t mode) {
  struct stat now {};
  if (::fstat(fd, &now) != 0) return false;
  if ((now.st_uid != owner || now.st_gid != group) && ::fchown(fd, owner, group) != 0) return false;
  return (now.st_mode & 07777) == mode || ::fchmod(fd, mode) == 0;
}

// Who may open a store's lock: its owner, and whoever the store lets write the file itself (a group or everyone),
// as read and write bits. No one else: whoever holds the lock holds up every save for the wait.
mode_t lock_mode(mode_t store) {
  mode_t mode = 0600;
  if (store & S_IWGRP) mode |= 0060;
  if (store & S_IWOTH) mode |= 0006;
  return mode;
}

// Other runs of the helper write the same file at the same time (the engine starts one per request). Each
// write holds an exclusive lock on "<file>.lock", beside the file the store path leads to and named after it
// (whatever path or link led there, runs that write one file take the same lock), from reading the file to
// renaming the new one over it, so no run replaces the file with a copy that lacks another run's change. The
// lock is on a file of its own: the store file's inode is replaced by every save, so a run that waited for a
// lock on it would hold a lock on a file that is no longer the store. The wait for it is bounded: in a folder
// others can write, any of them can make and hold that file, and a run that waits for good gives the engine
// no answer.
//
// Every run that may save the store must be able to open the lock, whoever made it and under whatever umask:
// it is opened for reading only (a lock needs no more), and it belongs to the store's owner with `lock_mode`
// of the store's bits. A run that makes it, or finds it otherwise and may change it (the owner, root), sets
// that, so a lock made by root beside another user's store, or under a umask that left no bit, is mended by
// the next run that can open it. A lock this run cannot open is waited on like a held one: replacing it would
// let a run that holds it write alongside this one. Only beside a store file, whose owner and bits it takes.
class WriteLock {
 public:
  // Never through a link: in a folder others can write, one planted under the lock's name would have this
  // run create or open a file of its choosing.
  WriteLock(const Place& store, std::chrono::milliseconds wait) {
    struct stat file {};
    if (::fstatat(store.folder.get(), store.name.c_str(), &file, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(file.st_mode))
      return;
    const std::string name = store.name + ".lock";
    // Asked again and again, more slowly up to a few times a second: the lock has no wait with a time limit.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (auto pause = std::chrono::milliseconds(1);; pause = std::min(pause * 2, std::chrono::milliseconds(50))) {
      if (fd_ < 0) fd_ = open_lock(store.folder.get(), name, file);
      if (fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
      const bool waiting = fd_ >= 0 ? errno == EWOULDBLOCK || errno == EINTR : errno == EACCES;
      if (!waiting || std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          pause, deadline - std::chrono::steady_clock::now()));
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  ~WriteLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  static int open_lock(int folder, const std::string& name, const struct stat& store) {
    int fd = ::openat(folder, name.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) fd = ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    // A lock of more than one name may be another file linked here (one that others cannot change): only a
    // lock of its own is changed.
    struct stat lock {};
    if (::fstat(fd, &lock) == 0 && S_ISREG(lock.st_mode) && lock.st_nlink == 1)
      (void)give(fd, store.st_uid, store.st_gid, lock_mode(store.st_mode));
    return fd;
  }

  int fd_ = -1;
};

// The store file of one run, and what its saves share. A run that creates an item holds the lock from its one
// read of the file until it ends: the file cannot change in between, so the item goes into the copy the run read
// and chose its calendar or list from, and the save reads nothing again. Any other run reads without the lock and
// a save of its reads the file again under the lock, as does a create once it has let go of the lock (while the
// person is asked for access, who may take longer than another run waits for the lock) or has written once.
struct StoreFile {
  std::mutex mutex;
  std::string path;
  std::chrono::milliseconds lock_wait;
  std::optional<Place> place;       // where the lock below is held
  std::unique_ptr<WriteLock> lock;  // held since the read; none when let go or never taken
  std::optional<Document> as_read;  // the file as read under that lock, while no save has replaced it
  bool lock_missed = false;         // a create that could not have the lock within its wait saves nothing
};

// The temporary file of a save: the store's name, ".tmp-" and 24 random hex digits.
constexpr std::string_view temporary_infix = ".tmp-";
constexpr std::size_t temporary_digits = 24;

// A name no other user of the folder can guess ahead of the write.
std::optional<std::string> random_suffix() {
  std::array<unsigned char, temporary_digits / 2> bytes{};
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::getrandom(bytes.data() + done, bytes.size() - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    done += static_cast<std::size_t>(n);
  }
  std::string hex;
  for (unsigned char c : bytes) hex += fmt::format("{:02x}", c);
  return hex;
}

// The file a store path names, following links only as far as they are this user's own (or the system's).
// Linux follows a link in a shared sticky folder only for the link's owner; the store's folder may be shared
// without being sticky, so the same rule is kept here for every link on the way to the file, the folders'
// included: in a folder others can write, a link one of them put in place of the store, or of a folder on
// the way, would have this run read and replace a file of their choosing that this user may write (the
// person's own keys). The person's own link keeps leading to its file, which is the one read and replaced, so
// the link stays. Nothing when a link belongs to someone else, the links do not end within the system's own
// limit, a folder on the way is missing or the path ends in a folder. A path that leads nowhere yet is the
// file to make.
//
// The path is opened one name at a time, each relative to the folder already open and never following a link
// (O_NOFOLLOW): what is checked is what is used, so a folder swapped for another user's link after the check
// cannot lead the read or the write elsewhere. ".." is the parent of the folder held open, which has no link
// in it, as the system reads it.
std::optional<Place> store_place(const std::string& path) {
  // What is left to walk, last name first.
  std::vector<std::string> left;
  const auto push = [&left](std::string_view more) {
    std::vector<std::string> names;
    for (std::size_t start = 0; start <= more.size();) {
      const std::size_t end = std::min(more.find('/', start), more.size());
      if (end > start) names.emplace_back(more.substr(start, end - start));
      start = end + 1;
    }
    // A path that ends in "/" names a folder, as "." after it does: never the file.
    if (more.ends_with('/')) names.emplace_back(".");
    left.insert(left.end(), names.rbegin(), names.rend());
  };
  const auto folder = [](int at, const char* name) {
    return Descriptor(::openat(at, name, O_PATH | O_DIRECTORY | O_CLOEXEC));
  };
  Descriptor at = folder(AT_FDCWD, path.starts_with('/') ? "/" : ".");
  push(path);
  for (int links = 0; at.get() >= 0 && !left.empty();) {
    const std::string name = std::move(left.back());
    left.pop_back();
    if (name == ".") continue;
    if (name == "..") {
      at = folder(at.get(), "..");
      continue;
    }
    Descriptor next(::openat(at.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) {
      if (errno == ENOENT && left.empty()) return Place{std::move(at), name};
      return std::nullopt;
    }
    struct stat info {};
    if (::fstat(next.get(), &info) != 0) return std::nullopt;
    if (S_ISLNK(info.st_mode)) {
      if ((info.st_uid != ::geteuid() && info.st_uid != 0) || ++links > max_links) return std::nullopt;
      std::array<char, PATH_MAX + 1> target{};
      // The link held open, read through its own descriptor.
      const ssize_t n = ::readlinkat(next.get(), "", target.data(), target.size());
      if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
      const std::string_view to(target.data(), static_cast<std::size_t>(n));
      // A relative target is read from the link's own folder.
      if (to.starts_with('/')) at = folder(AT_FDCWD, "/");
      push(to);
      continue;
    }
    if (left.empty()) return Place{std::move(at), name};
    if (!S_ISDIR(info.st_mode)) return std::nullopt;
    at = std::move(next);
  }
  return std::nullopt;
}

bool is_temporary_of(std::string_view name, std::string_view store) {
  if (!name.starts_with(store) || name.size() != store.size() + temporary_infix.size() + temporary_digits) return false;
  name.remove_prefix(store.size());
  if (!name.starts_with(temporary_infix)) return false;
  name.remove_prefix(temporary_infix.size());
  return std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A save that was killed between making its temporary file and renaming it leaves that file, as large as the
// store; the next save, under the lock (so no run is writing one), removes what such saves left. Only plain files
// of the save's own pattern beside this store are touched.
void remove_left_temporaries(const Place& place) {
  const int fd = ::openat(place.folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* folder = ::fdopendir(fd);
  if (!folder) {
    ::close(fd);
    return;
  }
  std::vector<std::string> left;
  while (const dirent* entry = ::readdir(folder))
    if (is_temporary_of(entry->d_name, place.name)) left.emplace_back(entry->d_name);
  for (const std::string& name : left) {
    struct stat info {};
    if (::fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode))
      ::unlinkat(fd, name.c_str(), 0);
  }
  ::closedir(folder);
}

// Writes the pieces, one after the other, to a new file in the place's folder under a random name and renames it
// over the place's name, then flushes the folder, so the file as saved is the one that comes back after a power
// loss once the save is answered. A file of more than one name is not replaced: the rename would give the new
// text to this name alone, and the others would keep the old one.
//
// The new file is made private and then given the old one's owner, group and permission bits (never a set-id
// bit: a store others could plant with one would come back as a program that runs as the user who saved it).
// A run that may not give it the old owner or group (one user saving another's store, in a folder both may
// write) fails the save and leaves the file as it was, rather than take the store from its owner.
bool replace_file(const Place& place, std::initializer_list<std::string_view> pieces) {
  const int folder = place.folder.get();
  struct stat old {};
  const bool exists = ::fstatat(folder, place.name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
  if (exists && old.st_nlink > 1) return false;
  // Opened before anything is written: a folder that cannot be flushed fails the save with the file unchanged.
  const Descriptor flushed(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (flushed.get() < 0) return false;
  // Made afresh under a random name, never through a link: a name another user could plant a link under
  // would have the write land in a file of their choosing.
  std::string temporary;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 8; ++attempt) {
    const auto suffix = random_suffix();
    if (!suffix) return false;
    temporary = fmt::format("{}{}{}", place.name, temporary_infix, *suffix);
    fd = ::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, exists ? 0600 : 0644);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;
  bool ok = !exists || give(fd, old.st_uid, old.st_gid, old.st_mode & 0777);
  for (const std::string_view bytes : pieces)
    for (std::size_t done = 0; ok && done < bytes.size();) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      ok = n > 0;
      if (ok) done += static_cast<std::size_t>(n);
    }
  ok = ok && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::renameat(folder, temporary.c_str(), folder, place.name.c_str()) == 0;
  if (!ok) {
    ::unlinkat(folder, temporary.c_str(), 0);
    return false;
  }
  // Not known to last is not saved: the rename may be undone by a power loss until the folder is written out.
  return ::fsync(flushed.get()) == 0;
}

// Writes one change into the store file, under the lock: into the copy the run read under the lock it still holds,
// or else into the file as read again now, and only when it fits that: one that is no longer a store, or no longer
// has the calendar the change was made for, is not written.
bool save(StoreFile& file, const StoreChange& change) {
  std::lock_guard lock(file.mutex);
  if (file.lock_missed) return false;
  std::optional<Place> found;
  std::optional<WriteLock> across_runs;
  if (!file.lock) {
    found = store_place(file.path);
    if (!found) return false;
    across_runs.emplace(*found, file.lock_wait);
    if (!across_runs->held()) return false;
  }
  const Place& place = file.lock ? *file.place : *found;
  // The process must not end half way through replacing the file.
  std::lock_guard writing(exit_guard());
  std::optional<Document> again;
  Document* doc = file.as_read ? &*file.as_read : nullptr;
  if (!doc) {
    // Read under the lock: the file as the last run that wrote it left it.
    again = read_document(place, true);
    if (!again) return false;
    const auto now = read_store(*again);
    if (!now || !calendar_stands(*now, change)) return false;
    doc = &*again;
  }
  if (const Applied applied = apply(*doc, change); applied != Applied::changed) return applied == Applied::held;
  // The file must stay readable: one past the size bound would be refused by every later run.
  const auto text = compact::edited_text(doc->text, doc->compact, *doc->edit, max_store_bytes);
  doc->edit.reset();
  if (!text) return false;
  remove_left_temporaries(place);
  if (!replace_file(place, {text->before, text->inserted, text->after})) return false;
  file.as_read.reset();
  return true;
}

// Whether the place names a regular file: a create takes the lock (and makes its file) only beside a store.
bool names_a_file(const Place& place) {
  struct stat info {};
  return ::fstatat(place.folder.get(), place.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

std::optional<StoreData> read_store(const json& document) {
  return read_store(Document{.compact = compact::Document::of(document), .text = {}, .edit = std::nullopt});
}

bool write_file_atomically(const std::string& path, std::string_view bytes) {
  const auto place = store_place(path);
  return place && replace_file(*place, {bytes});
}

StoreUse store_use(const Args& args) { return creates_item(args) ? StoreUse::create : StoreUse::read; }

std::unique_ptr<Platform> file_platform(const std::string& path, StoreUse use, std::chrono::milliseconds lock_wait) {
  auto file = std::make_shared<StoreFile>();
  file->path = path;
  file->lock_wait = lock_wait;
  std::optional<Place> place = store_place(path);
  std::optional<Document> doc;
  if (place) {
    if (use == StoreUse::create && names_a_file(*place)) {
      auto lock = std::make_unique<WriteLock>(*place, lock_wait);
      // Without the lock the create is still answered from the file (its access, its calendar), and its save
      // fails as one that waited for the lock in vain.
      if (lock->held()) file->lock = std::move(lock);
      else file->lock_missed = true;
    }
    doc = read_document(*place, file->lock != nullptr);
  }
  std::optional<StoreData> data;
  if (doc) data = read_store(*doc);
  if (!data) return std::make_unique<MemoryPlatform>(unavailable_store());
  if (file->lock) {
    file->place = std::move(place);
    file->as_read = std::move(doc);
  }
  return std::make_unique<MemoryPlatform>(
      std::move(*data), [file](const StoreChange& change) { return save(*file, change); },
      [file] {
        std::lock_guard lock(file->mutex);
        file->as_read.reset();
        file->lock.reset();
        file->place.reset();
      });
}

std::unique_ptr<Platform> platform_from_environment(StoreUse use) {
  const char* path = std::getenv(store_variable);
  if (!path || !*path) return std::make_unique<MemoryPlatform>(unavailable_store());
  return file_platform(path, use);
}

}  // namespace kavelo::pim
