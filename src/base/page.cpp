/*
 * Turns page addresses into origins and socket addresses. window_origin writes scheme, host and
 * port. page_origin rewrites a localhost host on top of that, and same_origin, window_shows and
 * main_window_shows all compare through page_origin. host_addresses maps a URL's host to
 * sockaddr_storage values without blocking, and a caller that can wait runs settle_host_of first
 * so the shared lookup already has an answer.
 */
#include "src/base/page.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <fmt/format.h>

#include <cstring>

#include "platform/host_lookup.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"
#include "src/base/navigation.hpp"

namespace kavelo {
namespace {

// The storage is zero-initialised and the port is stored in network byte order, so 443 is written
// as bytes 0x01 0xBB.
sockaddr_storage ipv4(in_addr host, std::uint16_t port) {
  sockaddr_storage a{};
  auto& in = reinterpret_cast<sockaddr_in&>(a);
  in.sin_family = AF_INET;
  in.sin_addr = host;
  in.sin_port = htons(port);
  return a;
}

sockaddr_storage ipv6(const in6_addr& host, std::uint16_t port) {
  sockaddr_storage a{};
  auto& in6 = reinterpret_cast<sockaddr_in6&>(a);
  in6.sin6_family = AF_INET6;
  in6.sin6_addr = host;
  in6.sin6_port = htons(port);
  return a;
}

}  // namespace

std::optional<std::string> page_origin(std::string_view url) {
  auto origin = window_origin(url);
  if (!origin) return std::nullopt;
  const auto host = origin->find("://") + 3;
  if (origin->compare(host, 10, "localhost:") == 0) origin->replace(host, 9, "127.0.0.1");
  return origin;
}

std::optional<std::string> window_origin(std::string_view url) {
  // A page's rights come from the server that delivered its document; a blob: document was made by a page.
  if (url.size() >= 5 && iequals(url.substr(0, 5), "blob:")) return std::nullopt;
  const auto origin = url_origin(url);
  if (!origin) return std::nullopt;
  const bool ipv6 = origin->host.find(':') != std::string::npos;
  return fmt::format("{}://{}:{}", origin->scheme, ipv6 ? "[" + origin->host + "]" : origin->host, origin->port);
}

bool same_origin(std::string_view url, std::string_view other) {
  const auto origin = page_origin(url);
  // Without the first check, two addresses with no origin would compare equal as two empty
  // optionals.
  return origin && origin == page_origin(other);
}

bool window_shows(std::string_view window_url, std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return same_origin(window_url, base);
}

bool main_window_shows(const AppHandle& app, std::string_view base) {
  if (!app.has_windows()) return false;
  auto url = app.windows().current_url(std::string(kMainWindow));
  return url && window_shows(*url, base);
}

std::optional<std::vector<sockaddr_storage>> host_addresses(std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed) return std::nullopt;
  std::uint16_t port = 0;
  if (parsed->has_port()) {
    const auto number = parse_unsigned(parsed->port(), 65535);
    // An explicit port 0 is refused, and with no port https gets 443 and every other scheme gets
    // 80.
    if (!number || *number == 0) return std::nullopt;
    port = static_cast<std::uint16_t>(*number);
  } else {
    port = parsed->scheme_id() == boost::urls::scheme::https ? 443 : 80;
  }
  switch (parsed->host_type()) {
    case boost::urls::host_type::ipv4: {
      in_addr host{};
      const auto bytes = parsed->host_ipv4_address().to_bytes();
      std::memcpy(&host, bytes.data(), 4);
      return std::vector{ipv4(host, port)};
    }
    case boost::urls::host_type::ipv6: {
      in6_addr host{};
      const auto bytes = parsed->host_ipv6_address().to_bytes();
      std::memcpy(&host, bytes.data(), 16);
      return std::vector{ipv6(host, port)};
    }
    case boost::urls::host_type::name: {
      // A name is what the program's one lookup makes of it, as for the web views' gate; never waited for
      // here (the main thread asks): a name whose answer is not known yet stands for nothing known.
      auto addresses = host_answer_now(parsed->host(), port);
      if (!addresses) return std::nullopt;
      return std::move(*addresses);
    }
    default: return std::nullopt;
  }
}

Task<void> settle_host_of(std::string url) {
  auto parsed = parse_url(url);
  // Literal addresses need no lookup, and the result is dropped because the point is only that
  // host_answer_now then has an answer.
  if (!parsed || parsed->host_type() != boost::urls::host_type::name) co_return;
  (void)co_await look_up_host(parsed->host(), 0, kHostLookupLimit);
}

}  // namespace kavelo
