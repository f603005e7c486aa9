/*
 * Makes sure an Ollama server answers at the configured address, either keeping one that already
 * runs or starting its own. ensure_ollama_running probes first. An answering server stays when it
 * is this app's live child or is not older than the managed install's version; otherwise
 * stop_older_ollama quits it and start_ollama spawns "serve" from the binary find_ollama_binary
 * picks. OllamaRuntime holds the spawned child and, weakly, a child that never answered in time;
 * start_ollama and holds_live_child both consult them so such a child is replaced rather than
 * trusted. Status reporting reuses the same probe, the binary search and a sw_vers check.
 */
#include "src/services/ollama.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/http/client.hpp"
#include "platform/locked.hpp"
#include "platform/log.hpp"
#include "platform/system.hpp"
#include "platform/text.hpp"
#include "src/base/folders.hpp"
#include "src/base/states.hpp"

namespace kavelo {
namespace {

namespace fs = std::filesystem;

// Shared settings; each helper reads them fresh, so a change applies from the next call.
Locked<OllamaSettings> current_settings;

// "version.txt" holds one version number; anything far larger is not what the install wrote.
constexpr std::size_t kVersionFileBytes = 4096;

// Every probe uses the configured per-request timeout.
http::Client probe_client() { return http::Client({.timeout = ollama_settings().request_timeout}); }

Task<void> pause() {
  const auto wait = ollama_settings().pause;
  co_await sleep_for(wait);
}

// Probes up to `probes` times with a pause after each answer; true as soon as nothing answers.
// (Here and below, awaited results go to named locals first: g++ 12 miscompiles some co_await expressions
// inside conditions.)
Task<bool> wait_until_silent(int probes) {
  // Example with probes 12: at most 12 health checks with a pause after each one that answers; the
  // first unanswered check returns true, twelve answers return false.
  for (int i = 0; i < probes; ++i) {
    const bool answers = co_await ollama_health();
    if (!answers) co_return true;
    co_await pause();
  }
  co_return false;
}

// Only standard output; a program that cannot run gives an empty string, which callers treat as no
// output.
std::string run_output(const std::string& program, std::vector<std::string> args) {
  auto result = runner()->run({.program = program, .args = std::move(args)});
  return result ? result->out : std::string();
}

// The version that the answering server reports, when it gives one as text.
Task<std::optional<std::string>> answering_version() {
  const http::Client client = probe_client();
  auto request = http::Request::get(ollama_settings().base_url + "/api/version");
  auto answer = co_await client.send(std::move(request));
  // No answer, a body that is not an object, or a missing or non-string version all give nothing.
  if (!answer) co_return std::nullopt;
  auto body = answer->json();
  if (!body || !body->is_object()) co_return std::nullopt;
  auto it = body->find("version");
  if (it == body->end() || !it->is_string()) co_return std::nullopt;
  co_return it->get<std::string>();
}

// The held child when it can still be the server that answers: alive, and not one that was given its full
// time to answer and never did.
bool holds_live_child(OllamaRuntime& state) {
  // The silent child is held weakly; lock gives null once it is gone.
  auto silent = state.silent.get().lock();
  return state.child.with([&](std::shared_ptr<ChildProcess>& held) {
    // try_wait reports an exit, so a false result means the child still runs.
    return held && held != silent && !held->try_wait();
  });
}

// Whether the server that answers now may stay.
Task<bool> reuse_answering(AppHandle app) {
  auto state = app.state<OllamaRuntime>();
  // This app's own running child is kept without checking its version.
  if (state && holds_live_child(*state)) co_return true;
  auto root = managed_ollama_root(app);
  // No managed install, no readable version file, an empty version or no version from the server
  // each keep the running server, since there is nothing to compare.
  if (!root) co_return true;
  auto text = read_file_bytes(*root / "version.txt", kVersionFileBytes);
  if (!text) co_return true;
  const std::string managed = trim(*text);
  if (managed.empty()) co_return true;
  auto running = co_await answering_version();
  if (!running) co_return true;
  // Replaced only when the running version is strictly older: running 0.4.9 against managed 0.5.0
  // is stopped, equal versions stay.
  co_return !ollama_version_older(*running, managed);
}

// Stops an older Ollama: the desktop app first, then the ollama processes listening on the port. True
// when nothing answers afterwards.
Task<bool> stop_older_ollama() {
  // Asks the desktop app to quit through AppleScript; it does nothing when the app is not running,
  // and the output is ignored.
  run_output("osascript", {"-e", "if application \"Ollama\" is running then tell application \"Ollama\" to quit"});
  const bool quit = co_await wait_until_silent(12);
  if (quit) co_return true;
  const std::string port = [] {
    auto pos = ollama_settings().base_url.rfind(':');
    return ollama_settings().base_url.substr(pos + 1);
  }();
  // lsof -t prints only the ids of processes listening on that TCP port; -nP skips host and port
  // name lookups.
  for (const auto& pid : split_white_space(run_output("lsof", {"-nP", "-tiTCP:" + port, "-sTCP:LISTEN"}))) {
    // ps -o comm= prints the command path without a header; the directory part is removed, so only
    // a process named exactly ollama gets TERM.
    std::string command = trim(run_output("ps", {"-o", "comm=", "-p", pid}));
    if (auto slash = command.rfind('/'); slash != std::string::npos) command.erase(0, slash + 1);
    if (command == "ollama") run_output("kill", {"-TERM", pid});
  }
  // This wait's result is not used; the single probe after it decides.
  co_await wait_until_silent(10);
  const bool answers = co_await ollama_health();
  co_return !answers;
}

Task<std::expected<void, std::string>> start_ollama(AppHandle app) {
  auto program = find_ollama_binary(app);
  if (!program) co_return std::unexpected(std::string("ollama not installed"));
  auto state = app.state<OllamaRuntime>();
  // The runtime state must be registered before this is called.
  if (!state) throw std::logic_error("OllamaRuntime is not registered");
  auto silent = state->silent.get().lock();
  // A child that ended, or never answered, is collected and replaced; one that is still coming up (started
  // by an overlapping call) is left to it.
  const bool running = state->child.with([&](std::shared_ptr<ChildProcess>& held) {
    if (!held) return false;
    // A live child that is not the silent one counts as running and is left alone.
    if (held != silent && !held->try_wait()) return true;
    // Otherwise the child has exited or never answered: a silent one that still runs is killed,
    // then waited for so it is reaped, and the slot is cleared.
    if (!held->try_wait()) held->kill();
    held->wait();
    held.reset();
    return false;
  });
  if (running) co_return std::expected<void, std::string>{};

  auto child = runner()->spawn({.program = program->string(), .args = {"serve"}});
  if (!child) co_return std::unexpected(fmt::format("ollama serve failed: {}", child.error()));
  std::shared_ptr<ChildProcess> started = std::move(*child);
  // Stored before probing, so an overlapping call sees it and does not spawn another.
  state->child.set(started);
  // Up to 15 probes, with a pause after each unanswered one.
  for (int i = 0; i < 15; ++i) {
    const bool answers = co_await ollama_health();
    if (answers) co_return std::expected<void, std::string>{};
    co_await pause();
  }
  // Marked silent so the next start_ollama or holds_live_child does not count it as live; it stays
  // held until then.
  state->silent.set(started);
  co_return std::unexpected(std::string("ollama serve started but daemon did not answer in time"));
}

bool is_executable_file(const fs::path& path) {
  struct stat st {};
  // A regular file the process may execute; directories and non-executables fail.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

OllamaSettings ollama_settings() { return current_settings.get(); }

void set_ollama_settings(const OllamaSettings& settings) { current_settings.set(settings); }

std::optional<fs::path> ollama_dir(const AppHandle& app) {
  auto data = app_data_dir(app);
  if (!data) return std::nullopt;
  return *data / "ollama";
}

std::optional<fs::path> managed_ollama_root(const AppHandle& app) {
  auto dir = ollama_dir(app);
  std::error_code ec;
  // A managed install counts only when its bin/ollama exists.
  if (!dir || !fs::exists(*dir / "bin" / "ollama", ec)) return std::nullopt;
  return dir;
}

Task<bool> ollama_health() {
  // Any answer counts, so the body is never waited for. (Named locals: g++ 12 mishandles temporaries with
  // destructors inside a co_await expression.)
  const http::Client client = probe_client();
  // Both handlers return false, so the stream stops after the head and no body is read.
  http::Client::HeadHandler on_head = [](const http::Response&) { return false; };
  http::Client::ChunkHandler on_chunk = [](std::string_view) { return false; };
  auto request = http::Request::get(ollama_settings().base_url + "/api/tags");
  auto status = co_await client.stream(std::move(request), std::move(on_head), std::move(on_chunk));
  co_return status.has_value();
}

bool has_ollama_child(const AppHandle& app) {
  auto state = app.state<OllamaRuntime>();
  // True while a child is held, whether or not it still runs.
  return state && state->child.get() != nullptr;
}

std::optional<fs::path> find_ollama_binary(const AppHandle& app) {
  std::vector<fs::path> fixed;
  // Managed binary first, then the configured fixed paths in order; these only need to exist,
  // while PATH entries must be executable regular files.
  if (auto root = managed_ollama_root(app)) fixed.push_back(*root / "bin" / "ollama");
  for (const auto& candidate : ollama_settings().fixed_candidates) fixed.push_back(candidate);
  for (const auto& candidate : fixed) {
    std::error_code ec;
    if (fs::exists(candidate, ec)) return candidate;
  }
  auto path = env_get("PATH");
  if (!path) return std::nullopt;
  std::string_view rest = *path;
  // Example: PATH "/usr/bin::/opt/bin" tries /usr/bin/ollama and then /opt/bin/ollama; the empty
  // entry is skipped.
  while (true) {
    const auto colon = rest.find(':');
    const std::string_view piece = rest.substr(0, colon);
    if (!piece.empty()) {
      fs::path candidate = fs::path(std::string(piece)) / "ollama";
      if (is_executable_file(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::vector<std::uint64_t> parse_ollama_version(std::string_view text) {
  while (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  text = text.substr(0, text.find_first_of("-+"));
  std::vector<std::uint64_t> out;
  while (true) {
    const auto dot = text.find('.');
    out.push_back(parse_unsigned(text.substr(0, dot), UINT64_MAX).value_or(0));
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return out;
}

bool ollama_version_older(std::string_view running, std::string_view managed) {
  const auto a = parse_ollama_version(running), b = parse_ollama_version(managed);
  // Compared part by part, with missing parts as 0, so "0.5" and "0.5.0" are equal and neither is
  // older.
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const std::uint64_t x = i < a.size() ? a[i] : 0, y = i < b.size() ? b[i] : 0;
    if (x != y) return x < y;
  }
  return false;
}

MacosVersion macos_version() {
  MacosVersion out;
  auto result = runner()->run({.program = "sw_vers", .args = {"-productVersion"}});
  if (result && result->success()) out.os_version = trim(result->out);
  // The major number is the text before the first dot: "14.2.1" gives 14 and is supported, "13.6"
  // is not; without output, supported keeps its default.
  const std::string_view major = std::string_view(out.os_version).substr(0, out.os_version.find('.'));
  if (auto number = parse_unsigned(major, UINT32_MAX)) out.supported = *number >= 14;
  return out;
}

Task<std::expected<void, std::string>> ensure_ollama_running(AppHandle app) {
  const bool answers = co_await ollama_health();
  if (answers) {
    const bool reuse = co_await reuse_answering(app);
    if (reuse) co_return std::expected<void, std::string>{};
    // Only reached when the answering server is to be replaced; if it cannot be silenced, nothing
    // is started.
    const bool stopped = co_await stop_older_ollama();
    if (!stopped) co_return std::unexpected(std::string("an older Ollama is running and could not be stopped"));
  }
  auto started = co_await start_ollama(app);
  co_return started;
}

Task<void> ollama_auto_start_task(AppHandle app) {
  auto started = co_await ensure_ollama_running(app);
  // A failure is only logged; the task itself never fails.
  if (!started) klog("ollama auto-start skipped: {}", started.error());
}

nlohmann::ordered_json to_json(const OllamaStatus& s) {
  nlohmann::ordered_json out;
  out["installed"] = s.installed;
  out["running"] = s.running;
  out["managed"] = s.managed;
  out["supported"] = s.supported;
  out["os_version"] = s.os_version;
  // A missing path becomes JSON null; keys keep this order.
  out["path"] = s.path ? nlohmann::ordered_json(*s.path) : nlohmann::ordered_json(nullptr);
  return out;
}

Task<OllamaStatus> ollama_status_task(AppHandle app) {
  OllamaStatus status;
  status.running = co_await ollama_health();
  // managed means a child is held, not that it answers; running comes from the probe.
  status.managed = has_ollama_child(app);
  const auto mac = macos_version();
  status.supported = mac.supported;
  status.os_version = mac.os_version;
  if (auto program = find_ollama_binary(app)) {
    status.installed = true;
    status.path = program->string();
  }
  co_return status;
}

void kill_ollama_child(const AppHandle& app) {
  // Does nothing when the runtime state is not registered.
  if (auto ollama = app.state<OllamaRuntime>()) stop_child(ollama->child);
}

}  // namespace kavelo
