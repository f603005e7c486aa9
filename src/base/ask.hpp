// A question put to the person in the program's own dialog, by a task on the runtime.
#pragma once
#include <functional>

#include "platform/app.hpp"
#include "platform/runtime.hpp"

namespace kavelo {

// Runs `ask` (a dialog that waits for the person's answer) off the runtime's threads and gives its answer.
// No runtime, or a dialog that could not be shown, is a no.
Task<bool> ask_person(const AppHandle& app, std::function<bool()> ask);

}  // namespace kavelo
