// Folders kept to their owner: what another user of the computer may still see of them.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/files.hpp"
#include "support/fifo_wait.hpp"
#include "support/other_user.hpp"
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

// A settings file is read only when it is a regular file within its bound: a FIFO is not waited on, a device
// not read without end, a file past the bound not read whole. A link to a regular file is followed.
TEST(FilesTest, OnlyARegularFileWithinItsBoundIsRead) {
  TempDir dir;
  const fs::path d = dir.path();
  testing::write_file(d / "at-bound", std::string(64, 'a'));
  testing::write_file(d / "past-bound", std::string(65, 'a'));
  fs::create_symlink(d / "at-bound", d / "link-to-file");
  fs::create_symlink("/dev/zero", d / "link-to-zero");
  fs::create_symlink(d / "past-bound", d / "link-past-bound");
  fs::create_directory(d / "folder");
  ASSERT_TRUE(testing::make_fifo(d / "fifo"));
  fs::create_symlink(d / "fifo", d / "link-to-fifo");
  struct Case {
    const char* name;
    std::optional<std::size_t> bytes;  // read: its size
    int error;                         // else: the errno value
    std::string text;
  } cases[] = {
      {"at-bound", 64, 0, ""},
      {"link-to-file", 64, 0, ""},
      {"past-bound", std::nullopt, 0, "larger than 64 bytes"},
      {"link-past-bound", std::nullopt, 0, "larger than 64 bytes"},
      {"link-to-zero", std::nullopt, 0, "not a regular file"},
      {"fifo", std::nullopt, 0, "not a regular file"},
      {"link-to-fifo", std::nullopt, 0, "not a regular file"},
      {"folder", std::nullopt, EISDIR, "Is a directory (os error 21)"},
      {"missing", std::nullopt, ENOENT, "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::expected<std::string, FileReadError>> read;
    EXPECT_TRUE(testing::returns_without_waiting_on(d / "fifo", [&] { read = read_file_bytes(d / c.name, 64); }));
    if (c.bytes) {
      ASSERT_TRUE(*read) << read->error().text;
      EXPECT_EQ(**read, std::string(*c.bytes, 'a'));
    } else {
      ASSERT_FALSE(*read);
      EXPECT_EQ(read->error().error, c.error);
      EXPECT_EQ(read->error().text, c.text);
    }
  }
}

constexpr uid_t kNobody = 65534;
constexpr uid_t kDaemon = 1;  // "another user" to nobody

void give(const fs::path& path, uid_t owner) { ASSERT_EQ(::lchown(path.c_str(), owner, owner), 0) << path; }

// What `check` answers when run as nobody (in a child process, with HOME set to `home`): "" for yes, else the
// error text.
std::string as_nobody(const std::function<std::expected<void, std::string>()>& check, const fs::path& home) {
  return testing::as_other_user(kNobody, [&]() -> std::string {
    if (::setenv("HOME", home.c_str(), 1) != 0) return "could not set HOME";
    auto answer = check();
    return answer ? "" : answer.error();
  });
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
      // The walk goes on past the parent: another user's folder two levels up counts, inside the home too.
      {"another user's two levels up", {{t / "g", kDaemon}, {t / "g/mine", kNobody}, {t / "g/mine/kept", kNobody}},
       t / "g/mine/kept", no_home, (t / "g").string()},
      {"another user's two levels up in the home",
       {{t / "h", kNobody}, {t / "h/theirs", kDaemon}, {t / "h/theirs/mine", kNobody},
        {t / "h/theirs/mine/kept", kNobody}},
       t / "h/theirs/mine/kept", t / "h", (t / "h/theirs").string()},
      // The home itself is on the way; the walk ends there, and at a folder of root's.
      {"a home of another user's", {{t / "i", kDaemon}, {t / "i/kept", kNobody}}, t / "i/kept", t / "i",
       (t / "i").string()},
      {"another user's above a folder of root's", {{t / "j", kDaemon}, {t / "j/root", 0}, {t / "j/root/kept", kNobody}},
       t / "j/root/kept", no_home, ""},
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

// The names in a folder, sorted.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  std::ranges::sort(names);
  return names;
}

// The umask for as long as it lives.
struct ScopedUmask {
  mode_t before;
  explicit ScopedUmask(mode_t mask) : before(::umask(mask)) {}
  ~ScopedUmask() { ::umask(before); }
};

// A new file is made where nothing stands at its name, never through a link planted there: the link and what it
// leads to (a file, or nothing yet) stay as they were, and the write fails.
TEST(FilesTest, ANewFileIsNeverWrittenThroughWhatStandsAtItsName) {
  TempDir dir;
  const fs::path d = dir.path();
  testing::write_file(d / "victim", "the victim's own");
  fs::create_symlink(d / "victim", d / "link-to-file");
  fs::create_symlink(d / "not-yet", d / "link-to-nothing");
  testing::write_file(d / "file", "was there");
  for (const char* name : {"link-to-file", "link-to-nothing", "file"}) {
    SCOPED_TRACE(name);
    auto written = write_new_file(d / name, "secret", 0600);
    ASSERT_FALSE(written) << "the write went through what stood at " << name;
    EXPECT_EQ(written.error(), "File exists (os error 17)");
  }
  EXPECT_EQ(testing::read_file(d / "victim"), "the victim's own") << "a link's target was written";
  EXPECT_FALSE(fs::exists(fs::symlink_status(d / "not-yet"))) << "a file was made where a link pointed";
  EXPECT_EQ(testing::read_file(d / "file"), "was there");
  EXPECT_TRUE(fs::is_symlink(d / "link-to-file"));
  EXPECT_TRUE(fs::is_symlink(d / "link-to-nothing"));
}

// A save gives its file exactly the mode asked for, under any umask, over a file of another mode too, and makes
// a missing folder for it closed to others; also for a user other than root, whose file stays their own.
TEST(FilesTest, ASaveGivesItsFileExactlyItsModeWhateverTheUmask) {
  auto check = [](const fs::path& base) -> std::string {
    std::string failures;
    int n = 0;
    for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{027}, mode_t{0277}, mode_t{0777}}) {
      for (const mode_t mode : {mode_t{0600}, mode_t{0644}}) {
        const fs::path folder = base / std::to_string(n++);
        const fs::path file = folder / "settings.json";
        ScopedUmask umask(mask);
        auto made = save_file(file, "{}", mode);
        ::chmod(file.c_str(), 0640);
        auto saved = save_file(file, "{\"a\":1}", mode);
        struct stat f{}, d{};
        ::lstat(file.c_str(), &f);
        ::lstat(folder.c_str(), &d);
        const auto note = [&](std::string_view what, unsigned got) {
          failures += fmt::format("umask {:04o}, mode {:04o}: {} {:04o}; ", mask, mode, what, got);
        };
        if (!saved || !made) note("a save failed", 0);
        else if ((f.st_mode & 07777) != mode) note("the file has", f.st_mode & 07777);
        else if ((d.st_mode & 07777) != 0700) note("the folder it made has", d.st_mode & 07777);
        else if (f.st_uid != ::getuid()) note("the file's owner is uid", f.st_uid);
        if (names_in(folder) != std::vector<std::string>{"settings.json"}) note("files beside it", 0);
      }
    }
    return failures;
  };
  TempDir dir;
  EXPECT_EQ(check(dir.path()), "");
  if (!testing::OtherUserClient::possible()) GTEST_SKIP() << "another user's part needs a run as root";
  ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
  const fs::path theirs = dir.path() / "nobody";
  fs::create_directory(theirs);
  give(theirs, kNobody);
  EXPECT_EQ(testing::as_other_user(kNobody, [&] { return check(theirs); }), "");
}

// A file kept aside is the user's alone whatever its mode was (it may hold secrets); a link is kept aside as the
// link, and what it leads to keeps its mode.
TEST(FilesTest, ADamagedFileKeptAsideIsTheUsersAlone) {
  TempDir dir;
  const fs::path d = dir.path();
  testing::write_file(d / "outside", "theirs");
  ASSERT_EQ(::chmod((d / "outside").c_str(), 0644), 0);
  struct Case {
    const char* name;
    unsigned mode;  // 0: a link to "outside"
  } cases[] = {{"wide.json", 0644}, {"open.json", 0666}, {"private.json", 0600}, {"link.json", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = d / c.name;
    if (c.mode) make(file, c.mode);
    else fs::create_symlink(d / "outside", file);
    auto aside = save_file(file, "{}", 0600, OldFile::keep_aside, "damaged");
    ASSERT_TRUE(aside) << aside.error();
    ASSERT_FALSE(aside->empty()) << "nothing was kept aside";
    if (c.mode) {
      EXPECT_EQ(mode_of(*aside), 0600u) << "the file kept aside is not the user's alone";
      EXPECT_EQ(testing::read_file(*aside), "kept");
    } else {
      EXPECT_TRUE(fs::is_symlink(*aside)) << "the link was not kept as the link";
    }
    EXPECT_EQ(testing::read_file(file), "{}");
  }
  EXPECT_EQ(mode_of(d / "outside"), 0644u) << "what a link led to was changed";
  EXPECT_EQ(testing::read_file(d / "outside"), "theirs");
}

// A folder in a settings file's place is never replaced nor moved: the save fails on it and leaves nothing.
TEST(FilesTest, AFolderInTheFilesPlaceFailsTheSaveAndStays) {
  TempDir dir;
  const fs::path file = dir.path() / "settings.json";
  fs::create_directory(file);
  testing::write_file(file / "inside", "kept");
  for (const OldFile old : {OldFile::replace, OldFile::keep_aside}) {
    auto saved = save_file(file, "{}", 0600, old, "damaged");
    ASSERT_FALSE(saved) << "a save replaced or moved the folder";
    EXPECT_EQ(saved.error(), "Is a directory (os error 21)");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings.json"});
    EXPECT_EQ(testing::read_file(file / "inside"), "kept");
  }
}

// What a killed save left goes at the next start when its program is gone, in the form of this version and of
// an older one; a save under way in a program that still runs keeps its file, as does every other name.
TEST(FilesTest, OnlyTheTemporaryFilesOfSavesWhoseProgramIsGoneAreRemoved) {
  TempDir dir;
  const fs::path d = dir.path();
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const std::string dead = std::to_string(gone), alive = std::to_string(::getpid());
  const std::string hex(24, 'a'), other_hex = "0123456789abcdef01234567";
  const std::vector<std::string> removed = {".s.json." + dead + "." + hex + ".tmp", ".s.json." + dead + ".3.tmp",
                                            ".s.json." + dead + "." + other_hex + ".tmp"};
  const std::vector<std::string> kept = {
      "s.json", ".s.json." + alive + "." + hex + ".tmp", ".s.json." + alive + ".0.tmp",
      ".s.json." + dead + "." + std::string(23, 'a') + ".tmp", ".s.json." + dead + "." + std::string(24, 'A') + ".tmp",
      ".s.json." + dead + ".tmp", ".t.json." + dead + "." + hex + ".tmp", ".s.json.1" + dead + "x.0.tmp"};
  for (const auto& name : removed) testing::write_file(d / name, "part of a save");
  for (const auto& name : kept) testing::write_file(d / name, "{}");
  remove_left_temporary_files(d / "s.json");
  std::vector<std::string> expected = kept;
  std::ranges::sort(expected);
  EXPECT_EQ(names_in(d), expected) << "the files of a save of a running program (" << alive
                                   << ") must stay, those of a gone one (" << dead << ") go";
}

}  // namespace
}  // namespace kavelo
