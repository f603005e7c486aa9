// Origins of addresses: read from the scheme and authority alone, and none where they cannot be read.
#include "platform/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kavelo {
namespace {

TEST(UrlOrigin, IsReadFromTheSchemeAndAuthorityAlone) {
  const std::pair<const char*, std::optional<const char*>> cases[] = {
      {"http://127.0.0.1:8080/x", "http://127.0.0.1:8080"},
      {"HTTPS://Team.Example:443/a", "https://team.example"},
      {"http://[::1]:29677/x", "http://[::1]:29677"},
      {"http://[::FFFF:127.0.0.1]/", "http://[::ffff:127.0.0.1]"},
      {"kavelo-app://localhost/index.html", "kavelo-app://localhost"},
      {"http://user:pw@h:81/", "http://h:81"},
      // What follows the authority does not take part, however it is escaped.
      {"http://127.0.0.1:8080/x?%ff", "http://127.0.0.1:8080"},
      {"http://127.0.0.1:8080/x?%zz#%", "http://127.0.0.1:8080"},
      {"http://127.0.0.1:8080/a|b{c}?q=^`", "http://127.0.0.1:8080"},
      {"http://h?x", "http://h"},
      {"http://h#x", "http://h"},
      // A Blob's address is of the origin that made it, when that can be read.
      {"blob:http://127.0.0.1:8080/5a1c-77", "http://127.0.0.1:8080"},
      {"blob:http://[::1]:8/5a1c?%ff", "http://[::1]:8"},
      {"blob:null/5a1c-77", std::nullopt},
      {"blob:blob:http://h/x", std::nullopt},
      {"blob:", std::nullopt},
      // No host of its own, or one that cannot be read.
      {"about:blank", std::nullopt},
      {"about:srcdoc", std::nullopt},
      {"data:text/html,<p>", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"http:///x", std::nullopt},
      {"http://%zz/", std::nullopt},
      {"http://a%2eb/", std::nullopt},
      {"http://h:99999/", std::nullopt},
      {"http://h:0/", std::nullopt},
      {"http://h:x/", std::nullopt},
      {"http://[::1/", std::nullopt},
      {"not a url", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [url, text] : cases) {
    // All cases run inside one test, so each failure is labelled with the address that caused it.
    SCOPED_TRACE(url);
    // Both sides are turned into optional strings so that "no origin" and "no expected text"
    // compare equal, and a mismatch prints both values.
    const auto origin = url_origin(url);
    EXPECT_EQ(origin ? std::optional<std::string>(origin_text(*origin)) : std::nullopt,
              text ? std::optional<std::string>(*text) : std::nullopt);
  }
}

TEST(UrlOrigin, KeepsAnIpv6HostWithoutBracketsAndTheSchemesOwnPort) {
  // The host is held without its brackets, even though origin_text puts them back when printing.
  EXPECT_EQ(url_origin("http://[::1]:29677/x"), (Origin{"http", "::1", 29677}));
  // When no port is written, the scheme's default is filled in, here 80.
  EXPECT_EQ(url_origin("http://h/"), (Origin{"http", "h", 80}));
  EXPECT_EQ(url_origin("http://h:80/"), url_origin("http://h/"));
  EXPECT_EQ(url_origin("wss://h/"), (Origin{"wss", "h", 443}));
  // A scheme with no known default gets port 0, although an explicit ":0" makes the address have
  // no origin.
  EXPECT_EQ(url_origin("kavelo-app://localhost/"), (Origin{"kavelo-app", "localhost", 0}));
}

TEST(OneOrigin, TwoAddressesWithoutAnOriginAreNotOne) {
  // Each case gives two addresses and whether one_origin should call them the same origin. A blob
  // address counts as the origin inside it.
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"http://127.0.0.1:8080/x?%ff", "http://127.0.0.1:8080/", true},
      {"blob:http://127.0.0.1:8080/u", "http://127.0.0.1:8080/y", true},
      {"http://127.0.0.3:8080/x?%ff", "http://127.0.0.1:8080/x?%ff", false},
      {"http://localhost:8080/", "http://127.0.0.1:8080/", false},
      {"http://%zz/", "http://%zz/", false},
      {"about:blank", "about:blank", false},
      {"blob:null/a", "blob:null/a", false},
      {"data:,x", "data:,x", false},
      {"", "", false},
  };
  for (const auto& [a, b, one] : cases) {
    SCOPED_TRACE(std::string(a) + " " + b);
    // one_origin is false whenever either side has no origin, even when the two strings are
    // identical.
    EXPECT_EQ(one_origin(a, b), one);
  }
}

}  // namespace
}  // namespace kavelo
