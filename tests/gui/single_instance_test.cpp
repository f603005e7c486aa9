// One running instance: a later start hands its arguments and working folder over to the first.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "platform/env.hpp"
#include "platform/webview/gtk_desktop.hpp"
#include "support/temp_dir.hpp"

namespace kavelo {
namespace {

using namespace std::chrono_literals;

// Speaks to the running instance as a later start does, but pauses between connecting and writing, as a start
// on a busy machine may; answers what the instance wrote back.
std::string hand_over_slowly(const std::string& socket_path, const std::string& message) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    return "no connection";
  }
  std::this_thread::sleep_for(300ms);
  (void)::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  std::string ack;
  char buf[64];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) ack.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return ack;
}

TEST(SingleInstance, ALaterStartThatWritesLateIsHeardInFull) {
  testing::TempDir dir;
  ScopedEnv env(std::map<std::string, std::string>{{"XDG_RUNTIME_DIR", dir.str()}});
  std::optional<std::pair<std::vector<std::string>, std::string>> heard;
  auto instance = webview::SingleInstance::acquire("ai.kavelo.test", [&](std::vector<std::string> args, std::string cwd) {
    heard.emplace(std::move(args), std::move(cwd));
  });
  ASSERT_TRUE(instance) << instance.error();

  std::string ack;
  std::thread later([&] {
    ack = hand_over_slowly(dir.str() + "/ai.kavelo.test.sock", R"({"args":["--x","kavelo://open"],"cwd":"/work"})");
  });
  // Connections are accepted, and the callback runs, on this thread's main loop.
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (!heard && std::chrono::steady_clock::now() < end)
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(2ms);
  later.join();

  EXPECT_EQ(ack, "ok");
  ASSERT_TRUE(heard);
  EXPECT_EQ(heard->first, (std::vector<std::string>{"--x", "kavelo://open"}));
  EXPECT_EQ(heard->second, "/work");
}

// A running instance that takes the connection but never answers must not hold a later start for ever.
TEST(SingleInstance, ALaterStartGivesUpOnARunningInstanceThatNeverAnswers) {
  testing::TempDir dir;
  ScopedEnv env(std::map<std::string, std::string>{{"XDG_RUNTIME_DIR", dir.str()}});
  const std::string path = dir.str() + "/ai.kavelo.test.sock";
  int silent = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(silent, 4), 0);  // connections queue up; nobody ever reads or answers them

  const unsigned saved = webview::SingleInstance::hand_over_timeout_seconds.exchange(1);
  auto instance = webview::SingleInstance::acquire("ai.kavelo.test", [](std::vector<std::string>, std::string) {});
  webview::SingleInstance::hand_over_timeout_seconds.store(saved);
  ::close(silent);

  ASSERT_FALSE(instance);
  EXPECT_EQ(instance.error(), "the running instance did not answer");
}

// Speaks to the running instance as a start of the user "nobody" that can reach the socket, as a program of
// root can reach any user's; answers what the instance wrote back. The child process connects as "nobody" (its
// effective user, which the instance sees) but keeps root's access to files (its file-system user), so that
// the closed folder and socket do not stop it first.
std::string hand_over_as_another_user(const std::string& socket_path, const std::string& message) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    // The test program has threads: the child does nothing but system calls, and ends with _exit.
    ::close(out[0]);
    if (::setegid(65534) != 0 || ::seteuid(65534) != 0) ::_exit(2);
    ::setfsuid(0);
    if (static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) != 0) ::_exit(2);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const timeval bound{20, 0};  // an instance that never lets go does not hold the test for good
    if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      ::_exit(3);
    if (::send(fd, message.data(), message.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(message.size())) ::_exit(4);
    ::shutdown(fd, SHUT_WR);
    char buf[64];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
      if (::write(out[1], buf, static_cast<size_t>(n)) != n) ::_exit(5);
    ::_exit(0);
  }
  ::close(out[1]);
  std::string ack;
  char buf[64];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) ack.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = -1;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return fmt::format("the other user's start failed ({})", status);
  return ack;
}

// Only this user's own starts hand over: another user's program that reaches the socket is closed unheard,
// and this user's start after it is heard.
TEST(SingleInstance, AnotherUsersStartThatReachesTheSocketIsNotHeard) {
  if (::geteuid() != 0) GTEST_SKIP() << "becoming another user needs root";
  testing::TempDir dir;
  ScopedEnv env(std::map<std::string, std::string>{{"XDG_RUNTIME_DIR", dir.str()}});
  std::vector<std::vector<std::string>> heard;
  auto instance = webview::SingleInstance::acquire("ai.kavelo.test", [&](std::vector<std::string> args, std::string) {
    heard.push_back(std::move(args));
  });
  ASSERT_TRUE(instance) << instance.error();
  const std::string path = dir.str() + "/ai.kavelo.test.sock";

  // A start runs beside this thread's main loop, on which the instance takes connections in.
  auto start = [](std::function<std::string()> hand_over) {
    auto done = std::async(std::launch::async, std::move(hand_over));
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (done.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < end)
      if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(2ms);
    return done.get();
  };
  EXPECT_EQ(start([&] { return hand_over_as_another_user(path, R"({"args":["kavelo://theirs"],"cwd":"/"})"); }), "");
  EXPECT_EQ(start([&] { return hand_over_slowly(path, R"({"args":["kavelo://mine"],"cwd":"/"})"); }), "ok");
  // What either start queued on the main loop has run by now.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_EQ(heard, (std::vector<std::vector<std::string>>{{"kavelo://mine"}}));
}

// Without a session runtime folder, the socket lives in the user's own cache folder: a folder that another
// user made first in /tmp stops nothing, and a later start still finds the running instance.
TEST(SingleInstance, AFolderAnotherUserMadeInTmpStopsNoStart) {
  testing::TempDir home;
  const std::string identifier = "ai.kavelo.test-squatted";
  const std::filesystem::path squatted = fmt::format("/tmp/{}-{}", identifier, ::getuid());
  std::filesystem::create_directory(squatted);
  ::chmod(squatted.c_str(), 0755);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(squatted.c_str(), 65534, 65534), 0);
  }
  struct Remove {
    std::filesystem::path p;
    ~Remove() { std::filesystem::remove(p); }
  } remove{squatted};
  ScopedEnv env(std::map<std::string, std::string>{{"HOME", home.str()}});

  std::optional<std::vector<std::string>> heard;
  auto instance = webview::SingleInstance::acquire(identifier, [&](std::vector<std::string> args, std::string) {
    heard.emplace(std::move(args));
  });
  ASSERT_TRUE(instance) << instance.error();

  // A later start is a process of its own; it ends once the running instance has its arguments.
  const pid_t later = ::fork();
  if (later == 0) {
    auto second = webview::SingleInstance::acquire(identifier, [](std::vector<std::string>, std::string) {});
    ::_exit(second ? 3 : 4);
  }
  ASSERT_GT(later, 0);
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (!heard && std::chrono::steady_clock::now() < end)
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(2ms);
  int status = -1;
  ASSERT_EQ(::waitpid(later, &status, 0), later);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(heard);
}

// Works in a folder of its own for its lifetime, where relative paths then land.
struct InFolder {
  std::filesystem::path before = std::filesystem::current_path();
  explicit InFolder(const std::filesystem::path& dir) { std::filesystem::current_path(dir); }
  ~InFolder() { std::filesystem::current_path(before); }
};

// Where the socket goes: the session's runtime folder, else "<identifier>-instance" in the user's cache folder.
// Only a whole path is a base: a relative one would name another folder for a start from elsewhere, which then
// would not find the running instance; and without any whole path there is no socket at all.
TEST(SingleInstance, TheSocketsFolderIsNamedByWholePathsOnly) {
  testing::TempDir root;
  const std::string r = root.str();
  InFolder here(r);
  const std::string id = "ai.kavelo.test-where";
  const std::string in_home = r + "/home/.cache/" + id + "-instance/" + id + ".sock";
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    std::string socket;  // "" where the start is refused
  };
  const std::vector<Case> cases = {
      {"a runtime folder", {{"XDG_RUNTIME_DIR", r + "/rt"}, {"HOME", r + "/home"}}, r + "/rt/" + id + ".sock"},
      {"a relative runtime folder", {{"XDG_RUNTIME_DIR", "run"}, {"HOME", r + "/home"}}, in_home},
      {"a cache folder", {{"XDG_CACHE_HOME", r + "/cache"}, {"HOME", r + "/home"}},
       r + "/cache/" + id + "-instance/" + id + ".sock"},
      {"a relative cache folder", {{"XDG_CACHE_HOME", "c"}, {"HOME", r + "/home"}}, in_home},
      {"an empty cache folder", {{"XDG_CACHE_HOME", ""}, {"HOME", r + "/home"}}, in_home},
      {"relative cache and home folders", {{"XDG_CACHE_HOME", "c"}, {"HOME", "h"}}, ""},
  };
  for (const Case& c : cases) {
    for (const char* made : {"home", "cache", "rt"}) std::filesystem::remove_all(r + "/" + made);
    std::filesystem::create_directory(r + "/rt");
    ScopedEnv env(c.env);
    auto instance = webview::SingleInstance::acquire(id, [](std::vector<std::string>, std::string) {});
    if (c.socket.empty()) {
      EXPECT_FALSE(instance) << c.what;
    } else {
      ASSERT_TRUE(instance) << c.what << ": " << instance.error();
      struct stat st{};
      EXPECT_TRUE(::lstat(c.socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) << c.what << ": no socket at " << c.socket;
    }
    // The relative names made nothing in the folder the start was made from.
    for (const char* relative : {"run", "c", "h"})
      EXPECT_FALSE(std::filesystem::exists(r + "/" + relative)) << c.what << ": made " << relative;
  }
}

// The socket's folder in the cache folder must be a folder of this user's own, closed to others: one that
// another user made there first, one open to others, a link to a folder and a file all stop the start, with that
// said; a closed folder of this user's own is taken.
TEST(SingleInstance, ASocketFolderNotPrivateToThisUserStopsTheStart) {
  testing::TempDir home;
  const std::string id = "ai.kavelo.test-private";
  const std::filesystem::path dir = home.path() / ".cache" / (id + "-instance");
  const std::filesystem::path elsewhere = home.path() / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  ::chmod(elsewhere.c_str(), 0700);
  struct Case {
    const char* what;
    std::function<void()> make;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"another user's", [&] {
         std::filesystem::create_directories(dir);
         ::chmod(dir.c_str(), 0700);
         ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
       }, false},
      {"open to others", [&] {
         std::filesystem::create_directories(dir);
         ::chmod(dir.c_str(), 0755);
       }, false},
      {"a link to a closed folder", [&] { std::filesystem::create_directory_symlink(elsewhere, dir); }, false},
      {"a file", [&] { testing::write_file(dir, "x"); }, false},
      {"this user's, closed", [&] {
         std::filesystem::create_directories(dir);
         ::chmod(dir.c_str(), 0700);
       }, true},
      {"not there yet", [] {}, true},
  };
  ScopedEnv env(std::map<std::string, std::string>{{"HOME", home.str()}});
  for (const Case& c : cases) {
    if (std::string_view(c.what) == "another user's" && ::geteuid() != 0) continue;  // only root gives a folder away
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir.parent_path());
    c.make();
    auto instance = webview::SingleInstance::acquire(id, [](std::vector<std::string>, std::string) {});
    if (c.taken) {
      EXPECT_TRUE(instance) << c.what << ": " << instance.error();
    } else {
      ASSERT_FALSE(instance) << c.what;
      EXPECT_EQ(instance.error(), dir.string() + " is not a private folder of this user") << c.what;
    }
  }
}

}  // namespace
}  // namespace kavelo
