// Store files as large as a store may be, of the shapes that once cost minutes or hours per command (one
// attendee address of "mailto:" over and over, a street of line breaks, a long query against long notes, runs
// of combining marks, many contacts or calendars against a long query, many reminders): each command gives
// its answer. The bench times the same shapes.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>

#include <gtest/gtest.h>

#include "deploy/desktop/pim/bench/hostile_stores.hpp"
#include "deploy/desktop/pim/commands.hpp"
#include "deploy/desktop/pim/file_store.hpp"
#include "time_zone.hpp"

namespace kavelo::pim {
namespace hostile {
// A shape shows as its name in the test's messages.
void PrintTo(const Shape& shape, std::ostream* out) { *out << shape.name; }
}  // namespace hostile

namespace {

namespace fs = std::filesystem;

// The start of a long value, for a message that stays readable.
std::string head(const json& value) { return value.dump().substr(0, 300); }

class HostileStore : public ::testing::TestWithParam<hostile::Shape> {};

TEST_P(HostileStore, EachCommandAnswers) {
  const testing::ScopedTimeZone zone("UTC");
  char pattern[] = "/tmp/kavelo-pim-hostile-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const struct Folder {
    fs::path path;
    ~Folder() { fs::remove_all(path); }  // also when an assertion ends the test early
  } folder{pattern};
  const hostile::Case c = GetParam().make(hostile::store_bytes);
  const fs::path store = folder.path / "store.json";
  std::ofstream(store, std::ios::binary) << c.store.dump();
  ASSERT_LE(fs::file_size(store), hostile::store_bytes);

  Args args{"kavelo-pim"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const json answer = run(args, *file_platform(store.string()));
  // Compared whole; only the start of each is shown, some answers being megabytes long.
  EXPECT_TRUE(answer == c.answer) << "answer:   " << head(answer) << "\nexpected: " << head(c.answer);
}

INSTANTIATE_TEST_SUITE_P(Shapes, HostileStore, ::testing::ValuesIn(hostile::shapes()),
                         [](const ::testing::TestParamInfo<hostile::Shape>& info) {
                           std::string name = info.param.name;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
}  // namespace kavelo::pim
