// Private to platform/http's sources: the head of a Beast message as it goes on the wire, for the
// messages whose framing Beast decides. Includes Beast; never include it from a public header.
#pragma once
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/serializer.hpp>

#include <string>

namespace kavelo::http {

// Appends the message's start line and headers (with the blank line that ends them).
template <bool isRequest, class Body, class Fields>
void append_beast_head(boost::beast::http::message<isRequest, Body, Fields>& message, std::string& out) {
  boost::beast::http::serializer<isRequest, Body, Fields> sr{message};
  sr.split(true);
  boost::system::error_code ec;
  do {
    sr.next(ec, [&](boost::system::error_code&, const auto& buffers) {
      std::size_t n = 0;
      for (const auto b : boost::beast::buffers_range_ref(buffers)) {
        out.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      sr.consume(n);
    });
  } while (!ec && !sr.is_header_done());
}

}  // namespace kavelo::http
