// Parsing absolute URLs (RFC 3986 with Boost.URL), with one guard: Boost.URL 1.81 ends an authority right
// after an IPv4 address and reads the rest as the path ("http://127.0.0.1.example.com/" becomes host
// 127.0.0.1 and path ".example.com/"). A path after an authority must be empty or begin with "/".
#pragma once
#include <boost/url/url_view.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kavelo {

// The parsed URL (a view into `text`, which must outlive it), or the parser's error text.
std::expected<boost::urls::url_view, std::string> parse_url(std::string_view text);

// Whether connecting to a URL's host reaches this computer: "localhost" and its subdomains, and loopback and
// unspecified addresses in every spelling the system's resolver takes ("127.1", "2130706433", "0x7f.0.0.1",
// "0.0.0.0", "::", "[::1]", "::ffff:127.0.0.1"), a trailing dot and any case included. A name that would have
// to be looked up is not among them (see host_addresses for what it stands for).
bool names_this_computer(std::string_view host);

// An id from an answer made safe as one path segment: everything but ASCII letters, digits, "-", "_" and
// "~" is percent-encoded, so neither "/", "?", "#" nor a segment of dots can change which path it names.
std::string encode_path_segment(std::string_view id);

// The text with its percent escapes decoded; nothing when an escape is malformed ("%", "%4", "%zz").
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace kavelo
