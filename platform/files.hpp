// Whole-file reads, crash-safe whole-file writes, and folders kept to their owner.
#pragma once
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kavelo {

// The file's bytes, or the errno value of the failure (ENOENT for a missing file, EISDIR for a folder).
std::expected<std::string, int> read_file_bytes(const std::filesystem::path& path);

// Writes `text` to `temp` (created or truncated; a new file gets `mode` less the umask), flushes it to disk and
// renames it over `target`, so a reader sees the old content or the new, never a part. On failure the temporary
// file is removed and the error is the system's text. `temp` must lie in the folder of `target`.
std::expected<void, std::string> replace_file(const std::filesystem::path& target, const std::filesystem::path& temp,
                                              std::string_view text, mode_t mode);

// Moves a file that could not be read as what it should hold out of the way of the file that replaces it, to
// "<name>.damaged-<unix seconds>" beside it ("-<n>" added when that name is taken), readable by the user alone:
// a person may still recover what it held. Answers the new path, or the system's error text.
std::expected<std::filesystem::path, std::string> keep_damaged_aside(const std::filesystem::path& path);

// Whether `folder` is this user's own to keep private things in: a folder, not a link, of this user, and so is
// every folder above it (links resolved) up to the home folder ($HOME) or up to the first folder of root's. A
// folder of another user on the way is not: that user could read what is kept below it, or rename it away and
// put their own in its place. The error names the first folder that is not this user's, or why it cannot be
// known.
std::expected<void, std::string> this_users_own_folder(const std::filesystem::path& folder);

// Makes `folder` where it is missing (the folders above it as usual, itself with mode 0700) and takes every
// right of the group and of others from it and from everything in it, at any depth, also from what an earlier
// start left there with wider modes. Links are not followed: neither a link's target nor anything reached
// through one is touched. A link or a file at `folder` itself is an error, and so is a folder that is not this
// user's own (`this_users_own_folder`), which is then left as it is; so is anything that could not be
// tightened (the first such is named, the rest are still tightened).
std::expected<void, std::string> keep_to_owner(const std::filesystem::path& folder);

}  // namespace kavelo
