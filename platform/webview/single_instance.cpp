// One running instance per user: the first start listens on a Unix socket in a folder only its user can
// enter; a later start connects, hands over its arguments and working folder, and ends.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include <fmt/format.h>
#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>

#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "platform/webview/gtk_desktop.hpp"

namespace kavelo::webview {
namespace {

namespace fs = std::filesystem;

// A folder of this user's own, made closed when it is not there yet; refused when it is not a closed folder
// of this user, or lies in a folder of another user.
std::expected<void, std::string> private_folder(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(os_error_text(errno));
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(os_error_text(errno));
  if (auto mine = this_users_own_folder(dir); !mine || (st.st_mode & 077)) {
    if (!mine) klog("single instance: {}", mine.error());
    return std::unexpected(fmt::format("{} is not a private folder of this user", dir.string()));
  }
  return {};
}

// The session's private runtime folder, else a folder of our own in the user's cache folder. Not one in
// /tmp: another user could make it first there and stop every start. Only whole paths count: a relative one
// names another folder for a start made from elsewhere, which would then miss the running instance.
std::expected<fs::path, std::string> runtime_dir(const std::string& identifier) {
  if (auto xdg = env_get("XDG_RUNTIME_DIR"); xdg && fs::path(*xdg).is_absolute()) return fs::path(*xdg);
  fs::path cache;
  if (auto xdg_cache = env_get("XDG_CACHE_HOME"); xdg_cache && fs::path(*xdg_cache).is_absolute()) {
    cache = *xdg_cache;
  } else if (auto home = env_get("HOME"); home && fs::path(*home).is_absolute()) {
    cache = fs::path(*home) / ".cache";
  } else {
    return std::unexpected(std::string("no folder for the running instance's socket: neither XDG_RUNTIME_DIR nor HOME is set"));
  }
  // The cache folder itself is the user's to make (and to keep open or closed); ours within it is closed.
  std::error_code ec;
  fs::create_directories(cache, ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", cache.string(), ec.message()));
  fs::path dir = cache / (identifier + "-instance");
  if (auto ok = private_folder(dir); !ok) return std::unexpected(ok.error());
  return dir;
}


// GLib keeps a connection's descriptor non-blocking, so a plain read finds nothing when the later start has
// not written yet; the socket's own receive waits (up to its time-out) as a blocking read would.
std::string receive_all(GSocket* s) {
  std::string text;
  char buf[4096];
  for (;;) {
    const gssize n = g_socket_receive(s, buf, sizeof buf, nullptr, nullptr);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > (1u << 20)) break;
  }
  return text;
}

std::string read_all(int fd) {
  std::string s;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    s.append(buf, static_cast<size_t>(n));
    if (s.size() > (1u << 20)) break;
  }
  return s;
}

bool write_all(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    const ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

int connect_to(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // A running instance that hangs must not hang every later start with it.
  const timeval limit{static_cast<time_t>(SingleInstance::hand_over_timeout_seconds.load()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class SocketInstance final : public SingleInstance {
 public:
  SocketInstance(fs::path path, GSocketService* service) : path_(std::move(path)), service_(service) {}
  ~SocketInstance() override {
    g_socket_service_stop(service_);
    g_object_unref(service_);
    ::unlink(path_.c_str());
  }

 private:
  fs::path path_;
  GSocketService* service_;
};

struct Listener {
  std::function<void(std::vector<std::string>, std::string)> on_second;
};

}  // namespace

// The running instance waits this long for a later start's whole message: it writes at once, but a busy
// machine may hold it back a while. A later start waits as long for the running instance's answer.
std::atomic<unsigned> SingleInstance::hand_over_timeout_seconds{10};

namespace {

// The decision of this start, taken once: the folder of the socket, and the lock that keeps racing starts from
// deciding at the same time, held until this start listens.
struct Claim {
  std::string identifier;
  fs::path dir;
  int lock = -1;
};
std::optional<Claim>& held_claim() {
  static std::optional<Claim> claim;
  return claim;
}

}  // namespace

std::expected<void, std::string> SingleInstance::claim(const std::string& identifier) {
  if (held_claim() && held_claim()->identifier == identifier) return {};
  auto dir = runtime_dir(identifier);
  if (!dir) return std::unexpected(dir.error());
  const fs::path sock = *dir / (identifier + ".sock");
  const fs::path lock_path = *dir / (identifier + ".lock");

  // Starts racing each other decide one at a time.
  int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0) return std::unexpected(os_error_text(errno));
  while (::flock(lock, LOCK_EX) != 0 && errno == EINTR) {
  }

  if (int fd = connect_to(sock); fd >= 0) {
    std::error_code ec;
    nlohmann::json msg{{"args", own_arguments()}, {"cwd", fs::current_path(ec).string()}};
    const bool sent = write_all(fd, msg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    ::shutdown(fd, SHUT_WR);
    const std::string ack = read_all(fd);
    ::close(fd);
    ::close(lock);
    if (sent && ack == "ok") std::_Exit(0);
    return std::unexpected(std::string("the running instance did not answer"));
  }
  held_claim() = Claim{identifier, *dir, lock};
  return {};
}

std::expected<std::unique_ptr<SingleInstance>, std::string> SingleInstance::acquire(
    const std::string& identifier, std::function<void(std::vector<std::string>, std::string)> on_second) {
  if (held_claim() && held_claim()->identifier != identifier) {
    ::close(held_claim()->lock);
    held_claim().reset();
  }
  if (auto claimed = claim(identifier); !claimed) return std::unexpected(claimed.error());
  const Claim claimed = *held_claim();
  held_claim().reset();
  const int lock = claimed.lock;
  const fs::path sock = claimed.dir / (identifier + ".sock");

  ::unlink(sock.c_str());  // a socket left behind by an instance that ended
  GError* err = nullptr;
  GSocketAddress* addr = g_unix_socket_address_new(sock.c_str());
  GSocketService* service = g_threaded_socket_service_new(2);
  const mode_t old_mask = ::umask(077);
  const gboolean ok = g_socket_listener_add_address(G_SOCKET_LISTENER(service), addr, G_SOCKET_TYPE_STREAM,
                                                    G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, &err);
  ::umask(old_mask);
  g_object_unref(addr);
  ::close(lock);
  if (!ok) {
    std::string text = err ? err->message : "cannot listen";
    if (err) g_error_free(err);
    g_object_unref(service);
    return std::unexpected(text);
  }
  auto* listener = new Listener{std::move(on_second)};
  g_signal_connect_data(
      service, "run", G_CALLBACK(+[](GThreadedSocketService*, GSocketConnection* conn, GObject*, gpointer p) -> gboolean {
        auto* l = static_cast<Listener*>(p);
        GSocket* s = g_socket_connection_get_socket(conn);
        const int fd = g_socket_get_fd(s);
        // Only this user's own starts may hand over (the folder is private as well).
        GCredentials* cred = g_socket_get_credentials(s, nullptr);
        const bool same_user = cred && g_credentials_get_unix_user(cred, nullptr) == ::getuid();
        if (cred) g_object_unref(cred);
        if (!same_user) return TRUE;
        g_socket_set_timeout(s, SingleInstance::hand_over_timeout_seconds.load());
        const std::string text = receive_all(s);
        nlohmann::json msg = nlohmann::json::parse(text, nullptr, false);
        std::vector<std::string> args;
        std::string cwd;
        if (msg.is_object()) {
          if (auto it = msg.find("args"); it != msg.end() && it->is_array())
            for (const auto& a : *it)
              if (a.is_string()) args.push_back(a);
          if (auto it = msg.find("cwd"); it != msg.end() && it->is_string()) cwd = *it;
        }
        struct Job {
          Listener* l;
          std::vector<std::string> args;
          std::string cwd;
        };
        g_main_context_invoke_full(
            nullptr, G_PRIORITY_DEFAULT,
            [](gpointer p) -> gboolean {
              auto* j = static_cast<Job*>(p);
              j->l->on_second(j->args, j->cwd);
              return G_SOURCE_REMOVE;
            },
            new Job{l, std::move(args), std::move(cwd)}, [](gpointer p) { delete static_cast<Job*>(p); });
        write_all(fd, "ok");
        return TRUE;
      }),
      listener, [](gpointer p, GClosure*) { delete static_cast<Listener*>(p); }, GConnectFlags(0));
  g_socket_service_start(service);
  return std::make_unique<SocketInstance>(sock, service);
}

}  // namespace kavelo::webview
