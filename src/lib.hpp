// The shell's entry: prepares the process (log file, start banner), builds the application with its plugins,
// runtime states and hooks, and runs the event loop. Never returns.
#pragma once

namespace kavelo {

[[noreturn]] void run();

}  // namespace kavelo
