#include "platform/url.hpp"

#include <arpa/inet.h>

#include <boost/url/parse.hpp>

#include "platform/text.hpp"

namespace kavelo {

std::expected<boost::urls::url_view, std::string> parse_url(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::unexpected(parsed.error().message());
  if (parsed->has_authority() && !parsed->encoded_path().empty() && !parsed->encoded_path().starts_with('/'))
    return std::unexpected(std::string("invalid authority"));
  return *parsed;
}

bool is_loopback_host(std::string_view host) {
  if (iequals(host, "localhost") || host == "::1" || host == "[::1]") return true;
  in_addr a{};
  return ::inet_pton(AF_INET, std::string(host).c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

}  // namespace kavelo
