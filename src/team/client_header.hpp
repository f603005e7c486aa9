// The `x-kavelo-client` header that every request of a member to its team server carries: the app's
// version, the platform and this computer's device id at that server.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/client.hpp"

namespace kavelo {

inline constexpr std::string_view kClientHeaderName = "x-kavelo-client";

// "<version>/macos/<device id>"; with no device id the text ends in the second "/".
std::string client_header_value(const std::optional<std::string>& device_id);

// The request with the header appended (one already there stays). A value with a control character other
// than tab makes the request fail when it is sent, with the client's invalid-header error.
http::Request with_client_header(http::Request request, std::string_view value);
// The same, on the request in place.
void add_client_header(http::Request& request, std::string value);

}  // namespace kavelo
