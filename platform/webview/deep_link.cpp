// Deep links: this program becomes the handler of its URL scheme through a desktop entry in the user's
// applications folder, set as the default for "x-scheme-handler/<scheme>". The system then starts the program
// with the URL as its argument, and the single-instance hand-over brings it to the running instance.
#include <gio/gdesktopappinfo.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/webview/gtk_desktop.hpp"

namespace kavelo::webview {
namespace {

namespace fs = std::filesystem;

// The desktop entry this program writes is a few hundred bytes; anything far larger is not what it wrote.
constexpr std::size_t kEntryBytes = 64 * 1024;

// A value of the Exec key, quoted as desktop entries want it.
std::string exec_quote(const std::string& s) {
  std::string o = "\"";
  for (char c : s) {
    if (c == '\\') o += "\\\\\\\\";
    else if (c == '"' || c == '`' || c == '$') o += std::string("\\\\") + c;
    else o += c;
  }
  return o + "\"";
}

bool is_link_of(const std::string& arg, const std::string& scheme) {
  return arg.size() > scheme.size() && arg.compare(0, scheme.size() + 1, scheme + ":") == 0;
}

// A link as the log shows it: its query or fragment may carry a code meant for the page alone.
std::string link_for_log(const std::string& link) {
  const auto cut = link.find_first_of("?#");
  return cut == std::string::npos ? link : link.substr(0, cut + 1) + "\u2026";
}

}  // namespace

void register_url_scheme(const std::string& identifier, const std::string& product_name, const std::string& scheme) {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return;
  fs::path data_home;
  if (auto x = env_get("XDG_DATA_HOME"); x && !x->empty()) data_home = *x;
  else if (auto h = env_get("HOME"); h && !h->empty()) data_home = fs::path(*h) / ".local/share";
  else return;
  const fs::path dir = data_home / "applications";
  const std::string name = identifier + ".desktop";
  const fs::path file = dir / name;
  const std::string mime = "x-scheme-handler/" + scheme;
  const std::string entry = fmt::format(
      "[Desktop Entry]\nType=Application\nName={}\nExec={} %u\nTerminal=false\nNoDisplay=true\nMimeType={};\n",
      product_name, exec_quote(exe.string()), mime);

  // Read as a settings file is: a FIFO or a device in its place is neither waited on nor read without end; it is
  // replaced like any entry that differs.
  const auto old = read_file_bytes(file, kEntryBytes);
  if (!old || *old != entry) {
    fs::create_directories(dir, ec);
    const fs::path tmp = dir / (name + ".tmp");
    {
      std::ofstream out(tmp, std::ios::trunc);
      out << entry;
      if (!out) return klog("could not register the {} scheme: cannot write {}", scheme, file.string());
    }
    fs::rename(tmp, file, ec);
    if (ec) return klog("could not register the {} scheme: {}", scheme, ec.message());
  }
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(file.c_str());
  if (!info) return;
  GAppInfo* current = g_app_info_get_default_for_type(mime.c_str(), FALSE);
  const bool ours = current && g_strcmp0(g_app_info_get_id(current), name.c_str()) == 0;
  if (current) g_object_unref(current);
  GError* err = nullptr;
  if (!ours && !g_app_info_set_as_default_for_type(G_APP_INFO(info), mime.c_str(), &err)) {
    klog("could not register the {} scheme: {}", scheme, err ? err->message : "unknown error");
    if (err) g_error_free(err);
  }
  g_object_unref(info);
}

void Desktop::start_deep_link() {
  for (const auto& scheme : context.deep_link_schemes)
    register_url_scheme(context.identity.identifier, context.identity.product_name, scheme);
  receive_deep_links(own_arguments(), true);
}

// Every start says in the log what it was given: the program takes no options, so an argument that is not a
// link of its own is ignored, and without the log nobody would learn that.
void Desktop::receive_deep_links(const std::vector<std::string>& args, bool at_start) {
  const std::string_view start = at_start ? "this start was given" : "a second start handed over";
  std::string schemes;
  for (const auto& scheme : context.deep_link_schemes) schemes += (schemes.empty() ? "" : " or ") + scheme + "://";
  const std::string takes = schemes.empty() ? "the program takes no arguments"
                                            : fmt::format("the program takes no options, only {} links", schemes);
  std::vector<std::string> urls;
  for (const auto& a : args) {
    if (std::any_of(context.deep_link_schemes.begin(), context.deep_link_schemes.end(),
                    [&](const std::string& scheme) { return is_link_of(a, scheme); })) {
      klog("{} the link {}", start, link_for_log(a));
      urls.push_back(a);
    } else {
      klog("{} the argument \"{}\", which is ignored: {}", start, a, takes);
    }
  }
  if (urls.empty()) return;
  {
    std::lock_guard lock(deep_m_);
    deep_links_ = urls;
  }
  // A link can carry a sign-in's code: it goes only to the pages that may read the current link.
  if (!at_start)
    emit_to(std::nullopt, "deep-link://new-url", urls, [this](const WebWindow& w) {
      return permission_hook && w.served_origin &&
             permission_hook("plugin:deep-link|get_current", w.label, w.committed_url);
    });
}

nlohmann::json Desktop::current_deep_links() {
  std::lock_guard lock(deep_m_);
  if (deep_links_.empty()) return nullptr;
  return deep_links_;
}

}  // namespace kavelo::webview
