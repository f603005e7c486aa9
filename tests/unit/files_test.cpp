// Folders kept to their owner: what another user of the computer may still see of them.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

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

constexpr uid_t kNobody = 65534;
constexpr uid_t kDaemon = 1;  // "another user" to nobody

void give(const fs::path& path, uid_t owner) { ASSERT_EQ(::lchown(path.c_str(), owner, owner), 0) << path; }

// What `check` answers when run as nobody (in a child process, with HOME set to `home`): "" for yes, else the
// error text.
std::string as_nobody(const std::function<std::expected<void, std::string>()>& check, const fs::path& home) {
  int out[2];
  EXPECT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    std::string said = "could not become nobody";
    if (::setgid(kNobody) == 0 && ::setuid(kNobody) == 0 && ::setenv("HOME", home.c_str(), 1) == 0) {
      auto answer = check();
      said = answer ? "" : answer.error();
    }
    (void)!::write(out[1], said.data(), said.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string said;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  return said;
}

// A folder is this user's own only when it is theirs and so is every folder above it, up to the home folder or
// to one of root's; a folder of another user on the way (also one reached through a link) makes it not, and
// keep_to_owner then leaves it as it is.
TEST(FilesTest, AFolderIsThisUsersOwnOnlyWhenEveryFolderAboveItIsTooUpToTheHomeOrRoots) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give folders to other users";
  TempDir top;  // root's
  ASSERT_EQ(::chmod(top.path().c_str(), 0755), 0);
  const fs::path t = top.path();
  const fs::path no_home = t / "no-home";
  struct Case {
    const char* what;
    std::vector<std::pair<fs::path, uid_t>> folders;  // made in this order, mode 0755, given to their owner
    fs::path folder;
    fs::path home;
    std::string refused;  // the folder named, or "" when the folder is taken
  };
  const Case cases[] = {
      {"nobody's below root's", {{t / "a", kNobody}, {t / "a/kept", kNobody}}, t / "a/kept", no_home, ""},
      {"nobody's in another user's", {{t / "b", kDaemon}, {t / "b/kept", kNobody}}, t / "b/kept", no_home,
       (t / "b").string()},
      {"another user's folder above the home", {{t / "c", kDaemon}, {t / "c/home", kNobody}, {t / "c/home/kept", kNobody}},
       t / "c/home/kept", t / "c/home", ""},
      {"another user's folder itself", {{t / "d", kNobody}, {t / "d/kept", kDaemon}}, t / "d/kept", no_home,
       (t / "d/kept").string()},
      {"root's folder itself", {{t / "e", kNobody}, {t / "e/kept", 0}}, t / "e/kept", no_home, (t / "e/kept").string()},
      {"below a link to another user's", {{t / "f", kDaemon}, {t / "f/kept", kNobody}}, t / "link/kept", no_home,
       (t / "f").string()},
  };
  fs::create_directory_symlink(t / "f", t / "link");
  for (const Case& c : cases) {
    for (const auto& [folder, owner] : c.folders) {
      make(folder, 0755, true);
      give(folder, owner);
    }
    const std::string said = as_nobody([&] { return this_users_own_folder(c.folder); }, c.home);
    if (c.refused.empty()) {
      EXPECT_EQ(said, "") << c.what;
    } else {
      EXPECT_NE(said.find(c.refused + " belongs to another user"), std::string::npos) << c.what << ": " << said;
      const std::string kept = as_nobody([&] { return keep_to_owner(c.folder); }, c.home);
      EXPECT_EQ(kept, said) << c.what;
      EXPECT_EQ(mode_of(c.folder), 0755u) << c.what << ": left as it is";
    }
  }
}

// One entry that cannot be changed (another user's) does not stop the rest: every file and folder of this
// user's own is tightened, and the first failure is named.
TEST(FilesTest, KeepToOwnerTightensAllOfTheUsersOwnPastEntriesItCannotChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give files to other users";
  TempDir top;
  ASSERT_EQ(::chmod(top.path().c_str(), 0755), 0);
  const fs::path kept = top.path() / "kept";
  std::vector<fs::path> own, others;
  make(kept, 0755, true);
  give(kept, kNobody);
  for (const fs::path& folder : {kept / "one", kept / "one/two", kept / "three"}) {
    make(folder, 0755, true);
    give(folder, kNobody);
    own.push_back(folder);
  }
  for (const fs::path& folder : {kept, kept / "one", kept / "one/two", kept / "three"}) {
    for (int i = 0; i < 9; ++i) own.push_back(folder / ("own-" + std::to_string(i)));
    others.push_back(folder / "others");
  }
  others.pop_back();  // three of another user's, at three depths
  for (const fs::path& file : own)
    if (!fs::exists(file)) {
      make(file, 0644);
      give(file, kNobody);
    }
  for (const fs::path& file : others) {
    make(file, 0644);
    give(file, kDaemon);
  }
  ASSERT_EQ(own.size(), 39u);

  const std::string said = as_nobody([&] { return keep_to_owner(kept); }, top.path() / "no-home");
  EXPECT_NE(said.find("/others: "), std::string::npos) << said;
  int open_left = 0;
  for (const fs::path& path : own) open_left += (mode_of(path) & 077) != 0;
  EXPECT_EQ(open_left, 0) << "of " << own.size() << " entries of the user's own";
  EXPECT_EQ(mode_of(kept), 0700u);
  for (const fs::path& file : others) EXPECT_EQ(mode_of(file), 0644u) << file;
}

}  // namespace
}  // namespace kavelo
