// The one door through which the shell hands an address to the system opener: web addresses only from a
// short fixed list of https origins, and System Settings panes by their fixed addresses.
#pragma once
#include <expected>
#include <string>
#include <string_view>

#include "platform/app.hpp"

namespace kavelo {

// The address is one of the allowed origins, or begins with one followed by "/", "#" or "?". Byte comparison;
// nothing is parsed, trimmed or normalised.
bool is_allowed_external_url(std::string_view url);

// Opens an allowed address in the person's browser. Errors: "url not in allowlist: {}", the opener's error.
std::expected<void, std::string> open_external_url(const AppHandle& app, const std::string& url);

// Settings panes. Errors: "no such settings pane on this platform" (unknown kind), the opener's error.
std::expected<void, std::string> open_privacy_settings(const AppHandle& app, std::string_view kind);
std::expected<void, std::string> open_network_privacy_settings(const AppHandle& app);
std::expected<void, std::string> open_storage_settings(const AppHandle& app);

}  // namespace kavelo
