// TCP listeners and connections whose descriptors never pass to the programs this one starts: each is
// close-on-exec from the moment it exists, so that no start of another program, on whatever thread and
// by whichever library, can catch it open in between.
#pragma once
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>

#include <cstring>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/runtime.hpp"

namespace kavelo::http {

using SocketResult = std::tuple<boost::system::error_code, asio::ip::tcp::socket>;

// Opens `acceptor` (closed before) listening on `at`, its descriptor not blocking. The connections it takes in
// send without Nagle's delay. On failure the acceptor is closed again.
boost::system::error_code listen_on(asio::ip::tcp::acceptor& acceptor, const asio::ip::tcp::endpoint& at);

// Takes a connection that waits on `acceptor` now, to be served on `executor`; would_block when none waits.
// With `peer_address`, the address of the connection's other end is put there. The socket is non-blocking: an
// operation on it that cannot complete at once says would_block.
SocketResult accept_waiting(asio::ip::tcp::acceptor& acceptor, const asio::any_io_executor& executor,
                            sockaddr_storage* peer_address = nullptr);

// The connections waiting on `acceptor`, at least one (waited for on the acceptor's own executor) and at
// most `most`, as `accept_waiting` takes them: appended to `sockets`, each one's peer address at the same
// place in `peers`. An error only when none was taken.
Task<boost::system::error_code> accept_some(asio::ip::tcp::acceptor& acceptor, asio::any_io_executor executor,
                                            std::size_t most, std::vector<asio::ip::tcp::socket>& sockets,
                                            std::vector<sockaddr_storage>& peers);

// The endpoint of an IPv4 or IPv6 socket address (as the host lookup gives them).
inline asio::ip::tcp::endpoint endpoint_of(const sockaddr_storage& address) {
  asio::ip::tcp::endpoint endpoint;
  std::memcpy(endpoint.data(), &address, address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
  return endpoint;
}

// Opens `socket` (closed before, or closed here) for `protocol`.
boost::system::error_code open_client_socket(asio::ip::tcp::socket& socket, const asio::ip::tcp& protocol);

// The one rule of the connections that may reach only this user's programs (the web views' gate, the engine's
// client), in its two steps.
// Before connecting: whether `endpoint` is an address of this computer (any of them, loopback or not, and the
// forms 0.0.0.0, [::] and IPv4-mapped as the address a connection to them reaches) whose listener is not known
// to be this user's, asked of the system without connecting. Such an address is passed over: a connection
// there would only be refused after it reached another user's program.
bool held_by_another_user(const asio::ip::tcp::endpoint& endpoint);
// Once connected: whether the program at the other end of `socket` is this user's, or on another computer. A
// connection made all the same (a listener that changed hands in between) is judged by this, which decides.
bool served_by_this_user_or_elsewhere(asio::ip::tcp::socket& socket);

// Sends `answer` as far as the socket takes it without waiting, ends the sending side and closes `socket`,
// taking nothing more from the peer: for a connection that is to hold nothing, not even a wait.
void answer_and_close(asio::ip::tcp::socket& socket, std::string_view answer);

}  // namespace kavelo::http
