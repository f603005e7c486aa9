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

// Whether a URL's host names this computer: "localhost", an address in 127.0.0.0/8, or ::1 (with or without
// brackets).
bool is_loopback_host(std::string_view host);

// An id from an answer made safe as one path segment: everything but ASCII letters, digits, "-", "_" and
// "~" is percent-encoded, so neither "/", "?", "#" nor a segment of dots can change which path it names.
std::string encode_path_segment(std::string_view id);

// The text with its percent escapes decoded; nothing when an escape is malformed ("%", "%4", "%zz").
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace kavelo
