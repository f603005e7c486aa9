/*
 * Finds, starts and stops the local engine, and reports whether it answers. Health requests go
 * through engine_health, or through engine_health_blocking, which uses a thread and event loop of
 * its own and is cut off by a deadline. engine_status_probe builds on fetch_head_first to tell
 * reachability apart from a usable status, and the endless watch task emits changes.
 * start_managed_engine, serialised by start_mutex, tries the child the app still holds, then a
 * healthy engine at the configured URL, the launch agent and a fresh spawn, and records child and
 * URL in the shared EngineRuntime state. engine_start and engine_stop choose between that managed
 * path, configured shell commands and launchctl.
 */
#include "src/services/engine.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/env.hpp"
#include "platform/json_limits.hpp"
#include "platform/locked.hpp"
#include "platform/log.hpp"
#include "platform/system.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"
#include "src/base/engine_owner.hpp"
#include "src/base/config.hpp"
#include "src/base/navigation.hpp"
#include "src/services/shell_command.hpp"
#include "src/base/states.hpp"

namespace kavelo {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Read through engine_timings at each use, so a ScopedEngineTimings applies to every call made
// while it lives.
Locked<EngineTimings> timings;

// Only one managed start at a time: two overlapping starts would otherwise both spawn an engine.
std::mutex start_mutex;

// The body as a JSON object whose `status` is text, or nothing.
std::optional<json> with_status_text(std::string_view body) {
  // A body that is not a JSON object, or whose `status` is missing, a number or null, gives
  // nothing.
  auto v = parse_bounded_json(body);
  if (!v || !v->is_object()) return std::nullopt;
  auto status = v->find("status");
  if (status == v->end() || !status->is_string()) return std::nullopt;
  return v;
}

// An answer counts when its `status` is text and its `engine`, when that is text, names us.
std::optional<EngineHealth> accept_health(std::string_view body) {
  auto v = with_status_text(body);
  if (!v) return std::nullopt;
  auto engine = v->find("engine");
  // A missing or non-text `engine` is accepted; only text naming another engine rejects the
  // answer, e.g. {"status":"ok","engine":"other"}.
  if (engine != v->end() && engine->is_string() && engine->get<std::string>() != "kavelo") return std::nullopt;
  return v;
}

// Built for each request with the current health timeout, so a shortened test timing applies to
// the next probe.
http::Client health_client() { return engine_client(engine_timings().health_timeout); }

// Some("text") / None, as the reuse log line writes the engine's status and pid.
std::string debug_text(const json& v) {
  // Dumping the string again as JSON adds quotes and escapes, e.g. ok becomes Some("ok"); any
  // non-string, including the null passed for a missing status, gives None.
  return v.is_string() ? fmt::format("Some({})", json(v.get<std::string>()).dump()) : "None";
}

// Accepts 42 whether it is stored as unsigned or signed; -1, 3.5, text or a missing key give
// nothing.
std::optional<std::uint64_t> non_negative_integer(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

// Probes by binding and listening on loopback, then closes the socket at once. With port 0 the
// system picks a free port, which getsockname reports through `assigned`. SO_REUSEADDR lets a port
// held only in TIME_WAIT count as free.
bool port_free(std::uint16_t port, std::uint16_t* assigned = nullptr) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
  if (ok && assigned) {
    socklen_t len = sizeof addr;
    ok = ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    if (ok) *assigned = ntohs(addr.sin_port);
  }
  ::close(fd);
  return ok;
}

// The configured port when it is free, else one the system picks, else the configured one all the same.
std::uint16_t choose_port(std::uint16_t wanted) {
  // E.g. 8765 is busy: binding port 0 yields a system-chosen port, which is returned; if even that
  // probe fails, 8765 is returned and the engine's own bind decides.
  if (port_free(wanted)) return wanted;
  std::uint16_t assigned = 0;
  if (port_free(0, &assigned) && assigned != 0) return assigned;
  return wanted;
}

bool usable_launch_agent(const std::string& label) {
  // Runs before any label reaches a launchctl command line; a bad label is logged and the launch
  // agent is skipped.
  if (is_launchd_label(label)) return true;
  klog("skipping the launch agent: '{}' is not a valid launchd label", label);
  return false;
}

std::string gui_target(std::uint32_t uid, const std::string& label) {
  // The whole gui/<uid>/<label> target is quoted as one shell word.
  return shell_quote(fmt::format("gui/{}/{}", uid, label));
}

// Whether `pid` is the process that listens on the port of `engine_url` on this computer: only then is the
// pid from that address's answer the engine's own.
bool listens_at(std::uint64_t pid, const std::string& engine_url) {
  // Only a host on this computer can be checked with lsof; for a remote address the answer is
  // false, so a pid from its answer is never acted on.
  auto url = parse_url(engine_url);
  if (!url || !names_this_computer(url->host())) return false;
  // The port comes from the URL, else 443 for https or 80 for http; any other scheme without a
  // port gives 0, and the check fails.
  std::uint16_t port = url->has_port() ? url->port_number()
                       : iequals(url->scheme(), "https") ? 443
                       : iequals(url->scheme(), "http")  ? 80
                                                          : 0;
  if (port == 0) return false;
  // With -t, lsof prints one pid per line for TCP listeners on that port; a run that fails or
  // times out counts as no listener.
  auto lsof = runner()->run(ProgramCall{.program = "lsof",
                                        .args = {"-nP", fmt::format("-iTCP:{}", port), "-sTCP:LISTEN", "-t"},
                                        .timeout = std::chrono::seconds(10)});
  if (!lsof) return false;
  std::istringstream lines(lsof->out);
  std::string line;
  while (std::getline(lines, line))
    if (trim(line) == std::to_string(pid)) return true;
  return false;
}

void stop_stale_engine(std::uint64_t pid, const std::string& engine_url) {
  // The pid comes from the engine's own health answer, so it is killed only when lsof confirms
  // that it is the listener at that address.
  if (!listens_at(pid, engine_url)) {
    klog("not stopping pid {}: it is not the process that serves {}", pid, engine_url);
    return;
  }
  kill_process(pid);
}

// Takes the engine the app spawned when it still runs; a child that has ended is forgotten so that the
// caller starts a new one.
std::optional<std::string> held_engine(EngineRuntime& rt) {
  // Runs under the child slot's lock. A child for which try_wait returns a status has exited, so
  // it and the URL are cleared and the caller starts another; a running child gives the URL
  // recorded at spawn.
  return rt.child.with([&](std::shared_ptr<ChildProcess>& child) -> std::optional<std::string> {
    if (!child) return std::nullopt;
    if (auto status = child->try_wait()) {
      klog("the engine (pid {}) has ended with status {} — starting a new one", child->pid(), *status);
      child.reset();
      rt.url.set(std::nullopt);
      return std::nullopt;
    }
    return rt.url.get();
  });
}

std::optional<std::string> try_launch_agent(const AppHandle& app, const AppConfig& config) {
  const std::string& label = config.launch_agent;
  // Tried only when the label is valid, HOME is set and the agent's plist exists under
  // ~/Library/LaunchAgents; otherwise the caller falls through to spawning.
  if (!usable_launch_agent(label)) return std::nullopt;
  auto home = env_get("HOME");
  if (!home) return std::nullopt;
  fs::path plist = fs::path(*home) / "Library" / "LaunchAgents" / (label + ".plist");
  std::error_code ec;
  if (!fs::exists(plist, ec)) return std::nullopt;

  std::uint32_t uid = current_uid();
  std::string kickstart = fmt::format("launchctl kickstart {}", gui_target(uid, label));
  // Kickstart comes first, for an agent that is already loaded. When it fails, the plist is
  // bootstrapped and kickstart is retried once.
  bool started = run_shell(kickstart).has_value();
  if (!started &&
      run_shell(fmt::format("launchctl bootstrap {} {}", shell_quote(fmt::format("gui/{}", uid)),
                            shell_quote(plist.string())))) {
    started = run_shell(kickstart).has_value();
  }
  if (!started) return std::nullopt;
  // Lets engine_stop signal the agent later only when this app started it (take_agent_started).
  if (auto rt = app.state<EngineRuntime>()) rt->agent_started.set(true);
  klog("started engine agent {} — using {}", label, config.engine_url);
  // The agent's address is taken from the config; no health check follows here.
  return config.engine_url;
}

std::expected<std::string, std::string> spawn_engine(const AppHandle& app, const AppConfig& config,
                                                     const fs::path& program) {
  std::uint16_t port = choose_port(engine_port_from_url(config.engine_url));
  std::string url = fmt::format("http://127.0.0.1:{}", port);
  fs::path data = engine_data_dir(app);
  // The engine's data and its output hold the person's chats: theirs alone, whatever the home folder lets
  // others read, also when an older version made them open to all.
  std::error_code ec;
  // Errors land in `ec` and are not checked, so a folder that cannot be made or narrowed does not
  // stop the spawn.
  fs::create_directories(data, ec);
  fs::permissions(data, fs::perms::owner_all, fs::perm_options::replace, ec);

  // Every spawn starts a fresh log; when it cannot be opened the engine's output goes nowhere.
  fs::path log = data.parent_path() / "desktop-engine.log";
  std::optional<std::string> output_file;
  // O_TRUNC empties the previous log. The 0600 mode of open applies only to a newly created file,
  // so fchmod also narrows a log that already existed with wider rights.
  if (int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600); fd >= 0) {
    const bool private_file = ::fchmod(fd, 0600) == 0;
    ::close(fd);
    // A file whose rights could not be narrowed is not handed to the engine.
    if (private_file) output_file = log.string();
  }

  // Port, data folder and local auth mode configure the engine; PYTHONUNBUFFERED makes its output
  // reach the log as it is written.
  auto child = runner()->spawn(SpawnSpec{.program = program.string(),
                                         .env_set = {{"KAVELO_PORT", std::to_string(port)},
                                                     {"KAVELO_DATA", data.string()},
                                                     {"KAVELO_AUTH_MODE", "local"},
                                                     {"PYTHONUNBUFFERED", "1"}},
                                         .output_file = output_file});
  if (!child) return std::unexpected(fmt::format("spawn engine failed: {}", child.error()));
  if (auto rt = app.state<EngineRuntime>()) {
    // Child and URL are stored only after a successful spawn, so the next start finds this engine
    // through held_engine instead of spawning another.
    rt->child.set(std::shared_ptr<ChildProcess>(std::move(*child)));
    rt->url.set(url);
  }
  return url;
}

}  // namespace

EngineTimings engine_timings() { return timings.get(); }

void set_engine_timings(const EngineTimings& t) { timings.set(t); }

nlohmann::ordered_json to_json(const EngineStatus& status) {
  nlohmann::ordered_json out;
  out["up"] = status.up;
  out["engine_status"] = status.engine_status ? nlohmann::ordered_json(*status.engine_status) : nullptr;
  return out;
}

std::string trim_trailing_slashes(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base);
}

std::string health_url(std::string_view base) { return trim_trailing_slashes(base) + "/api/health"; }

Task<HeadFirstAnswer> fetch_head_first(http::Client client, http::Request request, std::size_t max_body) {
  HeadFirstAnswer answer;
  std::string body;
  bool too_large = false;
  // Records the status as soon as the head arrives, so a later failure of the body still leaves
  // `status` set.
  http::Client::HeadHandler on_head = [&](const http::Response& head) {
    answer.status = head.status;
    return true;
  };
  http::Client::ChunkHandler on_chunk = [&](std::string_view chunk) {
    // Written as max_body - body.size() so the sum cannot overflow; a chunk that would cross the
    // limit is refused, which keeps body.size() at or below max_body. E.g. max_body 100 with 90
    // read: a chunk of 20 exceeds the 10 left.
    if (chunk.size() > max_body - body.size()) {
      too_large = true;
      return false;
    }
    body.append(chunk);
    return true;
  };
  auto result = co_await client.stream(std::move(request), std::move(on_head), std::move(on_chunk));
  // A refused chunk takes precedence over whatever the stream returned, so the error names the
  // size limit.
  if (too_large) {
    answer.error = http::body_too_large_text(max_body);
  } else if (result) {
    // On success the stream's result replaces the head's status; on failure `status` keeps the
    // head's value when a head arrived.
    answer.status = *result;
    answer.body = std::move(body);
  } else {
    answer.error = result.error();
  }
  co_return answer;
}

Task<std::optional<EngineHealth>> engine_health(std::string base_url) {
  try {
    const http::Client client = health_client();
    http::Request request = http::Request::get(health_url(base_url));
    auto answer = co_await client.send(std::move(request));
    // A transport failure gives nothing. The HTTP status code is not looked at, only the body's
    // shape through accept_health.
    if (!answer) co_return std::nullopt;
    co_return accept_health(answer->body);
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

std::optional<EngineHealth> engine_health_blocking(std::string base_url) {
  using Result = std::optional<EngineHealth>;
  // Shared with the detached thread so that the promise outlives this call when the deadline
  // passes first.
  auto channel = std::make_shared<std::promise<Result>>();
  auto answer = channel->get_future();
  // Taken before the thread is started, so its start-up counts against the deadline.
  const auto deadline = std::chrono::steady_clock::now() + engine_timings().blocking_deadline;
  try {
    // A thread of its own with its own event loop: the caller may be the main thread, which must not wait
    // on work that needs the application's runtime. Nobody joins it; a late answer is dropped.
    std::thread([channel, url = std::move(base_url)]() mutable {
      try {
        asio::io_context io(1);
        // The completion handler turns an exception into nothing, so a finished coroutine always
        // sets the promise.
        asio::co_spawn(io, engine_health(std::move(url)), [channel](std::exception_ptr e, Result r) {
          channel->set_value(e ? std::nullopt : std::move(r));
        });
        io.run();
      } catch (...) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // Creating a std::thread throws system_error when no thread can be made; then there is no
    // answer.
    return std::nullopt;
  }
  // With the default timings the 5 s request timeout ends a hung exchange inside the 6 s deadline;
  // the deadline covers anything slower.
  if (answer.wait_until(deadline) != std::future_status::ready) return std::nullopt;
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return std::nullopt;
  }
}

Task<EngineStatus> engine_status_probe(std::string base_url) {
  try {
    http::Client client = health_client();
    http::Request request = http::Request::get(health_url(base_url));
    auto answer = co_await fetch_head_first(std::move(client), std::move(request));
    // No status means nothing answered at all. Any HTTP answer, even an error page, counts as up.
    if (!answer.status) co_return EngineStatus{};
    // A body not read in full, or one without a text `status`, gives up with a null status; unlike
    // engine_health, `engine` is not checked here.
    auto body = answer.body ? with_status_text(*answer.body) : std::nullopt;
    co_return EngineStatus{.up = true,
                           .engine_status = body ? std::optional((*body)["status"].get<std::string>()) : std::nullopt};
  } catch (const std::exception&) {
    co_return EngineStatus{};
  }
}

std::optional<EngineStatus> EngineStatusWatch::next(const EngineStatus& probed) {
  // On the first call last_up_ is empty, so it differs from any probe and that probe is emitted.
  // E.g. probes up, up, down give emit, nothing, emit.
  if (last_up_ == probed.up) return std::nullopt;
  last_up_ = probed.up;
  return probed;
}

Task<void> engine_status_watch_task(AppHandle app) {
  EngineStatusWatch watch;
  for (;;) {
    // Config and URL are reloaded every round, so a changed main address is probed from the next
    // round on.
    AppConfig config = load_config(app);
    std::string url = main_ui_url(app, config);
    EngineStatus status = co_await engine_status_probe(std::move(url));
    // next runs before the window check, so a change seen while no window exists is recorded and
    // is not emitted later.
    if (auto changed = watch.next(status); changed && app.has_windows()) {
      try {
        // An emit that throws is swallowed, so it never ends the watcher.
        app.windows().emit(kEngineStatusEvent, to_json(*changed));
      } catch (const std::exception&) {
      }
    }
    // The interval is read every round, so changed timings apply from the next pause.
    co_await sleep_for(engine_timings().watch_interval);
  }
}

Task<EngineStatus> engine_status_task(AppHandle app) {
  AppConfig config = load_config(app);
  std::string url = main_ui_url(app, config);
  co_return co_await engine_status_probe(std::move(url));
}

std::optional<fs::path> builtin_engine_path(const AppHandle& app) {
  // Needs both a handle and a resource folder; an error from exists counts as absent.
  if (!app || !app.resource_dir()) return std::nullopt;
  fs::path p = *app.resource_dir() / "kavelo-engine" / "kavelo-engine";
  std::error_code ec;
  if (!fs::exists(p, ec)) return std::nullopt;
  return p;
}

std::optional<json> read_build_info(const AppHandle& app) {
  auto program = builtin_engine_path(app);
  if (!program || !program->has_parent_path()) return std::nullopt;
  std::ifstream in(program->parent_path() / "_internal" / "build_info.json", std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  // A read error gives nothing; otherwise the whole text goes to the bounded parser.
  if (in.bad()) return std::nullopt;
  return parse_bounded_json(text.str());
}

std::optional<std::string> json_text_field(const json& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  std::string text = trim(it->get_ref<const std::string&>());
  // "unknown" is treated like a missing value, so a build without stamped data compares as Unknown
  // rather than Differs.
  if (text.empty() || text == "unknown") return std::nullopt;
  return text;
}

BuildMatch compare_build_info(const json& build_info, const json& health) {
  auto local_commit = json_text_field(build_info, "commit");
  auto remote_commit = json_text_field(health, "commit");
  auto local_built = json_text_field(build_info, "built_at");
  auto remote_built = json_text_field(health, "built_at");
  if (!local_commit || !remote_commit || !local_built || !remote_built) return BuildMatch::Unknown;
  // Empty texts were ruled out above, so a prefix match is never trivial; e.g. "abc123" and
  // "abc123def" match. built_at must be equal as text.
  bool commits = local_commit->starts_with(*remote_commit) || remote_commit->starts_with(*local_commit);
  return commits && *local_built == *remote_built ? BuildMatch::Same : BuildMatch::Differs;
}

fs::path service_data_dir(const AppHandle& app, std::string_view folder) {
  // Without a handle, the default identity's identifier names the fallback folder in the temporary
  // folder.
  std::string identifier = app ? app.identity().identifier : AppIdentity{}.identifier;
  fs::path base;
  if (auto dir = app_data_dir(app)) {
    base = *dir;
  } else {
    base = own_temp_dir() / identifier;
  }
  // Under a desktop profile the folder is nested, e.g. <base>/profiles/<profile>/data.
  if (auto profile = desktop_profile()) return base / "profiles" / *profile / folder;
  return base / folder;
}

fs::path engine_data_dir(const AppHandle& app) { return service_data_dir(app, "data"); }

std::uint16_t engine_port_from_url(std::string_view engine_url) {
  auto colon = engine_url.rfind(':');
  std::string_view rest = colon == std::string_view::npos ? engine_url : engine_url.substr(colon + 1);
  while (rest.ends_with('/')) rest.remove_suffix(1);
  auto port = parse_unsigned(rest, 65535);
  if (!port || *port == 0) return kDefaultEnginePort;
  return static_cast<std::uint16_t>(*port);
}

bool is_launchd_label(std::string_view label) {
  if (label.empty()) return false;
  for (unsigned char c : label)
    if (!(std::isalnum(c) && c < 0x80) && c != '.' && c != '-' && c != '_') return false;
  return true;
}

void kill_process(std::uint64_t pid) {
  // Never pid 0 or 1, nothing that does not fit a process id (kill would read it as a negative, i.e. a
  // whole group), and never ourselves or anything in our own process group.
  if (pid <= 1 || pid > static_cast<std::uint64_t>(INT_MAX)) return;
  auto p = static_cast<pid_t>(pid);
  // getpgid of a vanished pid gives -1, which never equals our group, so kill is still run and its
  // failure is ignored.
  if (p == ::getpid() || p == ::getpgrp() || ::getpgid(p) == ::getpgrp()) return;
  (void)runner()->run(ProgramCall{.program = "kill", .args = {std::to_string(pid)}});
}

std::expected<std::string, std::string> start_managed_engine(const AppHandle& app, const AppConfig& config) {
  // The bundled program is required even when an external engine or the launch agent ends up
  // serving.
  auto program = builtin_engine_path(app);
  if (!program) return std::unexpected(std::string("bundled engine not found"));

  // Held to the end, through the blocking health check, the stale pause and the spawn, so a second
  // start waits and then finds the first one's child.
  std::lock_guard serial(start_mutex);
  auto rt = app.state<EngineRuntime>();
  // A spawned child that still runs wins over every other source.
  if (rt)
    if (auto url = held_engine(*rt)) return *url;

  // Without reuse_external_engine, neither a running engine nor the launch agent is tried, and the
  // built-in engine is spawned.
  if (config.reuse_external_engine) {
    if (auto health = engine_health_blocking(config.engine_url)) {
      auto frozen_it = health->find("frozen");
      // Only an explicit true counts as frozen.
      bool frozen = frozen_it != health->end() && frozen_it->is_boolean() && frozen_it->get<bool>();
      auto version = health->find("version");
      bool version_differs =
          version != health->end() && version->is_string() && version->get<std::string>() != app.identity().version;
      auto build = read_build_info(app);
      // Unknown build info never counts as different; only a confirmed mismatch does.
      bool build_differs = build && compare_build_info(*build, *health) == BuildMatch::Differs;
      // A frozen engine whose version text differs from the app's, or whose build differs, is
      // stopped when it gave a pid, and the launch agent or a spawn follows; any other healthy
      // engine is reused as it is.
      if (frozen && (version_differs || build_differs)) {
        if (auto pid = non_negative_integer(*health, "pid")) {
          klog("stopping a stale engine from an earlier install (pid {})", *pid);
          stop_stale_engine(*pid, config.engine_url);
          // Gives the stopped engine time to release its port before the agent or the spawn needs
          // it.
          std::this_thread::sleep_for(engine_timings().stale_pause);
        }
      } else {
        auto pid = non_negative_integer(*health, "pid");
        klog("reusing external engine at {} (status={}, pid={})", config.engine_url,
             debug_text(health->value("status", json())), pid ? fmt::format("Some({})", *pid) : "None");
        return config.engine_url;
      }
    }
    // Reached after a missing answer or a stale engine; when the agent does not start, the
    // built-in engine is spawned.
    if (auto url = try_launch_agent(app, config)) return *url;
  }
  return spawn_engine(app, config, *program);
}

void kill_engine_child(const AppHandle& app) {
  auto rt = app ? app.state<EngineRuntime>() : nullptr;
  if (!rt) return;
  // The URL is cleared only after the child has been collected, so held_engine then finds nothing.
  stop_child(rt->child);
  rt->url.set(std::nullopt);
}

bool take_agent_started(const AppHandle& app) {
  auto rt = app ? app.state<EngineRuntime>() : nullptr;
  if (!rt) return false;
  // The exchange under the lock lets only one caller see true: a second engine_stop does not
  // signal the agent again.
  return rt->agent_started.with([](bool& started) { return std::exchange(started, false); });
}

std::expected<void, std::string> engine_start(const AppHandle& app) {
  AppConfig config = load_config(app);
  // The managed path needs the bundled engine present; without it, the configured commands or the
  // launch agent are used even when managed_engine is set.
  if (config.managed_engine && builtin_engine_path(app)) {
    auto url = start_managed_engine(app, config);
    if (!url) return std::unexpected(url.error());
    return {};
  }
  // A configured start command takes precedence over the launch agent.
  if (config.start_cmd) return run_shell(*config.start_cmd);
  const std::string& label = config.launch_agent;
  if (!usable_launch_agent(label)) return std::unexpected(fmt::format("'{}' is not a valid launchd label", label));
  std::uint32_t uid = current_uid();
  // Only a failed kickstart leads to bootstrap, and, unlike try_launch_agent, kickstart is not
  // retried after it.
  if (run_shell(fmt::format("launchctl kickstart {}", gui_target(uid, label)))) return {};
  // "~" stays outside the quotes so that the shell expands it.
  return run_shell(fmt::format("launchctl bootstrap {} ~/{}", shell_quote(fmt::format("gui/{}", uid)),
                               shell_quote(fmt::format("Library/LaunchAgents/{}.plist", label))));
}

std::expected<void, std::string> engine_stop(const AppHandle& app) {
  AppConfig config = load_config(app);
  const std::string& label = config.launch_agent;
  if (config.managed_engine && builtin_engine_path(app)) {
    // The spawned child is always stopped; the launch agent gets SIGTERM only when this app
    // started it and its label is valid.
    kill_engine_child(app);
    if (take_agent_started(app) && usable_launch_agent(label))
      (void)run_shell(fmt::format("launchctl kill SIGTERM {}", gui_target(current_uid(), label)));
    return {};
  }
  // Outside the managed path a configured stop command wins; otherwise bootout unloads the agent.
  if (config.stop_cmd) return run_shell(*config.stop_cmd);
  if (!usable_launch_agent(label)) return std::unexpected(fmt::format("'{}' is not a valid launchd label", label));
  return run_shell(fmt::format("launchctl bootout {}", gui_target(current_uid(), label)));
}

}  // namespace kavelo
