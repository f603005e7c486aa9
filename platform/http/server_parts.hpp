// Private to the server's sources (platform/http/server*.cpp): what the answer side of an exchange
// (server_exchange.cpp) and the connection loop (server.cpp) share, so that each one's Asio and Beast
// instantiations compile apart. Includes Beast; never include it from a public header.
#pragma once
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/http/message_reader.hpp"
#include "platform/http/server.hpp"

namespace kavelo::http {

namespace server_parts {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
inline constexpr std::size_t kReadBufferSize = 64 * 1024;
using RequestReader = MessageReader<true>;
// How long a connection that ends with its request's body unread still reads and drops what the client sends,
// after its answer and a close of the sending side, before the close (the connection's own head expiry, when
// shorter): long enough for a client that writes the rest of its body anyway, which an early close would reset
// before it read its answer.
inline constexpr std::chrono::milliseconds kLingerTime{2'000};

inline bool bodyless(int status, bool head) {
  return head || (status >= 100 && status < 200) || status == 204 || status == 304;
}

const Headers& plain_text();
std::string error_text(const boost::system::error_code& ec);

// Appends the head of an answer: the status line, the handler's headers as given, then the framing (a
// length, or chunked) and "connection: close" when the connection ends after it, as Beast writes them.
// False when a header is longer than a head may hold, which Beast would refuse by throwing.
bool append_head(int status, const Headers& headers, std::optional<std::size_t> length, bool chunked,
                 bool keep_alive, std::string& out, ServerExchange::HeaderViews added = {});

// A connection's state from one request to the next (server.cpp).
struct ServedConnection;

}  // namespace server_parts

using namespace server_parts;

struct ServerExchange::Impl {
  Impl(ServedConnection& c, RequestReader& p);
  tcp::socket& stream;
  beast::flat_buffer& buffer;
  RequestReader& parser;
  std::string& out;
  std::size_t& direct_left;
  IncomingRequest request;
  bool expects_continue = false;
  bool continue_sent = false;
  bool answered = false;   // a head has gone out or is held (whole or streamed)
  bool streaming = false;  // a streamed answer is open
  bool body_out = false;   // the streamed answer carries a body
  bool unframed = false;   // ... which ends with the connection, to a client that knows no chunks
  bool broken = false;     // the connection must end after this exchange
  bool closing = false;    // the answer's head said that the connection ends after it
  const std::shared_ptr<ReadAhead>& ahead;  // the connection's

  ~Impl() { ahead->on_gone = nullptr; }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  bool keep_alive() const { return request.keep_alive && !broken && !unframed && !closing; }
  // Called as an answer's head is made. A request whose body has not all been read by then ends its connection
  // after the answer: the client sends its next request on another one, rather than behind the rest of a body
  // that the handler may read only at someone else's pace (a server that takes an upload slowly, or stops
  // taking it), or not at all.
  void close_if_body_unread() {
    if (!parser.is_done()) closing = true;
  }
  bool chunked() const { return body_out && !unframed; }

  // Writes what is held, then `piece` (as one chunk when `chunked`, none when it is empty) and, when
  // `last_chunk`, the final chunk, in one go. What fits in the socket's send buffer (most answers, whole) is
  // written at once, without a round through the event loop; the rest waits for room.
  Task<bool> send(std::string_view piece, bool chunked, bool last_chunk) {
    char size_line[24];
    const std::size_t size_length = chunked && !piece.empty() ? chunk_size_line(size_line, piece.size()) : 0;
    std::array all{asio::const_buffer(asio::buffer(out)), asio::const_buffer(size_line, size_length),
                   asio::buffer(piece), asio::buffer(kCrlf.substr(0, size_length > 0 ? kCrlf.size() : 0)),
                   asio::buffer(last_chunk ? kLastChunk : std::string_view())};
    const std::size_t total = asio::buffer_size(all);
    if (total == 0) co_return true;
    boost::system::error_code ec;
    std::size_t written = stream.write_some(all, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
    if (!ec && written < total) {
      for (auto& b : all) {
        const std::size_t k = std::min(written, b.size());
        b += k;
        written -= k;
      }
      std::tie(ec, written) = co_await asio::async_write(stream, all, use_tuple);
    }
    out.clear();
    if (ec) broken = true;
    co_return !ec;
  }
};


}  // namespace kavelo::http
