// Gzip-compressed tar archives built in memory for update tests, including entries that no safe unpacker
// may write: absolute paths, "..", links that point outside, device files.
#pragma once
#include <string>
#include <vector>

namespace kavelo::testing {

struct UpdateArchiveEntry {
  enum class Kind { File, Folder, Symlink, Hardlink, Fifo };
  Kind kind = Kind::File;
  std::string path;
  std::string content;  // a file's bytes, or a link's target
  int mode = 0644;

  static UpdateArchiveEntry file(std::string path, std::string content, int mode = 0644) {
    return {Kind::File, std::move(path), std::move(content), mode};
  }
  static UpdateArchiveEntry folder(std::string path) { return {Kind::Folder, std::move(path), {}, 0755}; }
  static UpdateArchiveEntry symlink(std::string path, std::string target) {
    return {Kind::Symlink, std::move(path), std::move(target), 0777};
  }
  static UpdateArchiveEntry hardlink(std::string path, std::string target) {
    return {Kind::Hardlink, std::move(path), std::move(target), 0644};
  }
  static UpdateArchiveEntry fifo(std::string path) { return {Kind::Fifo, std::move(path), {}, 0644}; }
};

// The archive's bytes (tar in pax form, gzip-compressed).
std::string make_tar_gz(const std::vector<UpdateArchiveEntry>& entries);

}  // namespace kavelo::testing
