#include "platform/http/socks_gate.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <array>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <thread>
#include <vector>

#include "platform/host_lookup.hpp"
#include "platform/http/socket_deadline.hpp"
#include "platform/http/sockets.hpp"
#include "platform/log.hpp"
#include "platform/peer_owner.hpp"
#include "platform/runtime.hpp"

namespace kavelo::http {

using tcp = asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// SOCKS5's words (RFC 1928).
constexpr std::uint8_t kVersion = 5;
constexpr std::uint8_t kNoAuthentication = 0;
constexpr std::uint8_t kNoAcceptableMethod = 0xff;
constexpr std::uint8_t kConnect = 1;
constexpr std::uint8_t kIPv4 = 1;
constexpr std::uint8_t kName = 3;
constexpr std::uint8_t kIPv6 = 4;
enum class Reply : std::uint8_t {
  Succeeded = 0,
  GeneralFailure = 1,
  NotAllowed = 2,
  NetworkUnreachable = 3,
  HostUnreachable = 4,
  Refused = 5,
  TimedOut = 6,
  CommandNotSupported = 7,
  AddressTypeNotSupported = 8,
  None = 0xff,  // the client broke the protocol: nothing more is said, the connection is closed
};

// Each direction of a tunnel moves what it reads on at once; this much is read at a time.
constexpr std::size_t kRelayBuffer = 32 * 1024;
// Refused destinations are logged once each, this many at most in a run.
constexpr std::size_t kMostLoggedRefusals = 64;

// Where the client asked to be connected.
struct Destination {
  std::optional<asio::ip::address> address;  // a literal address; else `name`
  std::string name;
  std::uint16_t port = 0;

  std::string shown() const {
    const std::string host = address ? address->to_string() : name;
    return address && address->is_v6() ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
  }
};

Task<bool> read_exactly(tcp::socket& socket, std::span<std::uint8_t> bytes) {
  auto [ec, n] = co_await asio::async_read(socket, asio::buffer(bytes.data(), bytes.size()), use_tuple);
  co_return !ec && n == bytes.size();
}

Task<bool> write_all(tcp::socket& socket, std::span<const std::uint8_t> bytes) {
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), use_tuple);
  co_return !ec && n == bytes.size();
}

// The greeting and the request. A failure is the reply to give, or Reply::None when the client does not
// speak the protocol.
Task<std::expected<Destination, Reply>> read_request(tcp::socket& client) {
  std::array<std::uint8_t, 255> bytes{};
  if (!co_await read_exactly(client, {bytes.data(), 2}) || bytes[0] != kVersion) co_return std::unexpected(Reply::None);
  const std::size_t methods = bytes[1];
  if (!co_await read_exactly(client, {bytes.data(), methods})) co_return std::unexpected(Reply::None);
  const bool without_password = std::find(bytes.begin(), bytes.begin() + methods, kNoAuthentication) !=
                                bytes.begin() + methods;
  const std::array<std::uint8_t, 2> choice{kVersion, without_password ? kNoAuthentication : kNoAcceptableMethod};
  if (!co_await write_all(client, choice) || !without_password) co_return std::unexpected(Reply::None);

  if (!co_await read_exactly(client, {bytes.data(), 4}) || bytes[0] != kVersion) co_return std::unexpected(Reply::None);
  if (bytes[1] != kConnect) co_return std::unexpected(Reply::CommandNotSupported);
  Destination to;
  switch (bytes[3]) {
    case kIPv4: {
      if (!co_await read_exactly(client, {bytes.data(), 4})) co_return std::unexpected(Reply::None);
      asio::ip::address_v4::bytes_type v4;
      std::memcpy(v4.data(), bytes.data(), v4.size());
      to.address = asio::ip::address_v4(v4);
      break;
    }
    case kIPv6: {
      if (!co_await read_exactly(client, {bytes.data(), 16})) co_return std::unexpected(Reply::None);
      asio::ip::address_v6::bytes_type v6;
      std::memcpy(v6.data(), bytes.data(), v6.size());
      to.address = asio::ip::address_v6(v6);
      break;
    }
    case kName: {
      if (!co_await read_exactly(client, {bytes.data(), 1}) || bytes[0] == 0) co_return std::unexpected(Reply::None);
      const std::size_t size = bytes[0];
      if (!co_await read_exactly(client, {bytes.data(), size})) co_return std::unexpected(Reply::None);
      to.name.assign(reinterpret_cast<const char*>(bytes.data()), size);
      break;
    }
    default: co_return std::unexpected(Reply::AddressTypeNotSupported);
  }
  if (!co_await read_exactly(client, {bytes.data(), 2})) co_return std::unexpected(Reply::None);
  to.port = static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
  co_return to;
}

// The reply carries no address of its own: a client that connects through the gate has no use for it.
Task<void> send_reply(tcp::socket& client, Reply reply) {
  if (reply == Reply::None) co_return;
  const std::array<std::uint8_t, 10> bytes{kVersion, static_cast<std::uint8_t>(reply), 0, kIPv4, 0, 0, 0, 0, 0, 0};
  co_await write_all(client, bytes);
}

Reply reply_for(const boost::system::error_code& ec) {
  if (ec == asio::error::connection_refused) return Reply::Refused;
  if (ec == asio::error::network_unreachable) return Reply::NetworkUnreachable;
  if (ec == asio::error::host_unreachable || ec == asio::error::host_not_found ||
      ec == asio::error::host_not_found_try_again || ec == asio::error::no_data)
    return Reply::HostUnreachable;
  if (ec == asio::error::timed_out) return Reply::TimedOut;
  return Reply::GeneralFailure;
}

// Moves what `from` sends to `to` until `from` ends its sending, whose end is then passed on. On an error
// both sockets are closed, which ends the other direction too.
Task<void> pump(tcp::socket& from, tcp::socket& to) {
  auto buffer = std::make_unique<char[]>(kRelayBuffer);
  boost::system::error_code ignored;
  for (;;) {
    auto [read_ec, n] = co_await from.async_read_some(asio::buffer(buffer.get(), kRelayBuffer), use_tuple);
    if (read_ec == asio::error::eof) {
      to.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    if (!read_ec) {
      auto [write_ec, written] = co_await asio::async_write(to, asio::buffer(buffer.get(), n), use_tuple);
      if (!write_ec) continue;
    }
    from.close(ignored);
    to.close(ignored);
    co_return;
  }
}

// Ends when the client's connection is gone (closed or broken) before its reply; a client that sends
// something before its reply is there, and it waits on until it is cancelled.
Task<void> until_gone(tcp::socket& client) {
  auto [ec] = co_await client.async_wait(tcp::socket::wait_read, use_tuple);
  if (ec == asio::error::operation_aborted) co_return;
  char byte;
  if (!ec && ::recv(client.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0) {
    asio::steady_timer never(client.get_executor(), asio::steady_timer::time_point::max());
    co_await never.async_wait(use_tuple);
  }
}

}  // namespace

struct SocksGate::Impl {
  GateLimits limits;
  const unsigned this_user = ::getuid();
  std::uint16_t port = 0;
  // Touched on the gate's loop only.
  std::size_t tunnels = 0;
  std::map<asio::ip::address, std::size_t> connecting;
  std::set<std::string> refusals_logged;
  // Last: the loop's tasks end with it, and they use what is above.
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::thread thread;

  Task<void> accept_loop();
  Task<void> tunnel(tcp::socket client);
  Task<std::expected<std::vector<tcp::endpoint>, Reply>> endpoints_of(const Destination& to,
                                                                      SocketDeadline::Clock::time_point until);
  Task<Reply> connect(const Destination& to, tcp::socket& server);
  void log_refusal(const Destination& to, const tcp::endpoint& at);
};

Task<void> SocksGate::Impl::accept_loop() {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  sockaddr_storage own{};
  {
    boost::system::error_code ec;
    const auto at = acceptor.local_endpoint(ec);
    if (!ec) std::memcpy(&own, at.data(), at.size());
  }
  constexpr std::size_t kMostAtOnce = 16;
  std::vector<tcp::socket> sockets;
  std::vector<sockaddr_storage> peers;
  std::vector<std::optional<unsigned>> owners(kMostAtOnce);
  for (;;) {
    sockets.clear();
    peers.clear();
    const boost::system::error_code ec = co_await accept_some(acceptor, executor, kMostAtOnce, sockets, peers);
    if (!acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors, for example: pause rather than spin.
      co_await sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    // The gate is this user's road to this user's programs: another user's program gets nothing through it.
    tcp_peer_owners(own, peers, {owners.data(), peers.size()});
    for (std::size_t i = 0; i < sockets.size(); ++i) {
      boost::system::error_code ignored;
      if (owners[i] != this_user || tunnels >= limits.most_tunnels) {
        sockets[i].close(ignored);
        continue;
      }
      ++tunnels;
      asio::co_spawn(executor, tunnel(std::move(sockets[i])), asio::detached);
    }
  }
}

// A name is looked up by the program's one lookup, on its threads, while the gate's loop serves on: a name
// that is slow to answer holds up only the clients that asked for it. "Host unreachable" for a name that
// stands for nothing; "timed out" when no answer came within the connection's limit, counted from the start
// of the name's lookup (which another client may have begun), or within the lookup's own; a "general failure"
// when the name was not looked up at all, for want of a place.
Task<std::expected<std::vector<tcp::endpoint>, Reply>> SocksGate::Impl::endpoints_of(
    const Destination& to, SocketDeadline::Clock::time_point until) {
  if (to.address) co_return std::vector<tcp::endpoint>{{*to.address, to.port}};
  const auto found = co_await look_up_host(to.name, to.port, limits.connect_timeout, until);
  if (!found) {
    switch (found.error()) {
      case NoAddresses::NotFound: co_return std::unexpected(Reply::HostUnreachable);
      case NoAddresses::NoPlace: co_return std::unexpected(Reply::GeneralFailure);
      case NoAddresses::NotKnownYet:
      case NoAddresses::NoAnswer: co_return std::unexpected(Reply::TimedOut);
    }
  }
  std::vector<tcp::endpoint> out;
  for (const sockaddr_storage& address : *found) out.push_back(endpoint_of(address));
  co_return out;
}

void SocksGate::Impl::log_refusal(const Destination& to, const tcp::endpoint& at) {
  const std::string where = fmt::format("{} ({})", to.shown(), at.address().to_string());
  if (refusals_logged.size() >= kMostLoggedRefusals || !refusals_logged.insert(where).second) return;
  klog("web views: not connecting to {}: the program there is not known to be this user's", where);
}

// Each address in turn until one is served by this user's program or by another computer.
Task<Reply> SocksGate::Impl::connect(const Destination& to, tcp::socket& server) {
  const auto until = SocketDeadline::Clock::now() + limits.connect_timeout;
  SocketDeadline deadline(server);
  deadline.set_at(until);
  const auto endpoints = co_await endpoints_of(to, until);
  if (!endpoints) co_return endpoints.error();
  Reply failure = Reply::HostUnreachable;
  for (const auto& endpoint : *endpoints) {
    if (held_by_another_user(endpoint)) {
      log_refusal(to, endpoint);
      failure = Reply::NotAllowed;
      continue;
    }
    if (auto it = connecting.find(endpoint.address());
        it != connecting.end() && it->second >= limits.most_connecting_per_address) {
      failure = Reply::GeneralFailure;
      continue;
    }
    // Counted while the connection is being made.
    struct Connecting {
      std::map<asio::ip::address, std::size_t>& all;
      asio::ip::address at;
      explicit Connecting(std::map<asio::ip::address, std::size_t>& all, asio::ip::address at) : all(all), at(at) {
        ++all[at];
      }
      ~Connecting() {
        if (auto it = all.find(at); it != all.end() && --it->second == 0) all.erase(it);
      }
    } counted(connecting, endpoint.address());
    if (open_client_socket(server, endpoint.protocol())) co_return Reply::GeneralFailure;
    auto [ec] = co_await server.async_connect(endpoint, use_tuple);
    if (deadline.expired()) co_return Reply::TimedOut;
    // The client went away: nothing more is tried for it.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
      co_return Reply::GeneralFailure;
    if (ec) {
      failure = reply_for(ec);
      continue;
    }
    if (served_by_this_user_or_elsewhere(server)) {
      deadline.lift();
      co_return Reply::Succeeded;
    }
    log_refusal(to, endpoint);
    boost::system::error_code ignored;
    server.close(ignored);
    failure = Reply::NotAllowed;
  }
  co_return failure;
}

Task<void> SocksGate::Impl::tunnel(tcp::socket client) {
  struct Count {
    std::size_t& tunnels;
    ~Count() { --tunnels; }
  } count{tunnels};
  tcp::socket server(client.get_executor());
  SocketDeadline deadline(client);
  deadline.set(limits.handshake_timeout);
  const auto to = co_await read_request(client);
  if (!to) {
    co_await send_reply(client, to.error());
    co_return;
  }
  // The connection has a limit of its own and is answered "timed out" at it; while it is made, the client
  // only waits, and a client that goes away ends it, which frees its place at once.
  deadline.lift();
  using namespace asio::experimental::awaitable_operators;
  const auto connected = co_await (connect(*to, server) || until_gone(client));
  if (connected.index() != 0) co_return;
  const Reply reply = std::get<0>(connected);
  deadline.set(limits.handshake_timeout);
  co_await send_reply(client, reply);
  if (reply != Reply::Succeeded || deadline.expired()) co_return;
  deadline.lift();
  co_await (pump(client, server) && pump(server, client));
}

SocksGate::SocksGate(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SocksGate::~SocksGate() {
  asio::post(impl_->io, [impl = impl_.get()] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
    impl->io.stop();
  });
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::expected<std::unique_ptr<SocksGate>, std::string> SocksGate::start(GateLimits limits) {
  auto impl = std::make_unique<Impl>();
  impl->limits = limits;
  boost::system::error_code ec = listen_on(impl->acceptor, {asio::ip::address_v4::loopback(), 0});
  if (!ec) impl->port = impl->acceptor.local_endpoint(ec).port();
  if (ec) return std::unexpected(ec.message());
  asio::co_spawn(impl->io, impl->accept_loop(), asio::detached);
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { run_guarded(raw->io, "web view gate"); });
  return std::unique_ptr<SocksGate>(new SocksGate(std::move(impl)));
}

std::uint16_t SocksGate::port() const { return impl_->port; }

std::string SocksGate::proxy_uri() const { return fmt::format("socks5://127.0.0.1:{}", impl_->port); }

}  // namespace kavelo::http
