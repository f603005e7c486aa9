// The path plugin: the text operations on paths of this platform ("/" between parts), and the base folders
// that pages may name by number: the XDG folders of the person's home, and the application's own folders as
// the shell keeps them.
#include "platform/webview/plugins.hpp"

#include <unistd.h>

#include <filesystem>

#include "platform/env.hpp"

namespace kavelo::webview {
namespace {

using nlohmann::json;

// Strips every trailing "/" but keeps a lone root, so "a/b//" becomes "a/b" and "///" becomes "/".
std::string trim_trailing_slashes(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// Resolves "." and ".." and repeated "/" without touching the disk; a trailing "/" stays.
std::string normalize(const std::string& path) {
  // An empty path means the current folder, so it normalizes to "." rather than to an empty
  // string.
  if (path.empty()) return ".";
  const bool absolute = path.front() == '/';
  const bool trailing = path.back() == '/';
  std::vector<std::string> parts;
  std::size_t at = 0;
  // The loop runs while at equals the size so the text after the last "/" is read; a path ending
  // in "/" yields an empty last part, which is skipped. Trace: "a/./b/../c/" keeps a, drops ".",
  // keeps b, pops it for "..", keeps c, giving "a/c/".
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(at, end - at);
    at = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." cancels the part before it unless that part is itself "..". With nothing to cancel,
      // a relative path keeps it ("../../x" stays as is), while an absolute path drops it, so
      // "/.." becomes "/".
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!absolute) parts.push_back(part);
      continue;
    }
    parts.push_back(std::move(part));
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "/" : "") + parts[i];
  // Everything cancelled out, as in "a/..", gives "." rather than an empty path.
  if (out.empty()) return ".";
  // Root already ends in "/", so the trailing slash is only added to longer results.
  if (trailing && out != "/") out += '/';
  return out;
}

// The path's last part, the way a path's file name is read: none for "/", "" or one ending in "..".
std::optional<std::string> file_name(const std::string& path) {
  // Trailing "/" and "/." endings are peeled off first, so "a/b/" and "a/b/." both yield "b",
  // while "/", "." and "a/.." yield none.
  std::string p = trim_trailing_slashes(path);
  while (p.size() > 2 && p.ends_with("/.")) p = trim_trailing_slashes(p.substr(0, p.size() - 2));
  const std::size_t slash = p.rfind('/');
  std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  if (name.empty() || name == ".." || name == ".") return std::nullopt;
  return name;
}

// The part after the file name's last "."; none for a name without one or one that only begins with it.
std::optional<std::string> extension(const std::string& path) {
  auto name = file_name(path);
  if (!name) return std::nullopt;
  const std::size_t dot = name->rfind('.');
  // A leading dot marks a hidden name, not an extension, so ".bashrc" has none. "a.tar.gz" gives
  // "gz", and "a." gives an empty extension rather than none.
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name->substr(dot + 1);
}

// A bare name such as "a" gets an empty parent rather than none, "/a" gets "/", and "a//b/" gets
// "a". Only "" and "/" have no parent.
std::optional<std::string> parent(const std::string& path) {
  std::string p = trim_trailing_slashes(path);
  if (p.empty() || p == "/") return std::nullopt;
  const std::size_t slash = p.rfind('/');
  if (slash == std::string::npos) return std::string();
  if (slash == 0) return std::string("/");
  return trim_trailing_slashes(p.substr(0, slash));
}

// An absolute part replaces the base, and an empty side returns the other unchanged. The "/" is
// only inserted when the base lacks one, so "/x/" plus "y" gives "/x/y".
std::string append(const std::string& base, const std::string& part) {
  if (part.starts_with('/')) return part;
  if (base.empty()) return part;
  if (part.empty()) return base;
  return base.ends_with('/') ? base + part : base + "/" + part;
}

// The base folders pages name by number, in the framework's numbering (1 to 23).
const std::vector<std::string_view>& base_folder_names() {
  // The order is the numbering: resolve_directory reads entry n-1, so "Audio" is 1 and "Template"
  // is 23. Inserting or moving a name renumbers every folder after it.
  static const std::vector<std::string_view> names = {
      "Audio",    "Cache",    "Config",      "Data",     "LocalData", "Document",   "Download", "Picture",
      "Public",   "Video",    "Resource",    "Temp",     "AppConfig", "AppData",    "AppLocalData",
      "AppCache", "AppLog",   "Desktop",     "Executable", "Font",    "Home",       "Runtime",  "Template"};
  return names;
}

std::optional<std::string> special(GUserDirectory which) {
  // GLib gives null for a folder the person's XDG user-dirs settings do not set, which becomes
  // none here and a failed call later.
  const char* dir = g_get_user_special_dir(which);
  if (!dir) return std::nullopt;
  return std::string(dir);
}

// The application's own folders are the shell's: where it keeps its configuration and data, and where its log
// goes, so a page that asks for the log folder finds the log in it.
AppFolders app_folders(const PluginCall& call) {
  // Without a hook from the shell, every field is empty, so AppConfig, AppData, AppLocalData and
  // AppLog all report the folder as not set up.
  if (!call.desktop.app_folders_hook) return {};
  return call.desktop.app_folders_hook(call.desktop.handle());
}

std::optional<std::string> text_of(const std::optional<std::filesystem::path>& folder) {
  if (!folder) return std::nullopt;
  return folder->string();
}

std::optional<std::string> base_folder(const PluginCall& call, std::string_view name) {
  const std::string& id = call.desktop.context.identity.identifier;
  const std::string data = g_get_user_data_dir(), config = g_get_user_config_dir(), cache = g_get_user_cache_dir();
  const std::string home = g_get_home_dir();
  if (name == "Audio") return special(G_USER_DIRECTORY_MUSIC);
  if (name == "Cache") return cache;
  if (name == "Config") return config;
  // Data and LocalData are the same XDG data folder on this platform.
  if (name == "Data" || name == "LocalData") return data;
  if (name == "Document") return special(G_USER_DIRECTORY_DOCUMENTS);
  if (name == "Download") return special(G_USER_DIRECTORY_DOWNLOAD);
  if (name == "Picture") return special(G_USER_DIRECTORY_PICTURES);
  if (name == "Public") return special(G_USER_DIRECTORY_PUBLIC_SHARE);
  if (name == "Video") return special(G_USER_DIRECTORY_VIDEOS);
  if (name == "Resource") {
    const auto& dir = call.desktop.shared->resource_dir;
    return dir ? std::optional(dir->string()) : std::nullopt;
  }
  if (name == "Temp") return std::string(g_get_tmp_dir());
  // The three application folders all resolve to the shell's one data folder.
  if (name == "AppConfig" || name == "AppData" || name == "AppLocalData") return text_of(app_folders(call).data);
  // AppCache is the XDG cache folder plus the application identifier, e.g. "/home/u/.cache" and
  // "org.example.app" give "/home/u/.cache/org.example.app".
  if (name == "AppCache") return append(cache, id);
  if (name == "AppLog") return text_of(app_folders(call).log);
  if (name == "Desktop") return special(G_USER_DIRECTORY_DESKTOP);
  if (name == "Executable") {
    // Only an absolute XDG_BIN_HOME is taken; otherwise the home folder's ".local/bin" is used.
    if (auto bin = env_get("XDG_BIN_HOME"); bin && bin->starts_with('/')) return *bin;
    return append(home, ".local/bin");
  }
  if (name == "Font") return append(data, "fonts");
  if (name == "Home") return home;
  if (name == "Runtime") {
    // Runtime has no fallback: without an absolute XDG_RUNTIME_DIR the folder is none.
    if (auto run = env_get("XDG_RUNTIME_DIR"); run && run->starts_with('/')) return *run;
    return std::nullopt;
  }
  if (name == "Template") return special(G_USER_DIRECTORY_TEMPLATES);
  return std::nullopt;
}

PluginAnswer or_fail(const PluginCall& call, std::optional<std::string> v, std::string_view why) {
  if (!v) return call.fail(why);
  return *v;
}

std::vector<std::string> texts(const PluginCall& call, std::string_view key) {
  std::vector<std::string> out;
  for (const json& p : call.arg(key)) {
    // A non-string entry throws an argument error instead of returning a failed answer, so the
    // whole list is rejected.
    if (!p.is_string()) throw std::invalid_argument(argument_error(call.command, key, json_type_error(p, "a string")));
    out.push_back(p.get<std::string>());
  }
  return out;
}

}  // namespace

PluginModule path_plugin() {
  using enum ArgType;
  return {"path",
          {
              {"basename", CommandKind::AtOnce, {{"path", Text}, {"ext", Text, true}},
               [](PluginCall& c) -> PluginAnswer {
                 auto name = file_name(c.text("path"));
                 if (!name) return c.fail("the path has no last part");
                 // The suffix is cut only when it ends the name, so "a.tar.gz" with ext ".gz"
                 // gives "a.tar", and an ext equal to the whole name leaves "".
                 if (c.arg("ext").is_string() && name->ends_with(c.text("ext")))
                   name->resize(name->size() - c.text("ext").size());
                 return *name;
               }},
              {"dirname", CommandKind::AtOnce, {{"path", Text}},
               [](PluginCall& c) { return or_fail(c, parent(c.text("path")), "the path has no parent"); }},
              {"extname", CommandKind::AtOnce, {{"path", Text}},
               [](PluginCall& c) { return or_fail(c, extension(c.text("path")), "the path has no extension"); }},
              {"is_absolute", CommandKind::AtOnce, {{"path", Text}},
               [](PluginCall& c) -> PluginAnswer { return c.text("path").starts_with('/'); }},
              {"join", CommandKind::AtOnce, {{"paths", List}},
               [](PluginCall& c) -> PluginAnswer {
                 std::string joined;
                 // Empty entries are skipped. An absolute later entry does not restart the path
                 // the way it does in resolve, so ["a", "/b"] joins to "a//b" and normalizes to
                 // "a/b".
                 for (const auto& p : texts(c, "paths"))
                   if (!p.empty()) joined += (joined.empty() ? "" : "/") + p;
                 return normalize(joined);
               }},
              {"normalize", CommandKind::AtOnce, {{"path", Text}},
               [](PluginCall& c) -> PluginAnswer { return normalize(c.text("path")); }},
              {"resolve", CommandKind::AtOnce, {{"paths", List}},
               [](PluginCall& c) -> PluginAnswer {
                 std::error_code ec;
                 // Resolving starts from the process's current folder, and a failure to read it
                 // fails the call.
                 std::string path = std::filesystem::current_path(ec).string();
                 if (ec) return c.fail(ec.message());
                 for (const auto& p : texts(c, "paths")) path = append(path, p);
                 // Trace: with the current folder "/home/u" and ["x", "../y/"], the path becomes
                 // "/home/u/x/../y/", normalizes to "/home/u/y/" and is trimmed to "/home/u/y". An
                 // absolute entry discards everything before it.
                 return trim_trailing_slashes(normalize(path));
               }},
              {"resolve_directory", CommandKind::AtOnce, {{"directory", Integer}, {"path", Text, true}},
               [](PluginCall& c) -> PluginAnswer {
                 const auto& names = base_folder_names();
                 const std::int64_t n = c.integer("directory");
                 // The number is 1-based; anything outside 1 to 23 is an argument error, while a
                 // known folder that is not configured is a plain failure.
                 if (n < 1 || n > static_cast<std::int64_t>(names.size()))
                   return std::unexpected(argument_error(c.command, "directory", fmt::format("unknown base folder {}", n)));
                 const std::string_view name = names[static_cast<std::size_t>(n - 1)];
                 auto dir = base_folder(c, name);
                 if (!dir) return c.fail(fmt::format("the folder {} is not set up on this computer", name));
                 // The optional path is appended with append, so an absolute path replaces the
                 // base folder entirely.
                 return c.arg("path").is_string() ? append(*dir, c.text("path")) : *dir;
               }},
          }};
}

}  // namespace kavelo::webview
