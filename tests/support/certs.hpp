// Certificates and keys made at test time with OpenSSL: self-signed, expired, for names unrelated to the
// address, issued by a test authority, and a certificate paired with a key that does not belong to it.
#pragma once
#include <openssl/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace kavelo::testing {

struct TestCertificate {
  std::shared_ptr<X509> cert;                // the leaf
  std::vector<std::shared_ptr<X509>> chain;  // sent after the leaf
  std::shared_ptr<EVP_PKEY> key;             // the key the server signs its handshakes with
  std::string fingerprint;                   // SHA-256 of the leaf's DER: 64 lower-case hex digits

  std::string cert_pem() const;  // the leaf only
  std::string key_pem() const;
  std::string der() const;  // the leaf's DER bytes
};

enum class KeyKind { ec_p256, rsa_2048 };

struct CertificateSpec {
  std::string common_name = "kavelo test server";
  std::vector<std::string> dns_names = {"localhost"};
  std::vector<std::string> ip_addresses = {"127.0.0.1"};
  // Validity, relative to now.
  std::chrono::seconds valid_from = -std::chrono::hours(1);
  std::chrono::seconds valid_until = std::chrono::hours(24 * 30);
  KeyKind key = KeyKind::ec_p256;
  const TestCertificate* issuer = nullptr;  // self-signed when absent
  bool is_authority = false;
};

TestCertificate make_certificate(const CertificateSpec& spec = {});
// Valid from 60 days ago until 30 days ago.
TestCertificate expired_certificate();
// Names a host that has nothing to do with the loopback address the server listens on.
TestCertificate unrelated_names_certificate();
// `victim`'s certificate (RSA) with a private key built from its public half and an unrelated private
// exponent: it passes OpenSSL's key-matches-certificate check, but every signature it makes is wrong.
TestCertificate without_its_key(const TestCertificate& victim);

}  // namespace kavelo::testing
