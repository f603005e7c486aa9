#include "platform/host_lookup.hpp"

#include <ares.h>
#include <libpsl.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <unordered_map>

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

std::string lower_case(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view without_final_dots(std::string_view name) {
  while (name.ends_with('.')) name.remove_suffix(1);
  return name;
}

// The system's public suffix list: the newer of the file the system keeps up to date and the one built into
// the library. Never freed.
const psl_ctx_t* public_suffixes() {
  static const psl_ctx_t* const list = [] {
    const psl_ctx_t* latest = psl_latest(nullptr);
    return latest ? latest : psl_builtin();
  }();
  return list;
}

// One hosts-file name's addresses, in the file's order.
using HostsTable = std::unordered_map<std::string, HostAddresses>;

HostsTable parse_hosts_file(std::istream& in) {
  HostsTable table;
  for (std::string line; std::getline(in, line);) {
    if (const auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string address;
    if (!(words >> address)) continue;
    sockaddr_storage s{};
    auto& v4 = reinterpret_cast<sockaddr_in&>(s);
    auto& v6 = reinterpret_cast<sockaddr_in6&>(s);
    if (::inet_pton(AF_INET, address.c_str(), &v4.sin_addr) == 1)
      v4.sin_family = AF_INET;
    else if (::inet_pton(AF_INET6, address.c_str(), &v6.sin6_addr) == 1)
      v6.sin6_family = AF_INET6;
    else
      continue;
    for (std::string name; words >> name;) {
      HostAddresses& addresses = table[lower_case(without_final_dots(name))];
      const bool known = std::ranges::any_of(addresses, [&](const sockaddr_storage& a) {
        return a.ss_family == s.ss_family && std::memcmp(&a, &s, sizeof s) == 0;
      });
      if (!known) addresses.push_back(s);
    }
  }
  return table;
}

// The hosts file, read into a table when first asked and again only when the file's time or size changed.
// Under name servers set for tests, the hosts file is the one CARES_HOSTS names.
struct HostsFile {
  std::mutex mutex;
  bool for_tests = false;
  std::string path;
  std::optional<std::tuple<dev_t, ino_t, off_t, std::int64_t, long>> read_as;  // what the table was read from
  HostsTable table;

  std::optional<HostAddresses> find(std::string_view name) {
    const std::string key = lower_case(without_final_dots(name));
    const std::lock_guard lock(mutex);
    const char* from_env = for_tests ? std::getenv("CARES_HOSTS") : nullptr;
    const std::string now_path = from_env ? from_env : "/etc/hosts";
    struct stat st {};
    std::optional<std::tuple<dev_t, ino_t, off_t, std::int64_t, long>> file;
    if (::stat(now_path.c_str(), &st) == 0)
      file.emplace(st.st_dev, st.st_ino, st.st_size, static_cast<std::int64_t>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec);
    if (now_path != path || file != read_as) {
      std::ifstream in(now_path);
      table = in ? parse_hosts_file(in) : HostsTable();
      path = now_path;
      read_as = file;
    }
    auto it = table.find(key);
    if (it == table.end()) return std::nullopt;
    return it->second;
  }
};
HostsFile& hosts_file() {
  static auto* file = new HostsFile;
  return *file;
}

// One lookup of a name: waiting for a place, asked of the name servers, or ended (answered, or not).
struct Lookup;
using Queue = std::list<std::shared_ptr<Lookup>>;
struct Lookup {
  std::string name;
  std::string domain;
  Clock::time_point started;
  std::optional<Answer> answer;
  NoAddresses why_none = NoAddresses::NoAnswer;  // when ended without an answer
  Clock::time_point answered;
  bool ended = false;
  bool holds_place = false;
  bool queued = false;
  Queue::iterator in_queue;
  // Holds its place though nobody waits for it, within the share such lookups may keep.
  bool unwaited = false;
  // The name's answer before this lookup, for the callers that never wait.
  std::optional<Answer> last;
  Clock::time_point last_answered;
  std::vector<std::shared_ptr<Wake>> waiting;
};

// Every name's lookup. Never destroyed: the lookups' thread runs until the process ends.
struct Lookups {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<Lookup>, std::less<>> by_name;
  // The answered lookups of `by_name`, by the time of their answer: those past use are let go from the front.
  std::multimap<Clock::time_point, std::shared_ptr<Lookup>> by_answer_time;
  // For the lookups' thread: names given a place to ask.
  std::vector<std::shared_ptr<Lookup>> to_ask;
  // Waiting for a place, oldest first.
  Queue queue;
  // Places taken, of them those nobody waits for, and names waiting, in all and by domain.
  std::size_t asking = 0;
  std::size_t unwaited = 0;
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

[[noreturn]] void run_lookups();

void count_down(std::map<std::string, std::size_t, std::less<>>& counts, const std::string& key) {
  auto it = counts.find(key);
  if (it != counts.end() && --it->second == 0) counts.erase(it);
}

std::size_t count_of(const std::map<std::string, std::size_t, std::less<>>& counts, const std::string& key) {
  auto it = counts.find(key);
  return it == counts.end() ? 0 : it->second;
}

void unqueue(Lookups& all, Lookup& lookup) {
  if (!lookup.queued) return;
  all.queue.erase(lookup.in_queue);
  lookup.queued = false;
  count_down(all.waiting_in, lookup.domain);
}

// Ends a lookup and tells whoever waits for it; `answer` is nothing when there is none, for `why`. Its place,
// when it holds one, is given back by release_place.
void end(Lookups& all, Lookup& lookup, std::optional<Answer> answer, Clock::time_point now,
         NoAddresses why = NoAddresses::NoAnswer) {
  if (lookup.ended) return;
  lookup.ended = true;
  lookup.answer = std::move(answer);
  lookup.why_none = why;
  lookup.answered = now;
  unqueue(all, lookup);
  if (lookup.unwaited) {
    lookup.unwaited = false;
    --all.unwaited;
  }
  for (const auto& wake : lookup.waiting) wake->try_send(boost::system::error_code{});
  lookup.waiting.clear();
  auto it = all.by_name.find(lookup.name);
  if (it == all.by_name.end() || it->second.get() != &lookup) return;
  // A lookup without an answer is not kept: the next caller starts the name's lookup afresh.
  if (!lookup.answer)
    all.by_name.erase(it);
  else
    all.by_answer_time.emplace(now, it->second);
}

void wake_thread(const Lookups& all) {
  const std::uint64_t one = 1;
  if (all.wake_fd >= 0) (void)!::write(all.wake_fd, &one, sizeof one);
}

bool has_place(const Lookups& all, const Lookup& lookup) {
  return all.asking < all.limits.most_at_once && count_of(all.asking_in, lookup.domain) < all.limits.most_per_domain;
}

void take_place(Lookups& all, const std::shared_ptr<Lookup>& lookup) {
  ++all.asking;
  ++all.asking_in[lookup->domain];
  lookup->holds_place = true;
  all.to_ask.push_back(lookup);
  wake_thread(all);
}

// A place was freed: the names waiting that now have one are asked, oldest first. (A name waits only while a
// caller waits for it.)
void release_place(Lookups& all, Lookup& lookup) {
  if (!lookup.holds_place) return;
  lookup.holds_place = false;
  --all.asking;
  count_down(all.asking_in, lookup.domain);
  for (auto it = all.queue.begin(); it != all.queue.end() && all.asking < all.limits.most_at_once;) {
    const std::shared_ptr<Lookup> next = *it++;
    if (!has_place(all, *next)) continue;
    unqueue(all, *next);
    take_place(all, next);
  }
}

// Starts the lookups' thread, on the first lookup that needs it; false when it cannot be started.
bool thread_running(Lookups& all) {
  if (all.thread_started) return true;
  static const bool library = ares_library_init(ARES_LIB_INIT_ALL) == ARES_SUCCESS;
  if (all.wake_fd < 0) all.wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (!library || all.wake_fd < 0) return false;
  try {
    if (all.starter)
      all.starter(run_lookups);
    else
      std::thread(run_lookups).detach();
  } catch (...) {
    return false;
  }
  all.thread_started = true;
  return true;
}

// A new lookup: asked of the name servers when there is a place for it, else in turn while a caller waits
// for it, else not at all (NoPlace). One that nobody waits for is asked only within their share of the
// places. Without a thread, it ends at once and the next caller tries again.
void place(Lookups& all, const std::shared_ptr<Lookup>& lookup, Clock::time_point now) {
  const bool waited = !lookup->waiting.empty();
  if (!thread_running(all)) return end(all, *lookup, std::nullopt, now);
  if (has_place(all, *lookup) && (waited || all.unwaited < all.limits.most_unwaited)) {
    if (!waited) {
      lookup->unwaited = true;
      ++all.unwaited;
    }
    return take_place(all, lookup);
  }
  if (waited && all.queue.size() < all.limits.most_waiting &&
      count_of(all.waiting_in, lookup->domain) < all.limits.most_waiting_per_domain) {
    lookup->in_queue = all.queue.insert(all.queue.end(), lookup);
    lookup->queued = true;
    ++all.waiting_in[lookup->domain];
    return;
  }
  end(all, *lookup, std::nullopt, now, NoAddresses::NoPlace);
}

// A caller stops waiting. A lookup that nobody waits for any more gives up its turn; it keeps its place
// only within the share of such lookups, else it is ended and its place freed at once (what the name servers
// still say of it is not heard).
void leave(Lookups& all, Lookup& lookup, const std::shared_ptr<Wake>& wake, Clock::time_point now) {
  std::erase(lookup.waiting, wake);
  if (!lookup.waiting.empty() || lookup.ended) return;
  if (lookup.queued) return end(all, lookup, std::nullopt, now);
  if (!lookup.holds_place || lookup.unwaited) return;
  if (all.unwaited < all.limits.most_unwaited) {
    lookup.unwaited = true;
    ++all.unwaited;
    return;
  }
  end(all, lookup, std::nullopt, now);
  release_place(all, lookup);
  // Its resolver may be ended sooner.
  wake_thread(all);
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

// A resolver that asks the name servers alone (the hosts file is read by the lookups themselves).
ares_channel new_resolver(const std::string& servers) {
  ares_options options{};
  options.lookups = const_cast<char*>("b");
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

// A name asked of the name servers, on the lookups' thread. Its lookup holds its place until it is answered,
// given up on at its limit, or let go by its callers, whichever comes first.
struct Asking {
  std::shared_ptr<Lookup> lookup;
  Clock::time_point give_up_at;
  bool answered = false;  // the resolver has called back
};

// The names asked within a moment of each other share a resolver and its sockets, so that a lookup costs no
// descriptor of its own and the places can be many more than the descriptors a program may hold. A resolver
// takes no new names after that moment and is ended, its sockets closed, once every name it was given has
// freed its place: a name server that never answers holds its sockets no longer than the lookups' limit and
// the moment. What an ended resolver was still asking ends with it.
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
  // A lookup given up on is already ended; what its resolver says of it afterwards changes nothing. The place
  // is freed with the answer: a caller told of it may ask its next name at once, and finds the place free.
  end(all, *asking.lookup, std::move(answer), Clock::now());
  release_place(all, *asking.lookup);
}

// The resolver that takes a name asked now: the newest, while it takes names and asks the name servers of
// now; else a new one.
Resolver& resolver_for(std::vector<std::unique_ptr<Resolver>>& resolvers, const std::string& servers,
                       std::uint64_t servers_changed, Clock::time_point now) {
  if (resolvers.empty() || !resolvers.back()->channel || resolvers.back()->servers != servers_changed ||
      resolvers.back()->takes_names_until <= now) {
    auto fresh = std::make_unique<Resolver>();
    fresh->channel = new_resolver(servers);
    fresh->servers = servers_changed;
    fresh->takes_names_until = later(now, kResolverTakesNamesFor);
    resolvers.push_back(std::move(fresh));
  }
  return *resolvers.back();
}

// The lookups' thread: asks the name servers for the names given a place, and ends each lookup at its limit.
// It never waits on anything but its sockets, its clock and new names.
[[noreturn]] void run_lookups() {
  Lookups& all = lookups();
  std::vector<std::unique_ptr<Resolver>> resolvers;
  std::vector<std::unique_ptr<Resolver>> ending;
  std::vector<pollfd> polled;
  std::vector<ares_channel> polled_by;
  for (;;) {
    std::vector<std::shared_ptr<Lookup>> to_ask;
    std::string servers;
    std::uint64_t servers_changed = 0;
    std::chrono::milliseconds longest;
    {
      const std::lock_guard lock(all.mutex);
      // A name whose callers let go of it before it was asked is not asked.
      for (auto& lookup : all.to_ask)
        if (lookup->holds_place) to_ask.push_back(std::move(lookup));
      all.to_ask.clear();
      servers = all.servers;
      servers_changed = all.servers_changed;
      longest = all.limits.longest;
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

    // Lookups past their limit free their place (those answered freed it with their answer); the names waiting
    // for it are asked next round.
    // Resolvers whose every name has freed its place, and that take no more, are ended.
    auto now = Clock::now();
    bool freed = false;
    {
      const std::lock_guard lock(all.mutex);
      for (auto& resolver : resolvers) {
        const bool servers_gone = resolver->servers != servers_changed;
        bool all_freed = true;
        for (const auto& asking : resolver->asked) {
          Lookup& lookup = *asking->lookup;
          if (!lookup.holds_place) continue;
          if (!asking->answered && asking->give_up_at > now && !servers_gone) {
            all_freed = false;
            continue;
          }
          end(all, lookup, std::nullopt, now);
          release_place(all, lookup);
          freed = true;
        }
        if (all_freed && (servers_gone || resolver->takes_names_until <= now)) ending.push_back(std::move(resolver));
      }
    }
    std::erase(resolvers, nullptr);
    // Ending a resolver ends what it still asks, whatever the name servers do: its sockets are closed. (Its
    // callbacks take the lock.)
    for (const auto& resolver : ending)
      if (resolver->channel) ares_destroy(resolver->channel);
    ending.clear();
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
        if (!asking->answered) wait_until(asking->give_up_at);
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

// The name's lookup that a caller at `now` shares: the one under way, or one answered not long ago; else a
// new one (`fresh`, to be placed), which keeps the name's last answer. Answers past any use are let go first,
// oldest first, so that a lookup costs no more for the names of the last minute.
std::shared_ptr<Lookup> lookup_of(Lookups& all, std::string_view name, Clock::time_point now, bool& fresh) {
  const auto keep = all.limits.keep_answer;
  const auto serve_last = std::max(all.limits.serve_last, keep);
  while (!all.by_answer_time.empty() && now - all.by_answer_time.begin()->first > serve_last) {
    const auto oldest = all.by_answer_time.begin();
    if (auto it = all.by_name.find(oldest->second->name); it != all.by_name.end() && it->second == oldest->second)
      all.by_name.erase(it);
    all.by_answer_time.erase(oldest);
  }
  auto it = all.by_name.find(name);
  fresh = false;
  if (it != all.by_name.end() && (!it->second->ended || now - it->second->answered <= keep)) return it->second;
  fresh = true;
  auto lookup = std::make_shared<Lookup>(
      Lookup{.name = std::string(name), .domain = lookup_domain_of(name), .started = now});
  if (it != all.by_name.end()) {
    lookup->last = it->second->answer;
    lookup->last_answered = it->second->answered;
    it->second = lookup;
  } else {
    all.by_name.emplace(std::string(name), lookup);
  }
  return lookup;
}

HostAnswer none(const Lookup& lookup) {
  return std::unexpected(lookup.ended ? lookup.why_none : NoAddresses::NotKnownYet);
}

}  // namespace

std::string_view no_addresses_text(NoAddresses why) {
  switch (why) {
    case NoAddresses::NotFound: return "no such name";
    case NoAddresses::NotKnownYet: return "no answer from the name servers yet";
    case NoAddresses::NoAnswer: return "no answer from the name servers within the lookup's limit";
    case NoAddresses::NoPlace: return "not looked up: too many names are being looked up at once";
  }
  return "no address";
}

std::string lookup_domain_of(std::string_view name) {
  const std::string lower = lower_case(without_final_dots(name));
  const bool plain = std::ranges::all_of(lower, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
  });
  const psl_ctx_t* list = public_suffixes();
  const char* domain = plain && list ? psl_registrable_domain(list, lower.c_str()) : nullptr;
  return domain ? std::string(domain) : std::string();
}

HostAnswer host_answer_now(std::string_view name, std::uint16_t port) {
  if (auto at_once = answered_at_once(name, port)) return *at_once;
  if (auto in_file = hosts_file().find(name)) return with_port(*in_file, port);
  Lookups& all = lookups();
  const std::lock_guard lock(all.mutex);
  const auto now = Clock::now();
  bool fresh = false;
  const auto lookup = lookup_of(all, name, now, fresh);
  if (fresh) place(all, lookup, now);
  if (lookup->answer) return with_port(*lookup->answer, port);
  if (lookup->last && now - lookup->last_answered <= std::max(all.limits.serve_last, all.limits.keep_answer))
    return with_port(*lookup->last, port);
  return none(*lookup);
}

Task<HostAnswer> look_up_host(std::string name, std::uint16_t port, std::chrono::milliseconds limit,
                              std::optional<Clock::time_point> until) {
  if (auto at_once = answered_at_once(name, port)) co_return *at_once;
  if (auto in_file = hosts_file().find(name)) co_return with_port(*in_file, port);
  Lookups& all = lookups();
  const auto executor = co_await asio::this_coro::executor;
  const auto wake = std::make_shared<Wake>(executor, 1);
  std::shared_ptr<Lookup> lookup;
  Clock::time_point wait_until;
  {
    const std::lock_guard lock(all.mutex);
    const auto now = Clock::now();
    bool fresh = false;
    lookup = lookup_of(all, name, now, fresh);
    if (!fresh && lookup->ended) co_return lookup->answer ? with_port(*lookup->answer, port) : none(*lookup);
    // A caller waits from the start of the lookup it shares, not from its own: one that comes late to a
    // lookup that hangs is not made to wait the whole limit again. However long a caller would wait, a name
    // is given up on within its lookup's limit and its wait for a place.
    limit = std::min(limit, 2 * all.limits.longest);
    wait_until = std::min(later(lookup->started, limit), until.value_or(Clock::time_point::max()));
    lookup->waiting.push_back(wake);
    if (lookup->unwaited) {
      lookup->unwaited = false;
      --all.unwaited;
    }
    if (fresh) place(all, lookup, now);
    if (lookup->ended) co_return lookup->answer ? with_port(*lookup->answer, port) : none(*lookup);
  }
  // However this wait ends (also when its executor goes away with this frame), the lookup tells it nothing
  // more: the wake's executor may not outlive it. What the caller is told is how the lookup stood when its
  // wait ended; a lookup nobody waits for any more then lets go of its place.
  struct NoMoreWaiting {
    Lookups& all;
    Lookup& lookup;
    const std::shared_ptr<Wake>& wake;
    std::uint16_t port;
    HostAnswer& told;
    ~NoMoreWaiting() {
      const std::lock_guard lock(all.mutex);
      told = lookup.answer ? with_port(*lookup.answer, port) : none(lookup);
      leave(all, lookup, wake, Clock::now());
    }
  };
  HostAnswer told = std::unexpected(NoAddresses::NotKnownYet);
  {
    const NoMoreWaiting done{all, *lookup, wake, port, told};
    asio::steady_timer timer(executor, wait_until);
    using namespace asio::experimental::awaitable_operators;
    constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
    co_await (wake->async_receive(use_tuple) || timer.async_wait(use_tuple));
  }
  co_return told;
}

std::size_t host_lookups_kept() {
  Lookups& all = lookups();
  const std::lock_guard lock(all.mutex);
  return all.by_name.size();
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
  {
    HostsFile& file = hosts_file();
    const std::lock_guard lock(file.mutex);
    file.for_tests = !servers.empty();
  }
  Lookups& all = lookups();
  std::unique_lock lock(all.mutex);
  all.servers = std::move(servers);
  // What other name servers answered is not kept, and what they were asked is ended.
  all.by_name.clear();
  all.by_answer_time.clear();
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
