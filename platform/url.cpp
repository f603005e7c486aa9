#include "platform/url.hpp"

#include <boost/url/parse.hpp>

namespace kavelo {

std::expected<boost::urls::url_view, std::string> parse_url(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::unexpected(parsed.error().message());
  if (parsed->has_authority() && !parsed->encoded_path().empty() && !parsed->encoded_path().starts_with('/'))
    return std::unexpected(std::string("invalid authority"));
  return *parsed;
}

}  // namespace kavelo
