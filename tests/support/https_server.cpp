/*
 * Runs the in-process HTTP server over TLS and records each handshake. The TLS context gets
 * select_alpn as its ALPN callback and a Record shared with the server. That callback stores what
 * each connection offered, keyed by its SSL pointer, and picks a protocol. When a handshake ends,
 * the callback given to HttpServer gathers the version, the chosen protocol and the server name,
 * moves the offered list out of the map and appends a Handshake, all under the Record's mutex.
 * handshakes() copies that list under the same mutex.
 */
#include "support/https_server.hpp"

#include <openssl/ssl.h>

#include <map>
#include <mutex>
#include <stdexcept>

#include "platform/http/tls.hpp"

namespace kavelo::testing {

// State used by the ALPN callback, the handshake callback and the accessors. It is held by
// shared_ptr, and the handshake lambda keeps its own copy of that pointer.
struct HttpsServer::Record {
  std::vector<std::string> alpn;  // the server's own list, best first
  std::mutex m;
  std::map<const SSL*, std::vector<std::string>> offered;  // by connection, until its handshake ends
  std::vector<Handshake> handshakes;
};

namespace {

int select_alpn(SSL* ssl, const unsigned char** out, unsigned char* out_size, const unsigned char* in,
                unsigned in_size, void* arg) {
  auto* record = static_cast<HttpsServer::Record*>(arg);
  std::vector<std::pair<std::string, unsigned>> offered;  // name and where it starts in `in`
  // Walks the wire format, where each name is one length byte followed by that many bytes, and
  // stops at a length that would run past in_size. E.g. 02 'h2' 08 'http/1.1' (12 bytes) gives
  // ("h2",1) then ("http/1.1",4).
  for (unsigned i = 0; i < in_size && i + 1 + in[i] <= in_size; i += 1 + in[i])
    offered.emplace_back(std::string(reinterpret_cast<const char*>(in + i + 1), in[i]), i + 1);
  {
    std::lock_guard lock(record->m);
    // Appends to whatever list this connection already has.
    auto& names = record->offered[ssl];
    for (const auto& o : offered) names.push_back(o.first);
  }
  // With no list of its own, the server declines ALPN and the handshake goes on with no protocol
  // chosen.
  if (record->alpn.empty()) return SSL_TLSEXT_ERR_NOACK;
  // The server's order wins: the first of its own names that the client offered is chosen. E.g.
  // server {"http/1.1","h2"} and client {"h2","http/1.1"} gives http/1.1.
  for (const auto& mine : record->alpn)
    for (const auto& [name, start] : offered)
      if (name == mine) {
        *out = in + start;
        *out_size = static_cast<unsigned char>(name.size());
        return SSL_TLSEXT_ERR_OK;
      }
  // No name in common, so the handshake ends with a fatal alert.
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

std::shared_ptr<HttpsServer::Record> new_record(const HttpsOptions& options) {
  auto record = std::make_shared<HttpsServer::Record>();
  record->alpn = options.alpn;
  return record;
}

// `record` goes to OpenSSL as the raw callback argument; it stays alive through the shared_ptr
// held by the server and its handshake callback.
SSL_CTX* server_context(const TestCertificate& cert, const HttpsOptions& options, HttpsServer::Record* record) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) throw std::runtime_error("https server: " + http::openssl_error_text());
  bool ok = SSL_CTX_set_min_proto_version(ctx, options.min_version) == 1 &&
            SSL_CTX_set_max_proto_version(ctx, options.max_version) == 1 &&
            SSL_CTX_use_certificate(ctx, cert.cert.get()) == 1 && SSL_CTX_use_PrivateKey(ctx, cert.key.get()) == 1;
  // Chain certificates are added only while every earlier step succeeded; the first failure skips
  // the rest.
  for (const auto& extra : cert.chain) ok = ok && SSL_CTX_add1_chain_cert(ctx, extra.get()) == 1;
  if (!ok) {
    std::string error = http::openssl_error_text();
    SSL_CTX_free(ctx);
    throw std::runtime_error("https server: " + error);
  }
  SSL_CTX_set_alpn_select_cb(ctx, &select_alpn, record);
  return ctx;
}

}  // namespace

// The Record is made first so that the delegating constructor can hand it to both the context and
// the handshake callback, since the base class is built before record_ exists.
HttpsServer::HttpsServer(TestCertificate certificate, HttpsOptions options)
    : HttpsServer(std::move(certificate), new_record(options), options) {}

// The HttpServer base is initialised before certificate_, so `certificate` is read by
// server_context before it is moved from.
HttpsServer::HttpsServer(TestCertificate certificate, std::shared_ptr<Record> record, const HttpsOptions& options)
    : HttpServer(server_context(certificate, options, record.get()),
                 [record](SSL* ssl, const std::string& error) {
                   Handshake h;
                   h.error = error;
                   h.version = SSL_get_version(ssl);
                   const unsigned char* alpn = nullptr;
                   unsigned alpn_size = 0;
                   // When no protocol was agreed, alpn stays null with size 0 and chosen_alpn ends
                   // empty.
                   SSL_get0_alpn_selected(ssl, &alpn, &alpn_size);
                   h.chosen_alpn.assign(reinterpret_cast<const char*>(alpn), alpn_size);
                   if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) h.server_name = name;
                   std::lock_guard lock(record->m);
                   // Extracting the entry removes the connection from the map, so a later
                   // connection at the same SSL address starts with an empty list instead of
                   // appending to an old one.
                   if (auto node = record->offered.extract(ssl)) h.offered_alpn = std::move(node.mapped());
                   record->handshakes.push_back(std::move(h));
                 }),
      certificate_(std::move(certificate)),
      record_(std::move(record)) {}

HttpsServer::~HttpsServer() { stop(); }

const TestCertificate& HttpsServer::certificate() const { return certificate_; }

// Returns a copy, so the caller can read it while later handshakes are appended.
std::vector<Handshake> HttpsServer::handshakes() const {
  std::lock_guard lock(record_->m);
  return record_->handshakes;
}

}  // namespace kavelo::testing
