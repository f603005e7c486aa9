/*
 * Enforces a SHA-256 certificate pin for team-server HTTPS. Fingerprints are brought to 64
 * lower-case hex digits, both from typed text and from a certificate's DER, so one byte comparison
 * decides. pinned_tls_config installs verify_end_entity as OpenSSL's certificate-verify callback,
 * with its PinVerifier kept alive beside the context. The callback hands the leaf's DER to the
 * verifier, which records its fingerprint or compares it with the pin. pinned_client shares one
 * configuration per canonical fingerprint among its clients.
 */
#include "src/base/pin.hpp"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <fmt/format.h>

#include <map>

#include "platform/text.hpp"

namespace kavelo {

namespace {

bool is_white_space(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

bool has_white_space(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto len = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < len;) {
    UChar32 c;
    U8_NEXT(s, i, len, c);
    if (c >= 0 && is_white_space(c)) return true;
  }
  return false;
}

// Judges the end-entity certificate only; the chain the server sent plays no part. Runs once per
// handshake in place of OpenSSL's chain verification.
extern "C" int verify_end_entity(X509_STORE_CTX* store, void* arg) {
  // arg is the PinVerifier that pinned_tls_config registered, owned by the TLS configuration.
  const auto* verifier = static_cast<const PinVerifier*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  std::expected<void, std::string> verdict = std::unexpected(std::string("the server presented no certificate"));
  if (leaf) {
    unsigned char* der = nullptr;
    // With der null, i2d_X509 allocates the encoding, which is freed below either way; a failed
    // encoding leaves the initial refusal as the verdict.
    const int size = i2d_X509(leaf, &der);
    if (size > 0) verdict = verifier->verify_server_cert(std::string_view(reinterpret_cast<char*>(der), size));
    OPENSSL_free(der);
  }
  if (!verdict) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    http::report_verify_failure(store, verdict.error());
    // Returning 0 fails the handshake because the context verifies in SSL_VERIFY_PEER mode.
    return 0;
  }
  X509_STORE_CTX_set_error(store, X509_V_OK);
  return 1;
}

}  // namespace

std::optional<std::string> normalize_fingerprint(std::string_view text) {
  std::string kept;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto len = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < len;) {
    UChar32 c;
    U8_NEXT(s, i, len, c);
    // Ill-formed bytes give a negative c, which fails the hex check and refuses the text; "AB:CD"
    // keeps "abcd".
    if (c == ':' || (c >= 0 && is_white_space(c))) continue;
    // No character outside ASCII lower-cases to a hexadecimal digit, so ASCII lower-casing decides alike.
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    kept.push_back(static_cast<char>(c));
  }
  // 64 hex digits are the 32 bytes of a SHA-256 digest, the length certificate_fingerprint
  // produces.
  if (kept.size() != 64) return std::nullopt;
  return kept;
}

std::expected<std::string, std::string> normalize_server_url(std::string_view text) {
  std::string rest = trim(text);
  if (rest.starts_with("http://")) return std::unexpected(std::string("Alleen https:// is toegestaan voor een Kavelo Server."));
  if (rest.starts_with("https://")) rest.erase(0, 8);
  std::string host = trim(std::string_view(rest).substr(0, rest.find('/')));
  if (host.empty() || has_white_space(host) || host.find('@') != std::string::npos)
    return std::unexpected(std::string("Geen geldig adres."));
  return "https://" + host;
}

std::array<unsigned char, 32> sha256_digest(std::string_view bytes) {
  std::array<unsigned char, 32> out{};
  unsigned size = 0;
  EVP_Digest(bytes.data(), bytes.size(), out.data(), &size, EVP_sha256(), nullptr);
  return out;
}

std::string certificate_fingerprint(std::string_view der) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  // The high nibble comes first, so byte 0xA5 gives "a5".
  for (unsigned char b : sha256_digest(der)) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

std::shared_ptr<const CryptoProvider> CryptoProvider::make_default() { return std::make_shared<CryptoProvider>(); }

std::expected<void, std::string> PinVerifier::verify_server_cert(std::string_view end_entity_der) const {
  std::string presented = certificate_fingerprint(end_entity_der);
  if (record) {
    // Capture mode accepts any certificate, and the probe reads the fingerprint from the shared
    // slot afterwards.
    record->store(std::move(presented));
    return {};
  }
  // CRYPTO_memcmp takes a single length and its time does not depend on where the bytes differ, so
  // the sizes are compared first. fp must already be canonical, which pinned_client ensures.
  if (presented.size() == fp.size() && CRYPTO_memcmp(presented.data(), fp.data(), fp.size()) == 0) return {};
  return std::unexpected(std::string(kPinMismatchText));
}

std::string PinVerifier::debug_string() const {
  std::string slot = "None";
  if (record) {
    auto held = record->get();
    slot = held ? fmt::format("Some(CaptureSlot(\"{}\"))", *held) : "Some(CaptureSlot(None))";
  }
  return fmt::format("PinVerifier {{ fp: \"{}\", provider: CryptoProvider {{ library: {} }}, record: {} }}", fp,
                     provider && provider->library ? "own" : "default", slot);
}

std::expected<std::shared_ptr<const http::TlsConfig>, std::string> pinned_tls_config(PinVerifier verifier) {
  // The verifier's shared_ptr goes to adopt, so the raw pointer given to the callback stays valid
  // while the configuration lives.
  auto keep = std::make_shared<const PinVerifier>(std::move(verifier));
  auto ctx = http::new_client_context(keep->provider ? keep->provider->library : nullptr);
  if (!ctx) return std::unexpected(ctx.error());
  // SSL_VERIFY_PEER makes the handshake obey the callback's verdict; without it a refusal is ignored.
  SSL_CTX_set_verify(*ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(*ctx, &verify_end_entity, const_cast<PinVerifier*>(keep.get()));
  return http::TlsConfig::adopt(*ctx, keep);
}

http::Client team_client(std::shared_ptr<const http::TlsConfig> tls, std::optional<std::chrono::milliseconds> timeout,
                         std::optional<std::chrono::milliseconds> write_timeout,
                         std::optional<std::chrono::milliseconds> connect_timeout) {
  http::ClientOptions options;
  options.timeout = timeout;
  options.write_timeout = write_timeout;
  options.connect_timeout = connect_timeout;
  options.follow_redirects = false;
  options.tls = std::move(tls);
  // A member key must never travel in clear text.
  options.https_only = true;
  return http::Client(std::move(options));
}

std::expected<http::Client, std::string> pinned_client(std::string_view fingerprint,
                                                       std::optional<std::chrono::milliseconds> timeout,
                                                       std::optional<std::chrono::milliseconds> write_timeout,
                                                       std::optional<std::chrono::milliseconds> connect_timeout) {
  auto canonical = normalize_fingerprint(fingerprint);
  if (!canonical) return std::unexpected(std::string(kInvalidFingerprintText));
  // Callers build a client per request (the proxy for every request it forwards). Clients pinned to the
  // same fingerprint share one configuration while any of them lives, and with it their idle connections;
  // each connection was accepted under exactly that pin.
  static Locked<std::map<std::string, std::weak_ptr<const http::TlsConfig>>> shared_configs;
  return shared_configs.with([&](auto& configs) -> std::expected<http::Client, std::string> {
    // Expired entries are dropped on each call. For a new fingerprint, operator[] inserts an empty
    // weak_ptr, whose lock gives null.
    std::erase_if(configs, [](const auto& entry) { return entry.second.expired(); });
    if (auto shared = configs[*canonical].lock()) return team_client(std::move(shared), timeout, write_timeout, connect_timeout);
    auto tls = pinned_tls_config(PinVerifier{*canonical, CryptoProvider::make_default(), nullptr});
    // The empty entry left behind counts as expired and is erased on the next call.
    if (!tls) return std::unexpected(tls.error());
    // Only a weak reference is kept, so the configuration ends with the last client that holds it.
    configs[*canonical] = *tls;
    return team_client(std::move(*tls), timeout, write_timeout, connect_timeout);
  });
}

}  // namespace kavelo
