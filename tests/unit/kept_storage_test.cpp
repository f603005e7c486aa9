// What the web views keep, told apart by the origin that keeps it, and which origins are past a bound.
#include "platform/kept_storage.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <optional>
#include <string>

#include "support/temp_dir.hpp"

namespace kavelo {

void PrintTo(const Origin& origin, std::ostream* out) { *out << origin_text(origin); }

namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// WebKit's "origin" file: the page's origin, then the one that keeps the folder, each as scheme, host and port.
std::string origin_file(std::string_view scheme, std::string_view host, std::optional<std::uint16_t> port) {
  std::string one;
  for (std::string_view text : {scheme, host}) {
    const auto n = static_cast<std::uint32_t>(text.size());
    one += std::string{char(n & 255), char(n >> 8 & 255), char(n >> 16 & 255), char(n >> 24), '\1'};
    one += text;
  }
  one += port ? std::string{'\1', char(*port & 255), char(*port >> 8)} : std::string{'\0'};
  return one + one;
}

TEST(KeptStorage, AStorageNameIsTheOriginOfThePagesAddress) {
  const std::pair<const char*, std::optional<const char*>> cases[] = {
      // An IPv6 host keeps its brackets, escaped, in the name; the origin is the page's all the same.
      {"http_[%3A%3A1]_29677", "http://[::1]:29677/x?%ff"},
      {"http_%5B%3A%3A1%5D_29677", "http://[::1]:29677/"},
      {"http_127.0.0.1_0", "http://127.0.0.1/"},
      {"https_team.example_0", "https://team.example:443/"},
      {"http_127.0.1.7_8090", "blob:http://127.0.1.7:8090/u"},
      {"kavelo-app_localhost_0", "kavelo-app://localhost/index.html"},
      {"http", std::nullopt},
      {"http__80", std::nullopt},
      {"http_%zz_80", std::nullopt},
      {"http_a%2Fb_80", std::nullopt},
      {"http_h_99999", std::nullopt},
  };
  for (const auto& [name, page] : cases) {
    SCOPED_TRACE(name);
    const auto origin = origin_of_storage_name(name);
    if (!page) {
      EXPECT_FALSE(origin);
      continue;
    }
    ASSERT_TRUE(origin);
    EXPECT_EQ(origin, url_origin(*page));
  }
  EXPECT_EQ(origin_of_storage_name("http_[%3A%3A1]_29677"), (Origin{"http", "::1", 29677}));
}

TEST(KeptStorage, AnOriginFileNamesTheOriginThatKeepsItsFolder) {
  TempDir dir;
  const std::pair<std::string, std::optional<Origin>> cases[] = {
      {origin_file("http", "[::1]", 27526), Origin{"http", "::1", 27526}},
      {origin_file("http", "127.0.0.3", 8080), Origin{"http", "127.0.0.3", 8080}},
      {origin_file("kavelo-app", "localhost", std::nullopt), Origin{"kavelo-app", "localhost", 0}},
      {origin_file("http", "127.0.0.3", 8080).substr(0, 30), std::nullopt},
      {origin_file("http", "127.0.0.3", 8080) + "x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [bytes, origin] : cases) {
    write_file(dir.path() / "origin", bytes);
    EXPECT_EQ(origin_of_origin_file(dir.path() / "origin"), origin) << bytes.size();
  }
  EXPECT_FALSE(origin_of_origin_file(dir.path() / "none"));
}

TEST(KeptStorage, EveryKindIsMeasuredAndToldApartByItsOrigin) {
  TempDir dir;
  const fs::path data = dir.path() / "data", cache = dir.path() / "cache";
  const std::string block(8192, 'x');
  const std::map<fs::path, std::string> files = {
      {data / "localstorage" / "http_[%3A%3A1]_27526.localstorage", block},
      {data / "localstorage" / "http_[%3A%3A1]_27526.localstorage-wal", block},
      {data / "localstorage" / "http_127.0.1.9_8090.localstorage", block},
      {data / "databases" / "indexeddb" / "v1" / "http_[%3A%3A1]_27526" / "18AC" / "IndexedDB.sqlite3", block},
      {data / "databases" / "indexeddb" / "v1" / "http_[%3A%3A1]_27526" / "18AC" / "1.blob", block + block},
      {data / "storage" / "salt", "12345678"},
      {data / "storage" / "qy" / "qy" / "origin", origin_file("http", "[::1]", 27526)},
      {data / "storage" / "qy" / "qy" / "FileSystem" / "f", block},
      {data / "storage" / "LQ" / "LQ" / "origin", origin_file("http", "127.0.1.9", 8090)},
      {data / "storage" / "LQ" / "LQ" / "ServiceWorkers" / "s", block},
      {data / "storage" / "ZZ" / "ZZ" / "origin", "damaged"},
      {cache / "CacheStorage" / "4B29" / "origin", origin_file("http", "[::1]", 27526)},
      {cache / "CacheStorage" / "4B29" / "Version" / "r", block},
      {cache / "WebKitCache" / "Version 16" / "Records" / "a", block},
      {cache / "hsts-storage.sqlite", block},
      {data / "mediakeys" / "v1" / "salt", "12345678"},
  };
  for (const auto& [path, bytes] : files) {
    fs::create_directories(path.parent_path());
    write_file(path, bytes);
  }
  const auto kept = measure_kept({data, cache});
  std::map<std::string, std::uintmax_t> seen;
  std::uintmax_t all = 0;
  for (const KeptStorage& k : kept) {
    std::uintmax_t places = 0;
    for (const fs::path& place : k.places) places += disk_bytes(place);
    EXPECT_EQ(k.bytes, places) << k.name;
    seen[k.name] = k.bytes;
    all += k.bytes;
  }
  auto bytes = [](const std::vector<fs::path>& places) {
    std::uintmax_t total = 0;
    for (const fs::path& p : places) total += disk_bytes(p);
    return total;
  };
  EXPECT_EQ(seen["http://[::1]:27526"],
            bytes({data / "localstorage" / "http_[%3A%3A1]_27526.localstorage",
                   data / "localstorage" / "http_[%3A%3A1]_27526.localstorage-wal",
                   data / "databases" / "indexeddb" / "v1" / "http_[%3A%3A1]_27526", data / "storage" / "qy" / "qy",
                   cache / "CacheStorage" / "4B29"}));
  EXPECT_EQ(seen["http://127.0.1.9:8090"],
            bytes({data / "localstorage" / "http_127.0.1.9_8090.localstorage", data / "storage" / "LQ" / "LQ"}));
  EXPECT_EQ(seen["WebKitCache"], bytes({cache / "WebKitCache"}));
  EXPECT_EQ(seen["hsts-storage.sqlite"], bytes({cache / "hsts-storage.sqlite"}));
  // A folder whose origin cannot be read counts with the rest of its place.
  EXPECT_EQ(seen["storage"], bytes({data / "storage" / "salt", data / "storage" / "ZZ"}));
  EXPECT_EQ(seen.size(), 6u);
  EXPECT_EQ(all, bytes({data, cache}));
}

// Many files smaller than a block take a block each on disk: an origin's thousands of tiny Blob files count as
// the blocks they take, not the few bytes they hold.
TEST(KeptStorage, FilesSmallerThanABlockCountTheBlocksTheyTake) {
  TempDir dir;
  const fs::path records = dir.path() / "databases" / "indexeddb" / "v1" / "http_127.0.1.9_8090" / "18AC";
  fs::create_directories(records);
  constexpr int kFiles = 2000;
  std::uintmax_t blocks = 0;
  for (int i = 0; i < kFiles; ++i) {
    const fs::path file = records / (std::to_string(i) + ".blob");
    write_file(file, "ten bytes!");
    struct stat st {};
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    blocks += static_cast<std::uintmax_t>(st.st_blocks) * 512u;
  }
  if (blocks == 0) GTEST_SKIP() << "this file system keeps files of 10 bytes in no block of their own";
  const auto kept = measure_kept({dir.path()});
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].name, "http://127.0.1.9:8090");
  // The files' blocks, and the few of the database's folders.
  EXPECT_GE(kept[0].bytes, blocks) << "the files were counted by their size (" << kFiles * 10 << " bytes in all)";
  EXPECT_LE(kept[0].bytes, blocks + (1u << 20));
}

// Each origin past its own bound is past for that reason; while all together are past theirs, what must go goes
// from the origins that keep the most, never from one that keeps less than its share (the bound of all over the
// origins that keep something) nor from a spared one, whichever of them writes.
TEST(KeptStorage, PastTheBoundsAreTheOriginsPastTheirOwnAndTheLargestWhileAllArePast) {
  const Origin a{"http", "a", 80}, b{"http", "b", 80}, c{"http", "c", 80}, d{"http", "d", 80},
      engine{"http", "127.0.0.1", 8765};
  auto kept = [](std::initializer_list<std::pair<std::optional<Origin>, std::uintmax_t>> sizes) {
    std::vector<KeptStorage> out;
    for (const auto& [origin, bytes] : sizes) out.push_back({origin, origin ? origin_text(*origin) : "rest", {}, bytes});
    return out;
  };
  const StorageBounds bounds{100, 250, 10};
  // Each past origin with its reason: "own" past its own bound, "all" for the bound of all.
  auto named = [](const std::vector<OriginPastBound>& past) {
    std::string out;
    for (const auto& [k, why] : past) out += k.name + (why == PastBound::own ? " (own) " : " (all) ");
    return out;
  };
  const SparedOrigin spare_engine = [&](const Origin& o) { return o == engine; };
  using Before = std::map<Origin, std::uintmax_t>;
  const struct {
    std::vector<KeptStorage> kept;
    std::optional<Before> before;
    std::string past;
  } cases[] = {
      {kept({{a, 110}, {b, 110}}), std::nullopt, ""},
      {kept({{a, 111}, {b, 50}}), std::nullopt, "http://a (own) "},
      {kept({{a, 111}, {b, 50}}), Before{{a, 111}, {b, 50}}, "http://a (own) "},
      // At a start, the largest until the rest is within the bound of all (what no origin keeps counted).
      {kept({{a, 90}, {b, 95}, {c, 80}, {std::nullopt, 30}}), std::nullopt, "http://b (all) "},
      // ... but never one below its share (250 / 3 = 83), however much no origin keeps.
      {kept({{a, 90}, {b, 95}, {c, 80}, {std::nullopt, 200}}), std::nullopt, "http://b (all) http://a (all) "},
      // While the program runs, the largest until the rest is within the bound, whichever writes now.
      {kept({{a, 90}, {b, 95}, {c, 80}}), Before{{a, 90}, {b, 95}, {c, 79}}, "http://b (all) "},
      {kept({{a, 90}, {b, 95}, {c, 80}}), Before{{a, 90}, {b, 95}}, "http://b (all) "},
      {kept({{a, 90}, {b, 95}, {c, 60}}), Before{{a, 90}, {b, 95}, {c, 60}}, ""},
      // One that still writes into the full store keeping its share or more is past too.
      {kept({{a, 95}, {b, 90}, {c, 84}}), Before{{a, 80}, {b, 90}, {c, 70}}, "http://a (all) http://c (all) "},
      {kept({{a, 130}, {b, 20}}), Before{{a, 130}, {b, 10}}, "http://a (own) "},
      // Within its own bound with what a measure lets pass, though past the bound itself: gone for the bound of all.
      {kept({{a, 105}, {b, 95}, {c, 70}}), Before{{a, 105}, {b, 95}, {c, 70}}, "http://a (all) "},
      // Four origins filled the store; a fifth that writes less than its share (250 / 5 = 50) is never the one
      // to go: the largest are.
      {kept({{a, 60}, {b, 62}, {c, 61}, {d, 59}, {engine, 20}}), Before{{a, 60}, {b, 62}, {c, 61}, {d, 59}, {engine, 8}},
       "http://b (all) "},
      // A spared origin never goes for the bound of all, even the largest; it is held to its own bound.
      {kept({{a, 95}, {b, 60}, {engine, 108}}), Before{{a, 95}, {b, 60}, {engine, 100}}, "http://a (all) "},
      {kept({{a, 90}, {engine, 111}}), Before{{a, 90}, {engine, 100}}, "http://127.0.0.1:8765 (own) "},
      {kept({{a, 95}, {b, 60}, {engine, 108}}), std::nullopt, "http://a (all) "},
  };
  for (const auto& [sizes, before, past] : cases) {
    SCOPED_TRACE(past);
    EXPECT_EQ(named(past_bounds(sizes, bounds, before ? &*before : nullptr, spare_engine)), past)
        << "each origin past a bound, with the bound it is past (own: its own, all: the bound of all)";
  }
}

// What is measured more often: an origin that still grows and keeps half of its bound or more.
TEST(KeptStorage, AnOriginGrowingPastHalfItsBoundIsMeasuredMoreOften) {
  const Origin a{"http", "a", 80};
  const StorageBounds bounds{100, 250, 10};
  using Before = std::map<Origin, std::uintmax_t>;
  const struct {
    std::optional<Origin> origin;
    std::uintmax_t bytes;
    Before before;
    bool soon;
  } cases[] = {
      {a, 50, Before{{a, 40}}, true},  {a, 49, Before{{a, 10}}, false}, {a, 90, Before{{a, 90}}, false},
      {a, 60, Before{}, true},         {a, 60, Before{{a, 70}}, false}, {std::nullopt, 200, Before{}, false},
  };
  for (const auto& [origin, bytes, before, soon] : cases) {
    SCOPED_TRACE(bytes);
    EXPECT_EQ(growing_near_its_bound({{origin, "x", {}, bytes}}, bounds, before), soon);
  }
}

}  // namespace
}  // namespace kavelo
