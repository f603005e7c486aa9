// The local proxy's lifecycle: the listener, its accept task and failover watcher, and their record in
// `TeamRuntime`.
#include "src/team/proxy.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <random>
#include <set>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/http/server.hpp"
#include "platform/http/sockets.hpp"
#include "platform/log.hpp"
#include "platform/peer_owner.hpp"
#include "platform/text.hpp"
#include "src/base/config.hpp"
#include "src/base/folders.hpp"
#include "src/base/navigation.hpp"
#include "src/base/page.hpp"
#include "src/team/team_runtime.hpp"
#include "src/team/failover.hpp"
#include "src/team/keys.hpp"
#include "src/base/pin.hpp"

namespace kavelo {

using tcp = asio::ip::tcp;

namespace {
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The event loop of one proxy's connections: a thread of its own, so that a connection's work, from
// reading a request through the exchange with the server to writing the answer, stays on one thread and
// never waits for another to be woken. The loop runs while its proxy is recorded and then until its last
// connection has ended; it owns the kept-alive connections to the server, which end with it.
class ProxyLoop {
 public:
  // `ended` is ready once the thread has let go of the loop (and so, when it held the loop last, once the loop
  // and all its connections are gone).
  static std::shared_ptr<ProxyLoop> start(std::shared_future<void>& ended) {
    auto loop = std::make_shared<ProxyLoop>();
    // One thread runs it: a connection's work needs no strand there.
    http::mark_single_threaded(loop->io_);
    auto done = std::make_shared<std::promise<void>>();
    ended = done->get_future().share();
    // Detached: the thread holds the loop, and may be the one that lets go of it last.
    std::thread([loop, done]() mutable {
      run_guarded(loop->io_, "proxy");
      loop.reset();
      done->set_value();
    }).detach();
    return loop;
  }
  asio::io_context::executor_type executor() { return io_.get_executor(); }
  asio::io_context& io() { return io_; }
  // The loop may end once the connections under way have ended: the kept-alive connections to the server,
  // whose waiting reads would keep it running, are closed.
  void release() {
    http::close_idle_connections(io_);
    work_.reset();
  }

 private:
  asio::io_context io_{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{asio::make_work_guard(io_)};
};
// The connections one proxy loop serves, by descriptor; used on the loop's thread alone. Shutting one down ends
// it as a page's close would: its task ends on the loop, and closes it. (Destroying the loop instead would
// leave a task that waits on its socket neither run nor freed.)
class ServedConnections final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit ServedConnections(asio::execution_context& context) : service(context) {}
  void add(int fd) { fds_.insert(fd); }
  void remove(int fd) { fds_.erase(fd); }
  void shut_down_all() {
    for (const int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }

 private:
  void shutdown() override {}
  std::set<int> fds_;
};

}  // namespace

// The loops of one app's proxies. A stopped proxy's loop runs on while a connection it took in lasts; the app's
// end ends those connections and waits (within a bound, should one be stuck) until the loops' threads have
// let go of them.
class ProxyLoops {
 public:
  void end() {
    std::lock_guard lock(m_);
    for (auto& [weak, ended] : loops_)
      if (auto loop = weak.lock()) {
        asio::io_context& io = loop->io();
        asio::post(io, [&io] { asio::use_service<ServedConnections>(io).shut_down_all(); });
        loop->release();
      }
    for (auto& [weak, ended] : loops_) ended.wait_for(std::chrono::seconds(5));
    loops_.clear();
  }

  std::shared_ptr<ProxyLoop> start() {
    std::lock_guard lock(m_);
    std::erase_if(loops_, [](const auto& l) {
      return l.second.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
    std::shared_future<void> ended;
    auto loop = ProxyLoop::start(ended);
    loops_.emplace_back(loop, std::move(ended));
    return loop;
  }

 private:
  std::mutex m_;
  std::vector<std::pair<std::weak_ptr<ProxyLoop>, std::shared_future<void>>> loops_;
};

// The accept task of one proxy, on the proxy's loop, and its failover watcher, on a strand of the app's
// runtime. The stop reaches both: it closes the listener on the loop and ends the watcher's pauses.
class ProxyTask {
 public:
  ProxyTask(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<ProxyShared> shared,
            std::shared_ptr<ProxyLoop> loop)
      : loop_(std::move(loop)), acceptor_(std::move(acceptor)), shared_(std::move(shared)) {}
  ~ProxyTask() { loop_->release(); }

  // The stop is set before the loop is let go of: the accept task checks it on the loop, which runs the
  // listener's close before it may end. The close is waited for (within a bound, should the loop be stuck):
  // a start right after this stop, for the same server, then finds its port free and keeps its page's origin.
  void abort() {
    shared_->stop.stop();
    shared_->slots.wake();
    const auto close = [acceptor = acceptor_] {
      boost::system::error_code ignored;
      acceptor->close(ignored);
    };
    if (loop_->executor().running_in_this_thread()) {
      close();
    } else {
      auto closed = std::make_shared<std::promise<void>>();
      auto done = closed->get_future();
      asio::post(loop_->executor(), [close, closed] {
        close();
        closed->set_value();
      });
      done.wait_for(std::chrono::seconds(5));
    }
    loop_->release();
  }

 private:
  // First, so that it goes last: the listener belongs to the loop.
  std::shared_ptr<ProxyLoop> loop_;
  std::shared_ptr<tcp::acceptor> acceptor_;
  std::shared_ptr<ProxyShared> shared_;
};

void StopSignal::stop() {
  std::map<std::uint64_t, std::function<void()>> waiting;
  {
    std::lock_guard lock(m_);
    stopped_ = true;
    waiting.swap(waiting_);
  }
  for (auto& [id, wake] : waiting) wake();
}

Task<bool> StopSignal::sleep(std::chrono::steady_clock::duration d) {
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, d);
  std::uint64_t id = 0;
  {
    std::lock_guard lock(m_);
    if (stopped_) co_return false;
    id = ++next_;
    // The timer is touched only on its strand.
    waiting_[id] = [ex, timer] { asio::post(ex, [timer] { timer->cancel(); }); };
  }
  co_await timer->async_wait(use_tuple);
  {
    std::lock_guard lock(m_);
    waiting_.erase(id);
  }
  co_return !stopped_;
}

bool ConnectionSlots::take_free(const StopSignal& stop, const std::function<void()>& waiter) {
  std::lock_guard lock(m_);
  if (stop.stopped()) return false;
  if (used_ < capacity_) {
    ++used_;
    return true;
  }
  if (waiter) waiter_ = waiter;
  return false;
}

Task<bool> ConnectionSlots::take(const StopSignal& stop) {
  // A free place, the common case, costs no timer.
  if (take_free(stop, nullptr)) co_return true;
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
    // The timer is touched only on the executor it runs on.
    if (take_free(stop, [ex, timer] { asio::post(ex, [timer] { timer->cancel(); }); })) co_return true;
    if (stop.stopped()) co_return false;
    co_await timer->async_wait(use_tuple);
  }
}

int ConnectionSlots::places_free() {
  std::lock_guard lock(m_);
  return capacity_ - used_;
}

void ConnectionSlots::give_back() {
  std::function<void()> waiter;
  {
    std::lock_guard lock(m_);
    --used_;
    waiter.swap(waiter_);
  }
  if (waiter) waiter();
}

void ConnectionSlots::wake() {
  std::function<void()> waiter;
  {
    std::lock_guard lock(m_);
    waiter.swap(waiter_);
  }
  if (waiter) waiter();
}

std::expected<http::Client, std::string> ProxyShared::client_for(const std::string& cert_fp) {
  std::lock_guard lock(clients_m_);
  if (auto it = clients_.find(cert_fp); it != clients_.end()) return it->second;
  // The server's answer may take as long as it takes (a page waits for it); an upload the server stops taking
  // is ended within the bound that a page's own pieces of it get, and a connection that cannot be made (a name
  // whose lookup hangs, an address that never answers) within its own, so that neither side holds a place for
  // good and the page is answered.
  auto client = pinned_client(cert_fp, std::nullopt, timings.proxy_header_timeout, timings.proxy_connect_timeout);
  if (client) clients_.emplace(cert_fp, *client);
  return client;
}

Upstream read_upstream(ProxyShared& shared) { return *shared.primary.get(); }

namespace {

// What another user's connection gets before it is closed.
constexpr std::string_view kOtherUserAnswer =
    "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: 9\r\nConnection: close\r\n\r\nforbidden";

// Holds the proxy's state and one of its connection slots for as long as the connection lasts, also after
// the proxy stopped.
Task<void> serve_proxy_connection(tcp::socket socket, std::shared_ptr<ProxyShared> shared) {
  struct GiveBack {
    ProxyShared& shared;
    ServedConnections& served;
    int fd;
    ~GiveBack() {
      served.remove(fd);
      shared.slots.give_back();
    }
  } give_back{*shared, asio::use_service<ServedConnections>(asio::query(socket.get_executor(), asio::execution::context)),
              socket.native_handle()};
  give_back.served.add(give_back.fd);
  ProxyShared* state = shared.get();
  http::ServerHandler handler = [state](http::ServerExchange& exchange) { return proxy_request(*state, exchange); };
  http::ServerOptions options;
  options.header_timeout = shared->timings.proxy_header_timeout;
  co_await http::serve_connection(std::move(socket), std::move(handler), options);
}

// Runs on the proxy's loop, beside the connections it takes in: a new connection is served by the thread
// that took it, with no hand-over between threads.
Task<void> proxy_accept_loop(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<ProxyShared> shared) {
  // g++ 12 mishandles temporaries in a full expression that also holds a co_await: one step at a time.
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto backoff = shared->timings.accept_backoff;
  const unsigned this_user = ::getuid();
  // The listener has one address, which is every connection's own end.
  sockaddr_storage own{};
  {
    boost::system::error_code ec;
    const auto at = acceptor->local_endpoint(ec);
    if (!ec) std::memcpy(&own, at.data(), at.size());
  }
  ListenerPeerOwners owners_of(own);
  // A burst of connections is taken in together, and whose they are is asked for all at once; no more than
  // there are places free (one when none is), so that the rest wait in the listener's queue.
  constexpr int kMostAtOnce = 32;
  std::vector<tcp::socket> sockets;
  std::vector<sockaddr_storage> peers;
  std::vector<std::optional<unsigned>> owners(kMostAtOnce);
  sockets.reserve(kMostAtOnce);
  peers.reserve(kMostAtOnce);
  for (;;) {
    sockets.clear();
    peers.clear();
    const auto most = static_cast<std::size_t>(std::clamp(shared->slots.places_free(), 1, kMostAtOnce));
    const boost::system::error_code ec = co_await http::accept_some(*acceptor, executor, most, sockets, peers);
    if (shared->stop.stopped() || ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors, for example: pause rather than spin, and keep serving once it passes.
      if (!co_await shared->stop.sleep(backoff)) co_return;
      backoff = std::min(backoff * 2, shared->timings.accept_backoff_max);
      continue;
    }
    backoff = shared->timings.accept_backoff;
    // Every user of this computer can reach the loopback port; the member key is this user's alone. Whose
    // program connected is settled at once, before the connection takes a place or is waited on: another
    // user's, or one whose owner cannot be learned, is answered and closed here and holds nothing.
    owners_of.find(peers, {owners.data(), peers.size()});
    for (std::size_t i = 0; i < sockets.size(); ++i) {
      if (owners[i] != this_user) {
        http::answer_and_close(sockets[i], kOtherUserAnswer);
        continue;
      }
      // Beyond the bound, connections wait in the listener's queue: a burst is served late rather than
      // refused, and each connection accepted costs a descriptor only while it is served (and this one while
      // it waits for a place).
      if (!co_await shared->slots.take(shared->stop)) co_return;
      // A connection lives on after its proxy stops; its errors end it quietly.
      asio::co_spawn(executor, serve_proxy_connection(std::move(sockets[i]), shared), [](std::exception_ptr) {});
    }
  }
}

// Each server's page has an origin, and a cookie host, of its own: its proxy listens on a loopback host of its
// own, an IPv4 address 127.a.b.c (every one of 127/8 is this computer's), chosen at random the first time and
// then kept with its port, so that what the page kept is found again at the next start. Pages keep cookies per
// host, not per port: servers on one host would read and set each other's cookies, whatever their ports. The
// hosts lie outside 127.0.0.0/16, where this computer's engine (127.0.0.1, "localhost"), the system's own
// names and resolvers and the proxies of earlier versions are. Every address a server's proxy took is recorded
// (`proxy_origins`, by "<certificate fingerprint> <id>", kept after the server is left), and a host another
// server recorded is never used. Where another user of this computer holds a server's address, the proxy moves
// to a new host at random (what that server's page kept is left behind): nobody but this program chooses which
// origin a server's page gets, and a new one starts empty.
constexpr std::size_t kOriginsKept = 16;  // per server; the oldest it left are let go beyond
constexpr int kFreshTries = 8;

// The port a server's proxy takes on a new host, where it is free: one of a range below the ports the system
// hands out for port 0, from a hash of the user, the configuration folder (profile) and the server's id.
constexpr std::uint16_t kFirstStablePort = 20000;
constexpr std::uint16_t kStablePorts = 12000;

// The key a server's addresses are recorded under: another server never has it, nor does this computer's
// membership of its own server beside the own entry (one certificate, two ids).
std::string origin_key(const ServerEntry& e) { return e.cert_fp + " " + e.id; }

std::uint16_t hashed_port(const AppHandle& app, std::string_view server_id) {
  const auto folder = config_dir(app);
  const std::string key = fmt::format("{}/{}/{}", ::getuid(), folder ? folder->native() : "", server_id);
  std::uint32_t hash = 2166136261u;  // FNV-1a: the same on every computer and build
  for (const unsigned char c : key) hash = (hash ^ c) * 16777619u;
  return static_cast<std::uint16_t>(kFirstStablePort + hash % kStablePorts);
}

bool proxy_host(const asio::ip::address_v4& host) {
  const auto b = host.to_bytes();
  return b[0] == 127 && b[1] != 0 && !(b[1] == 255 && b[2] == 255 && b[3] == 255) && b[3] != 0 && b[3] != 255;
}

// A recorded address, when it is one of the proxy's: "127.a.b.c:<port>" with a host of their range.
std::optional<tcp::endpoint> read_origin(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  const auto host = asio::ip::make_address_v4(std::string(text.substr(0, colon)), ec);
  const auto port = parse_unsigned(text.substr(colon + 1), 65535);
  if (ec || !port || *port == 0 || !proxy_host(host) || host.to_string() != text.substr(0, colon)) return std::nullopt;
  return tcp::endpoint(host, static_cast<std::uint16_t>(*port));
}

std::string origin_text(const tcp::endpoint& at) { return fmt::format("{}:{}", at.address().to_string(), at.port()); }

// Opens the listener at `at`. The proxy this start replaces lets go of its address on its own loop, a moment
// after its stop: a taken address is tried again for that long.
boost::system::error_code listen_at(tcp::acceptor& acceptor, const tcp::endpoint& at) {
  boost::system::error_code ec = http::listen_on(acceptor, at);
  for (int wait = 0; wait < 10 && ec == asio::error::address_in_use; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ec = http::listen_on(acceptor, at);
  }
  return ec;
}

// Opens the proxy's listener for `self` (one of `config.servers`) at the address it took before, else at a new
// one that it records; answers the address, or the reason none could be had.
std::expected<tcp::endpoint, std::string> listen_on_own_origin(const AppHandle& app, const AppConfig& config,
                                                               const ServerEntry& self, tcp::acceptor& acceptor,
                                                               std::string_view engine_url) {
  const std::string key = origin_key(self);
  // The engine's own host is never the proxy's; nor is one another server recorded (a file changed by hand).
  std::set<asio::ip::address_v4> engine, others, taken;
  if (const auto addresses = host_addresses(engine_url))
    for (const sockaddr_storage& a : *addresses)
      if (a.ss_family == AF_INET)
        engine.insert(asio::ip::address_v4(ntohl(reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr)));
  for (const auto& [server, origins] : config.proxy_origins)
    for (const auto& text : origins)
      if (const auto at = read_origin(text)) (server == key ? taken : others).insert(at->address().to_v4());
  std::optional<tcp::endpoint> recorded;
  if (auto own = config.proxy_origins.find(key); own != config.proxy_origins.end() && !own->second.empty())
    recorded = read_origin(own->second.back());
  if (recorded && (others.contains(recorded->address().to_v4()) || engine.contains(recorded->address().to_v4())))
    recorded.reset();
  // A new host is none of these.
  taken.insert(engine.begin(), engine.end());
  taken.insert(others.begin(), others.end());
  if (recorded) {
    const auto ec = listen_at(acceptor, *recorded);
    if (!ec) return *recorded;
    if (ec != asio::error::address_in_use) return std::unexpected(os_error_text(ec.value()));
    klog("team: {} is taken; the proxy for {} moves to a new address, and its pages start anew",
         origin_text(*recorded), self.name);
  }

  std::string why = "no free loopback address";
  for (int tried = 0; tried < kFreshTries; ++tried) {
    // From the system's random source; where it cannot be had there is no proxy, never a host one could foresee.
    asio::ip::address_v4 host;
    try {
      std::random_device random;
      do host = asio::ip::address_v4((127u << 24) | (random() & 0xFFFFFFu));
      while (!proxy_host(host) || taken.contains(host));
    } catch (const std::exception& e) {
      return std::unexpected(std::string("no random source: ") + e.what());
    }
    taken.insert(host);
    auto ec = http::listen_on(acceptor, {host, hashed_port(app, self.id)});
    if (ec == asio::error::address_in_use) ec = http::listen_on(acceptor, {host, 0});
    if (ec == asio::error::address_in_use) {
      why = os_error_text(ec.value());
      continue;
    }
    if (ec) return std::unexpected(os_error_text(ec.value()));
    const tcp::endpoint at = acceptor.local_endpoint(ec);
    if (ec) return std::unexpected(os_error_text(ec.value()));
    auto saved = update_config(app, [&](AppConfig& c) -> std::expected<void, std::string> {
      auto& origins = c.proxy_origins[key];
      origins.push_back(origin_text(at));
      if (origins.size() > kOriginsKept) origins.erase(origins.begin(), origins.end() - kOriginsKept);
      return {};
    });
    if (!saved) klog("team: the proxy's address is not recorded: {}", saved.error());
    return at;
  }
  return std::unexpected(why);
}

void stop_recorded(TeamRuntime& team) {
  if (auto task = team.proxy_task.take()) task->abort();
  team.proxy_url.set(std::nullopt);
  team.proxy.set(nullptr);
}

}  // namespace

TeamRuntime::~TeamRuntime() {
  std::lock_guard lock(lifecycle);
  stop_recorded(*this);
  if (loops) loops->end();
}

void stop_local_proxy(const AppHandle& app) {
  auto team = app.state<TeamRuntime>();
  if (!team) return;
  std::lock_guard lifecycle(team->lifecycle);
  stop_recorded(*team);
}

std::expected<void, std::string> start_local_proxy(const AppHandle& app) {
  auto team = app.state<TeamRuntime>();
  if (!team) return {};
  std::lock_guard lifecycle(team->lifecycle);
  stop_recorded(*team);

  const AppConfig config = load_config(app);
  if (!config.active_server) return {};
  const auto& servers = config.servers;
  auto entry = std::find_if(servers.begin(), servers.end(),
                            [&](const ServerEntry& e) { return e.id == *config.active_server; });
  if (entry == servers.end()) return {};
  const MemberKeys keys = load_member_keys(app);
  std::optional<std::string> key;
  if (auto it = keys.find(entry->id); it != keys.end()) key = it->second;

  auto shared = std::make_shared<ProxyShared>();
  shared->primary.set(std::make_shared<const Upstream>(Upstream{entry->name, entry->url, entry->cert_fp, key,
                                                                entry->device_id}));
  // The proxy's state may outlive the app on the proxy's loop (a connection that lasts past a stop): it
  // does not keep the app alive.
  const WeakAppHandle weak_app(app);
  shared->on_moved = [weak_app, id = entry->id](const std::string& url) {
    if (auto live = weak_app.lock()) save_server_address(live, id, url);
  };
  shared->recorded_fingerprints = [weak_app] {
    std::vector<std::string> out;
    if (auto live = weak_app.lock())
      for (const auto& e : load_config(live).servers) out.push_back(e.cert_fp);
    return out;
  };
  shared->server_id = entry->id;
  shared->served_by = team->run_token + " " + entry->id;
  shared->engine_base_url = local_engine_url(app);
  shared->timings = team->timings.get();
  shared->watch_period = shared->timings.watch_period;
  shared->slots.set_capacity(shared->timings.proxy_max_connections);
  auto fail = [](std::string reason) -> std::expected<void, std::string> {
    klog("team: {}", reason);
    return std::unexpected(std::move(reason));
  };
  if (!app.has_runtime()) return fail("kon de lokale proxy niet openen: the app has no runtime");

  if (!team->loops) team->loops = std::make_shared<ProxyLoops>();
  auto loop = team->loops->start();
  auto acceptor = std::make_shared<tcp::acceptor>(loop->executor());
  // Lets go of the loop also when the listener cannot be opened.
  auto task = std::make_shared<ProxyTask>(acceptor, shared, loop);
  const auto origin = listen_on_own_origin(app, config, *entry, *acceptor, shared->engine_base_url);
  // The listener closes with its last owner.
  if (!origin) return fail("kon de lokale proxy niet openen: " + origin.error());
  shared->authority = origin_text(*origin);

  asio::co_spawn(loop->executor(), proxy_accept_loop(acceptor, shared), asio::detached);
  asio::co_spawn(asio::make_strand(app.runtime().io()), failover_watcher(shared), asio::detached);
  const std::string url = "http://" + shared->authority;
  team->proxy_url.set(url);
  team->proxy.set(shared);
  klog("team: proxy for {} on {}", entry->name, url);
  team->proxy_task.set(task);
  return {};
}

std::optional<std::string> team_proxy_url(const AppHandle& app) {
  auto team = app.state<TeamRuntime>();
  if (!team) return std::nullopt;
  return team->proxy_url.get();
}

}  // namespace kavelo
