#include "file_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "deploy/desktop/pim/dates.hpp"
#include "deploy/desktop/pim/frame.hpp"
#include "platform/json_limits.hpp"

namespace kavelo::pim {
namespace {

using nlohmann::json;

struct Damaged : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A text of the file: a JSON string, or {"hex": "..."} for bytes that are not UTF-8.
std::string text_of(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  const std::string hex = value.at("hex").get<std::string>();
  if (hex.size() % 2 != 0) throw Damaged("odd hex text");
  std::string bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

// An absent or null text is one the store does not have.
std::optional<std::string> text(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  return text_of(*it);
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

std::vector<std::string> texts(const json& object, const char* key) {
  std::vector<std::string> out;
  if (auto it = object.find(key); it != object.end())
    for (const json& item : *it) out.push_back(text_of(item));
  return out;
}

// A whole number that fits T. A fraction, a number out of T's range or another type is damage like any bad
// value: converting it would be undefined behaviour (a float) or a silent wrap (a wider integer).
template <class T>
T integer(const json& value) {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
  if (value.is_number_unsigned()) {
    if (const auto u = value.get<std::uint64_t>(); std::in_range<T>(u)) return static_cast<T>(u);
  } else if (value.is_number_integer()) {
    if (const auto i = value.get<std::int64_t>(); std::in_range<T>(i)) return static_cast<T>(i);
  } else if (value.is_number_float()) {
    // T's bounds as doubles: -2^digits (signed) or 0, and 2^digits, which lies just past T's largest value.
    const double d = value.get<double>();
    const double above = std::ldexp(1.0, std::numeric_limits<T>::digits);
    const double lowest = std::is_signed_v<T> ? -above : 0.0;
    if (std::isfinite(d) && d == std::trunc(d) && d >= lowest && d < above) return static_cast<T>(d);
  }
  throw Damaged(fmt::format("not a whole number in range: {}", value.dump()));
}

template <class T>
T value_or(const json& object, const char* key, T fallback) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return fallback;
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>)
    return integer<T>(*it);
  else
    return it->get<T>();
}

std::optional<Instant> date(const json& object, const char* key) {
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

SystemVersion version(const std::string& text) {
  SystemVersion v;
  char tail = 0;
  if (std::sscanf(text.c_str(), "%d.%d.%d%c", &v.major, &v.minor, &v.patch, &tail) < 1 || tail)
    throw Damaged("bad system version");
  return v;
}

template <class Mode>
Mode answer_mode(const json& object, const char* fallback, std::initializer_list<std::pair<const char*, Mode>> names) {
  const std::string word = value_or<std::string>(object, "answer", fallback);
  for (const auto& [name, mode] : names)
    if (word == name) return mode;
  throw Damaged(fmt::format("bad answer {}", word));
}

AccessAnswer access_answer(const json& object) {
  using Mode = AccessAnswer::Mode;
  AccessAnswer answer;
  answer.mode = answer_mode<Mode>(
      object, "grant", {{"grant", Mode::grant}, {"refuse", Mode::refuse}, {"fail", Mode::fail}, {"never", Mode::never}});
  answer.granted = value_or<int>(object, "granted", 1);
  answer.delay = std::chrono::milliseconds(value_or<int>(object, "delay_ms", 0));
  if (auto it = object.find("status_after"); it != object.end()) answer.status_after = integer<int>(*it);
  return answer;
}

FetchAnswer fetch_answer(const json& object) {
  using Mode = FetchAnswer::Mode;
  FetchAnswer answer;
  answer.mode = answer_mode<Mode>(object, "deliver",
                                  {{"deliver", Mode::deliver}, {"no_list", Mode::no_list}, {"never", Mode::never}});
  answer.delay = std::chrono::milliseconds(value_or<int>(object, "delay_ms", 0));
  return answer;
}

DateComponents components(const json& object) {
  DateComponents out;
  const std::pair<const char*, std::optional<int>*> fields[] = {{"year", &out.year},   {"month", &out.month},
                                                                {"day", &out.day},     {"hour", &out.hour},
                                                                {"minute", &out.minute}, {"second", &out.second}};
  for (auto [key, field] : fields)
    if (auto it = object.find(key); it != object.end() && !it->is_null()) *field = integer<int>(*it);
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

// A member of an object, or `absent` when it has none: the member itself, never a copy (a store's lists are
// most of its size).
const json& member(const json& object, const char* key, const json& absent) {
  if (!object.is_object()) throw Damaged("not an object");
  const auto it = object.find(key);
  return it == object.end() ? absent : *it;
}

// The members of a store that hold its items, which are nearly all of a large store.
constexpr const char* list_keys[] = {"events", "reminders", "contacts"};

// The members read as one value each (a list there is damage or nothing, as the member's reader finds it).
// A list under any other name, its calendars or one the store does not know, may be as large as the file
// and is held compact.
constexpr const char* single_keys[] = {"system_version", "authorization", "requests", "default_calendars",
                                       "reminders_fetch", "refuse_saves", "enumeration_fails_after"};

bool is_list_key(std::string_view key) {
  return std::find(std::begin(single_keys), std::end(single_keys), key) == std::end(single_keys);
}

// The items of a list, each as CBOR (a binary form of JSON that can be written piece by piece as the text's
// reader hands the pieces over), one after another: an item takes about as many bytes as in the file, where a
// built JSON value of it, and the item made of that, take some hundred times as many.
class CompactList {
 public:
  std::size_t size() const { return starts_.size(); }
  json at(std::size_t i) const {
    const std::size_t end = i + 1 < starts_.size() ? starts_[i + 1] : bytes_.size();
    return json::from_cbor(bytes_.begin() + starts_[i], bytes_.begin() + static_cast<std::ptrdiff_t>(end));
  }
  void push(const json& item) {
    begin_item();
    json::to_cbor(item, bytes_);
  }
  // The next item is written into `bytes()` from here on. The store's size bound keeps offsets within 32 bits.
  void begin_item() { starts_.push_back(static_cast<std::uint32_t>(bytes_.size())); }
  std::string& bytes() { return bytes_; }

 private:
  std::string bytes_;
  std::vector<std::uint32_t> starts_;
};

// A store file as it is read: its lists held compact, every other member built.
struct Document {
  json rest = json::object();
  std::map<std::string, std::shared_ptr<CompactList>> lists;
};

// CBOR's head of a value: its major type and its number (a length, or the value itself).
void cbor_head(std::string& out, unsigned major, std::uint64_t n) {
  const auto put = [&](unsigned extra, int bytes) {
    out.push_back(static_cast<char>(major << 5 | extra));
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>(n >> (8 * i)));
  };
  if (n < 24) put(static_cast<unsigned>(n), 0);
  else if (n <= 0xff) put(24, 1);
  else if (n <= 0xffff) put(25, 2);
  else if (n <= 0xffffffff) put(26, 4);
  else put(27, 8);
}

// Reads the text into a Document as the library's parser hands over its pieces: each item of a list is
// written as CBOR as it comes, every other top-level member as CBOR that is built once it ends. As when the
// whole text is built, a member named twice is the last one.
class DocumentReader final : public json::json_sax_t {
 public:
  explicit DocumentReader(Document& doc) : doc_(doc) {}

  bool null() override { return scalar([](std::string& out) { out.push_back('\xf6'); }); }
  bool boolean(bool value) override {
    return scalar([value](std::string& out) { out.push_back(value ? '\xf5' : '\xf4'); });
  }
  bool number_integer(number_integer_t value) override {
    return scalar([value](std::string& out) {
      if (value >= 0) cbor_head(out, 0, static_cast<std::uint64_t>(value));
      else cbor_head(out, 1, static_cast<std::uint64_t>(-(value + 1)));
    });
  }
  bool number_unsigned(number_unsigned_t value) override {
    return scalar([value](std::string& out) { cbor_head(out, 0, value); });
  }
  bool number_float(number_float_t value, const string_t&) override {
    return scalar([value](std::string& out) {
      const auto bits = std::bit_cast<std::uint64_t>(static_cast<double>(value));
      out.push_back('\xfb');
      for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>(bits >> (8 * i)));
    });
  }
  bool string(string_t& value) override { return scalar([&value](std::string& out) { text(out, value); }); }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override {
    if (depth_ == 0) {
      depth_ = 1;
      return true;
    }
    return open('\xbf');  // a map of a length not given
  }
  bool key(string_t& value) override {
    if (depth_ == 1) key_ = value;
    else text(*out_, value);
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return false;
    if (depth_ == 1 && is_list_key(key_)) {
      doc_.rest.erase(key_);
      list_ = (doc_.lists[key_] = std::make_shared<CompactList>()).get();
      depth_ = 2;
      return true;
    }
    return open('\x9f');  // an array of a length not given
  }
  bool end_object() override { return end(); }
  bool end_array() override {
    if (list_ && depth_ == 2) {
      list_ = nullptr;
      depth_ = 1;
      return true;
    }
    return end();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  static void text(std::string& out, const std::string& value) {
    cbor_head(out, 3, value.size());
    out += value;
  }
  // Where a value that begins here is written.
  void place() {
    if (depth_ == 1) {
      member_.clear();
      out_ = &member_;
    } else if (list_ && depth_ == 2) {
      list_->begin_item();
      out_ = &list_->bytes();
    }
  }
  bool open(char head) {
    place();
    out_->push_back(head);
    ++depth_;
    return true;
  }
  template <class Write>
  bool scalar(Write write) {
    if (depth_ == 0) return false;  // the document is not an object
    place();
    write(*out_);
    if (depth_ == 1) end_member();
    return true;
  }
  bool end() {
    if (--depth_ == 0) return true;  // the document ends
    out_->push_back('\xff');
    if (depth_ == 1) end_member();
    return true;
  }
  void end_member() {
    doc_.lists.erase(key_);
    doc_.rest[key_] = json::from_cbor(member_);
  }

  Document& doc_;
  std::size_t depth_ = 0;  // arrays and objects open, the document's own counted
  std::string key_;        // of the top-level member being read
  CompactList* list_ = nullptr;
  std::string member_;
  std::string* out_ = nullptr;
};

class CalendarIds {
 public:
  void add(CalendarPtr calendar) { by_id_[calendar->id] = std::move(calendar); }
  CalendarPtr operator()(const json& object, const char* key) const {
    const auto id = text(object, key);
    if (!id) return nullptr;
    auto it = by_id_.find(*id);
    if (it == by_id_.end()) throw Damaged(fmt::format("unknown calendar {}", *id));
    return it->second;
  }

 private:
  std::map<std::string, CalendarPtr> by_id_;
};

Event event_of(const json& e, const CalendarIds& calendar) {
  Event event{.title = text(e, "title"), .location = text(e, "location"), .notes = text(e, "notes"),
              .start = date(e, "start"), .end = date(e, "end"), .all_day = value_or<bool>(e, "all_day", false),
              .calendar = calendar(e, "calendar")};
  if (auto it = e.find("attendees"); it != e.end() && !it->is_null()) {
    event.attendees.emplace();
    for (const json& a : *it) event.attendees->push_back({text(a, "name"), text(a, "url")});
  }
  return event;
}

Reminder reminder_of(const json& r, const CalendarIds& calendar) {
  Reminder reminder{.title = text(r, "title"), .notes = text(r, "notes"), .calendar = calendar(r, "list"),
                    .completed = value_or<bool>(r, "completed", false)};
  if (auto it = r.find("due"); it != r.end() && !it->is_null()) reminder.due = components(*it);
  return reminder;
}

Contact contact_of(const json& c, const CalendarIds&) {
  const json no_list = json::array();
  Contact contact{.given_name = text(c, "given_name"), .family_name = text(c, "family_name"),
                  .organization_name = text(c, "organization"), .job_title = text(c, "job_title"),
                  .email_addresses = texts(c, "emails"), .phone_numbers = texts(c, "phones")};
  for (const json& a : member(c, "addresses", no_list))
    contact.postal_addresses.push_back({text(a, "street").value_or(""), text(a, "city").value_or(""),
                                        text(a, "state").value_or(""), text(a, "postal_code").value_or(""),
                                        text(a, "country").value_or("")});
  return contact;
}

// The items of a file's compact lists, made one at a time as they are walked.
class FileItems final : public ItemSource {
 public:
  FileItems(const Document& doc, CalendarIds calendars) : calendars_(std::move(calendars)) {
    for (auto& [key, list] : doc.lists)
      if (const std::size_t i = index(key); i < lists_.size()) lists_[i] = list;
  }
  // Every item made once: a damaged one makes the file no store.
  void check() const {
    each_of<Event>(0, event_of, [](const Event&) { return true; });
    each_of<Reminder>(1, reminder_of, [](const Reminder&) { return true; });
    each_of<Contact>(2, contact_of, [](const Contact&) { return true; });
  }
  void events(const std::function<bool(const Event&)>& visit) const override { each_of<Event>(0, event_of, visit); }
  void reminders(const std::function<bool(const Reminder&)>& visit) const override {
    each_of<Reminder>(1, reminder_of, visit);
  }
  void contacts(const std::function<bool(const Contact&)>& visit) const override {
    each_of<Contact>(2, contact_of, visit);
  }

 private:
  static std::size_t index(const std::string& key) {
    return static_cast<std::size_t>(std::find(std::begin(list_keys), std::end(list_keys), key) - std::begin(list_keys));
  }
  template <class Item, class Make, class Visit>
  void each_of(std::size_t list, Make make, const Visit& visit) const {
    if (const auto& items = lists_[list])
      for (std::size_t i = 0; i < items->size(); ++i)
        if (!visit(make(items->at(i), calendars_))) return;
  }

  CalendarIds calendars_;
  std::array<std::shared_ptr<const CompactList>, std::size(list_keys)> lists_;
};

// Visits each value of a member read as a list: the items of a compact list, made one at a time, or else the
// values of the built member.
template <class Visit>
void each_value(const Document& doc, const char* key, const Visit& visit) {
  if (const auto it = doc.lists.find(key); it != doc.lists.end()) {
    for (std::size_t i = 0; i < it->second->size(); ++i) visit(it->second->at(i));
  } else {
    static const json no_list = json::array();
    for (const json& value : member(doc.rest, key, no_list)) visit(value);
  }
}

StoreData parse(const Document& doc) {
  const json& rest = doc.rest;
  if (!rest.is_object()) throw Damaged("not an object");
  StoreData data;
  if (auto v = text(rest, "system_version")) data.system = version(*v);
  const json none = json::object(), no_list = json::array();
  const json& authorization = member(rest, "authorization", none);
  const json& requests = member(rest, "requests", none);
  for (AccessKind kind : all_kinds) {
    if (authorization.contains(kind_key(kind))) data.status[kind] = integer<int>(authorization.at(kind_key(kind)));
    if (requests.contains(kind_key(kind))) data.answers[kind] = access_answer(requests.at(kind_key(kind)));
  }
  CalendarIds calendars;
  each_value(doc, "calendars", [&](const json& c) {
    auto calendar = std::make_shared<Calendar>();
    calendar->id = c.at("id").get<std::string>();
    calendar->title = text(c, "title");
    const std::string type = value_or<std::string>(c, "type", "event");
    if (type != "event" && type != "reminder") throw Damaged("bad calendar type");
    calendar->type = type == "event" ? EntityType::event : EntityType::reminder;
    calendar->allows_content_modifications = value_or<bool>(c, "writable", true);
    calendars.add(calendar);
    data.calendars.push_back(calendar);
  });
  const json& defaults = member(rest, "default_calendars", none);
  data.default_event_calendar = value_or<std::string>(defaults, "event", "");
  data.default_reminder_calendar = value_or<std::string>(defaults, "reminder", "");
  // A list held as a built value (of a document given whole, or one that is no array) is made at once.
  for (const json& e : member(rest, "events", no_list)) data.events.push_back(event_of(e, calendars));
  for (const json& r : member(rest, "reminders", no_list)) data.reminders.push_back(reminder_of(r, calendars));
  for (const json& c : member(rest, "contacts", no_list)) data.contacts.push_back(contact_of(c, calendars));
  data.fetch = fetch_answer(member(rest, "reminders_fetch", none));
  data.refuse_saves = value_or<bool>(rest, "refuse_saves", false);
  each_value(doc, "failing_searches", [&](const json& failing) {
    const std::string which = failing.get<std::string>();
    if (which == "name") data.fail_name_search = true;
    else if (which == "email") data.fail_email_search = true;
    else throw Damaged("bad failing search");
  });
  if (auto it = rest.find("enumeration_fails_after"); it != rest.end())
    data.fail_enumeration_after = integer<std::size_t>(*it);
  if (!doc.lists.empty()) {
    auto stored = std::make_shared<FileItems>(doc, std::move(calendars));
    stored->check();
    data.stored = std::move(stored);
  }
  return data;
}

std::optional<StoreData> read_store(const Document& document) {
  try {
    return parse(document);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// What a change did to a document.
enum class Applied {
  changed,
  held,      // the document already holds it
  no_place,  // the member it goes into is of another type: writing it would lose what the member holds
};

// The member a change goes into: absent or null, it is made of `type`; of another type, nothing.
json* member_for(Document& doc, const char* key, json::value_t type) {
  json& member = doc.rest[key];
  if (member.is_null()) member = json(type);
  return member.type() == type ? &member : nullptr;
}

// Writes one change into the document, in the file's own format. The store's reader reads a member of another
// type than the change needs (a list given as an object or a number, statuses given as a list) as best it can;
// the change cannot go into one, and the save fails instead of throwing.
Applied apply(Document& doc, const StoreChange& change) {
  // A list the change goes into: the compact one, or else the built member.
  const auto append = [&doc](const char* key, json item) {
    if (auto it = doc.lists.find(key); it != doc.lists.end()) {
      it->second->push(item);
      return Applied::changed;
    }
    json* list = member_for(doc, key, json::value_t::array);
    if (!list) return Applied::no_place;
    list->push_back(std::move(item));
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
  json* statuses = member_for(doc, "authorization", json::value_t::object);
  if (!statuses) return Applied::no_place;
  json& held = (*statuses)[kind_key(status.kind)];
  if (held == status.raw) return Applied::held;
  held = status.raw;
  return Applied::changed;
}

// A value's text as it stands `indent` spaces in.
std::string placed(const json& value, int indent) {
  std::string text = indent < 0 ? value.dump() : value.dump(2);
  if (indent <= 0) return text;
  std::string out;
  out.reserve(text.size());
  // A text within the value never holds a line break of its own (the writer escapes it).
  for (char c : text) {
    out += c;
    if (c == '\n') out.append(static_cast<std::size_t>(indent), ' ');
  }
  return out;
}

// The document's text as the library writes a whole value: members in the order of their names, indented by
// two spaces (or, when `indented` is false, with no space at all), followed by a line break. Nothing once it
// passes `bound`.
std::optional<std::string> document_text(const Document& doc, bool indented, std::size_t bound) {
  std::map<std::string, std::variant<const json*, const CompactList*>> members;
  for (const auto& [key, value] : doc.rest.items()) members[key] = &value;
  for (const auto& [key, list] : doc.lists) members[key] = list.get();
  const std::string open_member = indented ? "\n  " : "", between = indented ? ",\n  " : ",",
                    colon = indented ? ": " : ":";
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : members) {
    out += first ? open_member : between;
    first = false;
    out += json(key).dump() + colon;
    if (const auto* built = std::get_if<const json*>(&value)) {
      out += placed(**built, indented ? 2 : -1);
    } else {
      const CompactList& list = *std::get<const CompactList*>(value);
      out += '[';
      for (std::size_t i = 0; i < list.size(); ++i) {
        out += indented ? (i == 0 ? "\n    " : ",\n    ") : (i == 0 ? "" : ",");
        out += placed(list.at(i), indented ? 4 : -1);
        if (out.size() > bound) return std::nullopt;
      }
      if (indented && list.size() > 0) out += "\n  ";
      out += ']';
    }
    if (out.size() > bound) return std::nullopt;
  }
  if (indented && !members.empty()) out += '\n';
  out += "}\n";
  if (out.size() > bound) return std::nullopt;
  return out;
}

struct StoreFile {
  std::mutex mutex;
  std::string path;
};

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

// The file as a Document, or nothing when it cannot be read, is not JSON or passes a bound. The depth is
// measured on the bytes before the text is read: the library's reader with a callback, which could stop it
// there too, walks an object's whole parent each time the object ends (the square of a list's length).
std::optional<Document> read_document(const Place& file) {
  const auto bytes = read_bytes(file);
  if (!bytes || json_nesting_depth(*bytes, max_store_depth) > max_store_depth) return std::nullopt;
  Document doc;
  DocumentReader reader(doc);
  try {
    if (!json::sax_parse(*bytes, &reader)) return std::nullopt;
  } catch (const json::exception&) {
    return std::nullopt;
  }
  return doc;
}

// Other runs of the helper write the same file at the same time (the engine starts one per request). Each
// write holds an exclusive lock on "<file>.lock", beside the file the store path leads to and named after it
// (whatever path or link led there, runs that write one file take the same lock), from reading the file to
// renaming the new one over it, so no run replaces the file with a copy that lacks another run's change. The
// lock is on a file of its own: the store file's inode is replaced by every save, so a run that waited for a
// lock on it would hold a lock on a file that is no longer the store. The wait for it is bounded: in a folder
// others can write, any of them can make and hold that file, and a run that waits for good gives the engine
// no answer.
class WriteLock {
 public:
  // Never through a link: in a folder others can write, one planted under the lock's name would have this
  // run create or open a file of its choosing.
  WriteLock(const Place& store, std::chrono::milliseconds wait)
      : fd_(::openat(store.folder.get(), (store.name + ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                     0600)) {
    if (fd_ < 0) return;
    // Asked again and again, more slowly up to a few times a second: the lock has no wait with a time limit.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (auto pause = std::chrono::milliseconds(1);; pause = std::min(pause * 2, std::chrono::milliseconds(50))) {
      if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
      if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          pause, deadline - std::chrono::steady_clock::now()));
    }
    ::close(fd_);
    fd_ = -1;
  }
  ~WriteLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_;
};

// A name no other user of the folder can guess ahead of the write.
std::optional<std::string> random_suffix() {
  std::array<unsigned char, 12> bytes{};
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

// Writes `bytes` to a new file in the place's folder under a random name and renames it over the place's name.
bool replace_file(const Place& place, std::string_view bytes) {
  const int folder = place.folder.get();
  struct stat old {};
  const mode_t mode =
      ::fstatat(folder, place.name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 ? (old.st_mode & 07777) : 0644;
  // Made afresh under a random name, never through a link: a name another user could plant a link under
  // would have the write land in a file of their choosing.
  std::string temporary;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 8; ++attempt) {
    const auto suffix = random_suffix();
    if (!suffix) return false;
    temporary = fmt::format("{}.tmp-{}", place.name, *suffix);
    fd = ::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;
  bool ok = true;
  for (std::size_t done = 0; ok && done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::renameat(folder, temporary.c_str(), folder, place.name.c_str()) == 0;
  if (!ok) ::unlinkat(folder, temporary.c_str(), 0);
  return ok;
}

}  // namespace

std::optional<StoreData> read_store(const json& document) {
  return read_store(Document{.rest = document, .lists = {}});
}

bool write_file_atomically(const std::string& path, std::string_view bytes) {
  const auto place = store_place(path);
  return place && replace_file(*place, bytes);
}

std::unique_ptr<Platform> file_platform(const std::string& path, std::chrono::milliseconds lock_wait) {
  auto file = std::make_shared<StoreFile>();
  file->path = path;
  std::optional<StoreData> data;
  if (const auto place = store_place(path))
    if (auto doc = read_document(*place)) data = read_store(*doc);
  if (!data) return std::make_unique<MemoryPlatform>(unavailable_store());
  return std::make_unique<MemoryPlatform>(std::move(*data), [file, lock_wait](const StoreChange& change) {
    std::lock_guard lock(file->mutex);
    const auto place = store_place(file->path);
    if (!place) return false;
    WriteLock across_runs(*place, lock_wait);
    if (!across_runs.held()) return false;
    // The process must not end half way through replacing the file.
    std::lock_guard writing(exit_guard());
    // Read under the lock: the file as the last run that wrote it left it. One that is no longer a store is
    // not replaced by a copy of what this run read at its start.
    auto next = read_document(*place);
    if (!next || !read_store(*next)) return false;
    if (const Applied applied = apply(*next, change); applied != Applied::changed) return applied == Applied::held;
    // The file must stay readable: one past the size bound would be refused by every later run. Indenting
    // adds to every line, so a store near the bound is written without it.
    auto text = document_text(*next, true, max_store_bytes);
    if (!text) text = document_text(*next, false, max_store_bytes);
    return text && replace_file(*place, *text);
  });
}

std::unique_ptr<Platform> platform_from_environment() {
  const char* path = std::getenv(store_variable);
  if (!path || !*path) return std::make_unique<MemoryPlatform>(unavailable_store());
  return file_platform(path);
}

}  // namespace kavelo::pim
