/*
 * Measures how much web storage kept on disk takes, per origin. measure_kept walks each root
 * folder, and walk gives each entry whose name or "origin" file reads as an origin to that origin,
 * adding up the disk blocks below it; any other file is added up under its first folder below the
 * root. Origins come from WebKit's storage names or from its serialised origin files, and both end
 * in origin_from_parts. past_bounds and growing_near_its_bound then weigh those totals against
 * StorageBounds, and against earlier sizes when given.
 */
#include "platform/kept_storage.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>

namespace kavelo {
namespace fs = std::filesystem;

namespace {

// The origin of a scheme, a host as WebKit writes it (an IPv6 address with or without its brackets) and a
// port ("" or "0" for the scheme's own), read as the address it stands for would be.
std::optional<Origin> origin_from_parts(std::string_view scheme, std::string_view host, std::string_view port) {
  // A scheme or host holding URL delimiters would make a URL that parses as something else, so it
  // is refused here.
  if (scheme.empty() || host.empty() || scheme.find_first_of(":/?#") != std::string_view::npos ||
      host.find_first_of("/?#@") != std::string_view::npos)
    return std::nullopt;
  std::string url = std::string(scheme) + "://";
  const bool bare_ipv6 = host.find(':') != std::string_view::npos && !host.starts_with('[');
  url += bare_ipv6 ? "[" + std::string(host) + "]" : std::string(host);
  if (!port.empty() && port != "0") url += ":" + std::string(port);
  return url_origin(url + "/");
}

// Reads WebKit's serialised strings and optional ports, from a file of a few dozen bytes.
struct Reader {
  std::string_view data;
  bool ok = true;
  std::uint64_t number(std::size_t bytes) {
    if (data.size() < bytes) return ok = false, 0;
    std::uint64_t value = 0;
    // Little-endian: for bytes {0x34, 0x12} the value is 0x1234.
    for (std::size_t i = 0; i < bytes; ++i) value |= std::uint64_t{static_cast<unsigned char>(data[i])} << (8 * i);
    data.remove_prefix(bytes);
    return value;
  }
  // Latin-1 strings only: an origin's scheme and host are ASCII.
  std::string text() {
    const auto length = number(4);
    // A 4-byte length, then a byte that must be 1, then that many bytes; any shortfall clears ok
    // and answers an empty string.
    if (!ok || number(1) != 1 || data.size() < length) return ok = false, std::string();
    std::string out(data.substr(0, length));
    data.remove_prefix(length);
    return out;
  }
  std::string port() {
    const auto has = number(1);
    if (!ok || has > 1) return ok = false, std::string();
    // One byte that is 0 (no port) or 1 (a 2-byte port follows); a failed read of the port still
    // answers "0", and ok is false, which the caller checks.
    return has ? std::to_string(number(2)) : std::string();
  }
};

void add(std::map<Origin, KeptStorage>& by_origin, const Origin& origin, const fs::path& place) {
  // operator[] makes the entry on first sight, so an origin found under several roots or places
  // adds up into one.
  KeptStorage& kept = by_origin[origin];
  kept.origin = origin;
  kept.name = origin_text(origin);
  kept.places.push_back(place);
  kept.bytes += disk_bytes(place);
}

std::uintmax_t blocks(const fs::path& path) {
  struct stat st {};
  // lstat counts a symlink itself, not its target; folders count 0 because disk_bytes adds up
  // their contents; a failed lstat counts as 0.
  if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return 0;
  return static_cast<std::uintmax_t>(st.st_blocks) * 512u;
}

// Walks a folder below `root`, giving each place to the origin that keeps it, and the rest to `rest` by its
// first place below the root.
void walk(const fs::path& root, const fs::path& folder, std::map<Origin, KeptStorage>& by_origin,
          std::map<std::string, KeptStorage>& rest) {
  const fs::path inside = folder.lexically_relative(root);
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& place = it->path();
    const std::string name = place.filename().string();
    // A symlink to a folder counts as a file here, so it is never walked into, only its own blocks
    // are counted.
    const bool is_folder = it->is_directory(ec) && !it->is_symlink(ec);
    std::optional<Origin> origin;
    if (inside == "localstorage" && !is_folder) {
      auto id = std::string_view(name);
      // Each suffix is stripped at most once, in this order, so "x.localstorage-wal" reads as
      // "x.localstorage".
      for (std::string_view suffix : {"-wal", "-shm", "-journal"})
        if (id.ends_with(suffix)) id.remove_suffix(suffix.size());
      // 13 is the length of ".localstorage".
      if (id.ends_with(".localstorage")) origin = origin_of_storage_name(id.substr(0, id.size() - 13));
    } else if (inside == fs::path("databases") / "indexeddb" / "v1" && is_folder) {
      origin = origin_of_storage_name(name);
    } else if (is_folder && fs::is_regular_file(place / "origin", ec)) {
      origin = origin_of_origin_file(place / "origin");
    }
    if (origin) {
      add(by_origin, *origin, place);
    } else if (is_folder) {
      walk(root, place, by_origin, rest);
    } else {
      // For root/cache/a/b this is "cache".
      const fs::path first = *place.lexically_relative(root).begin();
      KeptStorage& kept = rest[first.string()];
      kept.name = first.string();
      kept.places.push_back(place);
      kept.bytes += blocks(place);
    }
  }
}

}  // namespace

std::optional<Origin> origin_of_storage_name(std::string_view name) {
  // For "https_example.com_443", the scheme is "https", the host is "example.com"
  // (percent-decoded) and the port is "443"; at least two underscores are needed, and a host may
  // hold more between them.
  const auto first = name.find('_'), last = name.rfind('_');
  if (first == std::string_view::npos || last <= first) return std::nullopt;
  const auto host = percent_decode(name.substr(first + 1, last - first - 1));
  if (!host) return std::nullopt;
  return origin_from_parts(name.substr(0, first), *host, name.substr(last + 1));
}

std::optional<Origin> origin_of_origin_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string bytes(4096, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  Reader read{bytes};
  // The first two strings and a port are read past; only the second origin in the file is
  // answered.
  for (int skip = 0; skip < 3; ++skip) skip < 2 ? (void)read.text() : (void)read.port();
  const std::string scheme = read.text(), host = read.text(), port = read.port();
  // The file must end exactly where the second origin does.
  if (!read.ok || !read.data.empty()) return std::nullopt;
  return origin_from_parts(scheme, host, port);
}

std::uintmax_t disk_bytes(const fs::path& place) {
  std::uintmax_t total = blocks(place);
  std::error_code ec;
  for (fs::recursive_directory_iterator it(place, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec))
    total += blocks(it->path());
  return total;
}

std::vector<KeptStorage> measure_kept(const std::vector<fs::path>& folders) {
  std::map<Origin, KeptStorage> by_origin;
  std::map<std::string, KeptStorage> rest;
  // Each root starts at its own top, so its "localstorage" and "databases/indexeddb/v1" are found
  // below it.
  for (const fs::path& root : folders) walk(root, root, by_origin, rest);
  std::vector<KeptStorage> kept;
  // Origins come first, in Origin order, then the other entries by name.
  for (auto& [origin, k] : by_origin) kept.push_back(std::move(k));
  for (auto& [name, k] : rest) kept.push_back(std::move(k));
  return kept;
}

std::vector<OriginPastBound> past_bounds(const std::vector<KeptStorage>& kept, const StorageBounds& bounds,
                                         const std::map<Origin, std::uintmax_t>* before, const SparedOrigin& spared) {
  std::vector<const KeptStorage*> origins;
  std::uintmax_t all = 0;
  std::size_t keeping = 0;
  for (const KeptStorage& k : kept) {
    all += k.bytes;
    if (!k.origin) continue;
    origins.push_back(&k);
    if (k.bytes > 0) ++keeping;
  }
  // Largest first and stable, so the biggest origins are picked first and ties keep their order.
  std::stable_sort(origins.begin(), origins.end(), [](auto* a, auto* b) { return a->bytes > b->bytes; });
  const std::uintmax_t all_bound = bounds.all_bytes + bounds.slack;
  // With bounds.all_bytes 100 and three origins holding bytes, share is 33; an origin below that
  // is never taken to bring the total down.
  const std::uintmax_t share = keeping > 0 ? bounds.all_bytes / keeping : bounds.all_bytes;
  const bool all_past = all > all_bound;
  std::uintmax_t rest = all;
  std::vector<OriginPastBound> past;
  for (const KeptStorage* k : origins) {
    // An origin past its own bound is always named, and no longer counts towards what remains.
    if (k->bytes > bounds.origin_bytes + bounds.slack) {
      past.push_back({*k, PastBound::own});
      rest -= k->bytes;
      continue;
    }
    // For all_bytes 100, slack 10 and origins of 60, 40 and 20: the total of 120 passes 110, the
    // 60 is taken and 60 remain; the 40 is then taken only if it grew, and the 20 is below the
    // share.
    if (!all_past || k->bytes < share || (spared && spared(*k->origin))) continue;
    bool grew = false;
    if (before) {
      const auto it = before->find(*k->origin);
      // Without earlier sizes nothing counts as grown; an origin not seen before grew if it holds
      // anything.
      grew = it == before->end() ? k->bytes > 0 : k->bytes > it->second;
    }
    if (rest <= all_bound && !grew) continue;
    past.push_back({*k, PastBound::all});
    rest -= k->bytes;
  }
  return past;
}

bool growing_near_its_bound(const std::vector<KeptStorage>& kept, const StorageBounds& bounds,
                            const std::map<Origin, std::uintmax_t>& before) {
  return std::ranges::any_of(kept, [&](const KeptStorage& k) {
    // Only an origin at half its own bound or more can count, and it counts when it is new or
    // larger than before.
    if (!k.origin || k.bytes < bounds.origin_bytes / 2) return false;
    const auto it = before.find(*k.origin);
    return it == before.end() || k.bytes > it->second;
  });
}

}  // namespace kavelo
