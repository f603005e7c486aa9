// The subcommands of kavelo-pim and the dispatch on the first argument. Every subcommand gives the value
// that the run prints as its one line: its answer, or an error object.
#pragma once
#include "deploy/desktop/pim/access.hpp"
#include "deploy/desktop/pim/frame.hpp"
#include "deploy/desktop/pim/store.hpp"

namespace kavelo::pim {

// Chooses the subcommand by exact equality with element 1 of the argument list; anything else gives the
// usage error.
json run(const Args& args, Platform& platform, const Waits& waits = {});

}  // namespace kavelo::pim
