// Whole-file reads and crash-safe replacement of small files (settings, keys).
#pragma once
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kavelo {

// The file's bytes, or the system's error number (ENOENT when it does not exist).
std::expected<std::string, int> read_whole_file(const std::filesystem::path& path);

// Writes a temporary file beside `path` with `mode`, flushes it to disk and renames it over `path`, so a
// crash or a failed write leaves either the old file or the new one, never a torn one. Errors are the
// system's text.
std::expected<void, std::string> replace_file(const std::filesystem::path& path, std::string_view text, mode_t mode);

}  // namespace kavelo
