// Client TLS configurations for the HTTP client (OpenSSL). One configuration is shared, read-only, by every
// connection of a client. Every configuration made here speaks TLS 1.2 and 1.3 only, offers only the
// application protocol "http/1.1" and never resumes a session (a resumed session would skip the
// certificate check).
#pragma once
#include <openssl/types.h>

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace kavelo::http {

class TlsConfig {
 public:
  // Trust as the system has it: its root certificates, and the address's host name (or IP address) in
  // the certificate. Made once per process and shared.
  static std::expected<std::shared_ptr<const TlsConfig>, std::string> system_roots();
  // The same rules with these root certificates (PEM) in place of the system's.
  static std::expected<std::shared_ptr<const TlsConfig>, std::string> with_roots(std::string_view pem);
  // A context from `new_client_context` that its own verification settings judge; no host name check.
  // Takes the context over; `keep` lives as long as the configuration (what the context's callbacks use).
  static std::shared_ptr<const TlsConfig> adopt(SSL_CTX* ctx, std::shared_ptr<const void> keep = nullptr);

  ~TlsConfig();
  TlsConfig(const TlsConfig&) = delete;
  TlsConfig& operator=(const TlsConfig&) = delete;

  bool checks_host_name() const;

  struct Impl;
  const Impl& impl() const { return *impl_; }

 private:
  explicit TlsConfig(std::unique_ptr<Impl> impl);
  static std::expected<std::shared_ptr<const TlsConfig>, std::string> checked_by_roots(
      const std::function<bool(SSL_CTX*)>& load_roots);
  std::unique_ptr<Impl> impl_;
};

// A new client context with the settings above; the caller adds how certificates are judged.
std::expected<SSL_CTX*, std::string> new_client_context(OSSL_LIB_CTX* library = nullptr);

// Called by a certificate check that refuses: the reason becomes the text of the request's error.
void report_verify_failure(X509_STORE_CTX* store, std::string_view reason);

// The text of OpenSSL's most recent error on this thread, emptying its queue.
std::string openssl_error_text();

}  // namespace kavelo::http
