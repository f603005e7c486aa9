// Archives packed in memory at test time, gzip-compressed tar or zip, with any entries: files, folders,
// links, device files, and names that try to leave the folder, which no safe unpacker may write.
#pragma once
#include <string>
#include <vector>

namespace kavelo::testing {

struct ArchiveEntry {
  enum Kind { File, Folder, Symlink, Hardlink, Fifo };
  std::string name;
  std::string content;  // files
  Kind kind = File;
  std::string link;  // the target of a link
  unsigned mode = 0644;

  static ArchiveEntry file(std::string name, std::string content, unsigned mode = 0644) {
    return {.name = std::move(name), .content = std::move(content), .mode = mode};
  }
  static ArchiveEntry folder(std::string name) { return {.name = std::move(name), .kind = Folder, .mode = 0755}; }
  static ArchiveEntry symlink(std::string name, std::string target) {
    return {.name = std::move(name), .kind = Symlink, .link = std::move(target), .mode = 0777};
  }
  static ArchiveEntry hardlink(std::string name, std::string target) {
    return {.name = std::move(name), .kind = Hardlink, .link = std::move(target)};
  }
  static ArchiveEntry fifo(std::string name) { return {.name = std::move(name), .kind = Fifo}; }
};

enum class ArchiveFormat { TarGz, Zip };

// The archive's bytes (tar in pax form); every entry dated alike, so that equal entries give equal bytes.
std::string make_archive(ArchiveFormat format, const std::vector<ArchiveEntry>& entries);

inline std::string make_tar_gz(const std::vector<ArchiveEntry>& entries) {
  return make_archive(ArchiveFormat::TarGz, entries);
}

}  // namespace kavelo::testing
