// Release archives for the managed Ollama install, packed at test time: gzip-compressed tar or zip, with
// any entries (files, folders, links, names that try to leave the folder), and the fake `ollama` program.
#pragma once
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace kavelo::testing {

struct ArchiveEntry {
  enum Kind { File, Folder, Symlink, Hardlink };
  std::string name;
  std::string content;  // files
  Kind kind = File;
  std::string link;  // the target of a link
  unsigned mode = 0644;
};

enum class ArchiveFormat { TarGz, Zip };

// The archive's bytes.
std::string make_archive(ArchiveFormat format, const std::vector<ArchiveEntry>& entries);

// "ollama" (the fake program, mode 0644 as a careless archive might have it) and "fake-ollama.json" with
// `config` (see tests/support/programs/fake_ollama.cpp).
std::vector<ArchiveEntry> fake_ollama_entries(const nlohmann::json& config);

// The SHA-256 of the bytes as 64 lower-case hex digits.
std::string sha256_hex(const std::string& bytes);

}  // namespace kavelo::testing
