#include "platform/host_lookup.hpp"

#include <ares.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/url.hpp"

namespace kavelo {
namespace {

using Clock = std::chrono::steady_clock;
// The answer of a lookup: nothing when the name stands for no address.
using Answer = std::optional<HostAddresses>;
// Told once, when the lookup a caller waits for has ended; safe to tell from any thread.
using Wake = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// A literal address as the system's resolver reads it, which it does without asking anyone.
Answer numeric_address(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST;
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

// The domain a name counts against: its last two labels, without case or a final dot.
std::string domain_of(std::string_view name) {
  while (name.ends_with('.')) name.remove_suffix(1);
  std::size_t labels = 0;
  std::size_t at = name.size();
  while (at > 0) {
    const std::size_t dot = name.rfind('.', at - 1);
    if (dot == std::string_view::npos || ++labels == 2) {
      at = dot == std::string_view::npos ? 0 : dot + 1;
      break;
    }
    at = dot;
  }
  std::string out(name.substr(at));
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// One lookup of a name: new (the hosts file not read yet), waiting for a place, asked of the name servers, or
// ended (answered, or given up on).
struct Lookup {
  std::string name;
  std::string domain;
  Clock::time_point started;
  // The last moment a caller still waits for it: one that waits for a place past it is not looked up.
  Clock::time_point wanted_until;
  std::optional<Answer> answer;
  Clock::time_point answered;
  bool ended = false;
  // The name's answer before this lookup, for the callers that never wait.
  std::optional<Answer> last;
  Clock::time_point last_answered;
  std::vector<std::shared_ptr<Wake>> waiting;
};

// Every name's lookup. Never destroyed: the lookups' thread runs until the process ends.
struct Lookups {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<Lookup>, std::less<>> by_name;
  // For the lookups' thread: names to look for in the hosts file, and names given a place to ask.
  std::vector<std::shared_ptr<Lookup>> arrived;
  std::vector<std::shared_ptr<Lookup>> to_ask;
  // Waiting for a place, oldest first.
  std::deque<std::shared_ptr<Lookup>> queue;
  // Places taken and names waiting, in all and by domain.
  std::size_t asking = 0;
  std::map<std::string, std::size_t, std::less<>> asking_in;
  std::map<std::string, std::size_t, std::less<>> waiting_in;
  HostLookupLimits limits;
  std::string servers;
  // Counts the changes of `servers`; the lookups' thread says which one it has ended every lookup before.
  std::uint64_t servers_changed = 0;
  std::uint64_t servers_settled = 0;
  std::condition_variable settled;
  LookupThreadStarter starter;
  bool thread_started = false;
  int wake_fd = -1;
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

// What needs no resolver: nothing for no name, loopback for this computer's names, a literal address.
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
  if (auto literal = numeric_address(std::string(name))) return with_port(literal, port);
  return std::nullopt;
}

// Ends a lookup and tells whoever waits for it.
void end(Lookups& all, Lookup& lookup, std::optional<Answer> answer, Clock::time_point now) {
  if (lookup.ended) return;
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

void count_down(std::map<std::string, std::size_t, std::less<>>& counts, const std::string& key) {
  auto it = counts.find(key);
  if (it != counts.end() && --it->second == 0) counts.erase(it);
}

std::size_t count_of(const std::map<std::string, std::size_t, std::less<>>& counts, const std::string& key) {
  auto it = counts.find(key);
  return it == counts.end() ? 0 : it->second;
}

bool has_place(const Lookups& all, const Lookup& lookup) {
  return all.asking < all.limits.most_at_once && count_of(all.asking_in, lookup.domain) < all.limits.most_per_domain;
}

void take_place(Lookups& all, const std::shared_ptr<Lookup>& lookup) {
  ++all.asking;
  ++all.asking_in[lookup->domain];
  all.to_ask.push_back(lookup);
}

// A name the hosts file does not hold: asked of the name servers when there is a place for it, else in turn,
// else not at all.
void ask_or_wait(Lookups& all, const std::shared_ptr<Lookup>& lookup, Clock::time_point now) {
  if (lookup->ended) return;
  if (has_place(all, *lookup)) return take_place(all, lookup);
  if (all.queue.size() < all.limits.most_waiting &&
      count_of(all.waiting_in, lookup->domain) < all.limits.most_waiting_per_domain) {
    all.queue.push_back(lookup);
    ++all.waiting_in[lookup->domain];
    return;
  }
  end(all, *lookup, std::nullopt, now);
}

// A place was freed: the names waiting that now have one are asked, oldest first; those nobody waits for any
// more are dropped.
void give_back_place(Lookups& all, const Lookup& lookup, Clock::time_point now) {
  --all.asking;
  count_down(all.asking_in, lookup.domain);
  for (auto it = all.queue.begin(); it != all.queue.end() && all.asking < all.limits.most_at_once;) {
    const std::shared_ptr<Lookup> next = *it;
    if (next->wanted_until >= now && !has_place(all, *next)) {
      ++it;
      continue;
    }
    it = all.queue.erase(it);
    count_down(all.waiting_in, next->domain);
    if (next->wanted_until < now)
      end(all, *next, std::nullopt, now);
    else
      take_place(all, next);
  }
}

void wake_thread(const Lookups& all) {
  const std::uint64_t one = 1;
  if (all.wake_fd >= 0) (void)!::write(all.wake_fd, &one, sizeof one);
}

// The resolver's sockets: close-on-exec and non-blocking from the start, so that no program this one starts
// inherits one, whichever thread starts it.
ares_socket_t open_resolver_socket(int domain, int type, int protocol, void*) {
  return ::socket(domain, type | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);
}
int close_resolver_socket(ares_socket_t s, void*) { return ::close(s); }
int connect_resolver_socket(ares_socket_t s, const sockaddr* to, ares_socklen_t size, void*) {
  return ::connect(s, to, size);
}
ares_ssize_t receive_on_resolver_socket(ares_socket_t s, void* data, std::size_t size, int flags, sockaddr* from,
                                        ares_socklen_t* from_size, void*) {
  return ::recvfrom(s, data, size, flags, from, from_size);
}
ares_ssize_t send_on_resolver_socket(ares_socket_t s, const iovec* pieces, int count, void*) {
  return ::writev(s, pieces, count);
}
constexpr ares_socket_functions kResolverSockets = {open_resolver_socket, close_resolver_socket,
                                                    connect_resolver_socket, receive_on_resolver_socket,
                                                    send_on_resolver_socket};

// A resolver; `sources` is "f" for the hosts file alone, "b" for the name servers alone.
ares_channel new_resolver(const std::string& servers, const char* sources) {
  ares_options options{};
  options.lookups = const_cast<char*>(sources);
  int mask = ARES_OPT_LOOKUPS;
  if (!servers.empty()) {
    options.ndomains = 0;
    options.domains = nullptr;
    mask |= ARES_OPT_DOMAINS;
  }
  ares_channel channel = nullptr;
  if (ares_init_options(&channel, &options, mask) != ARES_SUCCESS) return nullptr;
  if (!servers.empty() && ares_set_servers_ports_csv(channel, servers.c_str()) != ARES_SUCCESS) {
    ares_destroy(channel);
    return nullptr;
  }
  ares_set_socket_functions(channel, &kResolverSockets, nullptr);
  return channel;
}

// What a resolver's answer means for the name: addresses, none (the name servers said so, or would not
// say), or nothing known (no answer in time, or the lookup was ended).
std::optional<Answer> answer_of(int status, const ares_addrinfo* found) {
  if (status == ARES_SUCCESS) {
    HostAddresses out;
    for (const ares_addrinfo_node* a = found ? found->nodes : nullptr; a; a = a->ai_next) {
      if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) || !a->ai_addr ||
          a->ai_addrlen > sizeof(sockaddr_storage))
        continue;
      sockaddr_storage s{};
      std::memcpy(&s, a->ai_addr, a->ai_addrlen);
      out.push_back(s);
    }
    if (out.empty()) return Answer();
    return Answer(std::move(out));
  }
  if (status == ARES_ETIMEOUT || status == ARES_ECANCELLED || status == ARES_EDESTRUCTION || status == ARES_ENOMEM)
    return std::nullopt;
  return Answer();
}

constexpr ares_addrinfo_hints kStreamAddresses = {0, AF_UNSPEC, SOCK_STREAM, 0};

// The hosts file's answer for a name, read at once (nothing: it does not hold the name). Under name servers
// set for tests, the hosts file is the one CARES_HOSTS names.
Answer from_hosts_file(ares_channel files, const std::string& name, bool for_tests) {
  std::optional<Answer> result;
  const ares_addrinfo_hints hints = {for_tests ? ARES_AI_ENVHOSTS : 0, AF_UNSPEC, SOCK_STREAM, 0};
  ares_getaddrinfo(files, name.c_str(), nullptr, &hints,
                   [](void* arg, int status, int, ares_addrinfo* found) {
                     *static_cast<std::optional<Answer>*>(arg) = answer_of(status, found);
                     if (found) ares_freeaddrinfo(found);
                   },
                   &result);
  // The hosts file is read within the call; should a resolver ever answer later, the name is asked anew.
  return result && *result ? *result : Answer();
}

// A name asked of the name servers, on the lookups' thread. It holds its place until it is answered or given
// up on at its limit, whichever comes first.
struct Asking {
  std::shared_ptr<Lookup> lookup;
  Clock::time_point give_up_at;
  bool answered = false;  // the resolver has called back
  bool freed = false;     // its place was given back
};

// The names asked within a moment of each other share a resolver and its sockets, so that a lookup costs no
// descriptor of its own and the places can be many more than the descriptors a program may hold. A resolver
// takes no new names after that moment and is ended, its sockets closed, once every name it was given has
// been answered or given up on: a name server that never answers holds its sockets no longer than the
// lookups' limit and the moment. What an ended resolver was still asking ends with it.
struct Resolver {
  ares_channel channel = nullptr;
  std::uint64_t servers = 0;  // the name servers' change it asks under
  Clock::time_point takes_names_until;
  std::vector<std::unique_ptr<Asking>> asked;
};
constexpr auto kResolverTakesNamesFor = std::chrono::milliseconds(1000);

void on_answer(void* arg, int status, int, ares_addrinfo* found) {
  auto& asking = *static_cast<Asking*>(arg);
  std::optional<Answer> answer = answer_of(status, found);
  if (found) ares_freeaddrinfo(found);
  asking.answered = true;
  Lookups& all = lookups();
  const std::lock_guard lock(all.mutex);
  // A lookup given up on is already ended; what its resolver says of it afterwards changes nothing.
  end(all, *asking.lookup, std::move(answer), Clock::now());
}

// The resolver that takes a name asked now: the newest, while it takes names and asks the name servers of
// now; else a new one.
Resolver& resolver_for(std::vector<std::unique_ptr<Resolver>>& resolvers, const std::string& servers,
                       std::uint64_t servers_changed, Clock::time_point now) {
  if (resolvers.empty() || !resolvers.back()->channel || resolvers.back()->servers != servers_changed ||
      resolvers.back()->takes_names_until <= now) {
    auto fresh = std::make_unique<Resolver>();
    fresh->channel = new_resolver(servers, "b");
    fresh->servers = servers_changed;
    fresh->takes_names_until = later(now, kResolverTakesNamesFor);
    resolvers.push_back(std::move(fresh));
  }
  return *resolvers.back();
}

// The lookups' thread: reads the hosts file for each new name, asks the name servers for those it does not
// hold, and ends each lookup at its limit. It never waits on anything but its sockets, its clock and new
// names.
[[noreturn]] void run_lookups() {
  Lookups& all = lookups();
  ares_channel files = nullptr;
  std::string files_servers;
  std::vector<std::unique_ptr<Resolver>> resolvers;
  std::vector<pollfd> polled;
  std::vector<ares_channel> polled_by;
  for (;;) {
    std::vector<std::shared_ptr<Lookup>> arrived;
    std::vector<std::shared_ptr<Lookup>> to_ask;
    std::string servers;
    std::uint64_t servers_changed = 0;
    std::chrono::milliseconds longest;
    {
      const std::lock_guard lock(all.mutex);
      arrived.swap(all.arrived);
      servers = all.servers;
      servers_changed = all.servers_changed;
      longest = all.limits.longest;
    }
    if (!arrived.empty() && (!files || files_servers != servers)) {
      if (files) ares_destroy(files);
      files = new_resolver(servers, "f");
      files_servers = servers;
    }
    for (const auto& lookup : arrived) {
      Answer in_file = files ? from_hosts_file(files, lookup->name, !servers.empty()) : Answer();
      const std::lock_guard lock(all.mutex);
      if (in_file)
        end(all, *lookup, std::move(in_file), Clock::now());
      else
        ask_or_wait(all, lookup, Clock::now());
    }
    {
      const std::lock_guard lock(all.mutex);
      to_ask.swap(all.to_ask);
    }
    for (auto& lookup : to_ask) {
      const auto now = Clock::now();
      Resolver& resolver = resolver_for(resolvers, servers, servers_changed, now);
      auto& asking = resolver.asked.emplace_back(
          std::make_unique<Asking>(Asking{.lookup = std::move(lookup), .give_up_at = later(now, longest)}));
      if (resolver.channel)
        ares_getaddrinfo(resolver.channel, asking->lookup->name.c_str(), nullptr, &kStreamAddresses, on_answer,
                         asking.get());
      else
        on_answer(asking.get(), ARES_ENOMEM, 0, nullptr);
    }

    // Lookups answered or past their limit free their place; the names waiting for it are asked next round.
    // Resolvers whose every name has freed its place, and that take no more, are ended.
    auto now = Clock::now();
    bool freed = false;
    for (const auto& resolver : resolvers) {
      const bool servers_gone = resolver->servers != servers_changed;
      for (const auto& asking : resolver->asked) {
        if (asking->freed || (!asking->answered && asking->give_up_at > now && !servers_gone)) continue;
        const std::lock_guard lock(all.mutex);
        if (!asking->answered) end(all, *asking->lookup, std::nullopt, now);
        give_back_place(all, *asking->lookup, now);
        asking->freed = true;
        freed = true;
      }
    }
    std::erase_if(resolvers, [&](const std::unique_ptr<Resolver>& resolver) {
      if (resolver->servers == servers_changed && resolver->takes_names_until > now) return false;
      if (!std::ranges::all_of(resolver->asked, &Asking::freed)) return false;
      // Ending the resolver ends what it still asks, whatever the name servers do: its sockets are closed.
      if (resolver->channel) ares_destroy(resolver->channel);
      return true;
    });
    if (freed) continue;
    {
      const std::lock_guard lock(all.mutex);
      if (all.servers_settled != servers_changed) {
        all.servers_settled = servers_changed;
        all.settled.notify_all();
      }
    }

    polled.assign(1, pollfd{all.wake_fd, POLLIN, 0});
    polled_by.assign(1, nullptr);
    auto wait = std::chrono::milliseconds(60'000);
    const auto wait_until = [&](Clock::time_point at) {
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(std::max(at - now, Clock::duration::zero())));
    };
    for (const auto& resolver : resolvers) {
      if (!resolver->channel) continue;
      ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
      const int which = ares_getsock(resolver->channel, sockets, ARES_GETSOCK_MAXNUM);
      for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
        const short events = static_cast<short>((ARES_GETSOCK_READABLE(which, i) ? POLLIN : 0) |
                                                (ARES_GETSOCK_WRITABLE(which, i) ? POLLOUT : 0));
        if (events == 0) continue;
        polled.push_back(pollfd{sockets[i], events, 0});
        polled_by.push_back(resolver->channel);
      }
      timeval most{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
      timeval next{};
      if (const timeval* t = ares_timeout(resolver->channel, &most, &next))
        wait = std::min(wait, std::chrono::milliseconds(t->tv_sec * 1000 + (t->tv_usec + 999) / 1000));
      if (resolver->takes_names_until > now) wait_until(resolver->takes_names_until);
      for (const auto& asking : resolver->asked)
        if (!asking->freed) wait_until(asking->give_up_at);
    }
    ::poll(polled.data(), polled.size(), static_cast<int>(wait.count()));
    if (polled[0].revents & POLLIN) {
      std::uint64_t count = 0;
      (void)!::read(all.wake_fd, &count, sizeof count);
    }
    for (std::size_t i = 1; i < polled.size(); ++i) {
      const short got = polled[i].revents;
      if (got == 0) continue;
      ares_process_fd(polled_by[i], (got & (POLLIN | POLLERR | POLLHUP)) ? polled[i].fd : ARES_SOCKET_BAD,
                      (got & (POLLOUT | POLLERR | POLLHUP)) ? polled[i].fd : ARES_SOCKET_BAD);
    }
    // The resolvers' own time limits: a name server that does not answer is asked again, or the next one.
    for (const auto& resolver : resolvers)
      if (resolver->channel) ares_process_fd(resolver->channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
  }
}

// Hands a new lookup to the lookups' thread, started on the first one. Without a thread, the lookup ends at
// once and the next caller tries again.
void start(Lookups& all, const std::shared_ptr<Lookup>& lookup, Clock::time_point now) {
  if (!all.thread_started) {
    static const bool library = ares_library_init(ARES_LIB_INIT_ALL) == ARES_SUCCESS;
    if (all.wake_fd < 0) all.wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    try {
      if (!library || all.wake_fd < 0) throw std::runtime_error("no resolver");
      if (all.starter)
        all.starter(run_lookups);
      else
        std::thread(run_lookups).detach();
      all.thread_started = true;
    } catch (...) {
      end(all, *lookup, std::nullopt, now);
      return;
    }
  }
  all.arrived.push_back(lookup);
  wake_thread(all);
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
  auto lookup = std::make_shared<Lookup>(
      Lookup{.name = std::string(name), .domain = domain_of(name), .started = now, .wanted_until = now});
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
    // lookup that hangs is not made to wait the whole limit again. However long a caller would wait, a name
    // is given up on within its lookup's limit and its wait for a place.
    limit = std::min(limit, 2 * all.limits.longest);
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

void set_name_servers(std::string servers) {
  Lookups& all = lookups();
  std::unique_lock lock(all.mutex);
  all.servers = std::move(servers);
  // What other name servers answered is not kept, and what they were asked is ended.
  all.by_name.clear();
  const std::uint64_t change = ++all.servers_changed;
  if (!all.thread_started) return;
  wake_thread(all);
  all.settled.wait_for(lock, std::chrono::seconds(10), [&] { return all.servers_settled >= change; });
}

void set_lookup_thread_starter(LookupThreadStarter starter) {
  Lookups& all = lookups();
  const std::lock_guard lock(all.mutex);
  all.starter = std::move(starter);
}

}  // namespace kavelo
