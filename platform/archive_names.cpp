/*
 * Normalises an archive name into a folder-relative path part by part, refusing anything that
 * could leave the folder, and judges link targets with the same test.
 */
#include "platform/archive_names.hpp"

namespace kavelo {

std::optional<std::string> archive_relative_path(std::string_view text) {
  if (text.empty() || text.front() == '/' || text.find('\\') != std::string_view::npos) return std::nullopt;
  while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
  std::string out;
  for (;;) {
    const auto end = text.find('/');
    const std::string_view part = text.substr(0, end);
    // Example: "./a/b/" gives "a/b", "." gives the empty path, "a//b" stops at its empty part.
    if (part.empty() || part == "..") return std::nullopt;
    if (part != ".") {
      if (!out.empty()) out += '/';
      out += part;
    }
    if (end == std::string_view::npos) return out;
    text.remove_prefix(end + 1);
  }
}

bool archive_link_target_allowed(std::string_view target) { return archive_relative_path(target).has_value(); }

}  // namespace kavelo
