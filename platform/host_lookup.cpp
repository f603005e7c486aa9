#include "platform/host_lookup.hpp"

#include <netdb.h>
#include <netinet/in.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace kavelo {
namespace {

struct Lookup {
  std::mutex mutex;
  std::condition_variable done;
  std::optional<std::optional<std::vector<sockaddr_storage>>> answer;
};

std::optional<std::vector<sockaddr_storage>> resolve(const std::string& name, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return std::nullopt;
  std::vector<sockaddr_storage> out;
  for (const addrinfo* a = found; a; a = a->ai_next) {
    if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) || a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    sockaddr_storage s{};
    std::memcpy(&s, a->ai_addr, a->ai_addrlen);
    out.push_back(s);
  }
  ::freeaddrinfo(found);
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::vector<sockaddr_storage>> look_up_host(const std::string& name, std::uint16_t port,
                                                          std::chrono::milliseconds limit) {
  auto lookup = std::make_shared<Lookup>();
  std::thread([lookup, name, port] {
    auto answer = resolve(name, port);
    const std::lock_guard lock(lookup->mutex);
    lookup->answer = std::move(answer);
    lookup->done.notify_all();
  }).detach();
  std::unique_lock lock(lookup->mutex);
  if (!lookup->done.wait_for(lock, limit, [&] { return lookup->answer.has_value(); })) return std::nullopt;
  return std::move(*lookup->answer);
}

}  // namespace kavelo
