// The exchange of one request on a plain connection.
#include "platform/http/client_exchange.ipp"

namespace kavelo::http::client_parts {

void Connection::ReaderDelete::operator()(std::optional<MessageReader<false>>* reader) const { delete reader; }

// Defined here, where the reader's full type is known, so a Connection can be destroyed from
// sources that never compile Beast's parser.
bool start_idle_read(Connection& conn) {
  if (!conn.idle_read) conn.idle_read = std::make_shared<ReadAhead>();
  if (conn.tls) return conn.tls->read_ahead(conn.idle_read);
  const auto into = room_to_read(conn.buffer);
  // Leftover bytes in the buffer, or a buffer without room, mean the connection cannot wait idle.
  if (!conn.plain || conn.buffer.size() != 0 || !into) return false;
  ReadAhead::start(conn.idle_read, *conn.plain, *into);
  return true;
}

// Instantiates the shared exchange for a bare TCP socket, so this file compiles only the plain
// variant.
Task<Outcome> exchange_plain(std::unique_ptr<Connection> conn, bool reused, const Request& request, const Attempt& at,
                             const Headers& defaults, const std::shared_ptr<const TlsConfig>& tls_config,
                             const Client::AsyncHeadHandler& on_head, const Client::AsyncChunkHandler& on_chunk) {
  return exchange_on<tcp::socket>(std::move(conn), reused, request, at, defaults, tls_config, on_head, on_chunk);
}

}  // namespace kavelo::http::client_parts
