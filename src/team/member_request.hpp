// What the member services of team mode share: how a request to a team server is made as a member (the key
// as bearer, the client header), how a refused step becomes one message, and the text of an answer that is
// not JSON.
#pragma once
#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/client.hpp"
#include "src/base/config_fwd.hpp"

namespace kavelo {

// The HTTP client's text for an answer whose body is not the JSON the caller needed.
inline constexpr std::string_view kUndecodableBodyText = "error decoding response body: expected JSON";

// The request with "Authorization: Bearer <key>" and the client header for the entry's device id.
http::Request as_member(http::Request request, const ServerEntry& entry, std::string_view key);

// The answer's body as JSON, or its text as a JSON string when it is not JSON.
nlohmann::json body_value(const http::Response& response);

// The body of an accepted step (status 200 to 299), else "{label}: {status} {detail}", the detail being the
// body's `error` (a text as it stands, anything else as compact JSON) or empty.
std::expected<nlohmann::json, std::string> step_answer(std::string_view label, const http::Response& response);

// "404 Not Found"; "<unknown status code>" after the number when the status has no standard phrase.
std::string status_with_reason(int status);

// The text under `key` of a JSON object, when there is one.
std::optional<std::string> text_field(const nlohmann::json& value, std::string_view key);

}  // namespace kavelo
