// Team mode's local proxy. While a team server is active, window main shows the server's web interface
// through a reverse proxy on a loopback host of that server's own that adds this computer's member key and client header to every
// request and forwards it over the certificate-pinned client, streaming bodies both ways. Its failover
// watcher (src/team/failover.hpp) keeps the proxy's view of the server current. The proxy serves a bounded
// number of connections at once, closes a connection that sends no request head in time, and cancels the
// request to the server when the page's connection goes away (bounds in TeamTimings).
//
// Lifecycle, for the callers elsewhere in the shell (start-up, joins, switching, leaving):
//   start_local_proxy(app)  stops any running proxy, then starts one for the active server, if any
//   stop_local_proxy(app)   stops it; connections already accepted go on to their end
//   team_proxy_url(app)     "http://127.a.b.c:<port>" while a proxy runs, else nothing: each server's proxy
//                           has a loopback host of its own, kept from start to start (see proxy.cpp)
// Starts and stops are serialised. Both need `TeamRuntime` registered and the app's runtime.
#pragma once
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app.hpp"
#include "platform/http/client.hpp"
#include "platform/locked.hpp"
#include "platform/runtime.hpp"
#include "src/team/timings.hpp"

namespace kavelo {

namespace http {
class ServerExchange;
}

// One team server as the proxy reaches it.
struct Upstream {
  std::string name;                      // shown in x-kavelo-upstream-name and the start log line
  std::string url;                       // base address; request targets are appended to it directly
  std::string cert_fp;                   // the fingerprint the pinned client trusts
  std::optional<std::string> key;        // member key, sent as "Bearer <key>"
  std::optional<std::string> device_id;  // this computer's device id there, sent in x-kavelo-client

  bool operator==(const Upstream&) const = default;
};

struct FailoverState {
  bool on_backup = false;      // requests go to the backup (when one is known)
  std::uint32_t failures = 0;  // failed health rounds of the primary while requests went to it
};

// Ends the pauses of a stopped proxy's tasks at once, so that nothing of it lingers.
class StopSignal {
 public:
  bool stopped() const { return stopped_.load(); }
  void stop();
  // Waits `d` on the calling task's executor, which must be a strand. False when stopped (before or during).
  Task<bool> sleep(std::chrono::steady_clock::duration d);

 private:
  std::atomic<bool> stopped_{false};
  std::mutex m_;
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, std::function<void()>> waiting_;
};

// The proxy's bound on the connections it serves at once: the accept task takes a slot for each connection
// of this user's that it accepted, and waits while none is free (no further connection is accepted
// meanwhile); a connection gives its slot back when it ends.
class ConnectionSlots {
 public:
  void set_capacity(int capacity) { capacity_ = std::max(1, capacity); }
  // On the accept task's executor. False when woken by `wake` with no slot free (the proxy stops).
  Task<bool> take(const StopSignal& stop);
  void give_back();
  // How many are free now.
  int places_free();
  // Ends a wait in `take`, so that it can see the stop.
  void wake();

 private:
  // Takes a slot if one is free and the proxy runs; otherwise leaves `waiter` (if any) to be called when one
  // may have come free.
  bool take_free(const StopSignal& stop, const std::function<void()>& waiter);

  std::mutex m_;
  int capacity_ = 1;
  int used_ = 0;
  std::function<void()> waiter_;
};

// The state of one running proxy, shared by its accept task, its failover watcher and its connections.
// Each field under its own lock; locks are taken one at a time, only to copy or store a value.
struct ProxyShared {
  std::string engine_base_url;                       // the local engine, asked where a moved server went
  std::function<void(const std::string&)> on_moved;  // stores a moved primary's new address
  // The certificate fingerprints of the servers recorded in the configuration, read when a backup is
  // learned: the primary may not name one of the others as its backup.
  std::function<std::vector<std::string>()> recorded_fingerprints;
  std::chrono::milliseconds watch_period{10'000};
  TeamTimings timings;
  // Shared, not copied, by each request (five strings a copy); replaced whole when the primary moves.
  Locked<std::shared_ptr<const Upstream>> primary;
  Locked<std::optional<Upstream>> backup;
  Locked<FailoverState> failover;
  std::string authority;  // the proxy's own host and port ("127.a.b.c:<port>"): requests must be addressed to it
  std::string server_id;  // the id of the server entry this proxy serves
  // The value of kServedByHeader in every answer the proxy passes on: this run's token and the server's id.
  std::string served_by;
  StopSignal stop;
  ConnectionSlots slots;

  // The pinned client for that fingerprint, made once per proxy and fingerprint, so that kept-alive
  // connections to a server are reused only under the pin that accepted them. Errors as pinned_client.
  std::expected<http::Client, std::string> client_for(const std::string& cert_fp);

 private:
  std::mutex clients_m_;
  std::map<std::string, http::Client> clients_;
};

// Success also when no server is active (then no proxy runs); the error is the logged reason why the
// active server's proxy could not start.
std::expected<void, std::string> start_local_proxy(const AppHandle& app);
void stop_local_proxy(const AppHandle& app);
std::optional<std::string> team_proxy_url(const AppHandle& app);

// A copy of the primary.
Upstream read_upstream(ProxyShared& shared);

// --- Forwarding (src/team/forward.cpp) ---

// Answers one request that reached the proxy: refused when not addressed to the proxy itself, else
// forwarded to the chosen server with the answer streamed back. Never fails; never closes the connection
// itself except to end an answer whose body broke off.
Task<void> proxy_request(ProxyShared& shared, http::ServerExchange& exchange);

struct FixedAnswer {
  int status;
  http::Headers headers;
  std::string body;
};
// 502 with {"error":"server_unreachable","message":<message>}.
FixedAnswer proxy_error_response(std::string_view message);
// 503, the page that reloads itself after 2 s while the server cannot be reached.
FixedAnswer waiting_page();

// The server's name as an answer header value: every character outside U+0020..U+007E becomes one "?".
std::string upstream_name_header(std::string_view name);

}  // namespace kavelo
