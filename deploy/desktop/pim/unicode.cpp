#include "unicode.hpp"

#include <memory>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

namespace kavelo::pim {
namespace {

icu::UnicodeString decode(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

icu::UnicodeString decomposed(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  icu::UnicodeString out;
  if (U_SUCCESS(status)) out = nfd->normalize(decode(text), status);
  return U_SUCCESS(status) ? out : decode(text);
}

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

// Finds `part` in `text` at a whole-character match; with `anchored` only at the start.
bool find(std::string_view text, std::string_view part, bool anchored) {
  const icu::UnicodeString haystack = decomposed(text);
  const icu::UnicodeString needle = decomposed(part);
  if (needle.isEmpty()) return true;
  icu::BreakIterator& breaks = characters();
  breaks.setText(haystack);
  const Detach detach{breaks};
  for (int32_t at = haystack.indexOf(needle); at >= 0; at = haystack.indexOf(needle, at + 1)) {
    if (anchored && at != 0) return false;
    if (breaks.isBoundary(at) && breaks.isBoundary(at + needle.length())) return true;
    if (anchored) return false;
  }
  return false;
}

}  // namespace

std::string lower(std::string_view text) {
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

bool is_utf8(std::string_view text) { return valid_utf8(text) == text; }

bool canonically_equal(std::string_view a, std::string_view b) {
  return a == b || decomposed(a) == decomposed(b);
}

bool contains(std::string_view text, std::string_view part) { return find(text, part, false); }

bool starts_with(std::string_view text, std::string_view part) { return find(text, part, true); }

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
