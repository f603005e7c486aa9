// Build-time generator of the embedded asset table: every file below the front-end folder becomes one entry,
// keyed by its path with a leading "/", its bytes stored as one Brotli stream (identical files share a stream),
// looked up through a perfect hash so that a lookup costs one hash and one comparison.
//
//   kavelo_assetgen <folder> <output.cpp>
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/webview/asset_hash.hpp"

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string brotli(const std::string& data) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 64, '\0');
  size_t n = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &n, reinterpret_cast<uint8_t*>(out.data())))
    throw std::runtime_error("brotli failed");
  out.resize(n);
  return out;
}

std::string sha256_base64(const std::string& data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, md, sizeof md);
  return std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n));
}

std::string cpp_string_literal(std::string_view s) {
  std::string o = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') o += '\\', o += static_cast<char>(c);
    else if (c >= 0x20 && c < 0x7f) o += static_cast<char>(c);
    else {
      char b[8];
      std::snprintf(b, sizeof b, "\\%03o", c);
      o += b;
    }
  }
  return o + "\"";
}

// Hash-and-displace: keys are grouped into buckets by the first half of their hash; each bucket (largest
// first) gets the smallest displacement that puts all its keys on free slots.
struct PerfectHash {
  std::vector<uint32_t> displacement;
  std::vector<int> slot_to_key;
};

bool is_prime(size_t n) {
  if (n < 2) return false;
  for (size_t d = 2; d * d <= n; ++d)
    if (n % d == 0) return false;
  return true;
}

// One attempt with a given slot count; empty when some bucket finds no displacement.
std::optional<PerfectHash> try_perfect_hash(const std::vector<std::string>& keys, size_t slots) {
  const size_t n = keys.size();
  const size_t buckets = std::max<size_t>(1, (n + 3) / 4);
  std::vector<std::vector<size_t>> members(buckets);
  for (size_t i = 0; i < n; ++i) members[kavelo::asset_bucket(kavelo::asset_hash(keys[i]), buckets)].push_back(i);
  std::vector<size_t> order(buckets);
  for (size_t i = 0; i < buckets; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return members[a].size() > members[b].size(); });
  PerfectHash ph{std::vector<uint32_t>(buckets, 0), std::vector<int>(slots, -1)};
  for (size_t b : order) {
    if (members[b].empty()) continue;
    bool placed = false;
    for (uint32_t d = 0; d < 100'000 && !placed; ++d) {
      std::vector<size_t> taken;
      bool ok = true;
      for (size_t k : members[b]) {
        size_t s = kavelo::asset_slot(kavelo::asset_hash(keys[k]), d, slots);
        if (ph.slot_to_key[s] != -1 || std::find(taken.begin(), taken.end(), s) != taken.end()) {
          ok = false;
          break;
        }
        taken.push_back(s);
      }
      if (!ok) continue;
      for (size_t j = 0; j < taken.size(); ++j) ph.slot_to_key[taken[j]] = static_cast<int>(members[b][j]);
      ph.displacement[b] = d;
      placed = true;
    }
    if (!placed) return std::nullopt;
  }
  return ph;
}

// A prime slot count a little above the key count keeps every pair of keys separable.
PerfectHash build_perfect_hash(const std::vector<std::string>& keys) {
  for (size_t slots = std::max<size_t>(2, keys.size() + keys.size() / 4 + 1);; ++slots) {
    if (!is_prime(slots)) continue;
    if (auto ph = try_perfect_hash(keys, slots)) return *ph;
    if (slots > 8 * keys.size() + 64) throw std::runtime_error("no perfect hash found");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: kavelo_assetgen <folder> <output.cpp>\n";
    return 2;
  }
  const fs::path root = argv[1];
  std::vector<std::pair<std::string, fs::path>> files;
  if (fs::exists(root)) {
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (!e.is_regular_file()) continue;
      const std::string rel = fs::relative(e.path(), root).generic_string();
      // Tooling of the setup pages (sources, packages) is not part of what the windows show.
      if (rel.starts_with("setup/node_modules/") || rel.starts_with("setup/src/")) continue;
      files.emplace_back("/" + rel, e.path());
    }
  }
  std::sort(files.begin(), files.end());

  std::vector<std::string> keys, streams;
  std::vector<size_t> key_stream, stream_size;
  std::map<std::string, size_t> by_content;
  std::vector<std::string> script_hashes;
  for (const auto& [key, path] : files) {
    std::string data = read_file(path);
    if (key.ends_with(".js")) script_hashes.push_back("'sha256-" + sha256_base64(data) + "'");
    auto it = by_content.find(data);
    if (it == by_content.end()) {
      it = by_content.emplace(data, streams.size()).first;
      streams.push_back(brotli(data));
      stream_size.push_back(data.size());
    }
    keys.push_back(key);
    key_stream.push_back(it->second);
  }
  const PerfectHash ph = build_perfect_hash(keys);

  std::ostringstream o;
  o << "// Generated by kavelo_assetgen from the front-end folder. Do not edit.\n"
       "#include \"platform/webview/asset_table.hpp\"\n\nnamespace kavelo {\nnamespace {\n";
  for (size_t i = 0; i < streams.size(); ++i)
    o << "constexpr char kStream" << i << "[] = " << cpp_string_literal(streams[i]) << ";\n";
  o << "constexpr AssetStream kStreams[] = {\n";
  for (size_t i = 0; i < streams.size(); ++i)
    o << "  {std::string_view(kStream" << i << ", " << streams[i].size() << "), " << stream_size[i] << "},\n";
  if (streams.empty()) o << "  {{}, 0},\n";
  o << "};\nconstexpr AssetEntry kSlots[] = {\n";
  for (int k : ph.slot_to_key) {
    if (k < 0) o << "  {{}, 0},\n";
    else o << "  {" << cpp_string_literal(keys[k]) << ", " << key_stream[k] << "},\n";
  }
  o << "};\nconstexpr uint32_t kDisplacement[] = {";
  for (auto d : ph.displacement) o << d << ", ";
  o << "};\nconstexpr std::string_view kScriptHashes[] = {";
  for (const auto& h : script_hashes) o << cpp_string_literal(h) << ", ";
  if (script_hashes.empty()) o << "{}";
  o << "};\n}  // namespace\n\n"
       "const AssetTable& embedded_assets() {\n"
       "  static const AssetTable table(kSlots, " << (keys.empty() ? 0 : ph.slot_to_key.size())
    << ", kDisplacement, " << ph.displacement.size() << ", kStreams, std::span<const std::string_view>(kScriptHashes, "
    << script_hashes.size() << "));\n  return table;\n}\n\n}  // namespace kavelo\n";

  const std::string text = o.str();
  if (fs::exists(argv[2]) && read_file(argv[2]) == text) return 0;
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out << text;
  std::cerr << "kavelo_assetgen: " << keys.size() << " keys, " << streams.size() << " streams\n";
  return out ? 0 : 1;
}
