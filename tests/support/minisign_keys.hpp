// Minisign key pairs made at test time with OpenSSL, and signatures in minisign's file form: over the data
// ("Ed") or over its BLAKE2b-512 hash ("ED"), with a trusted comment and its global signature.
#pragma once
#include <openssl/types.h>

#include <array>
#include <memory>
#include <string>
#include <string_view>

namespace kavelo::testing {

class MinisignKeyPair {
 public:
  MinisignKeyPair();  // a fresh Ed25519 key with a random key id

  // The public-key file's text, and its Base64 as the application manifest holds it.
  std::string public_key_file() const;
  std::string public_key_base64() const;
  // The key id as minisign prints it (16 upper-case hex digits).
  std::string key_id_text() const;

  // A .minisig file for `data`.
  std::string sign(std::string_view data, bool prehashed = true,
                   std::string_view trusted_comment = "timestamp:1765000000\tfile:update.tar.gz\thashed") const;

 private:
  std::shared_ptr<EVP_PKEY> key_;
  std::array<unsigned char, 8> key_id_{};
};

std::string base64_encode(std::string_view bytes);

}  // namespace kavelo::testing
