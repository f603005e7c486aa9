// Team servers are trusted by one thing: the SHA-256 fingerprint of the certificate they presented when
// this computer joined them. This module holds the canonical forms of fingerprints and server addresses,
// the certificate verifier that enforces the pin (or records the fingerprint, for a probe), and the HTTPS
// client built around it.
#pragma once
#include <openssl/types.h>

#include <array>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/client.hpp"
#include "platform/http/tls.hpp"
#include "platform/locked.hpp"

namespace kavelo {

inline constexpr std::string_view kPinMismatchText =
    "het certificaat van de server komt niet overeen met de vastgelegde vingerafdruk";
inline constexpr std::string_view kInvalidFingerprintText = "ongeldige vingerafdruk";

// 64 lower-case hexadecimal digits, or nothing. White space and ":" are dropped, letters lower-cased.
std::optional<std::string> normalize_fingerprint(std::string_view text);

// "https://" and the host with its optional port, from what a person typed or a server reported.
// Refuses plain http and addresses that are empty or hold white space or "@".
std::expected<std::string, std::string> normalize_server_url(std::string_view text);

std::array<unsigned char, 32> sha256_digest(std::string_view bytes);
// A certificate's fingerprint in canonical form, from its DER bytes.
std::string certificate_fingerprint(std::string_view der);

// The crypto provider the TLS connections draw their algorithms and randomness from: an OpenSSL library
// context, the process's default one.
struct CryptoProvider {
  OSSL_LIB_CTX* library = nullptr;
  static std::shared_ptr<const CryptoProvider> make_default();
};

// One optional fingerprint under a lock; the verifier writes it, the probe reads it afterwards.
struct CaptureSlot : Locked<std::optional<std::string>> {
  void store(std::string fingerprint) { set(std::move(fingerprint)); }
};

// The server-certificate verifier. With `record` it captures (accepts any certificate and stores its
// fingerprint); without, it accepts only the certificate whose fingerprint is `fp`. It judges the
// end-entity certificate alone; OpenSSL still checks the handshake signature against that certificate's
// key, so a server without the private key cannot pass.
struct PinVerifier {
  std::string fp;
  std::shared_ptr<const CryptoProvider> provider;
  std::shared_ptr<CaptureSlot> record;

  std::expected<void, std::string> verify_server_cert(std::string_view end_entity_der) const;
  std::string debug_string() const;
};

// A TLS client configuration whose only certificate check is the verifier.
std::expected<std::shared_ptr<const http::TlsConfig>, std::string> pinned_tls_config(PinVerifier verifier);

// An HTTPS-only client on that configuration: no redirects followed, the optional total time-out on
// every request, bound on each write without progress (ClientOptions::write_timeout) and bound on connecting
// where there is no total time-out (ClientOptions::connect_timeout), no default headers.
http::Client team_client(std::shared_ptr<const http::TlsConfig> tls, std::optional<std::chrono::milliseconds> timeout,
                         std::optional<std::chrono::milliseconds> write_timeout = std::nullopt,
                         std::optional<std::chrono::milliseconds> connect_timeout = std::nullopt);

// The client for one team server, trusting only the certificate with that fingerprint (any written form).
// Errors: "ongeldige vingerafdruk", or the TLS stack's text.
std::expected<http::Client, std::string> pinned_client(std::string_view fingerprint,
                                                       std::optional<std::chrono::milliseconds> timeout,
                                                       std::optional<std::chrono::milliseconds> write_timeout = std::nullopt,
                                                       std::optional<std::chrono::milliseconds> connect_timeout = std::nullopt);

}  // namespace kavelo
