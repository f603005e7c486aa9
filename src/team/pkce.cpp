/*
 * Builds the small pieces of a PKCE sign-in. Random tokens come from OpenSSL's RAND_bytes and
 * leave as unpadded base64url, and the S256 challenge is the base64url of the verifier's SHA-256
 * digest. authorize_url parses the endpoint, lowers its scheme and host, refuses anything but
 * https, and appends eight form-encoded pairs to the query. parse_query splits a callback query on
 * '&' and '=' before form_decode turns each part back into text. url_host cuts the host out of an
 * address as plain text. The functions share no state.
 */
#include "src/team/pkce.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <boost/url/url.hpp>

#include <algorithm>
#include <array>
#include <vector>

#include "platform/text.hpp"
#include "platform/url.hpp"
#include "src/base/pin.hpp"

namespace kavelo {

namespace {

// Answers -1 for a non-hex character, so that form_decode can check both digits before it consumes
// a percent sign.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "+" is a space, "%" and two hexadecimal digits a byte; anything else stays as it is. Bytes that are not
// UTF-8 become U+FFFD.
std::string form_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      // The high digit times 16 plus the low one: "%2F" gives 2*16+15 = 47, a '/'.
      bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  return utf8_lossy(bytes);
}

// Only A to Z change; bytes above 127 pass untouched, whatever the locale.
void ascii_lower(std::string& text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
}

}  // namespace

// 32 bytes give 44 base64 characters, one of them '=' padding, so the token has 43 characters.
std::expected<std::string, std::string> random_token(std::size_t n) {
  std::vector<unsigned char> buffer(n, 0);
  if (RAND_bytes(buffer.data(), static_cast<int>(buffer.size())) != 1) return std::unexpected(std::string(kNoRandomText));
  return base64url(std::string_view(reinterpret_cast<const char*>(buffer.data()), buffer.size()));
}

std::string base64url(std::string_view bytes) {
  // EVP_EncodeBlock writes four characters for each started group of three bytes, plus a closing
  // NUL, hence the extra one: 5 bytes need 4*((5+2)/3)+1 = 9.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  // The count returned leaves out the NUL, which this drops.
  out.resize(static_cast<std::size_t>(written));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::string pkce_challenge(std::string_view verifier) {
  const auto digest = sha256_digest(verifier);
  return base64url(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string form_urlencode(std::string_view text) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Letters, digits and * - . _ pass; a space becomes '+'; any other byte, including each byte of
  // a multi-byte character, becomes %XX in upper case: ':' (0x3A) gives "%3A".
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  return out;
}

std::expected<std::string, std::string> authorize_url(std::string_view endpoint, std::string_view client_id,
                                                      std::string_view redirect_uri, std::string_view challenge,
                                                      std::string_view state, std::string_view nonce) {
  const std::string invalid = "Ongeldig inlogadres van de server.";
  auto parsed = parse_url(endpoint);
  if (!parsed) return std::unexpected(invalid);
  boost::urls::url url(*parsed);
  // Browsers read a web address case-blind in its scheme and host, and write both in lower case.
  std::string scheme(url.scheme());
  ascii_lower(scheme);
  // An http or https address must have a host. Any other scheme, and an http address that has a
  // host, then fails the https check below with the unsafe message.
  const bool web = scheme == "https" || scheme == "http";
  if (web && (!url.has_authority() || url.encoded_host().empty())) return std::unexpected(invalid);
  if (scheme != "https") return std::unexpected(std::string("De server gaf een onveilig inlogadres."));
  url.set_scheme(scheme);
  std::string host(url.encoded_host());
  ascii_lower(host);
  url.set_encoded_host(host);
  if (url.port() == "443") url.remove_port();
  if (url.encoded_path().empty()) url.set_path_absolute(true);

  const std::array<std::pair<std::string_view, std::string_view>, 8> pairs = {{
      {"response_type", "code"},
      {"client_id", client_id},
      {"redirect_uri", redirect_uri},
      {"scope", "openid profile email"},
      {"code_challenge", challenge},
      {"code_challenge_method", "S256"},
      {"state", state},
      {"nonce", nonce},
  }};
  // An existing query is kept as it is encoded, and the pairs follow it after '&'.
  std::string query(url.has_query() ? std::string(url.encoded_query()) : std::string());
  for (const auto& [key, value] : pairs) {
    if (!query.empty()) query += '&';
    query += form_urlencode(key);
    query += '=';
    query += form_urlencode(value);
  }
  url.set_encoded_query(query);
  return std::string(url.buffer());
}

QueryParams parse_query(std::string_view query) {
  QueryParams params;
  while (!query.empty()) {
    const auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Empty pieces, as in "a=1&&b=2", are skipped; the loop has already moved past them.
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    // Decoding after the split keeps an encoded "%26" or "%3D" inside its name or value. A piece
    // without '=' gets an empty value.
    std::string name = form_decode(piece.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1));
    params.insert_or_assign(std::move(name), std::move(value));
  }
  return params;
}

std::optional<std::string> url_host(std::string_view address) {
  const auto sep = address.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view rest = address.substr(sep + 3);
  rest = rest.substr(0, rest.find("://"));
  rest = rest.substr(0, rest.find('/'));
  std::string_view host;
  if (rest.starts_with('[')) {
    rest.remove_prefix(1);
    host = rest.substr(0, rest.find(']'));
  } else {
    host = rest.substr(0, rest.find(':'));
  }
  if (host.empty()) return std::nullopt;
  return std::string(host);
}

}  // namespace kavelo
