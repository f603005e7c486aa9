#include "platform/http/tls_stream.hpp"

#include <openssl/err.h>

#include <boost/asio/ssl/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>

#include "platform/http/read_ahead.hpp"

namespace kavelo::http {

namespace {
// Raw input read at once: a record of the largest size, and the start of the next.
constexpr std::size_t kInputBytes = 34 * 1024;
// What one step encrypts before it is sent.
constexpr std::size_t kWriteSlice = 64 * 1024;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
}  // namespace

// OpenSSL's view of the stream: it takes the server's bytes from the input buffer and puts its own in the
// output buffer. It never waits: with nothing at hand it asks to be called again, and the stream reads.
struct TlsStreamBio {
  static BIO_METHOD* method() {
    static BIO_METHOD* const made = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kavelo tls stream");
      if (!m || BIO_meth_set_read_ex(m, read) != 1 || BIO_meth_set_write_ex(m, write) != 1 ||
          BIO_meth_set_ctrl(m, ctrl) != 1)
        throw std::bad_alloc();
      return m;
    }();
    return made;
  }

  static TlsStream& of(BIO* bio) { return *static_cast<TlsStream*>(BIO_get_data(bio)); }

  static int read(BIO* bio, char* into, std::size_t size, std::size_t* done) {
    TlsStream& s = of(bio);
    BIO_clear_retry_flags(bio);
    const std::size_t n = std::min(size, s.in_end_ - s.in_begin_);
    *done = n;
    if (n == 0) {
      BIO_set_retry_read(bio);
      return 0;
    }
    std::memcpy(into, s.in_.get() + s.in_begin_, n);
    s.in_begin_ += n;
    if (s.in_begin_ == s.in_end_) s.in_begin_ = s.in_end_ = 0;
    return 1;
  }

  static int write(BIO* bio, const char* from, std::size_t size, std::size_t* done) {
    BIO_clear_retry_flags(bio);
    of(bio).out_.append(from, size);
    *done = size;
    return 1;
  }

  static long ctrl(BIO* bio, int command, long, void*) {
    switch (command) {
      case BIO_CTRL_FLUSH:
        return 1;
      case BIO_CTRL_PENDING:
        return static_cast<long>(of(bio).in_end_ - of(bio).in_begin_);
      case BIO_CTRL_WPENDING:
        return static_cast<long>(of(bio).out_.size());
      default:
        return 0;
    }
  }
};

TlsStream::TlsStream(const asio::any_io_executor& executor, SSL_CTX* context)
    : socket_(executor), ssl_(SSL_new(context)), in_(new char[kInputBytes]) {
  BIO* bio = ssl_ ? BIO_new(TlsStreamBio::method()) : nullptr;
  if (!bio) {
    SSL_free(ssl_);
    throw std::bad_alloc();
  }
  BIO_set_data(bio, this);
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl_, bio, bio);  // one reference, owned by the SSL object
  SSL_set_connect_state(ssl_);
}

TlsStream::~TlsStream() { SSL_free(ssl_); }

// Runs one OpenSSL step (`step(done)`, answering what the call answered) until it no longer waits for the
// server: what it wrote (a handshake message, a record, an alert) is sent first, then the server's next bytes
// are read when it asks for them. Errors are those that Asio's TLS stream gives, so that callers and their
// texts stay the same. One task for the whole step: the fast paths of sending and receiving are inline.
// A read and a write may be under way at once (each OpenSSL call is made whole between waits): while one
// task waits for room to send, what the other's step wrote goes out after it, sent by the waiting task; a
// write waits for that, a read does not need to.
template <class Step>
Task<TlsStream::Result> TlsStream::drive(Step step, bool writes) {
  for (;;) {
    std::size_t done = 0;
    // OpenSSL tells its errors apart only with an empty error queue. Emptying it walks every slot of the
    // queue, so it is done only when something is there.
    if (ERR_peek_error() != 0) ERR_clear_error();
    const int result = step(done);
    const int error = SSL_get_error(ssl_, result);
    boost::system::error_code ec;
    if (error == SSL_ERROR_ZERO_RETURN) {
      ec = asio::error::eof;
    } else if (error == SSL_ERROR_SSL || error == SSL_ERROR_SYSCALL) {
      const unsigned long detail = ERR_get_error();
      ERR_clear_error();
      ec = detail != 0 ? boost::system::error_code(static_cast<int>(detail), asio::error::get_ssl_category())
                       : boost::system::error_code(asio::ssl::error::unspecified_system_error);
    } else if (error != SSL_ERROR_NONE && error != SSL_ERROR_WANT_READ) {
      ec = asio::ssl::error::unexpected_result;
    }

    // What fits in the socket's send buffer (all of it, mostly) is written at once; the rest waits for room.
    if (!out_.empty()) {
      boost::system::error_code sent;
      if (flushing_) {
        if (writes) sent = co_await flushed();
      } else {
        std::size_t written = 0;
        if (socket_.non_blocking()) {
          written = socket_.write_some(asio::buffer(out_), sent);
          if (sent == asio::error::would_block || sent == asio::error::try_again) {
            sent = {};
            written = 0;
          }
        }
        if (!sent && written < out_.size()) sent = co_await flush(written);
        out_.clear();
      }
      if (!ec) ec = sent;
    }
    if (ec) co_return Result{ec, 0};
    if (error != SSL_ERROR_WANT_READ) co_return Result{ec, done};
    // Another task reads: a write that must read first (a server that renegotiates) cannot wait for it.
    if (reading_) co_return Result{asio::error::already_started, 0};

    if (in_begin_ != 0) {  // the start of a record: moved to the front, to be completed
      std::memmove(in_.get(), in_.get() + in_begin_, in_end_ - in_begin_);
      in_end_ -= in_begin_;
      in_begin_ = 0;
    }
    if (in_end_ == kInputBytes) co_return Result{asio::error::message_size, 0};  // longer than any record
    boost::system::error_code received;
    std::size_t n = 0;
    reading_ = true;
    if (ahead_ && ahead_->state != ReadAhead::State::idle) {
      // It read into the room after the input at hand, which nothing has taken from or added to since.
      if (ahead_->state == ReadAhead::State::reading) co_await wait_for(*ahead_);
      std::tie(received, n) = ahead_->take();
    } else {
      std::tie(received, n) =
          co_await socket_.async_read_some(asio::buffer(in_.get() + in_end_, kInputBytes - in_end_), use_tuple);
    }
    reading_ = false;
    in_end_ += n;
    // The end of the connection ends the stream only after the server's goodbye; otherwise it was cut short.
    if (received == asio::error::eof &&
        (in_begin_ != in_end_ || (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) == 0))
      received = asio::ssl::error::stream_truncated;
    if (received) co_return Result{received, 0};
  }
}

Task<boost::system::error_code> TlsStream::flush(std::size_t written) {
  // The bytes on their way stay where they are while OpenSSL, called by another task, adds to the output.
  flushing_ = true;
  sending_.swap(out_);
  out_.clear();
  boost::system::error_code sent;
  for (;;) {
    std::tie(sent, std::ignore) = co_await asio::async_write(socket_, asio::buffer(sending_) + written, use_tuple);
    if (sent || out_.empty()) break;
    sending_.swap(out_);
    out_.clear();
    written = 0;
  }
  flushing_ = false;
  flush_error_ = sent;
  decltype(flush_waiter_) waiter;  // swapped out, as ReadAhead's waiter is
  waiter.swap(flush_waiter_);
  // Woken from the event loop, not from inside this task: what it does next cannot run into this one.
  if (waiter) asio::post(socket_.get_executor(), [waiter = std::move(waiter)]() mutable { std::move(waiter)(); });
  co_return sent;
}

Task<boost::system::error_code> TlsStream::flushed() {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this](auto handler) { decltype(flush_waiter_)(std::move(handler)).swap(flush_waiter_); }, asio::use_awaitable);
  co_return flush_error_;
}

bool TlsStream::read_ahead(const std::shared_ptr<ReadAhead>& ahead) {
  if (holds_unread() || in_end_ == kInputBytes) return false;
  ahead_ = ahead;
  ReadAhead::start(ahead, socket_, asio::buffer(in_.get() + in_end_, kInputBytes - in_end_));
  return true;
}

Task<TlsStream::Result> TlsStream::handshake() {
  return drive([this](std::size_t&) { return SSL_do_handshake(ssl_); }, true);
}

Task<TlsStream::Result> TlsStream::async_read_some(asio::mutable_buffer into,
                                                   decltype(asio::as_tuple(asio::use_awaitable))) {
  return drive([this, into](std::size_t& done) { return SSL_read_ex(ssl_, into.data(), into.size(), &done); }, false);
}

Task<TlsStream::Result> TlsStream::write(std::span<const asio::const_buffer> pieces) {
  std::string_view whole;
  if (pieces.size() == 1) {
    whole = {static_cast<const char*>(pieces[0].data()), pieces[0].size()};
  } else {
    gathered_.clear();
    for (const auto& p : pieces) gathered_.append(static_cast<const char*>(p.data()), p.size());
    whole = gathered_;
  }
  if (whole.size() > kWriteSlice) return write_slices(whole);
  return drive([this, whole](std::size_t& done) { return SSL_write_ex(ssl_, whole.data(), whole.size(), &done); },
               true);
}

// A large write goes out in slices, so that it is never held whole a second time, encrypted.
Task<TlsStream::Result> TlsStream::write_slices(std::string_view whole) {
  std::size_t total = 0;
  while (total < whole.size()) {
    const std::string_view slice = whole.substr(total, kWriteSlice);
    auto [ec, n] =
        co_await drive([this, slice](std::size_t& done) { return SSL_write_ex(ssl_, slice.data(), slice.size(), &done); },
                       true);
    if (ec) co_return Result{ec, total};
    total += n;
  }
  co_return Result{boost::system::error_code{}, total};
}

}  // namespace kavelo::http
