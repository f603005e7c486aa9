/*
 * Parses URLs, judges whether a host reaches this computer, and reduces addresses to comparable
 * origins. url_origin strips a leading "blob:" and hands the rest to authority_origin. That
 * function parses only the scheme and authority through parse_url, then lower-cases the host and
 * fills in the port. origin_text and one_origin build on that result.
 */
#include "platform/url.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "platform/text.hpp"

namespace kavelo {

std::expected<boost::urls::url_view, std::string> parse_url(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::unexpected(parsed.error().message());
  // With an authority, a path not starting with "/" can only come from the parser ending the host
  // early, so the whole text is refused.
  if (parsed->has_authority() && !parsed->encoded_path().empty() && !parsed->encoded_path().starts_with('/'))
    return std::unexpected(std::string("invalid authority"));
  return *parsed;
}

bool is_this_computers_name(std::string_view host) {
  while (host.ends_with('.')) host.remove_suffix(1);
  constexpr std::string_view kName = "localhost";
  // The name must end in "localhost" and either be exactly that or have a dot before it. So
  // "chat.localhost" passes (index 4 is '.'), while "mylocalhost" fails ('y' precedes).
  if (host.size() < kName.size() || !iequals(host.substr(host.size() - kName.size()), kName)) return false;
  return host.size() == kName.size() || host[host.size() - kName.size() - 1] == '.';
}

bool names_this_computer(std::string_view text) {
  std::string host(text);
  // Brackets are removed so "[::1]" reaches inet_pton as "::1".
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  if (is_this_computers_name(host)) return true;
  while (host.ends_with('.')) host.pop_back();
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char ch) { return std::tolower(ch); });
  // The whole 127.x.x.x and 0.x.x.x blocks count, judged by the top octet of the host-order
  // number.
  auto local_v4 = [](std::uint32_t address) { return (address >> 24) == 127 || (address >> 24) == 0; };
  in_addr v4{};
  // inet_aton accepts the short and numeric spellings ("127.1", "2130706433", "0x7f.0.0.1"), so
  // each reduces to one 32-bit number.
  if (::inet_aton(host.c_str(), &v4) != 0) return local_v4(ntohl(v4.s_addr));
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_UNSPECIFIED(&v6)) return true;
  std::uint32_t embedded = 0;
  std::memcpy(&embedded, v6.s6_addr + 12, 4);
  return (IN6_IS_ADDR_V4MAPPED(&v6) || IN6_IS_ADDR_V4COMPAT(&v6)) && local_v4(ntohl(embedded));
}

namespace {

std::uint16_t scheme_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return 0;
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char ch) { return std::tolower(ch); });
  return out;
}

// The origin of an address that is not a blob: address.
std::optional<Origin> authority_origin(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || url.substr(colon + 1, 2) != "//") return std::nullopt;
  // The authority ends where the path, query or fragment begins; only the part before takes part.
  const auto end = url.find_first_of("/?#", colon + 3);
  // Only the text before the first "/", "?" or "#" is parsed, so escapes in the path cannot change
  // the origin.
  auto head = parse_url(url.substr(0, end));
  if (!head || !head->has_authority()) return std::nullopt;
  Origin origin{lower(head->scheme()), {}, 0};
  if (origin.scheme == "blob") return std::nullopt;
  switch (head->host_type()) {
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::name:
      origin.host = lower(head->encoded_host());
      break;
    case boost::urls::host_type::ipv6:
      origin.host = lower(head->host_address());
      break;
    default:
      return std::nullopt;
  }
  // An escaped host is not one a web view writes; what it would name is not known here.
  if (origin.host.empty() || origin.host.find('%') != std::string::npos) return std::nullopt;
  if (head->has_port() && !head->port().empty()) {
    const auto port = parse_unsigned(head->port(), 65535);
    // Port 0 is refused because 0 stands for no port in Origin.
    if (!port || *port == 0) return std::nullopt;
    origin.port = static_cast<std::uint16_t>(*port);
  } else {
    origin.port = scheme_port(origin.scheme);
  }
  return origin;
}

}  // namespace

std::optional<Origin> url_origin(std::string_view url) {
  constexpr std::string_view kBlob = "blob:";
  // Matched in any case. A blob inside a blob is refused by the scheme check in authority_origin.
  if (url.size() >= kBlob.size() && iequals(url.substr(0, kBlob.size()), kBlob))
    return authority_origin(url.substr(kBlob.size()));
  return authority_origin(url);
}

std::string origin_text(const Origin& origin) {
  std::string text = origin.scheme + "://";
  text += origin.host.find(':') == std::string::npos ? origin.host : "[" + origin.host + "]";
  if (origin.port != 0 && origin.port != scheme_port(origin.scheme)) text += ":" + std::to_string(origin.port);
  return text;
}

bool one_origin(std::string_view url, std::string_view other) {
  const auto a = url_origin(url);
  // Two addresses without an origin compare unequal, because a is tested first.
  return a && a == url_origin(other);
}

std::string encode_path_segment(std::string_view id) {
  // '.' is dropped from the kept set so a segment of "." or ".." is escaped and cannot name a
  // parent or the same folder.
  static constexpr auto kept = boost::urls::unreserved_chars - '.';
  return boost::urls::encode(id, kept);
}

std::optional<std::string> percent_decode(std::string_view text) {
  // Malformed escapes fail this check, giving nothing rather than partly decoded text.
  auto checked = boost::urls::make_pct_string_view(text);
  if (!checked) return std::nullopt;
  return checked->decode();
}

}  // namespace kavelo
