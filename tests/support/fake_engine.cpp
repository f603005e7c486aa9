#include "support/fake_engine.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string_view>
#include <stdexcept>
#include <thread>

#include "support/temp_dir.hpp"

namespace kavelo::testing {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

int loopback_socket(std::uint16_t port, sockaddr_in& addr) {
  addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

}  // namespace

fs::path fake_engine_program() { return KAVELO_FAKE_ENGINE; }

void install_fake_engine(const fs::path& resources, const std::optional<json>& build_info) {
  fs::path dir = resources / "kavelo-engine";
  fs::create_directories(dir);
  fs::create_symlink(fake_engine_program(), dir / "kavelo-engine");
  if (build_info) write_file(dir / "_internal" / "build_info.json", build_info->dump());
}

void write_fake_engine_script(const fs::path& data, const json& script) {
  // Written aside and renamed, so the engine never reads half a script.
  fs::create_directories(data);
  write_file(data / "fake-engine.json.new", script.dump());
  fs::rename(data / "fake-engine.json.new", data / "fake-engine.json");
}

std::vector<json> fake_engine_requests(const fs::path& data) {
  std::vector<json> out;
  std::ifstream in(data / "fake-engine-requests.jsonl");
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(json::parse(line));
  return out;
}

void clear_fake_engine_requests(const fs::path& data) {
  std::error_code ec;
  fs::remove(data / "fake-engine-requests.jsonl", ec);
}

std::uint16_t free_port() {
  // The port stays bound, without listening, until the test program ends: connections to it are refused,
  // the system hands it to no other socket (neither another test's port nor a connection's own port), and
  // with the address reusable a fake engine told to use it can still listen there. A port that was only
  // free a moment ago could be taken before its user binds it.
  static std::mutex lock;
  static std::vector<int> held;
  sockaddr_in addr;
  int fd = loopback_socket(0, addr);
  const int on = 1;
  if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int error = errno;
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("no free port: " + std::string(std::strerror(error)));
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::lock_guard guard(lock);
  held.push_back(fd);
  return ntohs(addr.sin_port);
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool wait_for_port(std::uint16_t port, std::chrono::milliseconds limit) {
  return wait_until(
      [port] {
        sockaddr_in addr, local;
        int fd = loopback_socket(port, addr);
        bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        // With nothing listening, a connection whose own port happens to be the one asked for meets itself
        // and succeeds; that is no listener.
        socklen_t len = sizeof local;
        if (ok && ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_port == addr.sin_port)
          ok = false;
        if (fd >= 0) ::close(fd);
        return ok;
      },
      limit);
}

std::optional<std::uint16_t> listening_port(const fs::path& output) {
  static constexpr std::string_view prefix = "fake engine listening on 127.0.0.1:";
  std::ifstream in(output);
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(prefix) && line.size() > prefix.size())
      return static_cast<std::uint16_t>(std::stoi(line.substr(prefix.size())));
  return std::nullopt;
}

FakeEngineProcess::FakeEngineProcess(Options options) : port_(options.port), data_(options.data) {
  fs::create_directories(data_);
  // Without a port the engine takes one the system picks and names it in its output, so no other program
  // can take the port between its choice and the engine's listening. That line is written once it
  // listens, which is also the readiness this waits for.
  const fs::path output = data_ / "fake-engine.out";
  SpawnSpec spec{.program = fake_engine_program().string(), .output_file = output.string()};
  spec.env_set = {{"KAVELO_PORT", std::to_string(port_)}, {"KAVELO_DATA", options.data.string()}};
  if (options.detach) spec.env_set.emplace_back("KAVELO_FAKE_ENGINE_DETACH", "1");
  for (auto& kv : options.env) spec.env_set.push_back(kv);
  auto child = real_runner()->spawn(spec);
  if (!child) throw std::runtime_error("cannot start the fake engine: " + child.error());
  child_ = std::move(*child);
  std::optional<std::uint16_t> listening;
  wait_until([&] { return (listening = listening_port(output)) || child_->try_wait(); }, std::chrono::seconds(60));
  if (!listening) {
    stop();
    throw std::runtime_error("the fake engine does not listen: " + read_file(output));
  }
  port_ = *listening;
}

FakeEngineProcess::~FakeEngineProcess() { stop(); }

void FakeEngineProcess::release(const std::string& name) const { write_file(data_ / name, ""); }

void FakeEngineProcess::stop() {
  if (!child_) return;
  child_->kill();
  child_->wait();
}

}  // namespace kavelo::testing
