// What the web views keep on disk, measured from their folders and told apart by the origin that keeps it:
// WebKit names a first-party origin's localStorage file and IndexedDB folder after the origin
// ("http_[%3A%3A1]_29677"), and writes an "origin" file into every other folder it keeps for an origin
// (CacheStorage, the file system, partitioned storage, service workers). What it keeps for no origin of its
// own (the HTTP cache, the HSTS list) is told apart by its place.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/url.hpp"

namespace kavelo {

struct KeptStorage {
  std::optional<Origin> origin;  // none: kept for no origin
  std::string name;              // the origin's text, or the place's first folder or file below its root
  std::vector<std::filesystem::path> places;
  std::uintmax_t bytes = 0;  // on disk (blocks), without following links
};

// The origin of a storage name: scheme, host (percent-escaped) and port (0 for the scheme's own) between "_".
std::optional<Origin> origin_of_storage_name(std::string_view name);

// The origin an "origin" file names as the one that keeps the folder: the second of the two it holds (the
// first is the page it was kept under, which is the same for a page's own storage).
std::optional<Origin> origin_of_origin_file(const std::filesystem::path& file);

// What the blocks of a file, or of the files below a folder, take on disk, without following links.
std::uintmax_t disk_bytes(const std::filesystem::path& place);

// Everything below the folders: one entry per origin, then one per first place below a folder for what no
// origin keeps. An entry that cannot be read is counted as far as it can be.
std::vector<KeptStorage> measure_kept(const std::vector<std::filesystem::path>& folders);

// Bounds on what is kept: each origin, and all of it together (what no origin keeps counted too). `slack` is
// what may be written between two measures.
struct StorageBounds {
  std::uintmax_t origin_bytes, all_bytes, slack;
};

// Why an origin is past a bound: it keeps more than its own, or all together keep more than theirs and it is
// among those that keep the most.
enum class PastBound { own, all };

struct OriginPastBound {
  KeptStorage kept;
  PastBound why;
};

// Origins the bound of all never stops nor removes, whatever others filled (the program's own pages, this
// computer's engine); each is still held to its own bound.
using SparedOrigin = std::function<bool(const Origin&)>;

// The origins past a bound: each past its own; and while all together are past theirs, what must go goes from
// those that keep the most: the largest first until the rest is within the bound, never one that keeps less
// than its share (the bound of all over the origins that keep something) nor a spared one. While the program
// runs (`before`, what each origin kept at the last measure, given) what is past stays on disk until the next
// start, so an origin that still writes into the full store while it keeps its share or more is past as well.
std::vector<OriginPastBound> past_bounds(const std::vector<KeptStorage>& kept, const StorageBounds& bounds,
                                         const std::map<Origin, std::uintmax_t>* before,
                                         const SparedOrigin& spared = {});

// Whether an origin that grew since `before` keeps half of its own bound or more: writers in parallel put
// hundreds of MiB under way at once, beyond what WebKit counts, so such an origin is measured more often.
bool growing_near_its_bound(const std::vector<KeptStorage>& kept, const StorageBounds& bounds,
                            const std::map<Origin, std::uintmax_t>& before);

}  // namespace kavelo
