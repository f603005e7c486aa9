/*
 * Packs the given entries into an in-memory archive with libarchive: zip, or restricted pax tar
 * behind a gzip filter. Each entry gets a header built from its kind, and non-empty files are
 * followed by their content. The write callback appends every block libarchive emits to a string,
 * which is returned after close. Failures in opening, in a header or in close throw runtime_error
 * carrying libarchive's message.
 */
#include "support/archive.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <stdexcept>

namespace kavelo::testing {

std::string make_archive(ArchiveFormat format, const std::vector<ArchiveEntry>& entries) {
  std::unique_ptr<struct archive, decltype(&archive_write_free)> out(archive_write_new(), archive_write_free);
  if (format == ArchiveFormat::Zip) {
    archive_write_set_format_zip(out.get());
  } else {
    archive_write_set_format_pax_restricted(out.get());
    archive_write_add_filter_gzip(out.get());
    // Without the time of writing in the gzip header, the same entries make the same bytes: a test may sign
    // one archive and offer another made alike.
    if (archive_write_set_filter_option(out.get(), "gzip", "timestamp", nullptr) != ARCHIVE_OK)
      throw std::runtime_error(archive_error_string(out.get()));
  }
  // With a value of 1, libarchive does not pad the last block, so the string holds only the
  // archive's own bytes.
  archive_write_set_bytes_in_last_block(out.get(), 1);
  std::string bytes;
  // The callback gets &bytes as its data pointer and reports the whole buffer as written.
  auto write = [](struct archive*, void* data, const void* buffer, size_t size) -> la_ssize_t {
    static_cast<std::string*>(data)->append(static_cast<const char*>(buffer), size);
    return static_cast<la_ssize_t>(size);
  };
  if (archive_write_open(out.get(), &bytes, nullptr, write, nullptr) != ARCHIVE_OK)
    throw std::runtime_error(archive_error_string(out.get()));
  for (const auto& e : entries) {
    std::unique_ptr<struct archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                               archive_entry_free);
    archive_entry_set_pathname(entry.get(), e.name.c_str());
    archive_entry_set_perm(entry.get(), static_cast<mode_t>(e.mode));
    // Every entry gets the same fixed mtime, so with the gzip timestamp turned off, equal entry
    // lists give equal bytes.
    archive_entry_set_mtime(entry.get(), 1765000000, 0);
    switch (e.kind) {
      case ArchiveEntry::File:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.content.size()));
        break;
      case ArchiveEntry::Folder: archive_entry_set_filetype(entry.get(), AE_IFDIR); break;
      case ArchiveEntry::Symlink:
        archive_entry_set_filetype(entry.get(), AE_IFLNK);
        archive_entry_set_symlink(entry.get(), e.link.c_str());
        break;
      case ArchiveEntry::Hardlink:
        // A hard link is typed as a regular file that names its target, and its size is left
        // unset, so no body follows it.
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_hardlink(entry.get(), e.link.c_str());
        break;
      case ArchiveEntry::Fifo: archive_entry_set_filetype(entry.get(), AE_IFIFO); break;
    }
    // Warnings are tolerated, and only results below ARCHIVE_WARN throw.
    if (archive_write_header(out.get(), entry.get()) < ARCHIVE_WARN)
      throw std::runtime_error(archive_error_string(out.get()));
    // The header's size came from content.size(), so exactly that many bytes follow it.
    if (e.kind == ArchiveEntry::File && !e.content.empty())
      archive_write_data(out.get(), e.content.data(), e.content.size());
  }
  // Close flushes the last gzip or zip data into bytes, so the string is incomplete until this
  // returns.
  if (archive_write_close(out.get()) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(out.get()));
  return bytes;
}

}  // namespace kavelo::testing
