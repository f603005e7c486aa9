/*
 * Builds the entries of a fake Ollama release archive and the lower-case SHA-256 hex digest a
 * release lists.
 */
#include "support/ollama_release.hpp"

#include <openssl/sha.h>

#include <fmt/format.h>

#include "support/temp_dir.hpp"

namespace kavelo::testing {

std::vector<ArchiveEntry> fake_ollama_entries(const nlohmann::json& config) {
  // Reads the fake program from the path KAVELO_FAKE_OLLAMA names; the configuration is stored as
  // compact JSON.
  return {{.name = "ollama", .content = read_file(KAVELO_FAKE_OLLAMA)},
          {.name = "fake-ollama.json", .content = config.dump()}};
}

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string hex;
  for (unsigned char b : digest) hex += fmt::format("{:02x}", b);
  return hex;
}

}  // namespace kavelo::testing
