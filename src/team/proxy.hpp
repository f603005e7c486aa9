// Team mode's local proxy, as the rest of the shell sees it.
#pragma once
#include <optional>
#include <string>

#include "platform/app.hpp"

namespace kavelo {

// The local proxy's address ("http://127.0.0.1:<port>") while it runs; none otherwise. Reads only.
std::optional<std::string> team_proxy_url(const AppHandle& app);

}  // namespace kavelo
