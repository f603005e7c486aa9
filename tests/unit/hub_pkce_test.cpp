/*
 * Tests the PKCE and URL helpers of browser sign-in: the challenge, unpadded base64url, random
 * tokens, the authorize address, query parsing and host extraction. authorize() fixes every
 * argument except the endpoint, so the table rows differ only there.
 */
#include "src/team/pkce.hpp"

#include <gtest/gtest.h>

namespace kavelo {
namespace {

// The pairs appear in the order authorize_url writes them. Spaces become '+', ':' and '/' are
// percent-encoded, and '~' becomes %7E while '*', '-', '.' and '_' stay as they are. The nonce's é
// is written as its UTF-8 bytes, %C3%A9.
const char* const kPairs =
    "response_type=code&client_id=desk+top%2F1&redirect_uri=http%3A%2F%2F127.0.0.1%3A5001%2Foidc%2Fcallback"
    "&scope=openid+profile+email&code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"
    "&code_challenge_method=S256&state=st*-._%7E&nonce=n%C3%A9";

std::expected<std::string, std::string> authorize(std::string_view endpoint) {
  return authorize_url(endpoint, "desk top/1", "http://127.0.0.1:5001/oidc/callback",
                       "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM", "st*-._~", "n\u00e9");
}

TEST(Pkce, TheChallengeOfRfc7636AppendixB) {
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

// There is no '=' padding: 1, 2 and 3 bytes give 2, 3 and 4 characters. The bytes 0xfb 0xff split
// into the 6-bit values 62, 63 and 60, which this alphabet writes as '-', '_' and '8'.
TEST(Pkce, Base64urlWithoutPadding) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"foob", "Zm9vYg"}, {"\xfb\xff", "-_8"}, {"\xff\xfe\xfd", "__79"},
  };
  for (const auto& c : cases) EXPECT_EQ(base64url(c.in), c.out) << c.in;
}

// Each 3 bytes give 4 characters, so 48 bytes become 64 and 18 become 24. Two draws must differ,
// and every challenge is 43 characters, the unpadded length of a 32-byte digest.
TEST(Pkce, TokenLengthsAndAlphabet) {
  struct Case {
    std::size_t bytes, chars;
  } cases[] = {{48, 64}, {18, 24}};
  for (const auto& c : cases) {
    auto a = random_token(c.bytes), b = random_token(c.bytes);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), c.chars);
    EXPECT_NE(*a, *b);
    EXPECT_EQ(a->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
    EXPECT_EQ(pkce_challenge(*a).size(), 43u);
  }
}

// The endpoint's own query is kept and the pairs follow after '&'. A lone '?' counts as no query,
// a fragment moves after the pairs, the scheme is lower-cased, and a bare host gets "/". A
// non-https scheme and an address that does not parse get different texts.
TEST(Pkce, AuthorizeUrlTable) {
  const std::string pairs = kPairs;
  struct Case {
    std::string endpoint;
    std::expected<std::string, std::string> out;
  } cases[] = {
      {"https://tamrel.example/oauth/authorize", "https://tamrel.example/oauth/authorize?" + pairs},
      {"https://tamrel.example/authorize?prompt=login", "https://tamrel.example/authorize?prompt=login&" + pairs},
      {"https://tamrel.example/authorize?", "https://tamrel.example/authorize?" + pairs},
      {"https://tamrel.example/authorize#frag", "https://tamrel.example/authorize?" + pairs + "#frag"},
      {"https://tamrel.example/a?x=1#f", "https://tamrel.example/a?x=1&" + pairs + "#f"},
      {"HTTPS://tamrel.example/authorize", "https://tamrel.example/authorize?" + pairs},
      {"https://tamrel.example", "https://tamrel.example/?" + pairs},
      {"http://tamrel.example/authorize", std::unexpected("De server gaf een onveilig inlogadres.")},
      {"ftp://tamrel.example/authorize", std::unexpected("De server gaf een onveilig inlogadres.")},
      {"tamrel.example/authorize", std::unexpected("Ongeldig inlogadres van de server.")},
      {"https://", std::unexpected("Ongeldig inlogadres van de server.")},
      {"https://tamrel.example/a b", std::unexpected("Ongeldig inlogadres van de server.")},
      {"", std::unexpected("Ongeldig inlogadres van de server.")},
  };
  for (const auto& c : cases) {
    auto got = authorize(c.endpoint);
    EXPECT_EQ(got, c.out) << c.endpoint << " gave " << (got ? *got : got.error());
  }
}

// A later duplicate wins, empty segments are skipped, a key without '=' gets an empty value, and
// only the first '=' splits a pair. '+' and %20 decode to a space, a malformed escape stays as
// written, and invalid UTF-8 becomes U+FFFD.
TEST(Pkce, ParseQueryTable) {
  struct Case {
    std::string query;
    QueryParams params;
  } cases[] = {
      {"", {}},
      {"code=abc&state=xyz", {{"code", "abc"}, {"state", "xyz"}}},
      {"code=1&code=2", {{"code", "2"}}},
      {"error&&state=s", {{"error", ""}, {"state", "s"}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"q=a+b%20c%2B", {{"q", "a b c+"}}},
      {"bad=%zz%4", {{"bad", "%zz%4"}}},
      {"n%C3%A9=%E2%82%AC", {{"n\u00e9", "\u20ac"}}},
      {"x=%FF", {{"x", "\ufffd"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_query(c.query), c.params) << c.query;
}

// A scheme is required. A bracketed host gives what lies inside the brackets, even when the
// closing bracket is missing; any other host gives what lies before the next ':' or '/', with a
// user part kept.
TEST(Pkce, UrlHostTable) {
  struct Case {
    std::string address;
    std::optional<std::string> host;
  } cases[] = {
      {"https://team.example:8443/x", "team.example"},
      {"https://team.example", "team.example"},
      {"https://[fe80::1]:8443/", "fe80::1"},
      {"https://[::1", "::1"},
      {"https://user@team.example:1", "user@team.example"},
      {"https://a.example://b.example", "a.example"},
      {"team.example:8443", std::nullopt},
      {"https://", std::nullopt},
      {"https://:8443", std::nullopt},
      {"https://[]:1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(url_host(c.address), c.host) << c.address;
}

}  // namespace
}  // namespace kavelo
