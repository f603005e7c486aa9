// What pages keep on disk, measured. WebKit bounds what an origin keeps by what it counts itself, and it does not
// count the files it keeps a database's Blobs in (beside the database): records of Blobs would keep without
// bound. So the databases' folders (one per origin) are measured as they lie on disk: twice a second while the
// program runs, when the pages of an origin that is past its bound (or the largest, when all together are past
// theirs) are stopped as they show; and at start, before any window loads, when what such an origin kept is
// removed. WebKit offers no removal of one origin's databases that are in this (its older) layout, and a
// folder is only removed while no page can have its databases open.
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/log.hpp"
#include "platform/url.hpp"
#include "platform/webview/gtk_desktop.hpp"

namespace kavelo::webview {
namespace {

namespace fs = std::filesystem;

// A measure may pass a bound by what pages write between two measures.
constexpr std::uintmax_t kSlackBytes = 32u << 20;

struct Watch {
  fs::path databases;
  std::uintmax_t origin_bytes, all_bytes;
  std::function<void(const std::string&)> stop_pages;
  std::set<std::string> told;  // origins whose stop was logged in this run (the measuring thread's)
};

// What the files below `folder` take on disk (their blocks: many small files count as what they cost), without
// following links.
std::uintmax_t disk_bytes(const fs::path& folder) {
  std::uintmax_t total = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
      total += static_cast<std::uintmax_t>(st.st_blocks) * 512u;
  }
  return total;
}

struct Kept {
  fs::path folder;
  std::string origin;  // "scheme://host:port" as origin_key gives it
  std::uintmax_t bytes;
};

// The origin of a database folder's name ("http_[%3A%3A1]_29677"; port 0 for the scheme's own), in the form
// origin_key gives; empty when the name is not of that form.
std::string origin_of_folder(const std::string& name) {
  const auto first = name.find('_'), last = name.rfind('_');
  if (first == std::string::npos || last <= first) return {};
  auto host = percent_decode(std::string_view(name).substr(first + 1, last - first - 1));
  if (!host) return {};
  if (host->size() >= 2 && host->front() == '[' && host->back() == ']') *host = host->substr(1, host->size() - 2);
  return name.substr(0, first) + "://" + *host + ":" + name.substr(last + 1);
}

// The origins past their bound: each past `origin_bytes`, and while all together are past `all_bytes`, the
// largest of the rest.
std::vector<Kept> past_bounds(const Watch& w) {
  std::vector<Kept> kept, past;
  std::uintmax_t all = 0;
  std::error_code ec;
  for (fs::directory_iterator it(w.databases, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string origin = origin_of_folder(it->path().filename().string());
    if (origin.empty() || !it->is_directory(ec)) continue;
    kept.push_back({it->path(), origin, disk_bytes(it->path())});
    all += kept.back().bytes;
  }
  std::sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.bytes > b.bytes; });
  for (const Kept& k : kept) {
    if (k.bytes <= w.origin_bytes + kSlackBytes && all <= w.all_bytes + kSlackBytes) break;
    past.push_back(k);
    all -= k.bytes;
  }
  return past;
}

// Measures on a thread of its own: a walk over many small files (a page may keep its Blobs in tens of thousands)
// would otherwise hold the main thread, which draws the windows, twice a second. The pages past a bound are
// stopped on the main thread.
[[noreturn]] void measure(Watch* w) {
  struct Stop {
    Watch* watch;
    std::string origin;
  };
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (const Kept& k : past_bounds(*w)) {
      if (w->told.insert(k.origin).second)
        klog("web views: the pages of {} keep {} MiB on disk, past their bound; they are stopped as they show, and "
             "what they kept is removed at the next start",
             k.origin, k.bytes >> 20);
      g_idle_add_full(
          G_PRIORITY_DEFAULT,
          [](gpointer p) -> gboolean {
            const auto* stop = static_cast<Stop*>(p);
            stop->watch->stop_pages(stop->origin);
            return G_SOURCE_REMOVE;
          },
          new Stop{w, k.origin}, [](gpointer p) { delete static_cast<Stop*>(p); });
    }
  }
}

}  // namespace

std::string origin_key(const std::string& url) {
  GUri* u = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!u) return {};
  const char* host = g_uri_get_host(u);
  std::string key = host ? fmt::format("{}://{}:{}", g_uri_get_scheme(u), host, std::max(g_uri_get_port(u), 0)) : "";
  g_uri_unref(u);
  return key;
}

void bound_kept_pages(const std::filesystem::path& data_dir, std::uintmax_t origin_bytes, std::uintmax_t all_bytes,
                      std::function<void(const std::string& origin)> stop_pages) {
  // Lives as long as the program's run.
  auto* watch = new Watch{data_dir / "databases" / "indexeddb" / "v1", origin_bytes, all_bytes, std::move(stop_pages), {}};
  for (const Kept& k : past_bounds(*watch)) {
    std::error_code ec;
    fs::remove_all(k.folder, ec);
    klog("web views: the pages of {} kept {} MiB on disk, past their bound: {}", k.origin, k.bytes >> 20,
         ec ? "could not remove it: " + ec.message() : std::string("removed"));
  }
  std::thread(measure, watch).detach();
}

}  // namespace kavelo::webview
