#include "deploy/desktop/pim/file_store.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include "deploy/desktop/pim/commands.hpp"

namespace kavelo::pim {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class StoreFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kavelo-pim-test-XXXXXX";
    folder_ = ::mkdtemp(pattern);
  }
  void TearDown() override { fs::remove_all(folder_); }

  std::string write(const std::string& name, const std::string& bytes) {
    const fs::path path = folder_ / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path folder_;
};

TEST_F(StoreFolder, AtomicWriteReplacesTheFileAndKeepsItsMode) {
  const std::string path = write("store.json", "old");
  ::chmod(path.c_str(), 0600);
  ASSERT_TRUE(write_file_atomically(path, "new contents"));
  EXPECT_EQ(read(path), "new contents");
  struct stat info {};
  ::stat(path.c_str(), &info);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(files(), std::vector<std::string>{"store.json"});
}

TEST_F(StoreFolder, AFailedWriteLeavesNothingBehind) {
  const std::string path = write("store.json", "old");
  EXPECT_FALSE(write_file_atomically((folder_ / "missing" / "store.json").string(), "x"));
  // A folder where the file should be: the rename fails after the temporary file was written.
  fs::create_directory(folder_ / "taken");
  fs::create_directory(folder_ / "taken" / "inside");
  EXPECT_FALSE(write_file_atomically((folder_ / "taken").string(), "x"));
  EXPECT_EQ(read(path), "old");
  EXPECT_EQ(files(), (std::vector<std::string>{"store.json", "taken"}));
}

TEST_F(StoreFolder, AnAnsweredRequestIsRememberedInTheFile) {
  const std::string path = write("store.json", R"({"authorization": {"contacts": 0}, "calendars": []})");
  {
    auto platform = file_platform(path);
    EXPECT_NE(run({"p", "contacts"}, *platform).value("error", ""), "denied");
  }
  const json saved = json::parse(read(path));
  EXPECT_EQ(saved["authorization"]["contacts"], 3);
  EXPECT_EQ(saved["calendars"], json::array());  // the rest of the file stays
  EXPECT_EQ(run({"p", "status"}, *file_platform(path))["contacts"], "granted");
}

TEST_F(StoreFolder, TheVariableNamesTheStore) {
  const std::string path = write("store.json", R"({"authorization": {"events": 3, "contacts": 2}})");
  ::setenv(store_variable, path.c_str(), 1);
  EXPECT_EQ(run({"p", "status"}, *platform_from_environment()),
            (json{{"calendar", "granted"}, {"contacts", "denied"}, {"reminders", "not_determined"}}));
  ::unsetenv(store_variable);
  EXPECT_EQ(run({"p", "status"}, *platform_from_environment())["calendar"], "restricted");
}

TEST(ReadStore, RejectsDocumentsThatAreNotStores) {
  for (const char* text : {R"([])", R"({"system_version": "fourteen"})", R"({"authorization": {"events": "yes"}})",
                           R"({"calendars": [{"title": "no id"}]})",
                           R"({"events": [{"calendar": "unknown"}]})",
                           R"({"events": [{"start": "2024-05-01"}]})",
                           R"({"requests": {"events": {"answer": "maybe"}}})"})
    EXPECT_EQ(read_store(json::parse(text)).has_value(), false) << text;
}

// Every number the store reads is a whole number in the range of what it becomes; any other is a bad value,
// never a conversion that wraps or whose result is undefined.
TEST(ReadStore, NumbersOutOfRangeAreBadValues) {
  for (const char* text : {
           R"({"requests": {"events": {"delay_ms": 1e10}}})",
           R"({"requests": {"events": {"delay_ms": -1e10}}})",
           R"({"requests": {"events": {"delay_ms": 3000000000}}})",
           R"({"requests": {"events": {"delay_ms": 2.5}}})",
           R"({"requests": {"events": {"granted": 1e300}}})",
           R"({"requests": {"events": {"status_after": -2147483649}}})",
           R"({"reminders_fetch": {"delay_ms": 1e10}})",
           R"({"authorization": {"events": 4294967296}})",
           R"({"authorization": {"contacts": 1e10}})",
           R"({"reminders": [{"due": {"year": 1e10}}]})",
           R"({"reminders": [{"due": {"day": 18446744073709551615}}]})",
           R"({"enumeration_fails_after": -1})",
           R"({"enumeration_fails_after": 1e30})",
           R"({"enumeration_fails_after": 18446744073709551616.0})",
       })
    EXPECT_EQ(read_store(json::parse(text)).has_value(), false) << text;
  // At the edges of the range, and written as a float with nothing after the point, a number still reads.
  const auto edges = read_store(json::parse(
      R"({"requests": {"events": {"delay_ms": 2147483647, "status_after": -2147483648}, "contacts": {"delay_ms": 30.0}},)"
      R"( "enumeration_fails_after": 18446744073709551615})"));
  ASSERT_TRUE(edges);
  EXPECT_EQ(edges->answers.at(AccessKind::events).delay, std::chrono::milliseconds(2147483647));
  EXPECT_EQ(edges->answers.at(AccessKind::events).status_after, std::numeric_limits<int>::min());
  EXPECT_EQ(edges->answers.at(AccessKind::contacts).delay, std::chrono::milliseconds(30));
  EXPECT_EQ(edges->fail_enumeration_after, std::numeric_limits<std::size_t>::max());
}

TEST(ReadStore, ReadsTextsGivenAsBytes) {
  const auto data = read_store(json::parse(R"({"calendars": [{"id": "c", "title": {"hex": "57ff"}}]})"));
  ASSERT_TRUE(data);
  EXPECT_EQ(data->calendars.at(0)->title, "W\xff");
}

}  // namespace
}  // namespace kavelo::pim
