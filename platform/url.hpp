// Parsing absolute URLs (RFC 3986 with Boost.URL), with one guard: Boost.URL 1.81 ends an authority right
// after an IPv4 address and reads the rest as the path ("http://127.0.0.1.example.com/" becomes host
// 127.0.0.1 and path ".example.com/"). A path after an authority must be empty or begin with "/".
#pragma once
#include <boost/url/url_view.hpp>

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kavelo {

// The parsed URL (a view into `text`, which must outlive it), or the parser's error text.
std::expected<boost::urls::url_view, std::string> parse_url(std::string_view text);

// Whether a host name is one of this computer's own names: "localhost" and the names under it ("chat.localhost"),
// in any case, with or without trailing dots. Such a name stands for 127.0.0.1 and ::1 wherever the program
// connects or judges who answers (host_lookup), and no resolver is asked about it.
bool is_this_computers_name(std::string_view host);

// Whether connecting to a URL's host reaches this computer: this computer's names (is_this_computers_name), and loopback and
// unspecified addresses in every spelling the system's resolver takes ("127.1", "2130706433", "0x7f.0.0.1",
// "0.0.0.0", "::", "[::1]", "::ffff:127.0.0.1"), a trailing dot and any case included. A name that would have
// to be looked up is not among them (see host_addresses for what it stands for).
bool names_this_computer(std::string_view host);

// An id from an answer made safe as one path segment: everything but ASCII letters, digits, "-", "_" and
// "~" is percent-encoded, so neither "/", "?", "#" nor a segment of dots can change which path it names.
std::string encode_path_segment(std::string_view id);

// Whose a document is, as the web views keep it apart: scheme, host and port.
struct Origin {
  std::string scheme;      // in lower case
  std::string host;        // in lower case; an IPv6 address without its brackets
  std::uint16_t port = 0;  // the one the address names, else its scheme's own (0 where the scheme has none)
  auto operator<=>(const Origin&) const = default;
};

// The origin of an address, read from its scheme and authority alone (what follows them, however it is
// escaped, has no part in it); a blob: address has the origin of the address inside it. Nothing for an
// address without a host of its own (about:, data:, file:, a blob: address of such a document) or one whose
// scheme or authority cannot be read: no origin, which is the same as no other, itself included.
std::optional<Origin> url_origin(std::string_view url);

// "scheme://host[:port]": an IPv6 host in brackets, the port left out where it is the scheme's own.
std::string origin_text(const Origin& origin);

// Whether both addresses have an origin and it is the same one.
bool one_origin(std::string_view url, std::string_view other);

// The text with its percent escapes decoded; nothing when an escape is malformed ("%", "%4", "%zz").
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace kavelo
