// What a release archive of the managed Ollama install holds: the fake `ollama` program and its
// configuration (packed with support/archive.hpp), and the digest a release lists for it.
#pragma once
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "support/archive.hpp"

namespace kavelo::testing {

// "ollama" (the fake program, mode 0644 as a careless archive might have it) and "fake-ollama.json" with
// `config` (see tests/support/programs/fake_ollama.cpp).
std::vector<ArchiveEntry> fake_ollama_entries(const nlohmann::json& config);

// The SHA-256 of the bytes as 64 lower-case hex digits.
std::string sha256_hex(const std::string& bytes);

}  // namespace kavelo::testing
