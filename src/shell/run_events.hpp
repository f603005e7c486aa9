// The shell's answers to the event loop: the run events (reopen from the Dock, the exit sequence), the close
// request of a window, and a second start of the program.
#pragma once
#include <string>
#include <vector>

#include "platform/app.hpp"

namespace kavelo {

// Reopen: shows and focuses window main. Exit requested and exit: the exit sequence. Never prevents the exit.
void on_run_event(const AppHandle& app, RunEvent& event);

// A close request of window main while the setup pages keep the app alive only hides the window.
void on_window_event(const AppHandle& app, RunEvent& event);

// A second start brings window main to the front; its arguments and folder are not used.
void on_second_instance(const AppHandle& app, const std::vector<std::string>& args, const std::string& cwd);

// Stops the engine child, the engine's launch agent when the app started it and no client is connected any
// more, and the Ollama child. Safe to run twice: the second run finds nothing left to stop.
void run_exit_sequence(const AppHandle& app);

}  // namespace kavelo
