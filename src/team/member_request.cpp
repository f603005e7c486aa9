/*
 * Helps team-mode member calls: a request gains the bearer key and client header, and an answer
 * becomes either its JSON value or one error line built from its status and `error` field.
 */
#include "src/team/member_request.hpp"

#include <fmt/format.h>

#include "src/base/server_entry.hpp"
#include "src/team/client_header.hpp"

namespace kavelo {

http::Request as_member(http::Request request, const ServerEntry& entry, std::string_view key) {
  request.header("Authorization", fmt::format("Bearer {}", key));
  return with_client_header(std::move(request), client_header_value(entry.device_id));
}

nlohmann::json body_value(const http::Response& response) {
  if (auto parsed = response.json()) return std::move(*parsed);
  return response.body;
}

std::expected<nlohmann::json, std::string> step_answer(std::string_view label, const http::Response& response) {
  nlohmann::json value = body_value(response);
  // Any 2xx answer returns its body as it stands, and a body that is not JSON comes back as a JSON
  // string.
  if (response.ok()) return value;
  std::string detail;
  if (value.is_object()) {
    if (auto error = value.find("error"); error != value.end())
      detail = error->is_string() ? error->get<std::string>() : error->dump();
  }
  // For example, label "join", status 403 and body {"error":"geen toegang"} give "join: 403 geen
  // toegang"; without an `error` field the message ends in a space.
  return std::unexpected(fmt::format("{}: {} {}", label, response.status, detail));
}

std::string status_with_reason(int status) {
  const std::string phrase = http::reason_phrase(status);
  return fmt::format("{} {}", status, phrase.empty() ? "<unknown status code>" : phrase);
}

std::optional<std::string> text_field(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace kavelo
