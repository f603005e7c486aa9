// Crash-safety of saved files: a writer process killed at any moment of a save must leave a whole file.
#pragma once
#include <functional>

namespace kavelo::testing {

// Forks a writer that alternates `save_a` and `save_b` for ever, kills it (SIGKILL) at a later moment each
// round, and after each kill calls `check` with the round's number to judge what is on disk.
void kill_writer_mid_save(int rounds, const std::function<void()>& save_a, const std::function<void()>& save_b,
                          const std::function<void(int round)>& check);

}  // namespace kavelo::testing
