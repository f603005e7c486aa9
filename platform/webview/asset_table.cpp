/*
 * Decompresses the Brotli streams that the table's perfect-hash lookup finds, counts the slots in
 * use, and names an asset's media type from its path's ending.
 */
#include "platform/webview/asset_table.hpp"

#include <brotli/decode.h>

#include <array>
#include <utility>

namespace kavelo {

std::optional<std::string> AssetTable::get(std::string_view key) const {
  const AssetStream* s = find(key);
  if (!s) return std::nullopt;
  // The buffer holds exactly the recorded decompressed size; any result other than success, or
  // fewer bytes than recorded, yields nothing rather than a partial file.
  std::string out(s->size, '\0');
  size_t n = out.size();
  if (BrotliDecoderDecompress(s->compressed.size(), reinterpret_cast<const uint8_t*>(s->compressed.data()), &n,
                              reinterpret_cast<uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
      n != s->size)
    return std::nullopt;
  return out;
}

std::size_t AssetTable::size() const {
  std::size_t n = 0;
  // Unused slots have empty keys, so only filled slots count.
  for (std::size_t i = 0; i < slot_count_; ++i) n += !slots_[i].key.empty();
  return n;
}

std::string_view asset_media_type(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> types{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".json", "application/json"},
      {".txt", "text/plain"},
      {".webp", "image/webp"},
  }};
  // Matching is case-sensitive and the first suffix found wins: "/logo.PNG" matches nothing and
  // falls to octet-stream.
  for (const auto& [ext, type] : types)
    if (path.ends_with(ext)) return type;
  return "application/octet-stream";
}

}  // namespace kavelo
