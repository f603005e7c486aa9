// A host name's addresses, as the system's resolver gives them: the program's one lookup of names, for the web
// views' gate, the HTTP client, the page rights and the team upkeep alike, so that all of them take a name for
// the same addresses. No lookup waits on another: each name is looked up on a thread of its own (a bounded
// number at once, the others in turn), and its answer serves every caller for a few seconds. A caller waits
// on its own executor, never on a thread, and the main thread never waits at all.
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
  NotKnownYet,  // no answer within the wait; the lookup goes on, and its answer is kept for the next caller
};
using HostAnswer = std::expected<HostAddresses, NoAddresses>;

// Never waits. A literal address in any spelling the resolver reads without asking anyone ("127.1",
// "2130706433", "::1") and this computer's names (is_this_computers_name: 127.0.0.1, then ::1) are answered at
// once; a name by its kept answer (while a fresh one is under way, by the last one), else NotKnownYet, and its
// lookup is started so that a later ask has the answer.
HostAnswer host_answer_now(std::string_view name, std::uint16_t port);

// The addresses `name` stands for, each with `port`. Waits on the caller's executor until the answer, or
// `limit` from the start of the lookup it shares, or `until`, whichever comes first (NotKnownYet); a cancelled
// caller stops waiting at once.
Task<HostAnswer> look_up_host(std::string name, std::uint16_t port, std::chrono::milliseconds limit,
                              std::optional<std::chrono::steady_clock::time_point> until = std::nullopt);

// The waits and bounds of the lookups. Tests shorten them (ScopedHostLookupLimits).
struct HostLookupLimits {
  // A name's answer serves every caller this long; a caller then waits for a fresh one.
  std::chrono::milliseconds keep_answer{10'000};
  // A caller that never waits is given the last answer this long, while a fresh one is under way.
  std::chrono::milliseconds serve_last{60'000};
  // Lookups under way at once, each on a thread; further names wait in turn for one of those threads.
  std::size_t most_at_once = 128;
  // Names waiting for a thread; a name beyond them is answered NotKnownYet at once and not looked up.
  std::size_t most_waiting = 1024;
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

// What answers a name in place of the system's resolver, on a lookup's thread (nothing: the name stands for
// no address); an empty function for the system's. For tests: a resolver that hangs, or whose answers change.
using HostResolver = std::function<std::optional<HostAddresses>(const std::string& name)>;
void set_host_resolver(HostResolver resolver);
// How a lookup's thread is started (it may throw, as std::thread does when the system has no thread to
// give); an empty function for std::thread. For tests in which no thread can be started.
using LookupThreadStarter = std::function<void(std::function<void()> run)>;
void set_lookup_thread_starter(LookupThreadStarter starter);

}  // namespace kavelo
