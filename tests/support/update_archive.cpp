/*
 * Builds a gzip-compressed pax tar archive entirely in memory. libarchive writes through a
 * callback that appends to a string, and each entry gets a header whose type, permissions and link
 * target come from its Kind. Only regular files get data after the header.
 */
#include "support/update_archive.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <stdexcept>

namespace kavelo::testing {

std::string make_tar_gz(const std::vector<UpdateArchiveEntry>& entries) {
  std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(), &archive_write_free);
  archive_write_add_filter_gzip(a.get());
  archive_write_set_format_pax_restricted(a.get());
  std::string out;
  // Appends every block libarchive hands over to the output string, and returns the full length so
  // that libarchive treats each write as complete.
  auto on_write = [](archive*, void* data, const void* buf, size_t len) -> la_ssize_t {
    static_cast<std::string*>(data)->append(static_cast<const char*>(buf), len);
    return static_cast<la_ssize_t>(len);
  };
  // A value of 1 stops libarchive from padding the last block, so the string ends where the
  // compressed data ends.
  archive_write_set_bytes_in_last_block(a.get(), 1);
  if (archive_write_open(a.get(), &out, nullptr, on_write, nullptr) != ARCHIVE_OK)
    throw std::runtime_error("archive_write_open failed");
  for (const auto& e : entries) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), &archive_entry_free);
    archive_entry_set_pathname(entry.get(), e.path.c_str());
    archive_entry_set_perm(entry.get(), static_cast<mode_t>(e.mode));
    // A fixed modification time rather than the clock, so the same entries always get the same
    // header fields.
    archive_entry_set_mtime(entry.get(), 1765000000, 0);
    switch (e.kind) {
      case UpdateArchiveEntry::Kind::File:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.content.size()));
        break;
      case UpdateArchiveEntry::Kind::Folder: archive_entry_set_filetype(entry.get(), AE_IFDIR); break;
      case UpdateArchiveEntry::Kind::Symlink:
        archive_entry_set_filetype(entry.get(), AE_IFLNK);
        archive_entry_set_symlink(entry.get(), e.content.c_str());
        break;
      // A hard link is written as a regular-file header that names its target and has no data of
      // its own.
      case UpdateArchiveEntry::Kind::Hardlink:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_hardlink(entry.get(), e.content.c_str());
        break;
      case UpdateArchiveEntry::Kind::Fifo: archive_entry_set_filetype(entry.get(), AE_IFIFO); break;
    }
    if (archive_write_header(a.get(), entry.get()) != ARCHIVE_OK)
      throw std::runtime_error(archive_error_string(a.get()));
    // Only files carry data; an empty file has only its header, with size 0.
    if (e.kind == UpdateArchiveEntry::Kind::File && !e.content.empty())
      archive_write_data(a.get(), e.content.data(), e.content.size());
  }
  archive_write_close(a.get());
  return out;
}

}  // namespace kavelo::testing
