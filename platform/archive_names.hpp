// Names inside an archive that is unpacked into a folder: the one check of what an entry's name or a link's
// target may be, so that nothing written leaves the folder.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace kavelo {

// The path relative to the folder, with "." parts and a folder's trailing "/" dropped; empty for the folder
// itself ("./", "."). Nothing when the text is empty or could lead anywhere else: a leading "/", an empty
// part ("a//b", or ".//tmp/x", which stripping "./" alone would turn into "/tmp/x"), a "..", a backslash.
std::optional<std::string> archive_relative_path(std::string_view text);

// Whether a symbolic link with this target stays inside the folder wherever it is placed in it: the target
// must pass archive_relative_path. A target that never goes up cannot lead out, neither alone nor through
// a chain of such links ("s" -> ".", "a" -> "s/x"); one that may go up can ("a/./b" -> "../..", or "s" -> ".",
// "a" -> "s/../../etc").
bool archive_link_target_allowed(std::string_view target);

}  // namespace kavelo
