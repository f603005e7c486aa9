// A JSON document held as one byte string in a compact form, read in place. A store file is nearly all small
// values (millions of `{}` items, attendees, addresses): built as a library value each takes some hundred
// bytes, where here it takes about as many bytes as in the text. Only what a command reads is made into the
// helper's own items. A change is written into the text the document was read from, which keeps the rest of it
// byte for byte.
//
// The form: each value begins with a head byte, CBOR's (a major type in the top three bits, then a number:
// below 24 the number itself, 24 to 27 saying that 1, 2, 4 or 8 bytes follow with it, most significant first).
// Scalars are CBOR's (0 unsigned, 1 negative, 3 text of that many bytes, 7 with 20/21 false/true, 22 null and
// 27 a double). Arrays (4) and objects (5) always take 26, and the 4-byte number is the byte length of what
// follows, so a reader steps over a container at once; an object's contents are key text, value, key text,
// value, in the file's order.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kavelo::pim::compact {

enum class Kind { null, boolean, unsigned_number, signed_number, float_number, text, array, object };

// A value of a document, valid while the document's bytes are.
class Value {
 public:
  Value(const std::string& bytes, std::size_t at) : bytes_(&bytes), at_(at) {}

  Kind kind() const;
  bool is_object() const { return kind() == Kind::object; }
  bool is_null() const { return kind() == Kind::null; }
  // Each of these is the value itself for its own kind only (a caller checks the kind first).
  bool boolean() const;
  std::uint64_t unsigned_number() const;
  std::int64_t signed_number() const;
  double float_number() const;
  std::string_view text() const;

  // The member named `key` (the last of that name, as the library keeps it), or nothing, also for a value
  // that is not an object.
  std::optional<Value> find(std::string_view key) const;

  // Visits what a range-for over the library's value visits: an array's items in order, an object's values
  // in the order of their keys (the last of each name), nothing for null, and any other value itself once.
  // `visit` answers false to stop.
  template <class Visit>
  void each(const Visit& visit) const;
  // Visits an object's keys and values in the file's order, each one given, until `visit` answers false.
  void each_member(const std::function<bool(std::string_view, Value)>& visit) const;

  // Where the value ends in the document's bytes.
  std::size_t end() const;
  std::size_t offset() const { return at_; }
  const std::string& bytes() const { return *bytes_; }

 private:
  struct Head {
    unsigned major;
    std::uint64_t number;
    std::size_t size;  // of the head itself
  };
  Head head() const;
  void each_value(const std::function<bool(Value)>& visit) const;

  const std::string* bytes_;
  std::size_t at_;
};

template <class Visit>
void Value::each(const Visit& visit) const {
  each_value([&](Value v) { return visit(v); });
}

// A document in the compact form.
class Document {
 public:
  Value root() const { return Value(*bytes_, 0); }
  const std::shared_ptr<const std::string>& bytes() const { return bytes_; }

  // The document of a JSON text, or nothing when the text is not JSON or its outermost value not an object.
  static std::optional<Document> read(std::string_view text);
  // The document of a value built by the library (tests and callers that already hold one).
  static Document of(const nlohmann::json& value);

 private:
  explicit Document(std::string bytes) : bytes_(std::make_shared<const std::string>(std::move(bytes))) {}
  std::shared_ptr<const std::string> bytes_;
};

// A change to one member of the outermost object (the last of that name, the one a reader takes): `item`
// appended to the member's list (an absent or null member becomes a list of it), or the member's member `key`
// set to `item` (an absent or null member becomes an object of it).
struct Edit {
  std::string member;
  std::optional<std::string> key;  // nothing: append
  nlohmann::json item;
};

// A text with one change made in it, as the three pieces it is written from: the bytes before the change, what the
// change writes, and the bytes after it (both views into the text it was made from). A store's text is written
// from them as it stands, never copied whole first.
struct EditedText {
  std::string_view before;
  std::string inserted;
  std::string_view after;
};

// `text`, the JSON text `doc` was read from, with `edit` made in it: every other byte stays as it stands (numbers
// as they were written, members of one name, a byte-order mark, the spacing), and only the item and what holds it
// are written anew. Nothing when the member is of a type the change cannot go into, or when the text would pass
// `bound` bytes.
std::optional<EditedText> edited_text(std::string_view text, const Document& doc, const Edit& edit,
                                      std::size_t bound);

}  // namespace kavelo::pim::compact
