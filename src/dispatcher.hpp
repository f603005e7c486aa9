// The command table: every page command enters here, after the caller's window and page address were
// checked against the permission sets. Commands answered at once run on the calling (main) thread;
// task commands run on the async runtime and answer through the invocation's `respond`.
#pragma once
#include "platform/app.hpp"

namespace kavelo {

// Checks the caller's permission, then runs the command. Always answers through `inv.respond`, exactly once.
void invoke_command(const AppHandle& app, Invocation inv);

}  // namespace kavelo
