// Running external programs. One-shot programs run to their end with both outputs captured and decoded as
// UTF-8 with replacement; long-lived children are spawned and held by their owner. Everything goes through
// one injectable `Runner`, so tests replace the programs of the host system with scripted fakes.
#pragma once
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavelo {

struct ProgramCall {
  std::string program;             // absolute path, or a name looked up through PATH
  std::vector<std::string> args;   // without the program itself
  std::optional<std::chrono::milliseconds> timeout;  // killed (SIGKILL) when it runs longer
  std::optional<std::string> cwd;
  std::vector<std::pair<std::string, std::string>> env_set;  // added to / replacing the shell's environment
  std::optional<std::string> stdin_data;                       // otherwise standard input is empty
};

struct ProgramResult {
  std::optional<int> exit_code;  // set when the program exited normally
  std::optional<int> signal;     // set when a signal ended it
  bool timed_out = false;
  std::string out;  // standard output, UTF-8 with invalid sequences replaced
  std::string err;  // standard error, likewise
  std::string raw_out;  // standard output as the program wrote it

  bool success() const { return exit_code && *exit_code == 0; }
};

struct SpawnSpec {
  std::string program;
  std::vector<std::string> args;
  std::optional<std::string> cwd;
  std::vector<std::pair<std::string, std::string>> env_set;
  // Standard output and error go to this file (created or truncated), else to /dev/null.
  std::optional<std::string> output_file;
  // Also append instead of truncate.
  bool append_output = false;
};

// The program's environment, as "NAME=value" entries, with `set` in it: what a program started from this one is
// given. $TMPDIR is the one this program was started with, not the folder its web views were given.
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& set = {});

class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  virtual int pid() const = 0;
  // The exit status once the child has ended (non-blocking); a signal is reported as 128 + signal.
  virtual std::optional<int> try_wait() = 0;
  virtual void kill() = 0;  // SIGKILL; harmless when already ended
  virtual int wait() = 0;   // blocks until the child has ended
};

class Runner {
 public:
  virtual ~Runner() = default;
  // Fails only when the program cannot be started: the system's error text.
  virtual std::expected<ProgramResult, std::string> run(const ProgramCall& call) = 0;
  virtual std::expected<std::unique_ptr<ChildProcess>, std::string> spawn(const SpawnSpec& spec) = 0;
};

// The runner in use (the real one unless a test installed another).
std::shared_ptr<Runner> runner();
// Installs a runner; returns the previous one. Passing null restores the real runner.
std::shared_ptr<Runner> set_runner(std::shared_ptr<Runner> r);
std::shared_ptr<Runner> real_runner();

// Finds an executable by name through PATH (a name with "/" is returned as it is when executable).
std::optional<std::string> find_in_path(const std::string& name);

// The processor this program was built for: "x86_64", "aarch64" or "unknown".
constexpr std::string_view build_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  return "unknown";
#endif
}

}  // namespace kavelo
