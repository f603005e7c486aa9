#include "src/team/own_server.hpp"

namespace kavelo {

// Joining the own server comes with the joining work; until then there is never anything to do.
Task<std::expected<bool, std::string>> join_own_server(AppHandle) { co_return false; }

}  // namespace kavelo
