// Test-side helpers for the fake engine program (tests/support/programs/fake_engine.cpp): put it where the
// app looks for its bundled engine, script its answers, read what it was asked, or run it directly.
#pragma once
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/system.hpp"

namespace kavelo::testing {

// The built fake engine program.
std::filesystem::path fake_engine_program();

// Makes "<resources>/kavelo-engine/kavelo-engine" the fake engine (a symbolic link), with
// "_internal/build_info.json" beside it when `build_info` is given.
void install_fake_engine(const std::filesystem::path& resources,
                         const std::optional<nlohmann::json>& build_info = std::nullopt);

// The answers of the fake engine whose data folder is `data` (see the program's header comment), and the
// requests it recorded there, oldest first.
void write_fake_engine_script(const std::filesystem::path& data, const nlohmann::json& script);
std::vector<nlohmann::json> fake_engine_requests(const std::filesystem::path& data);
void clear_fake_engine_requests(const std::filesystem::path& data);

// A port on 127.0.0.1 that nothing listens on and that stays reserved for this test program until it ends
// (a fake engine given it can still listen there).
std::uint16_t free_port();
// Waits until something accepts connections on 127.0.0.1:port, or the limit passes.
bool wait_for_port(std::uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(10));
// The port in the "listening" line a fake engine writes to its output once it listens, if it has yet.
std::optional<std::uint16_t> listening_port(const std::filesystem::path& output);
// Waits until the condition holds, or the limit passes; answers the condition's last value.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(10));

// A fake engine that the test starts itself (as an engine the app did not start), killed at the end.
class FakeEngineProcess {
 public:
  struct Options {
    std::uint16_t port = 0;  // 0: one the system picks when the engine listens
    std::filesystem::path data;
    bool detach = false;  // a session of its own, like an engine left from an earlier run
    std::vector<std::pair<std::string, std::string>> env;
  };
  explicit FakeEngineProcess(Options options);
  ~FakeEngineProcess();
  FakeEngineProcess(const FakeEngineProcess&) = delete;
  FakeEngineProcess& operator=(const FakeEngineProcess&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int pid() const { return child_->pid(); }
  const std::filesystem::path& data() const { return data_; }
  // Replaces its answers (see write_fake_engine_script) and reads what it was asked.
  void script(const nlohmann::json& s) const { write_fake_engine_script(data_, s); }
  std::vector<nlohmann::json> requests() const { return fake_engine_requests(data_); }
  // Lets a streamed answer go on past its {"await": name} piece.
  void release(const std::string& name) const;
  bool running() { return !child_->try_wait(); }
  void stop();

 private:
  std::uint16_t port_;
  std::filesystem::path data_;
  std::unique_ptr<ChildProcess> child_;
};

}  // namespace kavelo::testing
