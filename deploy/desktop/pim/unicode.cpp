#include "unicode.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>

#include <unicode/brkiter.h>
#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>
#include <unicode/utext.h>

namespace kavelo::pim {
namespace {

icu::UnicodeString decode(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

// A run of combining marks this long is put in canonical order here rather than by ICU. No language writes
// one; a longer one is hostile input.
constexpr int32_t short_run = 32;

// The code points of a piece's canonical decomposition, each character's own decomposition in turn. A copy
// walks on from where the original stood.
class Decomposition {
 public:
  Decomposition(const icu::UnicodeString& piece, const icu::Normalizer2& nfd) : piece_(&piece), nfd_(&nfd) {}
  // The next code point, or U_SENTINEL at the end.
  UChar32 next() {
    if (in_mapping_ < mapping_.length()) {
      const UChar32 d = mapping_.char32At(in_mapping_);
      in_mapping_ += U16_LENGTH(d);
      return d;
    }
    if (at_ >= piece_->length()) return U_SENTINEL;
    const UChar32 c = piece_->char32At(at_);
    at_ += U16_LENGTH(c);
    if (!nfd_->getDecomposition(c, mapping_)) {
      mapping_.remove();
      in_mapping_ = 0;
      return c;
    }
    in_mapping_ = 0;
    return next();
  }

 private:
  const icu::UnicodeString* piece_;
  const icu::Normalizer2* nfd_;
  int32_t at_ = 0;
  icu::UnicodeString mapping_;
  int32_t in_mapping_ = 0;
};

// Appends the canonical decomposition of `piece`, which begins at a normalisation boundary, with every run of
// combining marks put in order of combining class (0 to 255) by a counting sort, which keeps the order of marks
// of one class. A run is walked twice, once to count the code units of each class and once to put each mark in
// its place in `out`, so sorting a run of any length holds nothing beside `out`.
void append_in_order(icu::UnicodeString& out, const icu::UnicodeString& piece, const icu::Normalizer2& nfd) {
  Decomposition walk(piece, nfd);
  for (;;) {
    const Decomposition run = walk;
    std::array<int32_t, 257> first{};
    UChar32 c;
    uint8_t ccc = 0;
    while ((c = walk.next()) != U_SENTINEL && (ccc = nfd.getCombiningClass(c)) != 0) first[ccc + 1u] += U16_LENGTH(c);
    for (std::size_t k = 1; k < first.size(); ++k) first[k] += first[k - 1];
    if (const int32_t units = first.back(); units > 0) {
      const int32_t base = out.length(), need = base + units;
      // Grown by half at least, as appending grows it: a text of many runs is not copied once per run.
      const int32_t capacity = out.getCapacity();
      char16_t* buffer = out.getBuffer(need <= capacity ? -1 : std::max(need, capacity + capacity / 2));
      if (!buffer) return;
      Decomposition again = run;
      for (int32_t placed = 0; placed < units;) {
        const UChar32 mark = again.next();
        int32_t& at = first[nfd.getCombiningClass(mark)];
        U16_APPEND_UNSAFE(buffer + base, at, mark);
        placed += U16_LENGTH(mark);
      }
      out.releaseBuffer(need);
    }
    if (c == U_SENTINEL) return;
    out.append(c);
  }
}

// The canonical decomposition (NFD) of the text. ICU's normaliser puts each combining mark in place by
// walking back over the marks before it, which costs the square of a run's length: a segment (a character
// and the marks that follow it) with a run longer than `short_run` is decomposed by `append_in_order`, the
// rest by ICU.
icu::UnicodeString decomposed(std::string_view text) {
  const icu::UnicodeString in = decode(text);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status)) return in;
  // Most text is in that form already, up to a point the normaliser finds in one quick pass.
  const int32_t ready = nfd->spanQuickCheckYes(in, status);
  if (U_FAILURE(status)) return in;
  if (ready == in.length()) return in;
  icu::UnicodeString out(in, 0, ready), piece;
  // Each piece begins at a boundary, so the normalised pieces are only put side by side.
  const auto append_normalized = [&](int32_t from, int32_t to) {
    nfd->normalize(in.tempSubStringBetween(from, to), piece, status);
    out.append(piece);
  };
  int32_t written = ready, segment = ready, marks = 0;
  for (int32_t at = ready; at < in.length();) {
    const UChar32 c = in.char32At(at);
    if (nfd->hasBoundaryBefore(c)) {
      segment = at;
      marks = 0;
    } else if (++marks > short_run) {
      append_normalized(written, segment);
      int32_t end = at;
      while (end < in.length() && !nfd->hasBoundaryBefore(in.char32At(end))) end += U16_LENGTH(in.char32At(end));
      append_in_order(out, in.tempSubStringBetween(segment, end), *nfd);
      written = segment = at = end;
      marks = 0;
      continue;
    }
    at += U16_LENGTH(c);
  }
  append_normalized(written, in.length());
  return U_SUCCESS(status) ? out : in;
}

std::u16string units(const icu::UnicodeString& text) { return std::u16string(text.getBuffer(), text.length()); }

// The iterator keeps a reference to its text; a call that is done with it leaves it on an empty one.
struct Detach {
  icu::BreakIterator& breaks;
  ~Detach() {
    static const icu::UnicodeString no_text;
    breaks.setText(no_text);
  }
};

// One character-break iterator per thread; making one loads rules and costs far more than a search.
icu::BreakIterator& characters() {
  thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
    UErrorCode status = U_ZERO_ERROR;
    return std::unique_ptr<icu::BreakIterator>(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  }();
  return *iterator;
}

// Whether positions of a text lie between user-perceived characters. Between two characters below U+0300
// (Latin and its controls) there is always a boundary, but inside a carriage return and line feed. Elsewhere
// the iterator answers; it only moves forward and each boundary it passes is kept, so all questions about
// one text cost one pass over it together, in any order below the furthest position asked so far.
class Boundaries {
 public:
  explicit Boundaries(const icu::UnicodeString& text) : text_(text) {}

  bool at(int32_t position) {
    const int32_t length = text_.length();
    if (position == 0 || position == length) return true;
    const char16_t before = text_[position - 1], after = text_[position];
    if (before < 0x300 && after < 0x300) return before != u'\r' || after != u'\n';
    if (!breaks_) {
      breaks_.emplace(characters());
      breaks_->breaks.setText(text_);
      marks_.resize(static_cast<std::size_t>(length) + 1);
    }
    while (reached_ < position) {
      const int32_t next = breaks_->breaks.next();
      reached_ = next == icu::BreakIterator::DONE ? length : next;
      marks_[static_cast<std::size_t>(reached_)] = true;
    }
    return marks_[static_cast<std::size_t>(position)];
  }

 private:
  const icu::UnicodeString& text_;
  std::optional<Detach> breaks_;  // the thread's iterator, once it is needed
  int32_t reached_ = 0;
  std::vector<bool> marks_;
};

}  // namespace

std::string lower(std::string_view text) {
  // Well-formed text is mapped from UTF-8 to UTF-8, with no copy of it in UTF-16 on the way: a text may be as long
  // as a store.
  if (is_utf8(text)) {
    std::string out;
    out.reserve(text.size());
    icu::StringByteSink<std::string> sink(&out);
    UErrorCode status = U_ZERO_ERROR;
    icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink, nullptr,
                              status);
    if (U_SUCCESS(status)) return out;
  }
  icu::UnicodeString value = decode(text);
  value.toLower(icu::Locale::getRoot());
  std::string out;
  value.toUTF8String(out);
  return out;
}

std::string valid_utf8(std::string_view text) {
  // Decoding puts U+FFFD in place of every ill-formed sequence, and well-formed text goes both ways unchanged.
  std::string out;
  decode(text).toUTF8String(out);
  return out;
}

bool is_utf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int64_t>(text.size());
  for (int64_t at = 0; at < length;) {
    UChar32 c;
    // Ill-formed sequences (overlong forms and surrogates among them) give a negative value.
    U8_NEXT(bytes, at, length, c);
    if (c < 0) return false;
  }
  return true;
}

Pattern::Pattern(std::string_view part) : needle_(units(decomposed(part))), border_(needle_.size(), 0) {
  for (std::size_t i = 1, k = 0; i < needle_.size(); ++i) {
    while (k > 0 && needle_[i] != needle_[k]) k = static_cast<std::size_t>(border_[k - 1]);
    if (needle_[i] == needle_[k]) ++k;
    border_[i] = static_cast<std::int32_t>(k);
  }
}

bool Pattern::found_in(std::string_view text) const {
  if (needle_.empty()) return true;
  const icu::UnicodeString haystack = decomposed(text);
  const char16_t* units = haystack.getBuffer();
  const auto m = static_cast<int32_t>(needle_.size());
  std::optional<Boundaries> boundaries;
  for (int32_t i = 0, k = 0; i < haystack.length(); ++i) {
    while (k > 0 && units[i] != needle_[static_cast<std::size_t>(k)]) k = border_[static_cast<std::size_t>(k - 1)];
    if (units[i] == needle_[static_cast<std::size_t>(k)]) ++k;
    if (k < m) continue;
    // A match of code units counts only where it begins and ends between user-perceived characters.
    if (!boundaries) boundaries.emplace(haystack);
    if (boundaries->at(i + 1 - m) && boundaries->at(i + 1)) return true;
    k = border_[static_cast<std::size_t>(k - 1)];
  }
  return false;
}

bool Pattern::equals(std::string_view text) const { return units(decomposed(text)) == needle_; }

WordStarts::WordStarts(const std::vector<std::string>& words) {
  for (const std::string& word : words) {
    const icu::UnicodeString text = decomposed(word);
    std::int32_t node = 0;
    for (int32_t i = 0; i < text.length(); ++i) {
      auto& next = nodes_[static_cast<std::size_t>(node)].next;
      const auto it = std::lower_bound(next.begin(), next.end(), text[i],
                                       [](const auto& edge, char16_t unit) { return edge.first < unit; });
      if (it != next.end() && it->first == text[i]) {
        node = it->second;
        continue;
      }
      const auto child = static_cast<std::int32_t>(nodes_.size());
      next.insert(it, {text[i], child});
      nodes_.emplace_back();
      node = child;
    }
    if (node != 0 && nodes_[static_cast<std::size_t>(node)].word < 0)
      nodes_[static_cast<std::size_t>(node)].word = static_cast<std::int32_t>(count_++);
  }
}

void WordStarts::each_beginning(std::string_view word, const std::function<void(std::size_t)>& found) const {
  // A word of ASCII alone is its own decomposition, and each of its characters is one user-perceived character:
  // it is walked as it stands, without the cost of decomposing it and finding its character boundaries (a name of
  // millions of one-letter words takes that cost millions of times).
  if (std::all_of(word.begin(), word.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::int32_t node = 0;
    for (std::size_t i = 0;; ++i) {
      if (const auto ends = nodes_[static_cast<std::size_t>(node)].word; ends >= 0) found(static_cast<std::size_t>(ends));
      if (i == word.size()) return;
      const auto& next = nodes_[static_cast<std::size_t>(node)].next;
      const auto unit = static_cast<char16_t>(word[i]);
      const auto it = std::lower_bound(next.begin(), next.end(), unit,
                                       [](const auto& edge, char16_t u) { return edge.first < u; });
      if (it == next.end() || it->first != unit) return;
      node = it->second;
    }
  }
  const icu::UnicodeString text = decomposed(word);
  Boundaries boundaries(text);
  std::int32_t node = 0;
  for (int32_t i = 0;; ++i) {
    if (const auto ends = nodes_[static_cast<std::size_t>(node)].word; ends >= 0 && boundaries.at(i))
      found(static_cast<std::size_t>(ends));
    if (i == text.length()) return;
    const auto& next = nodes_[static_cast<std::size_t>(node)].next;
    const auto it = std::lower_bound(next.begin(), next.end(), text[i],
                                     [](const auto& edge, char16_t unit) { return edge.first < unit; });
    if (it == next.end() || it->first != text[i]) return;
    node = it->second;
  }
}

bool canonically_equal(std::string_view a, std::string_view b) { return a == b || Pattern(b).equals(a); }

bool contains(std::string_view text, std::string_view part) { return Pattern(part).found_in(text); }

std::string first_characters(std::string_view text, std::size_t count) {
  UErrorCode status = U_ZERO_ERROR;
  UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  if (U_FAILURE(status)) return std::string(text);
  icu::BreakIterator& breaks = characters();
  std::size_t cut = text.size();
  {
    breaks.setText(utext, status);
    const Detach detach{breaks};
    if (U_SUCCESS(status)) {
      int32_t at = breaks.first();
      for (std::size_t n = 0; n < count && at != icu::BreakIterator::DONE; ++n) at = breaks.next();
      // Over UTF-8 text the iterator's positions are byte offsets.
      if (at != icu::BreakIterator::DONE) cut = static_cast<std::size_t>(at);
    }
  }
  utext_close(utext);
  return std::string(text.substr(0, cut));
}

}  // namespace kavelo::pim
