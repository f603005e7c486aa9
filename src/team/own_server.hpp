// The upkeep of this computer's own team server: keep this app joined to it and tell it the local engine's
// address. The server supervisor hands over to it at the end of its pass.
#pragma once
#include "platform/app.hpp"
#include "platform/runtime.hpp"

namespace kavelo {

// `restarted`: the supervisor asked the own server to restart during its pass. Team mode's upkeep is not
// part of this build yet: it returns at once.
Task<void> refresh_own_server(AppHandle app, bool restarted);

}  // namespace kavelo
