// The small pure pieces of signing in through a server's identity provider (authorization code with PKCE,
// method S256): random tokens, base64url, the code challenge, the authorize URL, and the reader of the
// browser's callback query. Also `url_host`, the host of a server address. Only `random_token` touches the
// outside world (the secure random source).
#pragma once
#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kavelo {

inline constexpr std::string_view kNoRandomText = "Geen willekeurige getallen beschikbaar.";

// `n` bytes of the secure random source in base64url. Error: "Geen willekeurige getallen beschikbaar.".
std::expected<std::string, std::string> random_token(std::size_t n);

// Base64url (RFC 4648 section 5) without "=" padding.
std::string base64url(std::string_view bytes);

// base64url of the SHA-256 of the verifier: the S256 code challenge.
std::string pkce_challenge(std::string_view verifier);

// The endpoint with the eight sign-in pairs appended to its query (an existing query and fragment are kept),
// keys and values form-encoded. Errors: "Ongeldig inlogadres van de server." (not an absolute URL),
// "De server gaf een onveilig inlogadres." (a scheme other than https).
std::expected<std::string, std::string> authorize_url(std::string_view endpoint, std::string_view client_id,
                                                      std::string_view redirect_uri, std::string_view challenge,
                                                      std::string_view state, std::string_view nonce);

// application/x-www-form-urlencoded, as browsers write and read it.
std::string form_urlencode(std::string_view text);

using QueryParams = std::map<std::string, std::string>;
// The pairs of a query (without its "?"); a later pair of the same name replaces an earlier one.
QueryParams parse_query(std::string_view query);

// The host of an address such as "https://host:port/path": without brackets for an IPv6 literal, without
// the port. Nothing when the address has no "://" or no host.
std::optional<std::string> url_host(std::string_view address);

}  // namespace kavelo
