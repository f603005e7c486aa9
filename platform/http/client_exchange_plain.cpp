// The exchange of one request on a plain connection.
#include "platform/http/client_exchange.ipp"

namespace kavelo::http::client_parts {

Task<Outcome> exchange_plain(beast::tcp_stream& stream, std::unique_ptr<Connection> conn, bool reused, const Request& request,
                        const Attempt& at, const Headers& defaults, const Client::AsyncHeadHandler& on_head,
                        const Client::AsyncChunkHandler& on_chunk) {
  return exchange_on(stream, std::move(conn), reused, request, at, defaults, on_head, on_chunk);
}

}  // namespace kavelo::http::client_parts
