// The pieces of the own server's upkeep pass (`refresh_own_server`, declared in src/team/own_server.hpp)
// that are worth naming on their own.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "platform/app.hpp"

namespace kavelo {

// "{scheme}://{host}:{port}" of an address, the port being the explicit one or the scheme's default (80 for
// http and ws, 443 for https and wss, 21 for ftp, else 0); nothing when the address cannot be parsed.
std::optional<std::string> window_origin(std::string_view url);

// Whether the window's address lies on the base address: its origin equals the base without trailing "/",
// with "localhost" read as "127.0.0.1" on both sides.
bool window_shows(std::string_view window_url, std::string_view base);
// Whether window main's committed address lies on the base address, as window_shows.
bool main_window_shows(const AppHandle& app, std::string_view base);

}  // namespace kavelo
