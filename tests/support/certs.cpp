/*
 * Builds X.509 certificates and keys with OpenSSL for tests. make_certificate generates a fresh
 * key, fills a version 3 certificate from a CertificateSpec and signs it with its own key or its
 * issuer's. The OpenSSL objects sit in shared_ptrs whose deleters are OpenSSL's free functions, so
 * copies of a TestCertificate share them. The helpers turn null results, or results other than 1,
 * into runtime_error with OpenSSL's error text, and write PEM or DER. without_its_key joins a
 * certificate's RSA public values with another key's private exponent.
 */
#include "support/certs.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

#include "platform/http/tls.hpp"

namespace kavelo::testing {

namespace {

// Every failed step ends here, and the message names the step and adds the text from
// openssl_error_text.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("test certificate: " + what + ": " + http::openssl_error_text());
}

template <class T>
T* check(T* p, const char* what) {
  if (!p) fail(what);
  return p;
}

// These OpenSSL calls return 1 on success, so 0 or a negative value throws.
void check(int ok, const char* what) {
  if (ok != 1) fail(what);
}

std::shared_ptr<EVP_PKEY> new_key(KeyKind kind) {
  // Either generator returns null on failure, and check turns that into an exception.
  EVP_PKEY* key = kind == KeyKind::rsa_2048 ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
  return std::shared_ptr<EVP_PKEY>(check(key, "key generation"), &EVP_PKEY_free);
}

// Two lower-case digits per byte, high nibble first: the byte 0xa5 becomes "a5".
std::string hex(const unsigned char* data, unsigned size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < size; ++i) {
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 15]);
  }
  return out;
}

std::string fingerprint_of(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  // A SHA-256 digest sets size to 32, which gives 64 hex characters.
  check(X509_digest(cert, EVP_sha256(), md, &size), "digest");
  return hex(md, size);
}

void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The issuer is passed so that extensions can be built from it; a self-signed certificate passes
  // itself.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = check(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()), "extension");
  // The extension is freed before the result is checked, so it is released whether or not the add
  // succeeded.
  const int added = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  check(added, "add extension");
}

template <class Write>
std::string to_pem(Write write) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  check(write(bio.get()), "PEM");
  char* data = nullptr;
  // The pointer goes into the BIO's own buffer, so the string copies it before the BIO is freed on
  // return.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

std::string TestCertificate::cert_pem() const {
  return to_pem([&](BIO* bio) { return PEM_write_bio_X509(bio, cert.get()); });
}

std::string TestCertificate::key_pem() const {
  return to_pem([&](BIO* bio) {
    return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
}

std::string TestCertificate::der() const {
  unsigned char* out = nullptr;
  // With *out null, i2d_X509 allocates the buffer, which is copied and then released with
  // OPENSSL_free.
  const int size = i2d_X509(cert.get(), &out);
  if (size <= 0) fail("DER");
  std::string bytes(reinterpret_cast<char*>(out), static_cast<std::size_t>(size));
  OPENSSL_free(out);
  return bytes;
}

TestCertificate make_certificate(const CertificateSpec& spec) {
  TestCertificate made;
  made.key = new_key(spec.key);
  made.cert = std::shared_ptr<X509>(check(X509_new(), "certificate"), &X509_free);
  X509* cert = made.cert.get();
  check(X509_set_version(cert, X509_VERSION_3), "version");
  unsigned char serial[16];
  check(RAND_bytes(serial, sizeof serial), "serial");
  // Clearing the top bit keeps the DER integer positive: a first byte of 0xff becomes 0x7f.
  serial[0] &= 0x7f;
  BIGNUM* bn = check(BN_bin2bn(serial, sizeof serial, nullptr), "serial");
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  // X509_gmtime_adj returns a pointer, so it is mapped to 1 or 0 for check; the offsets are
  // seconds from now.
  check(X509_gmtime_adj(X509_getm_notBefore(cert), static_cast<long>(spec.valid_from.count())) ? 1 : 0, "not before");
  check(X509_gmtime_adj(X509_getm_notAfter(cert), static_cast<long>(spec.valid_until.count())) ? 1 : 0, "not after");
  X509_NAME* name = X509_get_subject_name(cert);
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(spec.common_name.c_str()), -1, -1, 0),
        "name");
  // Without an issuer, the certificate names itself as issuer and is signed below with its own
  // key.
  X509* issuer_cert = spec.issuer ? spec.issuer->cert.get() : cert;
  check(X509_set_issuer_name(cert, X509_get_subject_name(issuer_cert)), "issuer");
  check(X509_set_pubkey(cert, made.key.get()), "public key");
  std::string names;
  for (const auto& dns : spec.dns_names) names += (names.empty() ? "DNS:" : ",DNS:") + dns;
  for (const auto& ip : spec.ip_addresses) names += (names.empty() ? "IP:" : ",IP:") + ip;
  if (!names.empty()) add_extension(cert, issuer_cert, NID_subject_alt_name, names);
  add_extension(cert, issuer_cert, NID_basic_constraints, spec.is_authority ? "critical,CA:TRUE" : "CA:FALSE");
  if (spec.is_authority) add_extension(cert, issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  // This follows X509_set_pubkey because the identifier is a hash of the subject's public key.
  add_extension(cert, issuer_cert, NID_subject_key_identifier, "hash");
  EVP_PKEY* signer = spec.issuer ? spec.issuer->key.get() : made.key.get();
  if (X509_sign(cert, signer, EVP_sha256()) <= 0) fail("signature");
  made.fingerprint = fingerprint_of(cert);
  // Only the direct issuer is appended, not any chain that issuer carries.
  if (spec.issuer) made.chain.push_back(spec.issuer->cert);
  return made;
}

TestCertificate expired_certificate() {
  CertificateSpec spec;
  spec.valid_from = -std::chrono::hours(24 * 60);
  spec.valid_until = -std::chrono::hours(24 * 30);
  return make_certificate(spec);
}

TestCertificate unrelated_names_certificate() {
  CertificateSpec spec;
  spec.common_name = "printer.unrelated.example";
  spec.dns_names = {"printer.unrelated.example"};
  spec.ip_addresses = {"192.0.2.77"};
  return make_certificate(spec);
}

TestCertificate without_its_key(const TestCertificate& victim) {
  BIGNUM *n = nullptr, *e = nullptr, *d = nullptr;
  EVP_PKEY* public_key = X509_get0_pubkey(victim.cert.get());
  auto other = new_key(KeyKind::rsa_2048);
  // An EC victim has no RSA modulus, so this throws.
  if (!EVP_PKEY_get_bn_param(public_key, OSSL_PKEY_PARAM_RSA_N, &n) ||
      !EVP_PKEY_get_bn_param(public_key, OSSL_PKEY_PARAM_RSA_E, &e) ||
      !EVP_PKEY_get_bn_param(other.get(), OSSL_PKEY_PARAM_RSA_D, &d))
    fail("RSA parameters (the victim needs an RSA key)");
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> build(OSSL_PARAM_BLD_new(), &OSSL_PARAM_BLD_free);
  OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n);
  OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e);
  OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_D, d);
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(build.get()),
                                                                 &OSSL_PARAM_free);
  // The BIGNUMs are freed only after OSSL_PARAM_BLD_to_param has built the params from them; d is
  // private and is cleared as it is freed.
  BN_free(n);
  BN_free(e);
  BN_clear_free(d);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr),
                                                                   &EVP_PKEY_CTX_free);
  EVP_PKEY* fake = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &fake, EVP_PKEY_KEYPAIR, params.get()) <= 0)
    fail("key from parameters");
  // The copy shares the victim's certificate, chain and fingerprint; only the key is replaced.
  TestCertificate impostor = victim;
  impostor.key = std::shared_ptr<EVP_PKEY>(fake, &EVP_PKEY_free);
  return impostor;
}

}  // namespace kavelo::testing
