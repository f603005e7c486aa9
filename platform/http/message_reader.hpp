// Private to platform/http's sources: an HTTP/1.1 message parser that keeps the head as plain fields and
// hands the body over as views into the bytes it was given, so that neither the head nor the body is copied
// on its way through. Includes Beast; never include it from a public header.
#pragma once
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "platform/http/client.hpp"
#include "platform/http/read_ahead.hpp"
#include "platform/http/wire.hpp"

namespace kavelo::http {

template <bool isRequest>
class MessageReader final : public boost::beast::http::basic_parser<isRequest> {
 public:
  // `recycled`: the headers of a message read before on the same connection. Their strings are filled again,
  // so a connection whose messages carry the same headers allocates nothing for them.
  explicit MessageReader(Headers recycled = {}) : headers(std::move(recycled)) {
    this->header_limit(static_cast<std::uint32_t>(kMaxHeadBytes));
    this->body_limit(boost::none);  // callers that fear large bodies stream them
    headers.reserve(16);  // more than most heads carry
  }

  int status = 0;      // of an answer
  std::string method;  // of a request, as received
  std::string target;  // of a request, as received
  unsigned version = 11;  // of a request: 10 for HTTP/1.0, 11 for HTTP/1.1
  Headers headers;     // in order, repeated names kept; the message's own once its head is read (trailers never)

  // Parses what `bytes` holds (the head first, then as much of the body as it holds), without waiting for
  // more: the body's bytes are in `pieces` afterwards, views into `bytes`. Answers how many of the bytes were
  // used; an error other than that more bytes are needed ends the message.
  std::size_t parse(std::string_view bytes, boost::system::error_code& ec) {
    pieces.clear();
    ec = {};
    if (this->is_done() || bytes.empty() || bytes.size() < wanted_) return 0;
    const std::size_t used = this->put(boost::asio::const_buffer(bytes.data(), bytes.size()), ec);
    wanted_ = 0;
    if (ec == boost::beast::http::error::need_more) {
      ec = {};
      if (this->is_header_done() && this->chunked()) wanted_ = kLastChunk.size();
    }
    return used;
  }
  boost::container::small_vector<std::string_view, 4> pieces;

 private:
  std::size_t filled_ = 0;  // headers of this message so far; those after them are the recycled ones
  // Bytes the next parse waits for. Inside a chunked body the parser asks for more only in the middle of a
  // line (a chunk's size line, the last chunk or its trailer); once it has seen the last chunk's size line, it
  // requires, when asked again, that at least a whole last chunk ("0\r\n\r\n") is at hand, and a build with
  // assertions stops the program when it is not. No rest of a chunked body is shorter than that, so such a
  // line waits for as many bytes: nothing is held back, and a body that arrives a byte at a time is read.
  std::size_t wanted_ = 0;
  using error_code = boost::system::error_code;
  using bytes = boost::beast::string_view;
  static std::string_view view(bytes b) { return {b.data(), b.size()}; }
  // assign() takes the general path that allows for the source lying inside the string; these bytes never do,
  // and append() into the emptied string copies them in a third of the instructions.
  static void refill(std::string& s, bytes b) {
    s.clear();
    s.append(b.data(), b.size());
  }
  void on_request_impl(boost::beast::http::verb, bytes m, bytes t, int v, error_code&) override {
    method = view(m);
    target = view(t);
    version = static_cast<unsigned>(v);
  }
  void on_response_impl(int code, bytes, int, error_code&) override { status = code; }
  void on_field_impl(boost::beast::http::field, bytes name, bytes value, error_code&) override {
    // A field after the head is a trailer of a chunked body: it never joins the head, whenever it arrives.
    if (this->is_header_done()) return;
    if (filled_ < headers.size()) {
      refill(headers[filled_].first, name);
      refill(headers[filled_].second, value);
    } else {
      headers.emplace_back(view(name), view(value));
    }
    ++filled_;
  }
  void on_header_impl(error_code&) override { headers.resize(filled_); }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(bytes body, error_code&) override {
    pieces.push_back(view(body));
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, bytes, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, bytes body, error_code&) override {
    pieces.push_back(view(body));
    return body.size();
  }
  void on_finish_impl(error_code&) override {}
};

inline std::string_view as_view(const boost::beast::flat_buffer& buffer) {
  const auto bytes = buffer.data();
  return {static_cast<const char*>(bytes.data()), bytes.size()};
}

// Takes the `n` bytes that a read into `buffer.prepare(...)` ended with, and what its error says of the message:
// the end of the connection ends a message that runs to it, and is an error anywhere else.
template <bool isRequest>
boost::system::error_code took_bytes(boost::beast::flat_buffer& buffer, MessageReader<isRequest>& parser,
                                     boost::system::error_code ec, std::size_t n) {
  buffer.commit(n);
  // A server that closes without saying goodbye in TLS ends a body that runs to the end of the connection
  // there, as it would over plain TCP.
  const bool truncated = ec == asio::ssl::error::stream_truncated && parser.got_some() && !parser.is_done() &&
                         parser.need_eof();
  if (ec == asio::error::eof || truncated) {
    if (!parser.got_some()) return boost::beast::http::error::end_of_stream;
    parser.put_eof(ec);
  }
  return ec;
}

// How much a connection's task may read directly from a socket that does not block, before it lets the event
// loop run once: what one read through the loop hands over at most, so that a connection whose bytes are
// always at hand keeps the loop from the others no longer than it would without direct reads.
inline constexpr std::size_t kDirectReadBytes = 64 * 1024;

// Where the next read into `buffer` goes: as much as it holds without growing (at least 512 bytes), so that a
// large body moves in pieces of the buffer's size. None when what is left unparsed is as long as a head may
// be: that is the start of a line (a head is refused before it grows this long and a chunk's size line takes
// a few bytes), so a peer that keeps one line going is cut off here rather than held in memory.
inline std::optional<boost::asio::mutable_buffer> room_to_read(boost::beast::flat_buffer& buffer) {
  if (buffer.size() >= kMaxHeadBytes) return std::nullopt;
  return buffer.prepare(std::max<std::size_t>(512, buffer.capacity() - buffer.size()));
}

// Reads what comes next into `buffer` (see room_to_read and took_bytes). With `direct_left`, a socket that
// does not block is read directly first: bytes already at hand (the next request of a busy connection) are
// taken without the round through the event loop that Asio's read costs; they count against `direct_left`,
// which a read through the loop fills again. With `ahead` under way or ended, what it read into the buffer's
// room is taken instead, waited for when it is still under way.
template <class Stream, bool isRequest>
Task<boost::system::error_code> read_more(Stream& stream, boost::beast::flat_buffer& buffer,
                                          MessageReader<isRequest>& parser, std::size_t* direct_left = nullptr,
                                          ReadAhead* ahead = nullptr) {
  if (ahead && ahead->state != ReadAhead::State::idle) {
    if (ahead->state == ReadAhead::State::reading) co_await wait_for(*ahead);
    const auto [ec, n] = ahead->take();
    if (direct_left) *direct_left = kDirectReadBytes;  // that was a read through the loop
    co_return took_bytes(buffer, parser, ec, n);
  }
  const auto into = room_to_read(buffer);
  if (!into) co_return boost::beast::http::error::buffer_overflow;
  boost::system::error_code ec;
  std::size_t n = 0;
  bool read = false;
  if constexpr (std::is_same_v<Stream, boost::asio::ip::tcp::socket>) {
    if (direct_left && *direct_left > 0 && stream.non_blocking()) {
      n = stream.read_some(asio::buffer(*into, *direct_left), ec);
      read = ec != boost::asio::error::would_block && ec != boost::asio::error::try_again;
      *direct_left -= n;
    }
  }
  if (!read) {
    std::tie(ec, n) = co_await stream.async_read_some(*into, asio::as_tuple(asio::use_awaitable));
    if (direct_left) *direct_left = kDirectReadBytes;
  }
  co_return took_bytes(buffer, parser, ec, n);
}

}  // namespace kavelo::http
