// Folders kept to their owner: what another user of the computer may still see of them.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "platform/files.hpp"
#include "support/temp_dir.hpp"

namespace kavelo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The mode bits of a path itself (a link's own, not its target's).
unsigned mode_of(const fs::path& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

void make(const fs::path& path, unsigned mode, bool folder = false) {
  if (folder)
    fs::create_directory(path);
  else
    testing::write_file(path, "kept");
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// A folder left by an earlier start with the modes of a 022 umask (and worse), at every depth: afterwards
// nothing in it grants the group or others anything, and the owner keeps what they had. What its links point
// to, outside it, keeps its modes.
TEST(FilesTest, KeepToOwnerTightensAFolderFromBeforeAtEveryDepthWithoutFollowingLinks) {
  TempDir home;
  const fs::path kept = home.path() / "share" / "kavelo-desktop";
  const fs::path outside_file = home.path() / "outside.txt", outside_folder = home.path() / "outside";
  make(home.path() / "share", 0755, true);
  make(kept, 0755, true);
  make(kept / "localstorage", 0775, true);
  make(kept / "localstorage" / "http_127.0.0.1_8080.localstorage", 0644);
  make(kept / "indexeddb", 0777, true);
  make(kept / "indexeddb" / "v1", 0755, true);
  make(kept / "indexeddb" / "v1" / "IndexedDB.sqlite3-wal", 0666);
  make(kept / "salt", 0600);
  make(kept / "engine", 0755);
  make(outside_file, 0644);
  make(outside_folder, 0755, true);
  make(outside_folder / "inside.txt", 0644);
  fs::create_symlink(outside_file, kept / "link-to-file");
  fs::create_symlink(outside_folder, kept / "link-to-folder");

  ASSERT_TRUE(keep_to_owner(kept));

  const struct {
    fs::path path;
    unsigned mode;
  } cases[] = {
      {kept, 0700},
      {kept / "localstorage", 0700},
      {kept / "localstorage" / "http_127.0.0.1_8080.localstorage", 0600},
      {kept / "indexeddb", 0700},
      {kept / "indexeddb" / "v1", 0700},
      {kept / "indexeddb" / "v1" / "IndexedDB.sqlite3-wal", 0600},
      {kept / "salt", 0600},
      {kept / "engine", 0700},  // the owner's own execute right stays
      {home.path() / "share", 0755},
      {outside_file, 0644},
      {outside_folder, 0755},
      {outside_folder / "inside.txt", 0644},
  };
  for (const auto& c : cases) EXPECT_EQ(mode_of(c.path), c.mode) << c.path;
}

// A folder not there yet is made closed, with the folders above it; a link or a file in its place is refused
// and what it points to is left alone.
TEST(FilesTest, KeepToOwnerMakesAMissingFolderClosedAndRefusesALinkInItsPlace) {
  TempDir home;
  const fs::path made = home.path() / "cache" / "kavelo-desktop";
  ASSERT_TRUE(keep_to_owner(made));
  EXPECT_EQ(mode_of(made), 0700u);

  const fs::path target = home.path() / "elsewhere";
  make(target, 0755, true);
  fs::create_symlink(target, home.path() / "linked");
  const auto linked = keep_to_owner(home.path() / "linked");
  ASSERT_FALSE(linked);
  EXPECT_NE(linked.error().find("not a folder"), std::string::npos) << linked.error();
  EXPECT_EQ(mode_of(target), 0755u);
  make(home.path() / "a-file", 0644);
  EXPECT_FALSE(keep_to_owner(home.path() / "a-file"));
  EXPECT_EQ(mode_of(home.path() / "a-file"), 0644u);
}

}  // namespace
}  // namespace kavelo
