// Connecting: name resolution, TCP, the TLS handshake with its checks.
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <tuple>

#include "platform/host_lookup.hpp"
#include "platform/http/client_parts.hpp"
#include "platform/http/sockets.hpp"
#include "platform/http/tls_context.hpp"
#include "platform/text.hpp"

namespace kavelo::http::client_parts {

Task<std::expected<std::vector<tcp::endpoint>, std::string>> resolve(const Attempt& at) {
  const Server& server = *at.target.server;
  const auto port = parse_unsigned(server.port, 65535);
  if (!port) co_return std::unexpected(at.fail("could not resolve", server.host, asio::error::service_not_found));
  // An address needs no lookup.
  if (server.host_is_ip) {
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(server.host, ec);
    if (!ec) co_return std::vector<tcp::endpoint>{{address, static_cast<std::uint16_t>(*port)}};
  }
  // A name is looked up by the program's one lookup, as the web views' gate and the page rights look it up,
  // and waited for on this executor until the request's deadline, or without one for as long as the lookup
  // lasts: it ends within its own limit, whatever the name server does.
  const auto found = co_await look_up_host(server.host, static_cast<std::uint16_t>(*port),
                                           std::chrono::milliseconds::max(), at.deadline);
  // What happened says the message: the request's own limit came, the name stands for nothing, the lookup
  // got no answer within its limit, or it was not looked up for want of a place.
  if (!found) {
    const bool timed_out = found.error() == NoAddresses::NotKnownYet && at.deadline && Clock::now() >= *at.deadline;
    if (timed_out) co_return std::unexpected(at.fail("could not resolve", server.host, asio::error::timed_out, true));
    co_return std::unexpected(fmt::format("could not resolve {}: {}", server.host, no_addresses_text(found.error())));
  }
  std::vector<tcp::endpoint> endpoints;
  for (const sockaddr_storage& address : *found) endpoints.push_back(endpoint_of(address));
  co_return endpoints;
}

std::string verify_result_text(SSL* ssl) {
  const long result = SSL_get_verify_result(ssl);
  return result == X509_V_OK ? std::string() : X509_verify_cert_error_string(result);
}

void open_socket(Connection& conn, const Target& target, const std::shared_ptr<const TlsConfig>& tls_config,
                 const asio::any_io_executor& executor) {
  if (target.server->https()) {
    conn.tls_config = tls_config;
    conn.tls.emplace(executor, tls_config->impl().context.native_handle());
  } else {
    conn.plain.emplace(executor);
  }
}

Task<std::expected<void, std::string>> connect(Connection& conn, const Attempt& attempt, Waits& waits) {
  const Attempt at = attempt.connecting();
  const Server& server = *at.target.server;
  auto endpoints = co_await resolve(at);
  if (!endpoints) co_return std::unexpected(endpoints.error());
  auto& socket = conn.lowest();
  waits.arm(at);
  // Each address in turn, on a socket opened afresh for it (close-on-exec from the start).
  boost::system::error_code connect_ec = asio::error::host_not_found;
  bool someone_elses = false;  // an address was passed over because another user's program holds it
  for (const auto& endpoint : *endpoints) {
    if (at.this_users_programs_only && held_by_another_user(endpoint)) {
      someone_elses = true;
      connect_ec = asio::error::access_denied;
      continue;
    }
    if (connect_ec = open_client_socket(socket, endpoint.protocol()); connect_ec) break;
    std::tie(connect_ec) = co_await socket.async_connect(endpoint, use_tuple);
    if (!connect_ec && at.this_users_programs_only && !served_by_this_user_or_elsewhere(socket)) {
      someone_elses = true;
      boost::system::error_code ignored;
      socket.close(ignored);
      connect_ec = asio::error::access_denied;
      if (waits.expired()) break;
      continue;
    }
    // Connected, or the socket was closed under the attempt (the deadline, a cancel): no other address.
    if (!connect_ec || !socket.is_open()) break;
  }
  if (connect_ec && someone_elses && !waits.expired())
    co_return std::unexpected(fmt::format("could not connect to {}: the program there is not known to be this user's",
                                          server.host_port));
  if (connect_ec)
    co_return std::unexpected(at.fail("could not connect to", server.host_port, connect_ec, waits.expired()));
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  if (!conn.tls) co_return std::expected<void, std::string>{};
  // The TLS stream sends at once what fits; where the socket could block, it waits for room instead.
  socket.non_blocking(true, ignored);

  SSL* ssl = conn.tls->native_handle();
  // A server name is a DNS name: an IP address is never sent as one.
  if (!server.host_is_ip && SSL_set_tlsext_host_name(ssl, server.host.c_str()) != 1)
    co_return std::unexpected(fmt::format("invalid TLS server name \"{}\"", server.host));
  if (conn.tls_config->checks_host_name()) {
    const bool set = server.host_is_ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), server.host.c_str()) == 1
                                       : SSL_set1_host(ssl, server.host.c_str()) == 1;
    if (!set) co_return std::unexpected(fmt::format("invalid TLS server name \"{}\"", server.host));
  }
  attach_verify_failure_slot(ssl, &conn.verify_failure);
  waits.arm(at);
  const auto [ec, n] = co_await conn.tls->handshake();
  attach_verify_failure_slot(ssl, nullptr);
  const std::string where = "TLS handshake with " + server.host_port + " failed:";
  if (ec) {
    std::string reason = at.reason(ec, waits.expired());
    if (!conn.verify_failure.empty())
      reason = conn.verify_failure;
    else if (auto verify = verify_result_text(ssl); !verify.empty())
      reason += " (" + verify + ")";
    co_return std::unexpected(where + " " + reason);
  }
  // The certificate checks never run when a server presents no certificate at all.
  if (!SSL_get0_peer_certificate(ssl) || SSL_get_verify_result(ssl) != X509_V_OK)
    co_return std::unexpected(where + " the server presented no certificate that could be checked");
  const unsigned char* alpn = nullptr;
  unsigned alpn_size = 0;
  SSL_get0_alpn_selected(ssl, &alpn, &alpn_size);
  if (alpn_size != 0 && std::string_view(reinterpret_cast<const char*>(alpn), alpn_size) != "http/1.1")
    co_return std::unexpected(where + " the server chose a protocol other than http/1.1");
  co_return std::expected<void, std::string>{};
}

// Not a coroutine: the exchange's own task holds the connection's cancellation and connects it.
Task<Outcome> exchange(std::unique_ptr<Connection> conn, bool reused, const Request& request, const Attempt& at,
                       const Headers& defaults, const std::shared_ptr<const TlsConfig>& tls_config,
                       const Client::AsyncHeadHandler& on_head, const Client::AsyncChunkHandler& on_chunk) {
  const bool tls = reused ? conn->tls.has_value() : at.target.server->https();
  if (tls) return exchange_tls(std::move(conn), reused, request, at, defaults, tls_config, on_head, on_chunk);
  return exchange_plain(std::move(conn), reused, request, at, defaults, tls_config, on_head, on_chunk);
}

}  // namespace kavelo::http::client_parts
