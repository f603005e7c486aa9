// Which page a window shows: the origin of its address, the addresses of this computer its host stands for,
// and who delivered its document. The team's rights and this computer's engine's both start from here.
#pragma once
#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app.hpp"
#include "platform/runtime.hpp"

namespace kavelo {

// "{scheme}://{host}:{port}" of an address, the port being the explicit one or the scheme's default (80 for
// http and ws, 443 for https and wss, 21 for ftp, else 0); nothing when the address has no origin (url_origin:
// it cannot be read, or has no host of its own) or is a blob: address, which no server delivered.
std::optional<std::string> window_origin(std::string_view url);

// The origin a page is known by: window_origin with a host "localhost" written as "127.0.0.1", so that one page
// at either address is one page (its rights, the questions it asks).
std::optional<std::string> page_origin(std::string_view url);

// Whether two addresses have one origin, a host "localhost" read as "127.0.0.1" on both sides (page_origin). Who holds the
// addresses is a question of its own: a page at "localhost" is judged by both of that name's addresses.
bool same_origin(std::string_view url, std::string_view other);

// Whether the window's address lies on the base address: same_origin with the base read without trailing "/".
bool window_shows(std::string_view window_url, std::string_view base);
// Whether window main's committed address lies on the base address, as window_shows.
bool main_window_shows(const AppHandle& app, std::string_view base);

// The addresses that the host of `url` stands for, each with the address's port (the scheme's default when it
// names none): 127.0.0.1 and ::1 for this computer's names (is_this_computers_name), a literal address as it
// is, and any other name as the program's one lookup answers it (host_answer_now), without waiting: the main
// thread asks. Nothing for a name that does not resolve or whose answer is not known yet, or an address that
// does not parse: whoever answers there is not known. A caller that may wait settles the name first
// (settle_host_of).
std::optional<std::vector<sockaddr_storage>> host_addresses(std::string_view url);

// Waits on the caller's executor, at most kHostLookupLimit from the start of the name's lookup, until the
// host of `url` has an answer that host_addresses then gives.
inline constexpr std::chrono::milliseconds kHostLookupLimit{2000};
Task<void> settle_host_of(std::string url);

// A document in a window: its committed address, and the value of kServedByHeader in the answer that
// brought it (the local proxy's stamp of the team server it passed it on from; empty when it had none).
struct ShownPage {
  std::string url;
  std::string served_by;
};

}  // namespace kavelo
