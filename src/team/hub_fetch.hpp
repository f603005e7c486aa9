// The page command `hub_fetch`: one request from a page to a team server with this app's member key, which
// the page never sees. Only four families of paths may be reached; the server's answer comes back as its
// status and body, whatever the status.
#pragma once
#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app.hpp"
#include "platform/runtime.hpp"

namespace kavelo {

inline constexpr std::string_view kPathRefusedText = "pad niet toegestaan";
inline constexpr std::string_view kNoServerText = "Er is geen server ingesteld.";
inline constexpr std::string_view kInvalidMethodText = "invalid HTTP method";
inline constexpr std::string_view kAnswerTooLargeText = "Het antwoord van de server is te groot (meer dan 1 MiB).";

// The most of a server's answer that is handed to a page. The paths a page may reach answer small JSON
// documents (a member list, a policy, a status); a larger answer is refused and the rest of it not read.
inline constexpr std::size_t kHubFetchMaxAnswer = 1024 * 1024;

// Whether a page may send a request to this path: it begins with one of the allowed prefixes, and neither
// the path as given nor after percent-decoding holds "..", a backslash or an encoded "/".
bool hub_fetch_path_allowed(std::string_view path);

// The method in upper case, when it is an HTTP token.
std::optional<std::string> hub_fetch_method(std::string_view method);

// {status, body}: the body parsed as JSON, or its text as a JSON string. Errors are the texts above, the
// pinned client's, or "De server is niet bereikbaar: {}". `page_server`: the id of the server whose page
// calls (the request goes to that server alone); none for this computer's own pages (the active server when
// it is another party's, else this computer's own).
Task<std::expected<nlohmann::ordered_json, std::string>> hub_fetch(AppHandle app,
                                                                   std::optional<std::string> page_server,
                                                                   std::string method, std::string path,
                                                                   std::optional<nlohmann::json> body);

}  // namespace kavelo
