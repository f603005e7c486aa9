#include "compact_json.hpp"

#include <algorithm>
#include <bit>
#include <functional>
#include <stdexcept>
#include <vector>

namespace kavelo::pim::compact {
namespace {

using nlohmann::json;

constexpr unsigned major_unsigned = 0, major_negative = 1, major_text = 3, major_array = 4, major_object = 5,
                   major_simple = 7;
constexpr unsigned simple_false = 20, simple_true = 21, simple_null = 22, simple_double = 27;
// A container's head: its major type, 26, and the byte length of its contents in four bytes.
constexpr std::size_t container_head = 5;

// CBOR's head of a value: its major type and its number (a length, or the value itself), in as few bytes as
// the number needs.
void put_head(std::string& out, unsigned major, std::uint64_t n) {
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

// Writes values in the compact form, containers as they open and close.
class Encoder {
 public:
  void null() { out_.push_back(static_cast<char>(major_simple << 5 | simple_null)); }
  void boolean(bool value) { out_.push_back(static_cast<char>(major_simple << 5 | (value ? simple_true : simple_false))); }
  void signed_number(std::int64_t value) {
    if (value >= 0) put_head(out_, major_unsigned, static_cast<std::uint64_t>(value));
    else put_head(out_, major_negative, static_cast<std::uint64_t>(-(value + 1)));
  }
  void unsigned_number(std::uint64_t value) { put_head(out_, major_unsigned, value); }
  void float_number(double value) {
    const auto bits = std::bit_cast<std::uint64_t>(value);
    out_.push_back(static_cast<char>(major_simple << 5 | simple_double));
    for (int i = 7; i >= 0; --i) out_.push_back(static_cast<char>(bits >> (8 * i)));
  }
  void text(std::string_view value) {
    put_head(out_, major_text, value.size());
    out_ += value;
  }
  void open(unsigned major) {
    out_.push_back(static_cast<char>(major << 5 | 26));
    open_.push_back(out_.size());
    out_.append(4, '\0');
  }
  // The store's size bound keeps every length within four bytes.
  void close() {
    const std::size_t at = open_.back();
    open_.pop_back();
    const auto length = static_cast<std::uint32_t>(out_.size() - at - 4);
    for (int i = 0; i < 4; ++i) out_[at + static_cast<std::size_t>(i)] = static_cast<char>(length >> (8 * (3 - i)));
  }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
  std::vector<std::size_t> open_;  // where each open container's length goes
};

// Reads a text into the compact form as the library's parser hands over its pieces; the outermost value must
// be an object.
class TextReader final : public json::json_sax_t {
 public:
  bool null() override { return scalar([&] { out_.null(); }); }
  bool boolean(bool value) override { return scalar([&] { out_.boolean(value); }); }
  bool number_integer(number_integer_t value) override { return scalar([&] { out_.signed_number(value); }); }
  bool number_unsigned(number_unsigned_t value) override { return scalar([&] { out_.unsigned_number(value); }); }
  bool number_float(number_float_t value, const string_t&) override {
    return scalar([&] { out_.float_number(value); });
  }
  bool string(string_t& value) override { return scalar([&] { out_.text(value); }); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(major_object); }
  bool key(string_t& value) override {
    out_.text(value);
    return true;
  }
  bool start_array(std::size_t) override { return depth_ > 0 && open(major_array); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  std::string take() { return out_.take(); }

 private:
  template <class Write>
  bool scalar(Write write) {
    if (depth_ == 0) return false;
    write();
    return true;
  }
  bool open(unsigned major) {
    ++depth_;
    out_.open(major);
    return true;
  }
  bool close() {
    --depth_;
    out_.close();
    return true;
  }

  Encoder out_;
  std::size_t depth_ = 0;
};

void encode(Encoder& out, const json& value) {
  switch (value.type()) {
    case json::value_t::null: out.null(); return;
    case json::value_t::boolean: out.boolean(value.get<bool>()); return;
    case json::value_t::number_integer: out.signed_number(value.get<std::int64_t>()); return;
    case json::value_t::number_unsigned: out.unsigned_number(value.get<std::uint64_t>()); return;
    case json::value_t::number_float: out.float_number(value.get<double>()); return;
    case json::value_t::string: out.text(value.get_ref<const std::string&>()); return;
    case json::value_t::array:
      out.open(major_array);
      for (const json& item : value) encode(out, item);
      out.close();
      return;
    case json::value_t::object:
      out.open(major_object);
      for (const auto& [key, member] : value.items()) {
        out.text(key);
        encode(out, member);
      }
      out.close();
      return;
    case json::value_t::binary:
    case json::value_t::discarded: break;
  }
  throw std::invalid_argument("a value JSON has no text for");
}

// An object's members in the order of their keys, the last of each name: where each key begins. Four bytes a
// member (the store's size bound keeps every place within them): an object of millions of tiny members (`"":0`,
// five bytes in the file) is sorted in less room than the file takes.
using Members = std::vector<std::uint32_t>;

}  // namespace

Value::Head Value::head() const {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>((*bytes_)[at_ + i]); };
  const unsigned first = byte(0);
  Head h{.major = first >> 5, .number = first & 31u, .size = 1};
  if (h.number < 24) return h;
  const int follow = 1 << (h.number - 24);  // 24..27: 1, 2, 4 or 8 bytes
  h.number = 0;
  for (int i = 1; i <= follow; ++i) h.number = h.number << 8 | byte(static_cast<std::size_t>(i));
  h.size += static_cast<std::size_t>(follow);
  return h;
}

Kind Value::kind() const {
  const unsigned first = static_cast<unsigned char>((*bytes_)[at_]);
  switch (first >> 5) {
    case major_unsigned: return Kind::unsigned_number;
    case major_negative: return Kind::signed_number;
    case major_text: return Kind::text;
    case major_array: return Kind::array;
    case major_object: return Kind::object;
    default: break;
  }
  switch (first & 31u) {
    case simple_false:
    case simple_true: return Kind::boolean;
    case simple_double: return Kind::float_number;
    default: return Kind::null;
  }
}

bool Value::boolean() const { return (static_cast<unsigned char>((*bytes_)[at_]) & 31u) == simple_true; }
std::uint64_t Value::unsigned_number() const { return head().number; }
std::int64_t Value::signed_number() const { return -1 - static_cast<std::int64_t>(head().number); }
double Value::float_number() const { return std::bit_cast<double>(head().number); }

std::string_view Value::text() const {
  const Head h = head();
  return std::string_view(*bytes_).substr(at_ + h.size, h.number);
}

std::size_t Value::end() const {
  const Head h = head();
  switch (h.major) {
    case major_text:
    case major_array:
    case major_object: return at_ + h.size + h.number;
    default: return at_ + h.size;
  }
}

void Value::each_member(const std::function<bool(std::string_view, Value)>& visit) const {
  const std::size_t stop = end();
  for (std::size_t at = at_ + container_head; at < stop;) {
    const Value key(*bytes_, at), value(*bytes_, key.end());
    if (!visit(key.text(), value)) return;
    at = value.end();
  }
}

std::optional<Value> Value::find(std::string_view key) const {
  if (kind() != Kind::object) return std::nullopt;
  std::optional<Value> found;
  each_member([&](std::string_view name, Value value) {
    if (name == key) found = value;
    return true;
  });
  return found;
}

namespace {

Members sorted_members(const Value& object) {
  const std::string& bytes = object.bytes();
  const auto key = [&bytes](std::uint32_t at) { return Value(bytes, at).text(); };
  Members members;
  bool in_order = true;
  for (std::size_t at = object.offset() + container_head, stop = object.end(); at < stop;) {
    const Value name(bytes, at);
    if (!members.empty() && !(key(members.back()) < name.text())) in_order = false;
    members.push_back(static_cast<std::uint32_t>(at));
    at = Value(bytes, name.end()).end();
  }
  if (in_order) return members;
  std::stable_sort(members.begin(), members.end(), [&](std::uint32_t a, std::uint32_t b) { return key(a) < key(b); });
  // Of the members of one name, the last stands (the sort kept their order).
  std::size_t kept = 0;
  for (std::size_t i = 0; i < members.size(); ++i)
    if (i + 1 == members.size() || key(members[i + 1]) != key(members[i])) members[kept++] = members[i];
  members.resize(kept);
  members.shrink_to_fit();
  return members;
}

}  // namespace

void Value::each_value(const std::function<bool(Value)>& visit) const {
  switch (kind()) {
    case Kind::null: return;
    case Kind::array:
      for (std::size_t at = at_ + container_head, stop = end(); at < stop;) {
        const Value item(*bytes_, at);
        if (!visit(item)) return;
        at = item.end();
      }
      return;
    case Kind::object:
      for (const std::uint32_t key : sorted_members(*this))
        if (!visit(Value(*bytes_, Value(*bytes_, key).end()))) return;
      return;
    default: visit(*this); return;
  }
}

std::optional<Document> Document::read(std::string_view text) {
  // The library's reader takes a NUL byte for the end of the text and would leave whatever follows it unread: a
  // text that holds one is no JSON (none can stand in a JSON text, inside a string or out).
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  TextReader reader;
  try {
    if (!json::sax_parse(text, &reader)) return std::nullopt;
  } catch (const json::exception&) {
    return std::nullopt;
  }
  return Document(reader.take());
}

Document Document::of(const json& value) {
  Encoder out;
  encode(out, value);
  return Document(out.take());
}

namespace {

// Places in a JSON text the reader has taken whole (so every string ends and every bracket is closed).
bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_space(std::string_view text, std::size_t at) {
  while (at < text.size() && space(text[at])) ++at;
  return at;
}

// Just past the string whose opening quote is at `at`.
std::size_t string_end(std::string_view text, std::size_t at) {
  for (++at; at < text.size(); ++at) {
    if (text[at] == '\\') ++at;
    else if (text[at] == '"') return at + 1;
  }
  return text.size();
}

// Just past the value that begins at `at`.
std::size_t value_end(std::string_view text, std::size_t at) {
  if (text[at] == '"') return string_end(text, at);
  if (text[at] == '{' || text[at] == '[') {
    for (std::size_t depth = 0; at < text.size();) {
      const char c = text[at];
      if (c == '"') {
        at = string_end(text, at);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      else if ((c == '}' || c == ']') && --depth == 0) return at + 1;
      ++at;
    }
    return text.size();
  }
  while (at < text.size() && !space(text[at]) && text[at] != ',' && text[at] != ']' && text[at] != '}') ++at;
  return at;
}

struct Span {
  std::size_t begin, end;
};

// The entries of the list or object that opens at `open`, in order: `visit` gets each one's number and where
// its value lies. Returns where the last one ends, or just past the bracket when there is none.
template <class Visit>
std::size_t each_entry(std::string_view text, std::size_t open, const Visit& visit) {
  const bool object = text[open] == '{';
  std::size_t at = skip_space(text, open + 1), last = open + 1;
  for (std::size_t n = 0; at < text.size() && text[at] != '}' && text[at] != ']'; ++n) {
    if (object) at = skip_space(text, skip_space(text, string_end(text, at)) + 1);  // past the key and its colon
    const Span value{at, value_end(text, at)};
    visit(n, value);
    last = value.end;
    at = skip_space(text, value.end);
    if (at < text.size() && text[at] == ',') at = skip_space(text, at + 1);
  }
  return last;
}

// The number, in the file's order, of the last member called `key` (the one a reader takes).
std::optional<std::size_t> member_number(const Value& object, std::string_view key) {
  std::optional<std::size_t> found;
  std::size_t n = 0;
  object.each_member([&](std::string_view name, Value) {
    if (name == key) found = n;
    ++n;
    return true;
  });
  return found;
}

// Where the member called `key` of the object that opens at `open` lies, as the document reads it, or nothing;
// with where the object's last member ends.
std::pair<std::optional<Span>, std::size_t> member_span(std::string_view text, std::size_t open, const Value& object,
                                                        std::string_view key) {
  const auto wanted = member_number(object, key);
  std::optional<Span> found;
  const std::size_t last = each_entry(text, open, [&](std::size_t n, Span value) {
    if (wanted && n == *wanted) found = value;
  });
  return {found, last};
}

}  // namespace

std::optional<EditedText> edited_text(std::string_view text, const Document& doc, const Edit& edit,
                                      std::size_t bound) {
  const Value root = doc.root();
  const std::string item = edit.item.dump();
  const auto member = [](std::string_view key, std::string_view value) {
    return json(std::string(key)).dump() + ":" + std::string(value);
  };
  // What the member becomes where it is absent or null.
  const std::string fresh = edit.key ? "{" + member(*edit.key, item) + "}" : "[" + item + "]";
  // A byte-order mark, then the outermost object.
  const std::size_t open = skip_space(text, text.starts_with("\xef\xbb\xbf") ? 3 : 0);
  const auto [held, root_last] = member_span(text, open, root, edit.member);
  const std::optional<Value> held_value = root.find(edit.member);
  Span replaced;
  std::string inserted;
  if (!held || !held_value) {
    replaced = {root_last, root_last};
    inserted = (root_last == open + 1 ? "" : ",") + member(edit.member, fresh);
  } else if (held_value->is_null()) {
    replaced = *held;
    inserted = fresh;
  } else if (!edit.key && held_value->kind() == Kind::array) {
    const std::size_t last = each_entry(text, held->begin, [](std::size_t, Span) {});
    replaced = {last, last};
    inserted = (last == held->begin + 1 ? "" : ",") + item;
  } else if (edit.key && held_value->is_object()) {
    const auto [value, last] = member_span(text, held->begin, *held_value, *edit.key);
    if (value) {
      replaced = *value;
      inserted = item;
    } else {
      replaced = {last, last};
      inserted = (last == held->begin + 1 ? "" : ",") + member(*edit.key, item);
    }
  } else {
    return std::nullopt;  // a member of a type the change cannot go into
  }
  if (text.size() - (replaced.end - replaced.begin) + inserted.size() > bound) return std::nullopt;
  return EditedText{.before = text.substr(0, replaced.begin), .inserted = std::move(inserted),
                    .after = text.substr(replaced.end)};
}

}  // namespace kavelo::pim::compact
