// Which page a window shows: its origin, and the addresses of this computer its host stands for.
#include "src/base/page.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/url.hpp"

namespace kavelo {
namespace {

// Each row pairs an address with the origin window_origin should give. A found origin is
// lower-cased and always carries a port, with the scheme's own filled in when none is written
// (https 443, ftp 21, kavelo-app 0). Path and query are dropped, even a query that does not
// decode. Blob, about and file addresses, and text that is no address, give none.
TEST(WindowOrigin, Table) {
  const std::pair<const char*, std::optional<const char*>> cases[] = {
      {"http://127.0.0.1:4321/chat?x=1", "http://127.0.0.1:4321"},
      {"https://Team.Example/a", "https://team.example:443"},
      {"http://localhost/", "http://localhost:80"},
      {"ws://h", "ws://h:80"},
      {"wss://h", "wss://h:443"},
      {"ftp://h/f", "ftp://h:21"},
      {"kavelo-app://localhost/index.html", "kavelo-app://localhost:0"},
      {"http://[::1]:8/", "http://[::1]:8"},
      {"http://127.0.0.1:4321/x?%ff", "http://127.0.0.1:4321"},
      {"blob:http://127.0.0.1:4321/u", std::nullopt},
      {"about:blank", std::nullopt},
      {"blob:null/u", std::nullopt},
      {"file:///x", std::nullopt},
      {"not a url", std::nullopt},
  };
  for (const auto& [url, origin] : cases) {
    SCOPED_TRACE(url);
    // Both branches of the conditional need one type, so the row's text is wrapped as an optional
    // string before it is compared.
    EXPECT_EQ(window_origin(url), origin ? std::optional<std::string>(*origin) : std::nullopt);
  }
}

TEST(WindowShows, LocalhostAndTrailingSlashesDoNotCount) {
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"http://localhost:4321/chat", "http://127.0.0.1:4321/", true},
      {"http://127.0.0.1:4321/", "http://localhost:4321//", true},
      {"http://127.0.0.1:4321/", "http://127.0.0.1:4322", false},
      {"https://127.0.0.1:4321/", "http://127.0.0.1:4321", false},
      {"http://127.0.0.1/", "http://127.0.0.1", true},  // port 80, named or not
      {"http://localhost.example:4321/", "http://127.0.0.1:4321", false},
      {"http://[::1]:4321/", "http://localhost:4321", false},
      {"kavelo-app://localhost/index.html", "http://127.0.0.1:8765", false},
  };
  for (const auto& [window, base, shows] : cases) {
    SCOPED_TRACE(window);
    EXPECT_EQ(window_shows(window, base), shows) << base;
  }
}

// "host:port" of each address, as the system writes them.
std::vector<std::string> shown(const std::vector<sockaddr_storage>& addresses) {
  // Builds the text the table expects. An IPv6 host is put in brackets so that its colons stay
  // apart from the port's.
  std::vector<std::string> out;
  for (const auto& a : addresses) {
    // INET6_ADDRSTRLEN is long enough for the text of either family, so one buffer serves both.
    char text[INET6_ADDRSTRLEN] = {};
    if (a.ss_family == AF_INET) {
      const auto& in = reinterpret_cast<const sockaddr_in&>(a);
      ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
      // Ports are held in network byte order; ntohs turns them back before printing.
      out.push_back(std::string(text) + ":" + std::to_string(ntohs(in.sin_port)));
    } else {
      const auto& in6 = reinterpret_cast<const sockaddr_in6&>(a);
      ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
      out.push_back("[" + std::string(text) + "]:" + std::to_string(ntohs(in6.sin6_port)));
    }
  }
  return out;
}

// One judgement of "this computer" for the failover, the engine's supervisor and the local network bridge:
// every spelling that a connection takes to this computer, and nothing that would have to be looked up.
TEST(NamesThisComputer, EverySpellingThatReachesThisComputer) {
  // Numeric forms count without any lookup. "127.1" fills the missing parts with zeros, and
  // 2130706433 is 127·16777216 + 1, which is 127.0.0.1. 0x7f is 127, and the wildcard addresses
  // count as well.
  for (const char* host : {"localhost", "LOCALHOST.", "chat.localhost", "127.0.0.1", "127.1", "2130706433",
                           "0x7f.0.0.1", "0.0.0.0", "::1", "[::1]", "::", "[::]", "::ffff:127.0.0.1",
                           "[::ffff:7f00:1]"})
    EXPECT_TRUE(names_this_computer(host)) << host;
  for (const char* host : {"example.com", "localhost.example", "10.0.0.1", "128.0.0.1", "fe80::1", "[2001:db8::1]",
                           "::ffff:10.0.0.1", ""})
    EXPECT_FALSE(names_this_computer(host)) << host;
}

// One rule of this computer's names, for the gate, the page rights, the upkeep and the HTTP client.
TEST(ThisComputersName, LocalhostInEveryFormAndNothingElse) {
  // The name counts when its last label is localhost, in any letter case and with any number of
  // trailing dots. A name that only contains it, or a literal address, does not.
  for (const char* host : {"localhost", "LocalHost", "localhost.", "LOCALHOST..", "chat.localhost", "a.b.Localhost."})
    EXPECT_TRUE(is_this_computers_name(host)) << host;
  for (const char* host : {"notlocalhost", "localhost.example", "localhost-2", "127.0.0.1", "::1", "", "."})
    EXPECT_FALSE(is_this_computers_name(host)) << host;
}

// A localhost name gives both loopbacks, IPv4 first, at the scheme's port when none is named.
// 3325256711 reads directly as 198·2^24 + 51·2^16 + 100·2^8 + 7, which is 198.51.100.7. Port 0
// gives nothing.
TEST(HostAddresses, EveryAddressAHostStandsForAndNoneForANameThatDoesNotResolve) {
  using List = std::optional<std::vector<std::string>>;
  const std::pair<const char*, List> cases[] = {
      {"http://localhost:8765/chat", List({"127.0.0.1:8765", "[::1]:8765"})},
      {"http://LocalHost/", List({"127.0.0.1:80", "[::1]:80"})},
      {"https://localhost", List({"127.0.0.1:443", "[::1]:443"})},
      {"http://127.0.0.1:4321", List({"127.0.0.1:4321"})},
      {"http://[::1]:4321/", List({"[::1]:4321"})},
      {"http://127.0.0.2:9/", List({"127.0.0.2:9"})},
      {"http://engine.localhost:8765", List({"127.0.0.1:8765", "[::1]:8765"})},
      {"http://LOCALHOST.:8765", List({"127.0.0.1:8765", "[::1]:8765"})},
      // Names the resolver reads without asking anyone.
      {"http://2130706433:8765", List({"127.0.0.1:8765"})},
      {"http://3325256711/", List({"198.51.100.7:80"})},
      {"http://engine.invalid:8765", std::nullopt},
      {"http://localhost.example:8765", std::nullopt},
      {"http://127.0.0.1:0", std::nullopt},
      {"not an address", std::nullopt},
  };
  for (const auto& [url, expected] : cases) {
    SCOPED_TRACE(url);
    const auto addresses = host_addresses(url);
    // A failed lookup maps to nullopt, so "no addresses" and an empty list are told apart.
    EXPECT_EQ(addresses ? List(shown(*addresses)) : std::nullopt, expected);
  }
}

}  // namespace
}  // namespace kavelo
