// A host name's addresses: the program's one lookup of names, for the web views' gate, the HTTP client, the page
// rights and the team upkeep alike, so that all of them take a name for the same addresses. The hosts file is
// read once, and again only when it changes, into a table that every caller reads at once: a hosts-file name
// never waits for a place nor on the lookups' thread. A name it does not hold is asked of the name servers of
// the system's resolver configuration, by a resolver that waits on no thread of ours: every lookup has a time
// limit of its own, at which it is ended and its place freed, whatever the name server does (the sockets it
// was asked over are closed a second later at most). No lookup waits on another: lookups under way are
// bounded per registrable domain (as the system's public suffix list has it), so that names that never answer
// hold up only their own domain, and in all far above what the program's callers hold at once (a lookup costs
// no descriptor of its own), so that names under many domains hold up no other. A lookup holds its place only
// while a caller waits for it, or, once its callers have gone, within a small share of the places: names
// nobody waits for any more never keep a fresh name from a place. A name's answer serves every caller for a
// few seconds. A caller waits on its own executor, never on a thread, and the main thread never waits at all.
#pragma once
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime.hpp"

namespace kavelo {

using HostAddresses = std::vector<sockaddr_storage>;

enum class NoAddresses {
  NotFound,     // the resolver answered that the name stands for no address
  NotKnownYet,  // no answer within the caller's wait; the lookup goes on, and its answer is kept for the next caller
  NoAnswer,     // the lookup ended without an answer: none came within its limit, or the resolver failed
  NoPlace,      // not looked up: every place it could have, and every turn, is taken
};
// Why a name has no addresses, in words fit for an error message ("no such name", ...).
std::string_view no_addresses_text(NoAddresses why);
// The domain a name's lookups count against: its registrable domain as the system's public suffix list has
// it, in lower case and without a final dot; "" for every name the list cannot judge (a public suffix
// itself, a name of one label, one that is not plain ASCII), which all share one domain.
std::string lookup_domain_of(std::string_view name);
using HostAnswer = std::expected<HostAddresses, NoAddresses>;

// Never waits. A literal address in any spelling the resolver reads without asking anyone ("127.1",
// "2130706433", "::1") and this computer's names (is_this_computers_name: 127.0.0.1, then ::1) are answered at
// once, and so is a name the hosts file holds; any other name by its kept answer (while a fresh one is under
// way, by the last one), else NotKnownYet, and its lookup is started so that a later ask has the answer: as one
// that nobody waits for, within the small share of the places such lookups may hold (else NoPlace).
HostAnswer host_answer_now(std::string_view name, std::uint16_t port);

// The addresses `name` stands for, each with `port`. Waits on the caller's executor until the answer, or
// `limit` from the start of the lookup it shares, or `until`, whichever comes first (NotKnownYet); a cancelled
// caller stops waiting at once, and a lookup that nobody waits for any more lets go of its turn and its place
// (beyond the small share that such lookups may keep).
Task<HostAnswer> look_up_host(std::string name, std::uint16_t port, std::chrono::milliseconds limit,
                              std::optional<std::chrono::steady_clock::time_point> until = std::nullopt);

// The names whose lookup is under way or whose answer is kept, now (for tests and figures).
std::size_t host_lookups_kept();

// The waits and bounds of the lookups. Tests shorten them (ScopedHostLookupLimits).
struct HostLookupLimits {
  // A name's answer serves every caller this long; a caller then waits for a fresh one.
  std::chrono::milliseconds keep_answer{10'000};
  // A caller that never waits is given the last answer this long, while a fresh one is under way.
  std::chrono::milliseconds serve_last{60'000};
  // A lookup that has no answer this long after it was sent is ended and frees its place; its callers are
  // told NotKnownYet, and the name's next caller asks afresh.
  std::chrono::milliseconds longest{15'000};
  // Lookups asked of the name servers at once, in all and for the names of one domain (lookup_domain_of);
  // a name beyond either waits in turn. In all, more than the web views' gate (its tunnels), the team proxy
  // (its places) and the clients can have under way together.
  std::size_t most_at_once = 4096;
  std::size_t most_per_domain = 16;
  // Of those, lookups that nobody waits for (their callers gone, or started by host_answer_now): one beyond
  // is ended at once and frees its place.
  std::size_t most_unwaited = 256;
  // Names waiting in turn, in all and of one domain; a name beyond either is answered NotKnownYet at once and
  // not looked up.
  std::size_t most_waiting = 1024;
  std::size_t most_waiting_per_domain = 64;
};
HostLookupLimits host_lookup_limits();
void set_host_lookup_limits(const HostLookupLimits& limits);
class ScopedHostLookupLimits {
 public:
  explicit ScopedHostLookupLimits(const HostLookupLimits& limits) : previous_(host_lookup_limits()) {
    set_host_lookup_limits(limits);
  }
  ~ScopedHostLookupLimits() { set_host_lookup_limits(previous_); }
  ScopedHostLookupLimits(const ScopedHostLookupLimits&) = delete;
  ScopedHostLookupLimits& operator=(const ScopedHostLookupLimits&) = delete;

 private:
  HostLookupLimits previous_;
};

// The name servers asked in place of the system's ("127.0.0.1:5353", comma-separated), with no search
// domains; empty for the system's configuration. For tests: a name server that stalls, or whose answers change.
void set_name_servers(std::string servers);
// How the lookups' thread is started (it may throw, as std::thread does when the system has no thread to
// give); an empty function for std::thread. For tests in which no thread can be started.
using LookupThreadStarter = std::function<void(std::function<void()> run)>;
void set_lookup_thread_starter(LookupThreadStarter starter);

}  // namespace kavelo
