// End to end: a program started from a temporary installed folder installs an update into that folder and
// restarts; the new program it starts writes a marker.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/system.hpp"
#include "support/archive.hpp"
#include "support/temp_dir.hpp"
#include "support/update_server.hpp"

namespace kavelo {
namespace {

namespace fs = std::filesystem;
using testing::ArchiveEntry;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(UpdateRestart, TheInstalledUpdateIsTheProgramThatStartsNext) {
  testing::UpdateServer service;
  TempDir dir;
  const fs::path installed = dir.path() / "Kavelo";
  fs::create_directories(installed / "resources");
  fs::copy_file(KAVELO_UPDATE_PROBE, installed / "kavelo-desktop");
  write_file(installed / "resources" / "old-engine", "old");
  write_file(dir.path() / "ca.pem", service.ca_pem());
  const fs::path marker = dir.path() / "marker";
  service.offer({.archive = testing::make_tar_gz(
                     {ArchiveEntry::file("kavelo-desktop",
                                         "#!/bin/sh\nprintf 'started from %s with %s\\n' \"$0\" \"$*\" > "
                                         "\"$KAVELO_PROBE_MARKER\"\n",
                                         0755),
                      ArchiveEntry::file("resources/new-engine", "new")})});

  auto result = real_runner()->run(ProgramCall{
      .program = (installed / "kavelo-desktop").string(),
      .args = {"--first", "second"},
      .timeout = std::chrono::seconds(60),
      .env_set = {{"HOME", dir.str()},
                  {"KAVELO_PROBE_ENDPOINT", service.endpoint()},
                  {"KAVELO_PROBE_CA", (dir.path() / "ca.pem").string()},
                  {"KAVELO_PROBE_PUBKEY", service.key().public_key_base64()},
                  {"KAVELO_PROBE_MARKER", marker.string()}}});
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->success()) << result->err;
  // The new program ran, from the installed path, with the arguments the old one had.
  EXPECT_EQ(read_file(marker),
            "started from " + (installed / "kavelo-desktop").string() + " with --first second\n");
  EXPECT_TRUE(fs::exists(installed / "resources" / "new-engine"));
  EXPECT_FALSE(fs::exists(installed / "resources" / "old-engine"));
  // The old folder is gone: only the installed folder and the test's own files are left.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Kavelo", "ca.pem", "marker"}));
}

}  // namespace
}  // namespace kavelo
