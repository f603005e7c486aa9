#include "platform/host_lookup.hpp"

#include <netdb.h>
#include <netinet/in.h>

#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace kavelo {
namespace {

using Clock = std::chrono::steady_clock;
using Addresses = std::optional<std::vector<sockaddr_storage>>;

// How long an answer is taken as it stands: the main thread asks on each page command, and a resolver that
// is slow or gone must not cost a wait (or a thread) every time.
constexpr Clock::duration kKeepAnswer = std::chrono::seconds(10);

Addresses resolve(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return std::nullopt;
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

// One name's lookup: under way on a thread of its own, or answered.
struct Lookup {
  Clock::time_point started;
  std::optional<Addresses> answer;
  Clock::time_point answered;
};

// Every name's lookup. Never destroyed: a lookup's thread may still end after the program's own exit began.
struct Lookups {
  std::mutex mutex;
  std::condition_variable done;
  std::map<std::string, std::shared_ptr<Lookup>, std::less<>> by_name;
};
Lookups& lookups() {
  static auto* all = new Lookups;
  return *all;
}

// Answers older than kKeepAnswer go; a lookup under way stays, so that a name has one at a time.
void forget_old_answers(std::map<std::string, std::shared_ptr<Lookup>, std::less<>>& by_name, Clock::time_point now) {
  std::erase_if(by_name, [now](const auto& entry) {
    const Lookup& lookup = *entry.second;
    return lookup.answer && now - lookup.answered > kKeepAnswer;
  });
}

Addresses with_port(Addresses addresses, std::uint16_t port) {
  if (!addresses) return addresses;
  for (sockaddr_storage& s : *addresses) {
    if (s.ss_family == AF_INET)
      reinterpret_cast<sockaddr_in&>(s).sin_port = htons(port);
    else
      reinterpret_cast<sockaddr_in6&>(s).sin6_port = htons(port);
  }
  return addresses;
}

}  // namespace

Addresses look_up_host(const std::string& name, std::uint16_t port, std::chrono::milliseconds limit) {
  Lookups& all = lookups();
  std::unique_lock lock(all.mutex);
  const auto now = Clock::now();
  forget_old_answers(all.by_name, now);
  auto& lookup = all.by_name[name];
  if (!lookup) {
    lookup = std::make_shared<Lookup>(Lookup{.started = now});
    std::thread([name, lookup, &all] {
      auto answer = resolve(name);
      const std::lock_guard done(all.mutex);
      lookup->answer = std::move(answer);
      lookup->answered = Clock::now();
      all.done.notify_all();
    }).detach();
  }
  // A caller waits at most `limit` from the start of the lookup it shares.
  const auto current = lookup;
  if (!all.done.wait_until(lock, current->started + limit, [&] { return current->answer.has_value(); }))
    return std::nullopt;
  return with_port(*current->answer, port);
}

}  // namespace kavelo
