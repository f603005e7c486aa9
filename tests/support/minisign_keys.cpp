/*
 * Makes minisign key pairs and signature files with OpenSSL for tests. The constructor generates
 * an Ed25519 key and an 8-byte random key id. public_key_file and sign each build a binary record
 * (a two-letter algorithm tag, the key id, then the key or the signature) and Base64 it into
 * minisign's text lines. sign signs the data or its BLAKE2b-512 digest, then signs that signature
 * followed by the trusted comment to make the global signature.
 */
#include "support/minisign_keys.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fmt/format.h>

#include <stdexcept>

namespace kavelo::testing {
namespace {

std::string ed25519_sign(EVP_PKEY* key, std::string_view message) {
  // Ed25519 in OpenSSL is one-shot: no digest is named at init, and the whole message goes to
  // EVP_DigestSign.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned char sig[64];
  size_t len = sizeof sig;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
    throw std::runtime_error("Ed25519 signing failed");
  return std::string(reinterpret_cast<char*>(sig), len);
}

std::string blake2b512(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out, &n, EVP_blake2b512(), nullptr) != 1)
    throw std::runtime_error("BLAKE2b-512 failed");
  return std::string(reinterpret_cast<char*>(out), n);
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  // EVP_EncodeBlock writes 4 characters per 3 input bytes, padding the last group, plus a
  // terminating NUL. E.g. 5 bytes need 4*((5+2)/3)=8 characters and 9 bytes of room.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  // Drops the NUL: n counts only the Base64 characters.
  out.resize(static_cast<std::size_t>(n));
  return out;
}

MinisignKeyPair::MinisignKeyPair() {
  EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!raw) throw std::runtime_error("Ed25519 key generation failed");
  key_.reset(raw, &EVP_PKEY_free);
  if (RAND_bytes(key_id_.data(), static_cast<int>(key_id_.size())) != 1) throw std::runtime_error("no random bytes");
}

std::string MinisignKeyPair::key_id_text() const {
  std::string out;
  // The id's bytes are printed last to first, two upper-case hex digits each, so byte 0 becomes
  // the final two digits.
  for (auto it = key_id_.rbegin(); it != key_id_.rend(); ++it) out += fmt::format("{:02X}", *it);
  return out;
}

std::string MinisignKeyPair::public_key_file() const {
  unsigned char pk[32];
  size_t len = sizeof pk;
  if (EVP_PKEY_get_raw_public_key(key_.get(), pk, &len) != 1) throw std::runtime_error("no public key");
  // Public-key record: "Ed", the 8-byte key id and the 32-byte raw key, 42 bytes before Base64.
  std::string raw = "Ed";
  raw.append(reinterpret_cast<const char*>(key_id_.data()), key_id_.size());
  raw.append(reinterpret_cast<const char*>(pk), len);
  return fmt::format("untrusted comment: minisign public key {}\n{}\n", key_id_text(), base64_encode(raw));
}

// Base64 of the whole file text, comment line included, not of the key record alone.
std::string MinisignKeyPair::public_key_base64() const { return base64_encode(public_key_file()); }

std::string MinisignKeyPair::sign(std::string_view data, bool prehashed, std::string_view trusted_comment) const {
  // With prehashed, Ed25519 signs the 64-byte BLAKE2b-512 digest; without it, the data itself.
  const std::string signature = ed25519_sign(key_.get(), prehashed ? blake2b512(data) : std::string(data));
  std::string line = prehashed ? "ED" : "Ed";
  line.append(reinterpret_cast<const char*>(key_id_.data()), key_id_.size());
  line += signature;
  // The global signature covers the 64-byte signature followed by the trusted comment, so changing
  // either one invalidates it.
  const std::string global = ed25519_sign(key_.get(), signature + std::string(trusted_comment));
  return fmt::format("untrusted comment: signature from minisign secret key\n{}\ntrusted comment: {}\n{}\n",
                     base64_encode(line), trusted_comment, base64_encode(global));
}

}  // namespace kavelo::testing
