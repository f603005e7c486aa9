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

// An object's members in the order of their keys, the last of each name: the key and where its value begins.
using Members = std::vector<std::pair<std::string_view, std::size_t>>;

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
  Members members;
  bool in_order = true;
  object.each_member([&](std::string_view key, Value value) {
    if (!members.empty() && !(members.back().first < key)) in_order = false;
    members.emplace_back(key, value.offset());
    return true;
  });
  if (in_order) return members;
  std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Of the members of one name, the last stands (the sort kept their order).
  Members out;
  out.reserve(members.size());
  for (std::size_t i = 0; i < members.size(); ++i)
    if (i + 1 == members.size() || members[i + 1].first != members[i].first) out.push_back(members[i]);
  return out;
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
      for (const auto& [key, offset] : sorted_members(*this))
        if (!visit(Value(*bytes_, offset))) return;
      return;
    default: visit(*this); return;
  }
}

std::optional<Document> Document::read(std::string_view text) {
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

struct PastBound {};

// Writes values as the library's dump does, checking the bound as it goes.
class Writer {
 public:
  Writer(bool indented, std::size_t bound) : indented_(indented), bound_(bound) {}

  void value(const Value& v, int indent) {
    switch (v.kind()) {
      case Kind::array: {
        container('[', ']', indent, [&](const auto& each) {
          v.each([&](Value item) {
            each([&] { value(item, indent + 2); });
            return true;
          });
        });
        return;
      }
      case Kind::object: object(v, indent, nullptr, {}); return;
      case Kind::null: built(json(nullptr), indent); return;
      case Kind::boolean: built(json(v.boolean()), indent); return;
      case Kind::unsigned_number: built(json(v.unsigned_number()), indent); return;
      case Kind::signed_number: built(json(v.signed_number()), indent); return;
      case Kind::float_number: built(json(v.float_number()), indent); return;
      case Kind::text: built(json(std::string(v.text())), indent); return;
    }
  }

  // An object whose member `over` (when given) is written by `write_over`, in its place among the keys.
  void object(const Value& v, int indent, const std::string* over, const std::function<void(int)>& write_over) {
    Members members = sorted_members(v);
    std::ptrdiff_t over_at = -1;
    if (over) {
      const auto it = std::lower_bound(members.begin(), members.end(), std::string_view(*over),
                                       [](const auto& m, std::string_view key) { return m.first < key; });
      over_at = it - members.begin();
      if (it == members.end() || it->first != *over) members.insert(it, {*over, 0});
    }
    container('{', '}', indent, [&](const auto& each) {
      for (std::size_t i = 0; i < members.size(); ++i)
        each([&] {
          built(json(std::string(members[i].first)), 0);
          out_ += indented_ ? ": " : ":";
          if (static_cast<std::ptrdiff_t>(i) == over_at) write_over(indent + 2);
          else value(Value(v.bytes(), members[i].second), indent + 2);
        });
    });
  }

  // A value the library built, placed `indent` spaces in.
  void built(const json& value, int indent) {
    const std::string text = indented_ ? value.dump(2) : value.dump();
    for (char c : text) {
      out_ += c;
      // A text within the value never holds a line break of its own (the writer escapes it).
      if (c == '\n') out_.append(static_cast<std::size_t>(indent), ' ');
    }
    check();
  }

  // The items of an array, then `more`.
  void array_and(const Value& v, int indent, const json& more) {
    container('[', ']', indent, [&](const auto& each) {
      v.each([&](Value item) {
        each([&] { value(item, indent + 2); });
        return true;
      });
      each([&] { built(more, indent + 2); });
    });
  }

  std::string take() { return std::move(out_); }

 private:
  // `items` calls the function it is given once per element, with what writes the element.
  template <class Items>
  void container(char open, char close, int indent, const Items& items) {
    out_ += open;
    bool first = true;
    items([&](const auto& write) {
      if (!first) out_ += ',';
      first = false;
      if (indented_) {
        out_ += '\n';
        out_.append(static_cast<std::size_t>(indent + 2), ' ');
      }
      write();
    });
    if (indented_ && !first) {
      out_ += '\n';
      out_.append(static_cast<std::size_t>(indent), ' ');
    }
    out_ += close;
    check();
  }
  void check() const {
    if (out_.size() > bound_) throw PastBound{};
  }

  bool indented_;
  std::size_t bound_;
  std::string out_;
};

}  // namespace

std::optional<std::string> text_of(const Value& value, bool indented, std::size_t bound, const std::optional<Edit>& edit) {
  Writer writer(indented, bound);
  try {
    if (!edit || !value.is_object()) {
      writer.value(value, 0);
      return writer.take();
    }
    writer.object(value, 0, &edit->member, [&](int indent) {
      const std::optional<Value> held = value.find(edit->member);
      const bool empty = !held || held->is_null();
      if (!edit->key) {
        if (empty) writer.built(json::array({edit->item}), indent);
        else if (held->kind() == Kind::array) writer.array_and(*held, indent, edit->item);
        else throw std::logic_error("an item appended to a member that is no list");
      } else if (empty) {
        writer.built(json{{*edit->key, edit->item}}, indent);
      } else if (held->is_object()) {
        writer.object(*held, indent, &*edit->key, [&](int inner) { writer.built(edit->item, inner); });
      } else {
        throw std::logic_error("a member set in a value that is no object");
      }
    });
    return writer.take();
  } catch (const PastBound&) {
    return std::nullopt;
  }
}

}  // namespace kavelo::pim::compact
