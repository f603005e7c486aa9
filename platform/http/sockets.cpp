#include "platform/http/sockets.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/version.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/peer_owner.hpp"

namespace kavelo::http {

using tcp = asio::ip::tcp;

namespace {
boost::system::error_code os_error(int e) { return {e, boost::asio::error::get_system_category()}; }

// Asio takes a descriptor it is handed for one that blocks and that may be shared (a dup): at its first
// operation it makes it non-blocking with a system call, and at the close it takes it out of the epoll set
// with another, where the close alone does that for a descriptor of its own. A connection that accept4 made
// non-blocking, close-on-exec and held nowhere else is neither, and telling Asio so spares both calls on every
// connection. The flags are Asio's own, reached through its socket's protected member; their meaning is
// checked again at each new Boost.
static_assert(BOOST_VERSION / 100 == 1081, "check the socket state flags of this Boost's reactive sockets");
struct AsioSocketState : tcp::socket {
  static auto& of(tcp::socket& socket) { return (socket.*&AsioSocketState::impl_).get_implementation().state_; }
};

void known_non_blocking_and_unshared(tcp::socket& socket) {
  namespace ops = asio::detail::socket_ops;
  auto& state = AsioSocketState::of(socket);
  state = static_cast<ops::state_type>((state | ops::user_set_non_blocking | ops::internal_non_blocking) &
                                       ~ops::possible_dup);
}
}  // namespace

boost::system::error_code listen_on(tcp::acceptor& acceptor, const tcp::endpoint& at) {
  const tcp protocol = at.protocol();
  const int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol.protocol());
  if (fd < 0) return os_error(errno);
  boost::system::error_code ec;
  acceptor.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return ec;
  }
  acceptor.non_blocking(true, ec);
  // Connections inherit it: a streamed answer's pieces, written one by one, each go out at once instead of
  // waiting for the peer's acknowledgement of the one before.
  if (!ec) acceptor.set_option(tcp::no_delay(true), ec);
  // A port a listener of this program held before (the team proxy's, the same at every start) can be taken again
  // while the last one's connections wait out their close. Another listener's port it never takes.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  // A listener that did not come about leaves the acceptor closed, free to try another address.
  if (ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
  }
  return ec;
}

SocketResult accept_waiting(tcp::acceptor& acceptor, const asio::any_io_executor& executor, sockaddr_storage* peer_address) {
  tcp::socket socket(executor);
  for (;;) {
    // The peer's address tells the family of the new socket, which costs no further question to the kernel.
    sockaddr_storage peer{};
    socklen_t peer_size = sizeof peer;
    const int fd = ::accept4(acceptor.native_handle(), reinterpret_cast<sockaddr*>(&peer), &peer_size,
                             SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      if (peer_address) *peer_address = peer;
      boost::system::error_code ec;
      socket.assign(peer.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
      if (ec)
        ::close(fd);
      else
        known_non_blocking_and_unshared(socket);
      return {ec, std::move(socket)};
    }
    // A connection that ended while it waited, or a signal: the next one is taken.
    if (errno == ECONNABORTED || errno == EINTR || errno == EPROTO) continue;
    const int e = errno == EWOULDBLOCK ? EAGAIN : errno;
    return {os_error(e), std::move(socket)};
  }
}

Task<boost::system::error_code> accept_some(tcp::acceptor& acceptor, asio::any_io_executor executor, std::size_t most,
                                            std::vector<tcp::socket>& sockets, std::vector<sockaddr_storage>& peers) {
  std::size_t taken = 0;
  most = std::max<std::size_t>(most, 1);
  for (;;) {
    while (taken < most) {
      sockaddr_storage peer;
      auto [ec, socket] = accept_waiting(acceptor, executor, &peer);
      if (ec == asio::error::would_block) break;
      // An error after a connection was taken shows again at the next call, which has none to give.
      if (ec) co_return taken > 0 ? boost::system::error_code() : ec;
      sockets.push_back(std::move(socket));
      peers.push_back(peer);
      ++taken;
    }
    if (taken > 0) co_return boost::system::error_code();
    auto [ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return ec;
  }
}

boost::system::error_code open_client_socket(tcp::socket& socket, const tcp& protocol) {
  boost::system::error_code ec;
  socket.close(ec);
  const int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) return os_error(errno);
  socket.assign(protocol, fd, ec);
  if (ec) ::close(fd);
  return ec;
}

void answer_and_close(tcp::socket& socket, std::string_view answer) {
  const int fd = socket.native_handle();
  (void)!::send(fd, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  // What the peer sent already is read away (a bounded amount): a close with bytes left unread would end the
  // connection with a reset, which may overtake the answer on its way to the peer.
  char sink[4096];
  for (int i = 0; i < 16 && ::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
  }
  boost::system::error_code ignored;
  socket.close(ignored);
}

bool held_by_another_user(const tcp::endpoint& endpoint) {
  sockaddr_storage at{};
  std::memcpy(&at, endpoint.data(), endpoint.size());
  const LocalSocket listener = tcp_listener_at(at);
  return listener.here && listener.owner != ::getuid();
}

bool served_by_this_user_or_elsewhere(tcp::socket& socket) {
  const LocalSocket side = tcp_server_side(socket.native_handle());
  return !side.here || side.owner == ::getuid();
}

}  // namespace kavelo::http
