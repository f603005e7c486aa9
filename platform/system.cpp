#include "platform/system.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <sstream>

#include "platform/env.hpp"
#include "platform/locked.hpp"
#include "platform/text.hpp"

extern char** environ;

namespace kavelo {
namespace {

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd = std::exchange(o.fd, -1);
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// One more than the highest descriptor number this process may hold.
int highest_descriptor() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > (1u << 20))
    return 1 << 20;
  return static_cast<int>(limit.rlim_cur);
}

// In a child between fork and exec: closes every descriptor above 2 but `keep` (the pipe that reports a failed
// exec, which closes itself at the exec). One system call a range where the kernel has it, else one per number.
void keep_only_standard_streams(int open_limit, int keep) {
  const auto close_from_to = [open_limit](int first, int last) {
    if (first > last || ::close_range(static_cast<unsigned>(first), static_cast<unsigned>(last), 0) == 0) return;
    for (int fd = first; fd <= last && fd < open_limit; ++fd) ::close(fd);
  };
  close_from_to(3, keep - 1);
  close_from_to(std::max(3, keep + 1), std::numeric_limits<int>::max());
}

// Starts a child with the given standard streams; returns its pid or the error number.
std::expected<pid_t, int> start(const std::string& program, const std::vector<std::string>& args,
                                const std::optional<std::string>& cwd,
                                const std::vector<std::pair<std::string, std::string>>& env_set, int in_fd,
                                int out_fd, int err_fd, bool own_group = false) {
  std::optional<std::string> path = find_in_path(program);
  if (!path) return std::unexpected(ENOENT);

  std::vector<std::string> argv_s{program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<std::string> envp_s = child_environment(env_set);
  auto argv = c_strings(argv_s);
  auto envp = c_strings(envp_s);

  // Known before the fork: the child may call nothing but system calls.
  const int open_limit = highest_descriptor();
  // A pipe with close-on-exec tells the parent why exec failed.
  int status_pipe[2];
  if (::pipe2(status_pipe, O_CLOEXEC) != 0) return std::unexpected(errno);
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(status_pipe[0]);
    ::close(status_pipe[1]);
    return std::unexpected(e);
  }
  if (pid == 0) {
    ::close(status_pipe[0]);
    if (own_group) ::setpgid(0, 0);
    // Undo signal settings the parent may have made for itself.
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(in_fd, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    // The program keeps its three standard streams and nothing else of this one's: no listener, no
    // connection, no file, whoever opened it and however.
    keep_only_standard_streams(open_limit, status_pipe[1]);
    if (cwd && ::chdir(cwd->c_str()) != 0) {
      int e = errno;
      (void)!::write(status_pipe[1], &e, sizeof e);
      ::_exit(127);
    }
    ::execve(path->c_str(), argv.data(), envp.data());
    int e = errno;
    (void)!::write(status_pipe[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(status_pipe[1]);
  // Set from both sides, so the group exists whichever runs first.
  if (own_group) ::setpgid(pid, pid);
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(status_pipe[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  ::close(status_pipe[0]);
  if (n == sizeof child_errno) {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(child_errno);
  }
  return pid;
}

int decode_status(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

class RealChild final : public ChildProcess {
 public:
  explicit RealChild(pid_t pid) : pid_(pid) {}
  ~RealChild() override = default;
  int pid() const override { return pid_; }
  std::optional<int> try_wait() override {
    std::lock_guard lock(m_);
    if (status_) return status_;
    int st;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) status_ = decode_status(st);
    return status_;
  }
  void kill() override {
    std::lock_guard lock(m_);
    if (!status_) ::kill(pid_, SIGKILL);
  }
  int wait() override {
    std::lock_guard lock(m_);
    if (status_) return *status_;
    int st;
    pid_t r;
    do {
      r = ::waitpid(pid_, &st, 0);
    } while (r < 0 && errno == EINTR);
    status_ = r == pid_ ? decode_status(st) : -1;
    return *status_;
  }

 private:
  pid_t pid_;
  std::mutex m_;
  std::optional<int> status_;
};

class RealRunner final : public Runner {
 public:
  std::expected<ProgramResult, std::string> run(const ProgramCall& call) override {
    int out_pipe[2], err_pipe[2], in_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(os_error_text(errno));
    Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected(os_error_text(errno));
    Fd err_r(err_pipe[0]), err_w(err_pipe[1]);
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) return std::unexpected(os_error_text(errno));
    Fd in_r(in_pipe[0]), in_w(in_pipe[1]);

    // A one-shot program runs in a process group of its own, so a time-out ends whatever it started too.
    auto pid = start(call.program, call.args, call.cwd, call.env_set, in_r.fd, out_w.fd, err_w.fd, true);
    if (!pid) return std::unexpected(os_error_text(pid.error()));
    out_w.reset();
    err_w.reset();
    in_r.reset();
    if (call.stdin_data && !call.stdin_data->empty()) {
      // Small inputs only; a child that does not read would otherwise block us.
      ::fcntl(in_w.fd, F_SETFL, O_NONBLOCK);
      (void)!::write(in_w.fd, call.stdin_data->data(), call.stdin_data->size());
    }
    in_w.reset();

    ProgramResult result;
    std::string err_raw;
    const bool has_deadline = call.timeout.has_value();
    const auto deadline = std::chrono::steady_clock::now() + call.timeout.value_or(std::chrono::milliseconds(0));
    bool killed = false;
    // After a kill, output still open (held by something that escaped the group) is waited for this long at most.
    constexpr auto kGrace = std::chrono::seconds(2);
    auto grace_end = deadline;
    pollfd fds[2] = {{out_r.fd, POLLIN, 0}, {err_r.fd, POLLIN, 0}};
    int open_streams = 2;
    char buf[65536];
    while (open_streams > 0) {
      int wait_ms = -1;
      if (has_deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>((killed ? grace_end : deadline) -
                                                                          std::chrono::steady_clock::now());
        wait_ms = static_cast<int>(std::max<long long>(0, left.count()));
      }
      int r = ::poll(fds, 2, wait_ms);
      if (r < 0 && errno == EINTR) continue;
      if (r == 0 && has_deadline) {
        if (killed) break;
        ::kill(-*pid, SIGKILL);
        killed = true;
        result.timed_out = true;
        grace_end = std::chrono::steady_clock::now() + kGrace;
        continue;
      }
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          (i == 0 ? result.raw_out : err_raw).append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          fds[i].fd = -1;
          --open_streams;
        }
      }
    }
    int st = 0;
    pid_t waited;
    do {
      waited = ::waitpid(*pid, &st, 0);
    } while (waited < 0 && errno == EINTR);
    // Without a status of our own (someone else collected the child) the outcome is unknown, never success.
    if (waited == *pid && WIFEXITED(st)) result.exit_code = WEXITSTATUS(st);
    if (waited == *pid && WIFSIGNALED(st)) result.signal = WTERMSIG(st);
    result.out = utf8_lossy(result.raw_out);
    result.err = utf8_lossy(err_raw);
    return result;
  }

  std::expected<std::unique_ptr<ChildProcess>, std::string> spawn(const SpawnSpec& spec) override {
    Fd in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    Fd out;
    if (spec.output_file) {
      int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (spec.append_output ? O_APPEND : O_TRUNC);
      out = Fd(::open(spec.output_file->c_str(), flags, 0644));
    } else {
      out = Fd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    }
    if (in.fd < 0 || out.fd < 0) return std::unexpected(os_error_text(errno));
    auto pid = start(spec.program, spec.args, spec.cwd, spec.env_set, in.fd, out.fd, out.fd);
    if (!pid) return std::unexpected(os_error_text(pid.error()));
    return std::make_unique<RealChild>(*pid);
  }
};

Locked<std::shared_ptr<Runner>>& current() {
  static Locked<std::shared_ptr<Runner>> r(real_runner());
  return r;
}

}  // namespace

std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& set) {
  std::vector<std::string> out;
  bool tmpdir_set = false;
  for (auto& [k, v] : set) tmpdir_set = tmpdir_set || k == "TMPDIR";
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    std::string_view name = entry.substr(0, eq);
    bool replaced = name == "TMPDIR";
    for (auto& [k, v] : set) replaced = replaced || k == name;
    if (!replaced) out.emplace_back(entry);
  }
  if (const auto started = started_tmpdir(); started && !tmpdir_set) out.push_back("TMPDIR=" + *started);
  for (auto& [k, v] : set) out.push_back(k + "=" + v);
  return out;
}

std::shared_ptr<Runner> real_runner() {
  static std::shared_ptr<Runner> r = std::make_shared<RealRunner>();
  return r;
}

std::shared_ptr<Runner> runner() { return current().get(); }

std::shared_ptr<Runner> set_runner(std::shared_ptr<Runner> r) {
  return current().with([&](std::shared_ptr<Runner>& held) {
    return std::exchange(held, r ? std::move(r) : real_runner());
  });
}

std::optional<std::string> find_in_path(const std::string& name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) return name;
  std::string path = env_get("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  std::stringstream ss(path);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    if (dir.empty()) dir = ".";
    std::string candidate = dir;
    candidate.push_back('/');
    candidate.append(name);
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return std::nullopt;
}

}  // namespace kavelo
