// A name server in place of the system's for the program's one host lookup, on 127.0.0.1 at a port of its own:
// names beginning with "slow" get no answer until released (as from a name server that never answers them);
// names beginning with "stall" are answered "truncated" over UDP, and over TCP the server takes the connection,
// reads, and never answers (as the name server of a hostile domain can); names in `answers` stand for their addresses,
// every other name for none. Counts the names it was asked.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/host_lookup.hpp"

namespace kavelo::testing {

inline sockaddr_storage ipv4_address(const char* text, std::uint16_t port = 0) {
  sockaddr_storage s{};
  auto& in = reinterpret_cast<sockaddr_in&>(s);
  in.sin_family = AF_INET;
  ::inet_pton(AF_INET, text, &in.sin_addr);
  in.sin_port = htons(port);
  return s;
}

class FakeResolver {
 public:
  // `hosts_file`, when given, is the hosts file the lookups read in place of the system's.
  explicit FakeResolver(std::optional<std::string> hosts_file = std::nullopt) {
    bind_both_at_one_port();
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { serve(); });
    if (hosts_file)
      ::setenv("CARES_HOSTS", hosts_file->c_str(), 1);
    else
      ::unsetenv("CARES_HOSTS");
    set_name_servers(servers());
  }
  ~FakeResolver() {
    set_name_servers({});
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    poke();
    thread_.join();
    for (const int fd : held_connections_) ::close(fd);
    ::close(udp_);
    ::close(tcp_);
    ::close(wake_);
  }
  FakeResolver(const FakeResolver&) = delete;
  FakeResolver& operator=(const FakeResolver&) = delete;

  std::uint16_t port() const { return port_; }
  // "127.0.0.1:<port>", as the lookups are told.
  std::string servers() const { return "127.0.0.1:" + std::to_string(port_); }

  void answer_with(const std::string& name, std::optional<HostAddresses> addresses) {
    const std::lock_guard lock(mutex_);
    answers_[name] = std::move(addresses);
  }
  // Answers every "slow" name held, and from now on every one asked, as any other name; returns once those
  // held are answered.
  void release() {
    std::unique_lock lock(mutex_);
    released_ = true;
    poke();
    answered_.wait_for(lock, std::chrono::seconds(10), [this] { return held_.empty(); });
  }
  // Holds "slow" names unanswered again, as before release().
  void hold_again() {
    const std::lock_guard lock(mutex_);
    released_ = false;
  }
  // How many lookups of `name` were asked (each asks for its IPv4 addresses once, however often it repeats
  // the question), how many names are held unanswered now, and how many TCP connections were taken and
  // never answered.
  int asked(const std::string& name) const {
    const std::lock_guard lock(mutex_);
    auto it = asked_.find(name);
    return it == asked_.end() ? 0 : static_cast<int>(it->second.size());
  }
  int hanging() const {
    const std::lock_guard lock(mutex_);
    std::set<std::string> names;
    for (const Held& held : held_) names.insert(held.name);
    return static_cast<int>(names.size());
  }
  int stalled_connections() const {
    const std::lock_guard lock(mutex_);
    return static_cast<int>(held_connections_.size() + closed_connections_);
  }
  // Of those, how many the resolver closed.
  int closed_connections() const {
    const std::lock_guard lock(mutex_);
    return closed_connections_;
  }

 private:
  struct Held {
    std::string name;
    std::vector<std::uint8_t> query;
    sockaddr_storage from;
    socklen_t from_size;
  };

  // The UDP and the TCP socket at one port of their own. A port free for UDP can be held for TCP by another
  // program on this computer (a connection's own end among them), so a port is taken only where both are.
  void bind_both_at_one_port() {
    for (int attempt = 0; attempt < 100; ++attempt) {
      udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      tcp_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t size = sizeof at;
      const int one = 1;
      ::setsockopt(tcp_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (::bind(udp_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
          ::getsockname(udp_, reinterpret_cast<sockaddr*>(&at), &size) == 0 &&
          ::bind(tcp_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 && ::listen(tcp_, 64) == 0) {
        port_ = ntohs(at.sin_port);
        return;
      }
      ::close(udp_);
      ::close(tcp_);
    }
    throw std::runtime_error("the fake name server found no port free for both UDP and TCP");
  }

  void poke() {
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  // The question's name and type, or nothing for a message that is not a plain query.
  static std::optional<std::pair<std::string, std::uint16_t>> question_of(const std::vector<std::uint8_t>& q,
                                                                          std::size_t& end) {
    if (q.size() < 12 || (q[2] & 0x80) != 0 || q[4] != 0 || q[5] != 1) return std::nullopt;
    std::string name;
    std::size_t at = 12;
    while (at < q.size() && q[at] != 0) {
      const std::size_t size = q[at];
      if (size > 63 || at + 1 + size > q.size()) return std::nullopt;
      if (!name.empty()) name += '.';
      name.append(reinterpret_cast<const char*>(&q[at + 1]), size);
      at += 1 + size;
    }
    if (at + 5 > q.size()) return std::nullopt;
    end = at + 5;
    return std::pair{name, static_cast<std::uint16_t>(q[at + 1] << 8 | q[at + 2])};
  }

  // The answer to a query: the addresses of the asked type, NXDOMAIN for a name with none, or "truncated".
  std::vector<std::uint8_t> answer_to(const std::vector<std::uint8_t>& q, std::size_t end, const std::string& name,
                                      std::uint16_t type, bool truncated) {
    std::vector<std::uint8_t> out(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(end));
    out[2] = static_cast<std::uint8_t>(0x81 | (truncated ? 0x02 : 0));
    out[3] = 0x80;
    out[6] = out[7] = out[8] = out[9] = out[10] = out[11] = 0;
    if (truncated) return out;
    auto it = answers_.find(name);
    if (it == answers_.end() || !it->second) {
      out[3] |= 3;  // no such name
      return out;
    }
    std::uint16_t count = 0;
    for (const sockaddr_storage& s : *it->second) {
      const bool v4 = s.ss_family == AF_INET;
      if ((type == 1) != v4 || (type != 1 && type != 28)) continue;
      const std::uint8_t size = v4 ? 4 : 16;
      const std::uint8_t head[] = {0xc0, 0x0c, 0, static_cast<std::uint8_t>(type), 0, 1, 0, 0, 0, 60, 0, size};
      out.insert(out.end(), std::begin(head), std::end(head));
      const auto* bytes = v4 ? reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in&>(s).sin_addr)
                             : reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in6&>(s).sin6_addr);
      out.insert(out.end(), bytes, bytes + size);
      ++count;
    }
    out[6] = static_cast<std::uint8_t>(count >> 8);
    out[7] = static_cast<std::uint8_t>(count);
    return out;
  }

  void reply(const std::vector<std::uint8_t>& q, const sockaddr_storage& from, socklen_t from_size) {
    std::size_t end = 0;
    const auto question = question_of(q, end);
    if (!question) return;
    const auto& [name, type] = *question;
    if (type == 1) asked_[name].insert(static_cast<std::uint16_t>(q[0] << 8 | q[1]));
    if (name.starts_with("slow") && !released_) {
      held_.push_back(Held{name, q, from, from_size});
      return;
    }
    const auto out = answer_to(q, end, name, type, name.starts_with("stall"));
    ::sendto(udp_, out.data(), out.size(), 0, reinterpret_cast<const sockaddr*>(&from), from_size);
  }

  void serve() {
    std::vector<std::uint8_t> buffer(4096);
    for (;;) {
      std::vector<pollfd> polled = {{wake_, POLLIN, 0}, {udp_, POLLIN, 0}, {tcp_, POLLIN, 0}};
      {
        const std::lock_guard lock(mutex_);
        for (const int fd : held_connections_) polled.push_back({fd, POLLIN, 0});
      }
      ::poll(polled.data(), polled.size(), -1);
      const std::lock_guard lock(mutex_);
      if (stopping_) return;
      if (polled[0].revents & POLLIN) {
        std::uint64_t count = 0;
        (void)!::read(wake_, &count, sizeof count);
      }
      if (released_) {
        std::vector<Held> held;
        held.swap(held_);
        for (const Held& h : held) reply(h.query, h.from, h.from_size);
        answered_.notify_all();
      }
      if (polled[1].revents & POLLIN) {
        sockaddr_storage from{};
        socklen_t from_size = sizeof from;
        const ssize_t n = ::recvfrom(udp_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_size);
        if (n > 0) reply({buffer.begin(), buffer.begin() + n}, from, from_size);
      }
      // Taken, read, and never answered; counted when the other side closes it.
      if (polled[2].revents & POLLIN) {
        const int fd = ::accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) held_connections_.push_back(fd);
      }
      for (std::size_t i = 3; i < polled.size(); ++i) {
        if (polled[i].revents == 0) continue;
        if (::recv(polled[i].fd, buffer.data(), buffer.size(), MSG_DONTWAIT) > 0) continue;
        ::close(polled[i].fd);
        std::erase(held_connections_, polled[i].fd);
        ++closed_connections_;
      }
    }
  }

  int udp_ = -1;
  int tcp_ = -1;
  int wake_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable answered_;
  std::map<std::string, std::optional<HostAddresses>> answers_;
  std::map<std::string, std::set<std::uint16_t>> asked_;
  std::vector<Held> held_;
  std::vector<int> held_connections_;
  int closed_connections_ = 0;
  bool released_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

// Runs a task to its end on an executor of its own, on the calling thread.
template <class T>
T run_task(Task<T> task) {
  asio::io_context io;
  auto result = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return result.get();
}

}  // namespace kavelo::testing
