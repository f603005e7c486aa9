// A runner that records every program call and answers from a script, in place of the host's programs.
#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/system.hpp"

namespace kavelo::testing {

struct RecordedCall {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env_set;
  bool spawned = false;
  std::string joined() const;  // program and arguments separated by blanks, for readable assertions
};

class FakeChild final : public ChildProcess {
 public:
  explicit FakeChild(int pid) : pid_(pid) {}
  int pid() const override { return pid_; }
  std::optional<int> try_wait() override;
  void kill() override;
  int wait() override;
  void exit_with(int status);  // makes the child end on its own
  bool killed() const;
  bool waited() const;

 private:
  int pid_;
  mutable std::mutex m_;
  std::optional<int> status_;
  bool killed_ = false;
  bool waited_ = false;
};

class FakeRunner final : public Runner {
 public:
  using Script = std::function<std::expected<ProgramResult, std::string>(const ProgramCall&)>;

  // The answer for calls of a program (matched by its path or name); the last matching rule wins.
  void on(std::string program, Script script);
  // Shorthand: exit status with standard output and error.
  void on(std::string program, int exit_code, std::string out = {}, std::string err = {});
  // What spawn answers; by default a new FakeChild.
  void on_spawn(std::function<std::expected<std::unique_ptr<ChildProcess>, std::string>(const SpawnSpec&)> f);

  std::expected<ProgramResult, std::string> run(const ProgramCall& call) override;
  std::expected<std::unique_ptr<ChildProcess>, std::string> spawn(const SpawnSpec& spec) override;

  std::vector<RecordedCall> calls() const;
  std::vector<FakeChild*> children() const;

 private:
  mutable std::mutex m_;
  std::vector<std::pair<std::string, Script>> rules_;
  std::function<std::expected<std::unique_ptr<ChildProcess>, std::string>(const SpawnSpec&)> spawn_;
  std::vector<RecordedCall> calls_;
  std::vector<FakeChild*> children_;
  int next_pid_ = 40000;
};

// Installs a runner for the lifetime of the object.
class ScopedRunner {
 public:
  explicit ScopedRunner(std::shared_ptr<Runner> r) : previous_(set_runner(std::move(r))) {}
  ~ScopedRunner() { set_runner(previous_); }
  ScopedRunner(const ScopedRunner&) = delete;
  ScopedRunner& operator=(const ScopedRunner&) = delete;

 private:
  std::shared_ptr<Runner> previous_;
};

}  // namespace kavelo::testing
