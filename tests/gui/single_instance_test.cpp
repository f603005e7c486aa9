// One running instance: a later start hands its arguments and working folder over to the first.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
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

// Without a session runtime folder, the socket lives in the user's own cache folder: a folder that another
// user made first in /tmp stops nothing, and a later start still finds the running instance.
TEST(SingleInstance, AFolderAnotherUserMadeInTmpStopsNoStart) {
  testing::TempDir home;
  const std::string identifier = "ai.kavelo.test-squatted";
  const std::filesystem::path squatted = fmt::format("/tmp/{}-{}", identifier, ::getuid());
  std::filesystem::create_directory(squatted);
  ::chmod(squatted.c_str(), 0755);
  if (::geteuid() == 0) ASSERT_EQ(::chown(squatted.c_str(), 65534, 65534), 0);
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

}  // namespace
}  // namespace kavelo
