#include "platform/system.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "platform/runtime.hpp"
#include "support/fake_engine.hpp"
#include "support/temp_dir.hpp"

namespace kavelo {
namespace {

TEST(Runner, CapturesBothOutputsAndTheStatus) {
  auto r = real_runner()->run({.program = "sh", .args = {"-c", "printf 'out\\377'; printf err >&2; exit 7"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 7);
  EXPECT_EQ(r->out, "out\uFFFD");
  EXPECT_EQ(r->raw_out, "out\xff");
  EXPECT_EQ(r->err, "err");
  EXPECT_FALSE(r->success());
}

TEST(Runner, SignalTimeOutEnvironmentFolderAndInput) {
  auto sig = real_runner()->run({.program = "/bin/sh", .args = {"-c", "kill -TERM $$"}});
  ASSERT_TRUE(sig);
  EXPECT_FALSE(sig->exit_code);
  EXPECT_EQ(sig->signal, SIGTERM);

  auto slow = real_runner()->run(
      {.program = "/bin/sleep", .args = {"30"}, .timeout = std::chrono::milliseconds(100)});
  ASSERT_TRUE(slow);
  EXPECT_TRUE(slow->timed_out);
  EXPECT_EQ(slow->signal, SIGKILL);

  testing::TempDir dir;
  auto env = real_runner()->run({.program = "/bin/sh",
                                 .args = {"-c", "printf '%s %s' \"$KAVELO_X\" \"$(pwd)\"; cat"},
                                 .cwd = dir.str(),
                                 .env_set = {{"KAVELO_X", "v1"}},
                                 .stdin_data = "in"});
  ASSERT_TRUE(env);
  EXPECT_EQ(env->out, "v1 " + dir.str() + "in");

  auto no_input = real_runner()->run({.program = "cat"});
  ASSERT_TRUE(no_input);
  EXPECT_EQ(no_input->out, "");
}

// A program that started something in the background before its time ran out: the time-out ends both, so the
// call returns instead of waiting on the output the background process still holds open.
TEST(Runner, TimeOutEndsWhatTheProgramStarted) {
  testing::TempDir dir;
  auto pid_file = dir.path() / "background.pid";
  // The time-out is long beside starting a shell, so the background process is there before it runs out.
  auto r = real_runner()->run({.program = "/bin/sh",
                               .args = {"-c", "sleep 600 & echo $! > '" + pid_file.string() + "'; wait"},
                               .timeout = std::chrono::seconds(2)});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  const std::string pid_text = testing::read_file(pid_file);
  ASSERT_FALSE(pid_text.empty()) << "the program had not started its background process";
  const pid_t background = std::stoi(pid_text);
  // The background sleep was killed with its group; once reaped by init it is gone.
  EXPECT_TRUE(testing::wait_until([&] { return ::kill(background, 0) != 0; }, std::chrono::seconds(60)));
}

TEST(Runner, MissingProgramIsTheSystemsError) {
  auto r = real_runner()->run({.program = "/nonexistent/prog"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
  auto by_name = real_runner()->run({.program = "kavelo-no-such-program"});
  ASSERT_FALSE(by_name);
}

TEST(Runner, SpawnedChildWritesToItsFileAndCanBeKilled) {
  testing::TempDir dir;
  auto log = dir.path() / "child.log";
  testing::write_file(log, "old content that must go\n");
  auto child = real_runner()->spawn({.program = "/bin/sh",
                                     .args = {"-c", "echo \"started $KAVELO_Y\"; exec sleep 30"},
                                     .env_set = {{"KAVELO_Y", "yes"}},
                                     .output_file = log.string()});
  ASSERT_TRUE(child);
  EXPECT_GT((*child)->pid(), 1);
  EXPECT_FALSE((*child)->try_wait());
  for (int i = 0; i < 200 && testing::read_file(log).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  (*child)->kill();
  EXPECT_EQ((*child)->wait(), 128 + SIGKILL);
  EXPECT_EQ((*child)->try_wait(), 128 + SIGKILL);
  EXPECT_EQ(testing::read_file(log), "started yes\n");

  auto quick = real_runner()->spawn({.program = "/bin/sh", .args = {"-c", "exit 3"}});
  ASSERT_TRUE(quick);
  EXPECT_EQ((*quick)->wait(), 3);
}

// A spawned child never reads what was meant for this process: started from a terminal, the engine or
// Ollama would otherwise take the person's typing; an application started by the system has no input anyway.
TEST(Runner, SpawnedChildReadsNothingOfThisProcesssInput) {
  testing::TempDir dir;
  auto log = dir.path() / "child.log";
  int typed[2];
  ASSERT_EQ(::pipe(typed), 0);
  ASSERT_EQ(::write(typed[1], "typed\n", 6), 6);
  ::close(typed[1]);
  const int saved = ::dup(STDIN_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_GE(::dup2(typed[0], STDIN_FILENO), 0);
  ::close(typed[0]);
  auto child = real_runner()->spawn({.program = "/bin/sh",
                                     .args = {"-c", "if read line; then echo \"read $line\"; else echo nothing; fi"},
                                     .output_file = log.string()});
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ((*child)->wait(), 0);
  EXPECT_EQ(testing::read_file(log), "nothing\n");
}

// A started program finds its three standard streams open and nothing else of this process's: not a
// listening socket nor a file that was opened without close-on-exec, as a library might open them. The
// shell lists the descriptors it was started with.
TEST(Runner, StartedProgramsKeepOnlyTheirStandardStreams) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  const int file = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(file, 0);
  const std::vector<std::string> list = {"-c", "cd /proc/$$/fd && ls"};

  auto ran = real_runner()->run({.program = "/bin/sh", .args = list});
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->out, "0\n1\n2\n");

  testing::TempDir dir;
  const auto log = dir.path() / "child.log";
  auto spawned = real_runner()->spawn({.program = "/bin/sh", .args = list, .output_file = log.string()});
  ASSERT_TRUE(spawned) << spawned.error();
  EXPECT_EQ((*spawned)->wait(), 0);
  EXPECT_EQ(testing::read_file(log), "0\n1\n2\n");
  ::close(listener);
  ::close(file);
}

// A sleep gives its thread up while it waits (work posted meanwhile runs first), and sleeps end by their
// deadlines, not by the order they started in: an hour's sleep started first is still pending when a short one
// started after it has ended. One task thread makes the order of events fixed, whatever the machine's load.
TEST(Runtime, TasksBlockingWorkAndTimers) {
  std::vector<std::string> events;  // written on the one task thread only, read after block_on has returned
  Runtime rt(1, 2);
  const auto main_thread = std::this_thread::get_id();
  rt.spawn_detached([](std::vector<std::string>& events) -> Task<void> {
    events.push_back("long sleep starts");
    co_await sleep_for(std::chrono::hours(1));
    events.push_back("long sleep ended");
  }(events));
  int value = rt.block_on([](Runtime& rt, std::vector<std::string>& events, std::thread::id main) -> Task<int> {
    asio::post(co_await asio::this_coro::executor, [&events] { events.push_back("posted during the sleep"); });
    co_await sleep_for(std::chrono::milliseconds(1));
    events.push_back("short sleep ended");
    int v = co_await run_blocking(rt, [main] {
      EXPECT_NE(std::this_thread::get_id(), main);
      return 41;
    });
    co_return v + 1;
  }(rt, events, main_thread));
  EXPECT_EQ(value, 42);
  EXPECT_EQ(events, (std::vector<std::string>{"long sleep starts", "posted during the sleep", "short sleep ended"}));

  std::promise<void> ran;
  // A coroutine lambda's captures live in the lambda object, which dies when this statement ends while the
  // detached task may not have run yet; a parameter is copied into the coroutine's own frame.
  rt.spawn_detached([](std::promise<void>& done) -> Task<void> {
    done.set_value();
    co_return;
  }(ran));
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

}  // namespace
}  // namespace kavelo
