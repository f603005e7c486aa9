// Private to the client's sources: the client's side of a TLS connection, over a socket of its own.
// OpenSSL reads the server's bytes from this stream's input buffer and writes its own into an output buffer
// (through a small BIO of ours); the socket moves them with one read or one write each, without a layer of
// operations between OpenSSL and the socket.
#pragma once
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <tuple>

#include "platform/runtime.hpp"

namespace kavelo::http {

struct ReadAhead;  // platform/http/read_ahead.hpp

class TlsStream {
 public:
  TlsStream(const asio::any_io_executor& executor, SSL_CTX* context);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;  // OpenSSL's BIO points here
  TlsStream& operator=(const TlsStream&) = delete;

  asio::ip::tcp::socket& socket() { return socket_; }
  SSL* native_handle() { return ssl_; }

  using Result = std::tuple<boost::system::error_code, std::size_t>;

  // The client's handshake on the connected socket. Where the socket does not block, what OpenSSL writes goes
  // out at once; otherwise it waits for room.
  Task<Result> handshake();
  // Reads the plain text of the server's next record (at most `into`'s size). The end of the connection is
  // "eof" after the server's goodbye, "stream truncated" without one.
  Task<Result> async_read_some(asio::mutable_buffer into, decltype(asio::as_tuple(asio::use_awaitable)));
  // Writes all of `pieces`, put together first when there are several: each write is a record of its own.
  Task<Result> write(std::span<const asio::const_buffer> pieces);
  // Bytes received that no read has asked for yet.
  bool holds_unread() const { return in_begin_ != in_end_ || SSL_has_pending(ssl_) == 1; }
  // Starts a read of the server's next bytes that the stream's next read takes over (see ReadAhead), while
  // nothing is waiting to be read; false otherwise.
  bool read_ahead(const std::shared_ptr<ReadAhead>& ahead);

 private:
  friend struct TlsStreamBio;
  template <class Step>
  Task<Result> drive(Step step);
  Task<Result> write_slices(std::string_view whole);

  asio::ip::tcp::socket socket_;
  SSL* ssl_;
  std::unique_ptr<char[]> in_;  // raw bytes from the server, [in_begin_, in_end_) not yet taken by OpenSSL
  std::size_t in_begin_ = 0, in_end_ = 0;
  std::shared_ptr<ReadAhead> ahead_;  // a read into the input buffer's room, started before it was asked for
  std::string out_;        // raw bytes for the server, not yet written
  std::string gathered_;   // pieces of one write put together
};

}  // namespace kavelo::http
