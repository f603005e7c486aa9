#include "src/team/own_server.hpp"

namespace kavelo {

Task<void> refresh_own_server(AppHandle, bool) { co_return; }

}  // namespace kavelo
