// Whole-file reads, crash-safe whole-file writes, and folders kept to their owner.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kavelo {

// The most a settings or records file of the program's own is read at. Saves hold those files to far less
// (1 MiB); an older version wrote them without a bound, so a file that grew past that still reads.
inline constexpr std::size_t kSettingsFileBytes = std::size_t{16} << 20;

// Why a file was not read: the errno value (ENOENT for a missing file, EISDIR for a folder), or 0 when it is
// there but is not a regular file or is larger than the bound. `text` says which, as a person reads it.
struct FileReadError {
  int error = 0;
  std::string text;
};

// The bytes of a regular file of at most `max_bytes` (a link to one is followed). Anything else, a FIFO or a
// device (also behind a link), is refused without being opened for reading, so nothing is waited on or read
// without end; a file past the bound is refused without being read whole.
std::expected<std::string, FileReadError> read_file_bytes(const std::filesystem::path& path, std::size_t max_bytes);

// What a save does with the file it replaces.
enum class OldFile {
  replace,     // the new file takes its place
  keep_aside,  // it could not be kept as it stands: it is moved out of the way first, for a person to recover
};

// Saves `text` as the file `target`, so that a reader sees the old content or the new, never a part, and a save
// answered ok lasts: the text goes to a new file beside it under a name nobody can guess ahead of the save
// (".<name>.<process id>.<24 random hex digits>.tmp"), made exclusively and never through a link that stands at
// that name, given exactly `mode` whatever the umask, flushed to disk, renamed over `target`, and the folder
// flushed. The folder of `target` is made where it is missing (itself with mode 0700, those above it as usual).
// A folder at `target` is never replaced: the save fails on it ("Is a directory"), as for every settings file.
//
// With OldFile::keep_aside, once the new text is on disk the old file (whatever it is: a link stays a link and
// what it leads to is not touched) is moved to "<name>.damaged-<unix seconds>" beside it ("-<n>" added when that
// name is taken), readable by the user alone, logged as "<why_aside>; kept aside as <file>", and the new file
// takes its place; a save that fails before (a full disk) leaves it where it was and writes nothing aside.
//
// Answers the path the old file was kept at (empty when none), or the system's error text. On failure nothing
// of the save stays behind.
std::expected<std::filesystem::path, std::string> save_file(const std::filesystem::path& target, std::string_view text,
                                                            mode_t mode, OldFile old = OldFile::replace,
                                                            std::string_view why_aside = {});

// Writes `text` to the new file `path`, made exclusively and never through a link: whatever stands at the name (a
// file, a link someone planted there, to anything) stays as it is and the write fails ("File exists"). The file
// gets exactly `mode`, whatever the umask, and is flushed to disk. On failure nothing of the write stays.
std::expected<void, std::string> write_new_file(const std::filesystem::path& path, std::string_view text, mode_t mode);

// Removes the temporary files of saves of `target` that a program killed mid-save left beside it: those named
// as save_file names them (or as an older version did, with a decimal count in place of the random digits) whose
// process no longer runs. Other files, folders, and the files of a save
// still under way (in another instance) stay.
void remove_left_temporary_files(const std::filesystem::path& target);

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
