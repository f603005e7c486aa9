#include "platform/host_lookup.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/url.hpp"

namespace kavelo {
namespace {

using Clock = std::chrono::steady_clock;
// The answer of a lookup: nothing when the name stands for no address.
using Answer = std::optional<HostAddresses>;
// Told once, when the lookup a caller waits for has ended; safe to tell from any thread.
using Wake = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

Answer system_resolve(const std::string& name, int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return std::nullopt;
  HostAddresses out;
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

// One lookup of a name: waiting for a thread, under way, or ended (answered, or given up on).
struct Lookup {
  std::string name;
  Clock::time_point started;
  // The last moment a caller still waits for it: one that waits for a thread past it is not looked up.
  Clock::time_point wanted_until;
  std::optional<Answer> answer;
  Clock::time_point answered;
  bool ended = false;
  // The name's answer before this lookup, for the callers that never wait.
  std::optional<Answer> last;
  Clock::time_point last_answered;
  std::vector<std::shared_ptr<Wake>> waiting;
};

// Every name's lookup. Never destroyed: a lookup's thread may still end after the program's own exit began.
struct Lookups {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<Lookup>, std::less<>> by_name;
  std::deque<std::shared_ptr<Lookup>> queue;  // waiting for a thread
  std::size_t threads = 0;
  HostLookupLimits limits;
  HostResolver resolver;
  LookupThreadStarter starter;
};
Lookups& lookups() {
  static auto* all = new Lookups;
  return *all;
}

Clock::time_point later(Clock::time_point from, std::chrono::milliseconds wait) {
  return wait >= std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - from)
             ? Clock::time_point::max()
             : from + wait;
}

HostAnswer with_port(const Answer& answer, std::uint16_t port) {
  if (!answer) return std::unexpected(NoAddresses::NotFound);
  HostAddresses out = *answer;
  for (sockaddr_storage& s : out) {
    if (s.ss_family == AF_INET)
      reinterpret_cast<sockaddr_in&>(s).sin_port = htons(port);
    else
      reinterpret_cast<sockaddr_in6&>(s).sin6_port = htons(port);
  }
  return out;
}

// What needs no resolver: nothing for no name, loopback for this computer's names, a literal address as the
// resolver reads it (which it does without asking anyone).
std::optional<HostAnswer> answered_at_once(std::string_view name, std::uint16_t port) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return std::unexpected(NoAddresses::NotFound);
  if (is_this_computers_name(name)) {
    HostAddresses both(2);
    auto& v4 = reinterpret_cast<sockaddr_in&>(both[0]);
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto& v6 = reinterpret_cast<sockaddr_in6&>(both[1]);
    v6.sin6_family = AF_INET6;
    v6.sin6_addr = in6addr_loopback;
    return with_port(both, port);
  }
  if (auto literal = system_resolve(std::string(name), AI_NUMERICHOST)) return with_port(literal, port);
  return std::nullopt;
}

// Ends a lookup and tells whoever waits for it.
void end(Lookups& all, Lookup& lookup, std::optional<Answer> answer, Clock::time_point now) {
  lookup.ended = true;
  lookup.answer = std::move(answer);
  lookup.answered = now;
  for (const auto& wake : lookup.waiting) wake->try_send(boost::system::error_code{});
  lookup.waiting.clear();
  // A lookup given up on is not kept: the next caller starts the name's lookup afresh.
  if (!lookup.answer) {
    auto it = all.by_name.find(lookup.name);
    if (it != all.by_name.end() && it->second.get() == &lookup) all.by_name.erase(it);
  }
}

// The next lookup that still has a caller, from the queue; those nobody waits for any more are dropped.
std::shared_ptr<Lookup> next_in_turn(Lookups& all, Clock::time_point now) {
  while (!all.queue.empty()) {
    auto next = std::move(all.queue.front());
    all.queue.pop_front();
    if (next->wanted_until >= now) return next;
    end(all, *next, std::nullopt, now);
  }
  return nullptr;
}

void start(Lookups& all, const std::shared_ptr<Lookup>& first, Clock::time_point now);

// A lookup thread: the name it was started for, then those waiting in turn.
void run_lookups(std::shared_ptr<Lookup> lookup) {
  Lookups& all = lookups();
  while (lookup) {
    HostResolver resolver;
    {
      const std::lock_guard lock(all.mutex);
      resolver = all.resolver;
    }
    Answer answer = resolver ? resolver(lookup->name) : system_resolve(lookup->name, 0);
    const std::lock_guard lock(all.mutex);
    const auto now = Clock::now();
    end(all, *lookup, std::move(answer), now);
    lookup = next_in_turn(all, now);
    if (!lookup) --all.threads;
  }
}

void start(Lookups& all, const std::shared_ptr<Lookup>& lookup, Clock::time_point now) {
  if (all.threads >= all.limits.most_at_once) {
    if (all.queue.size() < all.limits.most_waiting)
      all.queue.push_back(lookup);
    else
      end(all, *lookup, std::nullopt, now);
    return;
  }
  ++all.threads;
  try {
    auto run = [lookup] { run_lookups(lookup); };
    if (all.starter)
      all.starter(std::move(run));
    else
      std::thread(std::move(run)).detach();
  } catch (...) {
    // No thread to be had now: a lookup thread that is still running takes the name in turn; without one,
    // its callers are told at once and the next caller tries again.
    --all.threads;
    if (all.threads > 0 && all.queue.size() < all.limits.most_waiting)
      all.queue.push_back(lookup);
    else
      end(all, *lookup, std::nullopt, now);
  }
}

// The name's lookup that a caller at `now` shares: the one under way, or one answered not long ago; else a
// new one, started, which keeps the name's last answer.
std::shared_ptr<Lookup> lookup_of(Lookups& all, std::string_view name, Clock::time_point now) {
  const auto keep = all.limits.keep_answer;
  const auto serve_last = std::max(all.limits.serve_last, keep);
  std::erase_if(all.by_name, [&](const auto& entry) {
    const Lookup& lookup = *entry.second;
    return lookup.ended && now - lookup.answered > serve_last;
  });
  auto it = all.by_name.find(name);
  if (it != all.by_name.end() && (!it->second->ended || now - it->second->answered <= keep)) return it->second;
  auto lookup = std::make_shared<Lookup>(Lookup{.name = std::string(name), .started = now, .wanted_until = now});
  if (it != all.by_name.end()) {
    lookup->last = it->second->answer;
    lookup->last_answered = it->second->answered;
    it->second = lookup;
  } else {
    all.by_name.emplace(std::string(name), lookup);
  }
  start(all, lookup, now);
  return lookup;
}

}  // namespace

HostAnswer host_answer_now(std::string_view name, std::uint16_t port) {
  if (auto at_once = answered_at_once(name, port)) return *at_once;
  Lookups& all = lookups();
  const std::lock_guard lock(all.mutex);
  const auto now = Clock::now();
  const auto lookup = lookup_of(all, name, now);
  if (lookup->answer) return with_port(*lookup->answer, port);
  if (!lookup->ended) lookup->wanted_until = std::max(lookup->wanted_until, later(now, all.limits.keep_answer));
  if (lookup->last && now - lookup->last_answered <= std::max(all.limits.serve_last, all.limits.keep_answer))
    return with_port(*lookup->last, port);
  return std::unexpected(NoAddresses::NotKnownYet);
}

Task<HostAnswer> look_up_host(std::string name, std::uint16_t port, std::chrono::milliseconds limit,
                              std::optional<Clock::time_point> until) {
  if (auto at_once = answered_at_once(name, port)) co_return *at_once;
  Lookups& all = lookups();
  const auto executor = co_await asio::this_coro::executor;
  const auto wake = std::make_shared<Wake>(executor, 1);
  std::shared_ptr<Lookup> lookup;
  Clock::time_point wait_until;
  {
    const std::lock_guard lock(all.mutex);
    const auto now = Clock::now();
    lookup = lookup_of(all, name, now);
    if (lookup->ended) co_return lookup->answer ? with_port(*lookup->answer, port)
                                                : HostAnswer(std::unexpect, NoAddresses::NotKnownYet);
    // A caller waits from the start of the lookup it shares, not from its own: one that comes late to a
    // lookup that hangs is not made to wait the whole limit again.
    wait_until = std::min(later(lookup->started, limit), until.value_or(Clock::time_point::max()));
    lookup->wanted_until = std::max(lookup->wanted_until, wait_until);
    lookup->waiting.push_back(wake);
  }
  // However this wait ends (also when its executor goes away with this frame), the lookup tells it nothing
  // more: the wake's executor may not outlive it.
  struct NoMoreWaiting {
    Lookups& all;
    Lookup& lookup;
    const std::shared_ptr<Wake>& wake;
    ~NoMoreWaiting() {
      const std::lock_guard lock(all.mutex);
      std::erase(lookup.waiting, wake);
    }
  };
  {
    const NoMoreWaiting done{all, *lookup, wake};
    asio::steady_timer timer(executor, wait_until);
    using namespace asio::experimental::awaitable_operators;
    constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
    co_await (wake->async_receive(use_tuple) || timer.async_wait(use_tuple));
  }
  const std::lock_guard lock(all.mutex);
  if (lookup->answer) co_return with_port(*lookup->answer, port);
  co_return std::unexpected(NoAddresses::NotKnownYet);
}

HostLookupLimits host_lookup_limits() {
  Lookups& all = lookups();
  const std::lock_guard lock(all.mutex);
  return all.limits;
}

void set_host_lookup_limits(const HostLookupLimits& limits) {
  Lookups& all = lookups();
  const std::lock_guard lock(all.mutex);
  all.limits = limits;
}

void set_host_resolver(HostResolver resolver) {
  Lookups& all = lookups();
  const std::lock_guard lock(all.mutex);
  all.resolver = std::move(resolver);
}

void set_lookup_thread_starter(LookupThreadStarter starter) {
  Lookups& all = lookups();
  const std::lock_guard lock(all.mutex);
  all.starter = std::move(starter);
}

}  // namespace kavelo
