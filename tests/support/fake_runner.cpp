/*
 * Stands in for the host's process runner in tests. run and spawn each append a RecordedCall under
 * one mutex. run answers from the newest matching rule, and spawn answers from a test-set function
 * or else hands out FakeChild objects with rising pids. A FakeChild's exit status stays empty
 * until exit_with or kill sets it.
 */
#include "support/fake_runner.hpp"

namespace kavelo::testing {

std::string RecordedCall::joined() const {
  std::string s = program;
  for (const auto& a : args) s += " " + a;
  return s;
}

std::optional<int> FakeChild::try_wait() {
  std::lock_guard lock(m_);
  return status_;
}

void FakeChild::kill() {
  std::lock_guard lock(m_);
  killed_ = true;
  // A kill on a running child leaves status 137, while a child that already exited keeps its own
  // status.
  if (!status_) status_ = 128 + 9;
}

int FakeChild::wait() {
  std::lock_guard lock(m_);
  waited_ = true;
  return status_.value_or(-1);
}

void FakeChild::exit_with(int status) {
  std::lock_guard lock(m_);
  status_ = status;
}

bool FakeChild::killed() const {
  std::lock_guard lock(m_);
  return killed_;
}

bool FakeChild::waited() const {
  std::lock_guard lock(m_);
  return waited_;
}

void FakeRunner::on(std::string program, Script script) {
  std::lock_guard lock(m_);
  rules_.emplace_back(std::move(program), std::move(script));
}

void FakeRunner::on(std::string program, int exit_code, std::string out, std::string err) {
  // The lambda captures by value, so each call returns fresh copies; out fills both out and
  // raw_out.
  on(std::move(program), [=](const ProgramCall&) -> std::expected<ProgramResult, std::string> {
    ProgramResult r;
    r.exit_code = exit_code;
    r.out = out;
    r.raw_out = out;
    r.err = err;
    return r;
  });
}

void FakeRunner::on_spawn(
    std::function<std::expected<std::unique_ptr<ChildProcess>, std::string>(const SpawnSpec&)> f) {
  std::lock_guard lock(m_);
  spawn_ = std::move(f);
}

std::expected<ProgramResult, std::string> FakeRunner::run(const ProgramCall& call) {
  Script script;
  {
    std::lock_guard lock(m_);
    // The call is recorded before any rule is looked up, so calls with no rule still show in
    // calls().
    calls_.push_back({call.program, call.args, call.env_set, false});
    // Rules are scanned newest first, so a later on() for the same program overrides. A rule "git"
    // matches "git" and "/usr/bin/git" but not "/usr/bin/legit".
    for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
      const std::string& p = it->first;
      bool match = p == call.program ||
                   (call.program.size() > p.size() && call.program.ends_with("/" + p));
      if (match) {
        script = it->second;
        break;
      }
    }
  }
  // A program without a rule is missing from this host.
  if (!script) return std::unexpected(std::string("No such file or directory (os error 2)"));
  // The script runs after the lock is let go, so it may call on() or calls() on this runner
  // without deadlocking.
  return script(call);
}

std::expected<std::unique_ptr<ChildProcess>, std::string> FakeRunner::spawn(const SpawnSpec& spec) {
  std::function<std::expected<std::unique_ptr<ChildProcess>, std::string>(const SpawnSpec&)> f;
  {
    std::lock_guard lock(m_);
    calls_.push_back({spec.program, spec.args, spec.env_set, true});
    f = spawn_;
  }
  if (f) return f(spec);
  std::lock_guard lock(m_);
  auto child = std::make_unique<FakeChild>(next_pid_++);
  // Only default children are listed here; each pointer is valid only while the caller keeps the
  // returned owner.
  children_.push_back(child.get());
  return child;
}

std::vector<RecordedCall> FakeRunner::calls() const {
  std::lock_guard lock(m_);
  return calls_;
}

std::vector<FakeChild*> FakeRunner::children() const {
  std::lock_guard lock(m_);
  return children_;
}

}  // namespace kavelo::testing
