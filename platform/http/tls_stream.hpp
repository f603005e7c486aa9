// Private to the client's sources: the client's side of a TLS connection, over a socket of its own.
// OpenSSL reads the server's bytes from this stream's input buffer and writes its own into an output buffer
// (through a small BIO of ours); the socket moves them with one read or one write each, without a layer of
// operations between OpenSSL and the socket.
#pragma once
#include <openssl/ssl.h>

#include <boost/asio/any_completion_handler.hpp>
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
  // One task may write while another reads (a request body goes out while its answer is read); one read and
  // one write at a time.
  Task<Result> write(std::span<const asio::const_buffer> pieces);
  // Bytes received that no read has asked for yet.
  bool holds_unread() const { return in_begin_ != in_end_ || SSL_has_pending(ssl_) == 1; }
  // Starts a read of the server's next bytes that the stream's next read takes over (see ReadAhead), while
  // nothing is waiting to be read; false otherwise.
  bool read_ahead(const std::shared_ptr<ReadAhead>& ahead);

 private:
  friend struct TlsStreamBio;
  template <class Step>
  Task<Result> drive(Step step, bool writes);
  Task<Result> write_slices(std::string_view whole);
  // Sends what is in the output buffer from `written` on, and what OpenSSL adds to it meanwhile.
  Task<boost::system::error_code> flush(std::size_t written);
  // Waits for another task's flush to end; answers how it ended.
  Task<boost::system::error_code> flushed();

  asio::ip::tcp::socket socket_;
  SSL* ssl_;
  std::unique_ptr<char[]> in_;  // raw bytes from the server, [in_begin_, in_end_) not yet taken by OpenSSL
  std::size_t in_begin_ = 0, in_end_ = 0;
  std::shared_ptr<ReadAhead> ahead_;  // a read into the input buffer's room, started before it was asked for
  std::string out_;        // raw bytes for the server, not yet written
  std::string sending_;    // raw bytes on their way to the server while a flush waits for room
  std::string gathered_;   // pieces of one write put together
  bool flushing_ = false;  // a task waits for room to send: what OpenSSL writes meanwhile follows in its turn
  bool reading_ = false;   // a task waits for the server's bytes
  boost::system::error_code flush_error_;  // how the last flush that had to wait ended
  asio::any_completion_handler<void()> flush_waiter_;  // a write, waiting for another task's flush
};

}  // namespace kavelo::http
