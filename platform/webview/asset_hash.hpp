// The hash behind the embedded asset table's perfect-hash lookup, shared by the build-time generator and the
// program so that both place every key on the same slot.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kavelo {

constexpr std::uint64_t asset_hash(std::string_view key) {
  std::uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a, then a 64-bit finaliser for well-spread halves
  for (unsigned char c : key) h = (h ^ c) * 0x100000001b3ull;
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 33;
  return h;
}

constexpr std::size_t asset_bucket(std::uint64_t h, std::size_t buckets) { return (h >> 32) % buckets; }

constexpr std::size_t asset_slot(std::uint64_t h, std::uint32_t displacement, std::size_t slots) {
  const std::uint64_t lo = h & 0xffffffffu, hi = (h >> 32) | 1u;
  return (lo + displacement * hi) % slots;
}

}  // namespace kavelo
