// What pages keep on disk, measured. WebKit bounds what an origin keeps by what it counts itself, and it does not
// count the files it keeps a database's Blobs in (beside the database), nor what all origins keep in
// localStorage together: records of Blobs, or pages that move from origin to origin, would keep without bound.
// So every folder of the web views' data and cache is measured as it lies on disk (measure_kept tells apart the
// origins that keep it): twice a second while the program runs, when the pages of an origin past its bound
// (or, while all together are past theirs, of the origins that keep the most) are stopped wherever they show,
// and no document of that origin shows again in the run; and at start, before any window loads, when what such
// an origin kept is removed. One origin's filling never stops another that keeps less than its share, nor the
// program's own pages or this computer's engine. WebKit offers no removal of one origin's databases that are in this (its older)
// layout, and a folder is only removed while no page can have its databases open. The HTTP cache, which no
// origin keeps, is cleared when it passes a bound of its own.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.hpp"
#include "platform/kept_storage.hpp"
#include "platform/log.hpp"
#include "platform/webview/gtk_desktop.hpp"

namespace kavelo::webview {
namespace {

namespace fs = std::filesystem;

// The HTTP cache (cleared at each start as well), within the bound of all.
constexpr std::uintmax_t kHttpCacheBytes = 128u << 20;
constexpr const char* kHttpCache = "WebKitCache";
// The origins stopped for keeping more than their own bound, one a line, so that the next start removes what
// they kept even where it measures a little less then (a database that shrank as it was closed).
constexpr const char* kStoppedList = "stopped-origins";

struct Watch {
  std::vector<fs::path> folders;
  StorageBounds bounds;
  KeptPagesStop stop;
  SparedOrigin spared;
  std::map<Origin, std::uintmax_t> before;  // the measuring thread's
  std::set<Origin> told;                    // the main thread's: origins whose stop was logged
};

void on_main_thread(std::function<void()> job) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(job)), [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// Stops the pages of an origin past a bound, on the main thread, and says what was done.
void stop_origin(Watch* w, const OriginPastBound& past) {
  const KeptStorage& k = past.kept;
  const std::size_t stopped = w->stop.pages(*k.origin);
  const bool first = w->told.insert(*k.origin).second;
  if (!first && stopped == 0) return;
  // What the next start removes: an origin past its own bound, else the largest until all is within its bound.
  const bool own = past.why == PastBound::own;
  if (first && own && !w->folders.empty()) {
    const int fd = ::open((w->folders.front() / kStoppedList).c_str(),
                          O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      const std::string line = k.name + '\n';
      [[maybe_unused]] const auto written = ::write(fd, line.data(), line.size());
      ::close(fd);
    }
  }
  const std::string done = stopped > 0 ? fmt::format("{} web view(s) showing them stopped", stopped) : "none shows now";
  klog("web views: the pages of {} keep {} MiB on disk, {}: {}; no document of it shows again in this run, and {}",
       k.name, k.bytes >> 20,
       own ? "past their bound" : "among the most while all that pages keep is past its bound", done,
       own ? "what it kept is removed at the next start"
           : "the next start removes the largest origins' until all is within its bound");
}

// Measures on a thread of its own: a walk over many small files (a page may keep its Blobs in tens of thousands)
// would otherwise hold the main thread, which draws the windows, twice a second; ten times a second while an
// origin that grows keeps half of its bound or more.
[[noreturn]] void measure(Watch* w) {
  for (std::chrono::milliseconds pause(500);;) {
    std::this_thread::sleep_for(pause);
    const auto kept = measure_kept(w->folders);
    pause = std::chrono::milliseconds(growing_near_its_bound(kept, w->bounds, w->before) ? 100 : 500);
    for (const OriginPastBound& past : past_bounds(kept, w->bounds, &w->before, w->spared))
      on_main_thread([w, past] { stop_origin(w, past); });
    w->before.clear();
    for (const KeptStorage& k : kept) {
      if (k.origin) w->before[*k.origin] = k.bytes;
      else if (k.name == kHttpCache && k.bytes > kHttpCacheBytes + w->bounds.slack)
        on_main_thread([w, bytes = k.bytes] {
          w->stop.http_cache();
          klog("web views: the HTTP cache holds {} MiB, past its bound: cleared", bytes >> 20);
        });
    }
  }
}

void remove_places(const KeptStorage& k, std::string_view why) {
  std::error_code failed;
  for (const fs::path& place : k.places) {
    std::error_code ec;
    fs::remove_all(place, ec);
    if (ec) failed = ec;
  }
  klog("web views: {} kept {} MiB on disk, {}: {}", k.origin ? "the pages of " + k.name : k.name, k.bytes >> 20, why,
       failed ? "could not remove it all: " + failed.message() : std::string("removed"));
}

}  // namespace

void bound_kept_pages(std::vector<fs::path> folders, StorageBounds bounds, KeptPagesStop stop, SparedOrigin spared) {
  // Lives as long as the program's run.
  auto* watch = new Watch{std::move(folders), bounds, std::move(stop), std::move(spared), {}, {}};
  std::set<std::string> stopped;
  if (!watch->folders.empty()) {
    const fs::path list = watch->folders.front() / kStoppedList;
    // Only a regular file of a bounded size is read, so nothing in its place holds the start.
    if (const auto text = read_file_bytes(list, 1u << 20)) {
      std::istringstream in(*text);
      for (std::string line; std::getline(in, line);) stopped.insert(line);
    }
    std::error_code ec;
    fs::remove(list, ec);
  }
  const auto kept_at_start = measure_kept(watch->folders);
  std::set<std::string> removed;
  for (const auto& [k, why] : past_bounds(kept_at_start, bounds, nullptr, watch->spared)) {
    remove_places(k, why == PastBound::own ? "past their bound" : "among the most while all that pages keep is past its bound");
    removed.insert(k.name);
  }
  for (const KeptStorage& k : kept_at_start)
    if (k.origin && stopped.contains(k.name) && !removed.contains(k.name))
      remove_places(k, "past their bound in the run before");
  // What no origin keeps, while all together are still past the bound: the largest first.
  auto kept = measure_kept(watch->folders);
  std::uintmax_t all = 0;
  for (const KeptStorage& k : kept) all += k.bytes;
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.bytes > b.bytes; });
  for (const KeptStorage& k : kept) {
    if (all <= bounds.all_bytes + bounds.slack) break;
    if (k.origin) continue;
    remove_places(k, "while all that pages keep is past its bound");
    all -= k.bytes;
  }
  for (const KeptStorage& k : measure_kept(watch->folders))
    if (k.origin) watch->before[*k.origin] = k.bytes;
  std::thread(measure, watch).detach();
}

}  // namespace kavelo::webview
