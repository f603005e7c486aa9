// The embedded pages and their assets, compiled into the program at build time from the folder "boot":
// asset path ("/index.html", "/setup/index.html", ...) to the file's bytes, stored Brotli-compressed.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/webview/asset_hash.hpp"

namespace kavelo {

struct AssetStream {
  std::string_view compressed;
  std::size_t size;  // bytes once decompressed
};

struct AssetEntry {
  std::string_view key;  // empty for an unused slot
  std::uint32_t stream;
};

class AssetTable {
 public:
  constexpr AssetTable(const AssetEntry* slots, std::size_t slot_count, const std::uint32_t* displacement,
                       std::size_t buckets, const AssetStream* streams, std::span<const std::string_view> script_hashes)
      : slots_(slots), slot_count_(slot_count), displacement_(displacement), buckets_(buckets), streams_(streams),
        script_hashes_(script_hashes) {}

  // The stored stream of a key (exact match, case included), or null. Allocates nothing.
  const AssetStream* find(std::string_view key) const {
    if (slot_count_ == 0) return nullptr;
    const std::uint64_t h = asset_hash(key);
    const AssetEntry& e = slots_[asset_slot(h, displacement_[asset_bucket(h, buckets_)], slot_count_)];
    return e.key == key && !e.key.empty() ? &streams_[e.stream] : nullptr;
  }
  // The file's bytes, decompressed, or nothing when the key is absent.
  std::optional<std::string> get(std::string_view key) const;

  std::size_t size() const;
  // One content-security source per script file of the folder ("'sha256-...'").
  std::span<const std::string_view> script_hashes() const { return script_hashes_; }

 private:
  const AssetEntry* slots_;
  std::size_t slot_count_;
  const std::uint32_t* displacement_;
  std::size_t buckets_;
  const AssetStream* streams_;
  std::span<const std::string_view> script_hashes_;
};

// The table generated from the front-end folder.
const AssetTable& embedded_assets();

// Media type for an asset path, from its extension.
std::string_view asset_media_type(std::string_view path);

}  // namespace kavelo
