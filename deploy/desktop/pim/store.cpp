#include "store.hpp"

#include <initializer_list>
#include <string_view>

namespace kavelo::pim {
namespace {

std::string join_present(std::initializer_list<std::string_view> parts, char separator) {
  std::string text;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (!text.empty()) text += separator;
    text += part;
  }
  return text;
}

}  // namespace

std::string format_postal_address(const PostalAddress& a) {
  // The mailing layout of this machine's stand-in: street, then city, state and postal code, then country.
  return join_present({a.street, join_present({a.city, a.state, a.postal_code}, ' '), a.country}, '\n');
}

}  // namespace kavelo::pim
