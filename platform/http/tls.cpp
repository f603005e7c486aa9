/*
 * Builds the client TLS configurations and contexts, and carries a certificate check's refusal
 * reason back to the request. Each configuration owns one context; `checked_by_roots` sets peer
 * verification and the host name check and lets its caller load the roots, and `system_roots`
 * caches one such configuration. A request hands `attach_verify_failure_slot` a string before the
 * handshake, and a refusing check writes into it through `report_verify_failure`.
 */
#include "platform/http/tls.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <mutex>

#include "platform/http/tls_context.hpp"

namespace kavelo::http {

namespace {

// Allocated on first use and then kept for the process, so the attaching side and the reporting
// side always use the same slot.
int verify_failure_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

}  // namespace

std::expected<std::shared_ptr<const TlsConfig>, std::string> TlsConfig::checked_by_roots(
    const std::function<bool(SSL_CTX*)>& load_roots) {
  auto ctx = new_client_context();
  if (!ctx) return std::unexpected(ctx.error());
  // `impl` takes the context before the roots are loaded, so the failing return below relies on
  // that ownership rather than freeing `ctx` itself.
  auto impl = std::make_unique<Impl>(*ctx);  // owns the context from here on
  // A null callback leaves the verdict to OpenSSL's own chain check against the loaded roots.
  SSL_CTX_set_verify(*ctx, SSL_VERIFY_PEER, nullptr);
  if (!load_roots(*ctx)) return std::unexpected("could not load the root certificates: " + openssl_error_text());
  impl->check_host_name = true;
  return std::shared_ptr<const TlsConfig>(new TlsConfig(std::move(impl)));
}

TlsConfig::TlsConfig(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsConfig::~TlsConfig() = default;

bool TlsConfig::checks_host_name() const { return impl_->check_host_name; }

std::shared_ptr<const TlsConfig> TlsConfig::adopt(SSL_CTX* ctx, std::shared_ptr<const void> keep) {
  auto impl = std::make_unique<Impl>(ctx);
  impl->keep = std::move(keep);
  return std::shared_ptr<const TlsConfig>(new TlsConfig(std::move(impl)));
}

std::expected<std::shared_ptr<const TlsConfig>, std::string> TlsConfig::system_roots() {
  static std::mutex m;
  static std::shared_ptr<const TlsConfig> shared;
  std::lock_guard lock(m);
  if (shared) return shared;
  auto made = checked_by_roots([](SSL_CTX* ctx) { return SSL_CTX_set_default_verify_paths(ctx) == 1; });
  // Only a success is cached; after a failure the next call tries again.
  if (made) shared = *made;
  return made;
}

std::expected<std::shared_ptr<const TlsConfig>, std::string> TlsConfig::with_roots(std::string_view pem) {
  return checked_by_roots([pem](SSL_CTX* ctx) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                  &BIO_free);
    std::unique_ptr<STACK_OF(X509_INFO), void (*)(STACK_OF(X509_INFO)*)> infos(
        PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr),
        [](STACK_OF(X509_INFO)* s) { sk_X509_INFO_pop_free(s, X509_INFO_free); });
    if (!infos) return false;
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    int added = 0;
    for (int i = 0; i < sk_X509_INFO_num(infos.get()); ++i) {
      X509_INFO* info = sk_X509_INFO_value(infos.get(), i);
      if (info->x509 && X509_STORE_add_cert(store, info->x509) == 1) ++added;
    }
    // A PEM text holding no usable certificate fails, so an empty or key-only text never yields a
    // configuration that trusts nothing.
    return added > 0;
  });
}

std::expected<SSL_CTX*, std::string> new_client_context(OSSL_LIB_CTX* library) {
  SSL_CTX* ctx = SSL_CTX_new_ex(library, nullptr, TLS_client_method());
  if (!ctx) return std::unexpected("could not create a TLS context: " + openssl_error_text());
  // ALPN protocol list: length-prefixed names. Note: this call answers 0 on success.
  static const unsigned char alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 || SSL_CTX_set_alpn_protos(ctx, alpn, sizeof alpn) != 0) {
    std::string error = openssl_error_text();
    // Freed here because no configuration owns the context yet.
    SSL_CTX_free(ctx);
    return std::unexpected("could not configure TLS: " + error);
  }
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  return ctx;
}

// Stores only the pointer: the string must outlive every verification on `ssl`.
void attach_verify_failure_slot(SSL* ssl, std::string* reason) { SSL_set_ex_data(ssl, verify_failure_index(), reason); }

void report_verify_failure(X509_STORE_CTX* store, std::string_view reason) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  // A check outside a handshake, or one with no slot attached, drops the reason.
  if (!ssl) return;
  if (auto* slot = static_cast<std::string*>(SSL_get_ex_data(ssl, verify_failure_index()))) *slot = reason;
}

std::string openssl_error_text() {
  // The earliest error is the root cause; the later ones are the callers that passed it on.
  const unsigned long code = ERR_get_error();
  // Clears the later entries too, so the next failure on this thread does not report them.
  ERR_clear_error();
  if (code == 0) return "unknown TLS error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

}  // namespace kavelo::http
