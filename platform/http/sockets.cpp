#include "platform/http/sockets.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>

namespace kavelo::http {

using tcp = asio::ip::tcp;

namespace {
boost::system::error_code os_error(int e) { return {e, boost::asio::error::get_system_category()}; }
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
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  return ec;
}

SocketResult accept_waiting(tcp::acceptor& acceptor, const asio::any_io_executor& executor, sockaddr_storage* peer_address) {
  tcp::socket socket(executor);
  for (;;) {
    // The peer's address tells the family of the new socket, which costs no further question to the kernel.
    sockaddr_storage peer{};
    socklen_t peer_size = sizeof peer;
    const int fd = ::accept4(acceptor.native_handle(), reinterpret_cast<sockaddr*>(&peer), &peer_size, SOCK_CLOEXEC);
    if (fd >= 0) {
      if (peer_address) *peer_address = peer;
      boost::system::error_code ec;
      socket.assign(peer.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
      if (ec) ::close(fd);
      return {ec, std::move(socket)};
    }
    // A connection that ended while it waited, or a signal: the next one is taken.
    if (errno == ECONNABORTED || errno == EINTR || errno == EPROTO) continue;
    const int e = errno == EWOULDBLOCK ? EAGAIN : errno;
    return {os_error(e), std::move(socket)};
  }
}

Task<SocketResult> accept(tcp::acceptor& acceptor, asio::any_io_executor executor, sockaddr_storage* peer_address) {
  for (;;) {
    auto taken = accept_waiting(acceptor, executor, peer_address);
    if (std::get<0>(taken) != asio::error::would_block) co_return taken;
    auto [ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return SocketResult{ec, tcp::socket(executor)};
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

}  // namespace kavelo::http
