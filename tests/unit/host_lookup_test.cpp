#include "platform/host_lookup.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "support/fake_resolver.hpp"

namespace kavelo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::FakeResolver;
using testing::ipv4_address;
using testing::run_task;

std::uint16_t port_of(const sockaddr_storage& s) {
  return ntohs(s.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(s).sin_port
                                      : reinterpret_cast<const sockaddr_in6&>(s).sin6_port);
}

bool is_loopback(const sockaddr_storage& s) {
  if (s.ss_family == AF_INET) return ntohl(reinterpret_cast<const sockaddr_in&>(s).sin_addr.s_addr) >> 24 == 127;
  return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6&>(s).sin6_addr);
}

std::string shown(const HostAnswer& answer) {
  if (!answer) {
    switch (answer.error()) {
      case NoAddresses::NotFound: return "not found";
      case NoAddresses::NotKnownYet: return "not known yet";
      case NoAddresses::NoAnswer: return "no answer";
      case NoAddresses::NoPlace: return "no place";
    }
  }
  std::string out;
  for (const auto& s : *answer) {
    char text[INET6_ADDRSTRLEN] = {};
    if (s.ss_family == AF_INET)
      ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(s).sin_addr, text, sizeof text);
    else
      ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(s).sin6_addr, text, sizeof text);
    out += (out.empty() ? "" : " ") + std::string(text) + ":" + std::to_string(port_of(s));
  }
  return out;
}

HostAnswer look_up(const std::string& name, std::uint16_t port, std::chrono::milliseconds limit) {
  return run_task(look_up_host(name, port, limit));
}

// Callers that each wait for a name on a loop of their own, until told (or until the name servers are changed,
// which ends every lookup); they go away with this, which stops the waits of those still waiting.
class Callers {
 public:
  Callers() : thread_([this] { run_guarded(io_, "callers"); }) {}
  ~Callers() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  void wait_for(const std::string& name) {
    asio::co_spawn(io_, [this, name]() -> Task<void> {
      (void)co_await look_up_host(name, 80, std::chrono::hours(1));
      ++told_;
    }, asio::detached);
  }
  // How many were told, once `n` were or 10 s passed.
  int told(int n) {
    for (int k = 0; k < 2000 && told_ < n; ++k) std::this_thread::sleep_for(5ms);
    return told_;
  }

 private:
  asio::io_context io_{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::atomic<int> told_{0};
  std::thread thread_;
};

// A name's answer is shared by the callers that ask at once and by those that ask soon after, each with the
// port it asked for.
TEST(HostLookup, EveryCallerGetsTheNamesAddressesWithItsOwnPort) {
  FakeResolver resolver;
  resolver.answer_with("shared.test", HostAddresses{ipv4_address("127.0.0.9")});
  std::vector<HostAnswer> answers(8);
  std::vector<std::thread> callers;
  for (std::size_t i = 0; i < answers.size(); ++i)
    callers.emplace_back([&, i] { answers[i] = look_up("shared.test", static_cast<std::uint16_t>(8000 + i), 2s); });
  for (auto& caller : callers) caller.join();
  answers.push_back(look_up("shared.test", 9999, 2s));
  answers.push_back(host_answer_now("shared.test", 9999));
  for (std::size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(answers[i]);
    ASSERT_FALSE(answers[i]->empty());
    const std::uint16_t port = i < 8 ? static_cast<std::uint16_t>(8000 + i) : 9999;
    for (const auto& address : *answers[i]) {
      EXPECT_TRUE(is_loopback(address));
      EXPECT_EQ(port_of(address), port);
    }
  }
  EXPECT_EQ(resolver.asked("shared.test"), 1);
}

TEST(HostLookup, NothingForANameThatDoesNotResolve) {
  FakeResolver resolver;
  EXPECT_EQ(shown(look_up("no-such-host.invalid", 80, 2s)), "not found");
  EXPECT_EQ(resolver.asked("no-such-host.invalid"), 1);
  EXPECT_EQ(shown(look_up("", 80, 2s)), "not found");
}

// This computer's names, in each of their forms, and literal addresses are answered without asking a resolver
// (the one that is asked here would hang), and by the caller that never waits as well.
TEST(HostLookup, ThisComputersNamesAndLiteralAddressesNeedNoResolver) {
  FakeResolver resolver;
  const std::pair<const char*, const char*> cases[] = {
      {"localhost", "127.0.0.1:80 ::1:80"},      {"LocalHost", "127.0.0.1:80 ::1:80"},
      {"localhost.", "127.0.0.1:80 ::1:80"},     {"LOCALHOST..", "127.0.0.1:80 ::1:80"},
      {"chat.localhost", "127.0.0.1:80 ::1:80"}, {"a.b.Localhost.", "127.0.0.1:80 ::1:80"},
      {"127.1", "127.0.0.1:80"},                 {"2130706433", "127.0.0.1:80"},
      {"::1", "::1:80"},                         {"198.51.100.7", "198.51.100.7:80"},
  };
  for (const auto& [name, addresses] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(shown(host_answer_now(name, 80)), addresses);
    EXPECT_EQ(shown(look_up(name, 80, 2s)), addresses);
    EXPECT_EQ(resolver.asked(name), 0);
  }
  // Names that only end like one of them are asked of the resolver.
  for (const char* name : {"slow-notlocalhost", "slow-localhost.example"}) {
    EXPECT_EQ(shown(host_answer_now(name, 80)), "not known yet") << name;
    for (int i = 0; i < 200 && resolver.asked(name) == 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(resolver.asked(name), 1) << name;
  }
}

// A caller waits at most its limit from the start of the lookup it shares: one that comes after another
// caller gave up on a name that hangs is answered at once, not made to wait the whole limit again.
TEST(HostLookup, ACallerWaitsFromTheStartOfTheLookupItShares) {
  FakeResolver resolver;
  const auto first_start = Clock::now();
  EXPECT_EQ(shown(look_up("slow-shared.test", 80, 1000ms)), "not known yet");
  EXPECT_GE(Clock::now() - first_start, 1000ms);
  std::this_thread::sleep_for(300ms);
  const auto second_start = Clock::now();
  EXPECT_EQ(shown(look_up("slow-shared.test", 80, 1000ms)), "not known yet");
  EXPECT_LT(Clock::now() - second_start, 500ms) << "the second caller waited its limit over again";
  EXPECT_EQ(resolver.asked("slow-shared.test"), 1);
}

// An answer serves for its time, then a caller gets a fresh one: a name the hosts file gained is found.
TEST(HostLookup, AnAnswerIsKeptForItsTimeOnly) {
  const ScopedHostLookupLimits limits({.keep_answer = 300ms, .serve_last = 5000ms});
  FakeResolver resolver;
  EXPECT_EQ(shown(look_up("added.test", 80, 2s)), "not found");
  resolver.answer_with("added.test", HostAddresses{ipv4_address("127.0.0.5")});
  EXPECT_EQ(shown(look_up("added.test", 80, 2s)), "not found") << "an answer serves for its time";
  EXPECT_EQ(resolver.asked("added.test"), 1);
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(shown(look_up("added.test", 80, 2s)), "127.0.0.5:80");
  EXPECT_EQ(resolver.asked("added.test"), 2);
}

// The caller that never waits (the main thread) is answered at once while its name hangs, and finds the
// answer once it came; while a fresh answer is under way later, it is given the last one.
TEST(HostLookup, TheCallerThatNeverWaitsIsAnsweredAtOnceAndFindsTheAnswerLater) {
  const ScopedHostLookupLimits limits({.keep_answer = 200ms, .serve_last = 5000ms});
  std::optional<FakeResolver> resolver(std::in_place);
  resolver->answer_with("slow-main.test", HostAddresses{ipv4_address("127.0.0.6")});
  const auto start = Clock::now();
  EXPECT_EQ(shown(host_answer_now("slow-main.test", 80)), "not known yet");
  EXPECT_EQ(shown(host_answer_now("slow-main.test", 80)), "not known yet");
  EXPECT_LT(Clock::now() - start, 1s);
  for (int i = 0; i < 200 && resolver->hanging() == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(resolver->asked("slow-main.test"), 1);
  resolver->release();
  HostAnswer found = std::unexpected(NoAddresses::NotKnownYet);
  for (int i = 0; i < 400 && !found; ++i, std::this_thread::sleep_for(5ms)) found = host_answer_now("slow-main.test", 81);
  EXPECT_EQ(shown(found), "127.0.0.6:81");
  // The answer's time passes and the name hangs again: the last answer stands while the fresh one is awaited.
  resolver->hold_again();
  resolver->answer_with("slow-main.test", HostAddresses{ipv4_address("127.0.0.7")});
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(shown(host_answer_now("slow-main.test", 82)), "127.0.0.6:82");
  resolver->release();
  found = std::unexpected(NoAddresses::NotKnownYet);
  for (int i = 0; i < 400 && shown(found) != "127.0.0.7:82"; ++i, std::this_thread::sleep_for(5ms))
    found = host_answer_now("slow-main.test", 82);
  EXPECT_EQ(shown(found), "127.0.0.7:82");
}

// Lookups under way at once are bounded; other names wait in turn, and one that nobody waits for any more
// when its turn comes is not looked up. Beyond the names that may wait, a name is answered at once.
TEST(HostLookup, LookupsUnderWayAreBoundedAndTheRestWaitTheirTurn) {
  const ScopedHostLookupLimits limits({.most_at_once = 2, .most_waiting = 1});
  FakeResolver resolver;
  resolver.answer_with("turn.test", HostAddresses{ipv4_address("127.0.0.8")});
  std::vector<std::thread> callers;
  std::vector<HostAnswer> answers(2);
  for (int i = 0; i < 2; ++i)
    callers.emplace_back([&, i] { answers[i] = look_up("slow-" + std::to_string(i) + ".bounded.test", 80, 10s); });
  for (int i = 0; i < 400 && resolver.hanging() < 2; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(resolver.hanging(), 2);
  // Two wait in turn, one after the other: one whose caller gives up, which frees its turn, and one whose
  // caller waits on.
  EXPECT_EQ(shown(look_up("given-up.test", 80, 100ms)), "not known yet");
  HostAnswer in_turn;
  callers.emplace_back([&] { in_turn = look_up("turn.test", 80, 10s); });
  std::this_thread::sleep_for(100ms);  // its caller waits for its turn
  // No room to wait: answered at once, and not looked up.
  const auto start = Clock::now();
  EXPECT_EQ(shown(look_up("no-room.test", 80, 10s)), "no place");
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(resolver.asked("turn.test"), 0);
  EXPECT_EQ(resolver.hanging(), 2);
  resolver.release();
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(shown(in_turn), "127.0.0.8:80");
  EXPECT_EQ(shown(answers[0]), "not found");
  EXPECT_EQ(resolver.asked("given-up.test"), 0);
  EXPECT_EQ(resolver.asked("no-room.test"), 0);
}

// A lookup that gets no answer ends at its own limit, whatever its callers would wait, and frees its place: a
// name server that never answers over UDP, and one that says "truncated" and then never answers over TCP, hold
// no place from the next name. The resolver's connection is closed with it.
TEST(HostLookup, ALookupWithNoAnswerEndsAtItsLimitAndFreesItsPlace) {
  for (const char* kind : {"slow", "stall"}) {
    SCOPED_TRACE(kind);
    const ScopedHostLookupLimits limits({.longest = 300ms, .most_at_once = 2});
    FakeResolver resolver;
    resolver.answer_with("next.good.test", HostAddresses{ipv4_address("127.0.0.3")});
    std::vector<std::thread> callers;
    std::vector<HostAnswer> answers(2);
    for (int i = 0; i < 2; ++i)
      callers.emplace_back([&, i] {
        answers[i] = look_up(std::string(kind) + "-" + std::to_string(i) + ".domain" + std::to_string(i) + ".test", 80, 60s);
      });
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(shown(answers[0]), "no answer");
    EXPECT_EQ(shown(answers[1]), "no answer");
    // Nothing was answered: the lookups were ended on this side.
    if (std::string_view(kind) == "slow") {
      EXPECT_EQ(resolver.hanging(), 2);
    } else {
      EXPECT_GE(resolver.stalled_connections(), 1);
      for (int i = 0; i < 400 && resolver.closed_connections() < resolver.stalled_connections(); ++i)
        std::this_thread::sleep_for(5ms);
      EXPECT_EQ(resolver.closed_connections(), resolver.stalled_connections()) << "the resolver's connection was kept";
    }
    EXPECT_EQ(shown(look_up("next.good.test", 80, 5s)), "127.0.0.3:80");
  }
}

// A name the hosts file holds is answered from it while every place is taken by names that hang, and never
// asked of the name servers.
TEST(HostLookup, AHostsFileNameIsAnsweredWhileEveryPlaceIsTaken) {
  const std::string hosts = ::testing::TempDir() + "kavelo-hosts-file-test-" + std::to_string(::getpid());
  {
    std::ofstream file(hosts);
    file << "127.0.0.77 pinned.hosts.test\n";
  }
  const ScopedHostLookupLimits limits({.longest = 60s, .most_at_once = 1});
  FakeResolver resolver(hosts);
  EXPECT_EQ(shown(host_answer_now("slow.hanging.test", 80)), "not known yet");
  for (int i = 0; i < 400 && resolver.hanging() < 1; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(resolver.hanging(), 1);
  EXPECT_EQ(shown(look_up("pinned.hosts.test", 80, 5s)), "127.0.0.77:80");
  EXPECT_EQ(resolver.asked("pinned.hosts.test"), 0);
  std::remove(hosts.c_str());
}

// The names of one domain take no more than its share of the places, and of the turns: names that hang, all
// under one domain (however they are spelled), hold up neither another domain's good name nor its names
// that hang. Names of the domain beyond its turns are not looked up.
TEST(HostLookup, OneDomainsNamesTakeOnlyTheirShareOfThePlaces) {
  const ScopedHostLookupLimits limits(
      {.longest = 60s, .most_at_once = 4, .most_per_domain = 2, .most_waiting_per_domain = 2});
  std::optional<FakeResolver> resolver(std::in_place);
  resolver->answer_with("fine.other.test", HostAddresses{ipv4_address("127.0.0.2")});
  const std::vector<std::string> names = {"slow-0.evil.test.", "slow-1.a.Evil.TEST.", "slow-2.b.c.evil.test",
                                          "slow-3.evil.test", "slow-4.EVIL.test", "slow-5.d.evil.test"};
  Callers callers;
  for (const auto& name : names) callers.wait_for(name);
  for (int i = 0; i < 400 && (resolver->hanging() < 2 || callers.told(0) < 2); ++i) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(100ms);  // time for a third to be asked, were it given a place
  EXPECT_EQ(resolver->hanging(), 2);
  EXPECT_EQ(callers.told(2), 2) << "the names beyond the domain's turns were not answered at once";
  EXPECT_EQ(shown(look_up("fine.other.test", 80, 5s)), "127.0.0.2:80");
  EXPECT_EQ(shown(host_answer_now("slow.third.test", 80)), "not known yet");
  for (int i = 0; i < 400 && resolver->hanging() < 3; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(resolver->hanging(), 3);
  // Once answered, the two names that waited their turn are asked; the two beyond it never are.
  resolver->release();
  for (int i = 0; i < 400 && resolver->asked(names[3]) == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(resolver->asked(names[2]), 1);
  EXPECT_EQ(resolver->asked(names[3]), 1);
  EXPECT_EQ(resolver->asked(names[4]), 0);
  EXPECT_EQ(resolver->asked(names[5]), 0);
  EXPECT_EQ(callers.told(6), 6);
}

// Names under many domains that never answer, far more than a page could once hold up the rest with, are all
// asked at once at the program's own bounds while their callers wait, over a few sockets: a fresh name is
// answered at once.
TEST(HostLookup, NamesUnderManyDomainsThatNeverAnswerHoldUpNoFreshName) {
  const auto descriptors = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator());
  };
  std::optional<FakeResolver> resolver(std::in_place);
  resolver->answer_with("fresh.good.test", HostAddresses{ipv4_address("127.0.0.5")});
  const auto before = descriptors();
  Callers callers;
  // Asked a few at a time: a burst of hundreds of questions overflows the name server's socket.
  constexpr int kHanging = 600;
  for (int i = 0; i < kHanging; ++i) {
    callers.wait_for("slow-" + std::to_string(i) + ".domain" + std::to_string(i) + ".test");
    if (i % 50 < 49) continue;
    for (int k = 0; k < 400 && resolver->hanging() <= i; ++k) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(resolver->hanging(), i + 1);
  }
  EXPECT_LT(descriptors() - before, 32) << "a lookup under way holds descriptors of its own";
  const auto start = Clock::now();
  EXPECT_EQ(shown(look_up("fresh.good.test", 80, 10s)), "127.0.0.5:80");
  EXPECT_LT(Clock::now() - start, 3s);
  resolver.reset();  // ends what is under way, and so the callers' waits
  EXPECT_EQ(callers.told(kHanging), kHanging);
}

// Names whose callers have gone keep no place beyond their small share: once a page's connects for made-up
// names have gone, as many fresh names as places are asked at once, and those that are in the share's place
// go on being asked.
TEST(HostLookup, NamesWhoseCallersHaveGoneKeepNoPlaceBeyondTheirShare) {
  const ScopedHostLookupLimits limits({.longest = 60s, .most_at_once = 8, .most_unwaited = 2, .most_waiting = 0});
  std::optional<FakeResolver> resolver(std::in_place);
  resolver->answer_with("fresh.good.test", HostAddresses{ipv4_address("127.0.0.5")});
  {
    Callers gone;
    for (int i = 0; i < 8; ++i) gone.wait_for("slow-gone-" + std::to_string(i) + ".evil" + std::to_string(i) + ".test");
    for (int k = 0; k < 4000 && resolver->hanging() < 8; ++k) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(resolver->hanging(), 8);
    EXPECT_EQ(shown(look_up("fresh.good.test", 80, 10s)), "no place") << "every place was taken while they waited";
  }  // their callers go
  EXPECT_EQ(shown(look_up("fresh.good.test", 80, 10s)), "127.0.0.5:80");
  Callers fresh;
  for (int i = 0; i < 6; ++i) fresh.wait_for("slow-fresh-" + std::to_string(i) + ".fine" + std::to_string(i) + ".test");
  for (int k = 0; k < 4000 && resolver->hanging() < 14; ++k) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(resolver->hanging(), 14) << "names nobody waits for kept places beyond their share";
  EXPECT_EQ(shown(look_up("one-too-many.test", 80, 10s)), "no place") << "the share of names nobody waits for was not kept";
  EXPECT_EQ(resolver->asked("one-too-many.test"), 0);
  resolver.reset();
}

// A name is counted against its registrable domain as the public suffix list has it, whatever its spelling;
// the names the list cannot judge all share one.
TEST(HostLookup, ANamesDomainIsItsRegistrableDomain) {
  const std::pair<const char*, const char*> cases[] = {
      {"a.b.Evil.CO.UK.", "evil.co.uk"},     {"team.acme.co.uk", "acme.co.uk"}, {"x.y.example.com", "example.com"},
      {"example.com", "example.com"},       {"someone.github.io", "someone.github.io"},
      {"a.someone.github.io", "someone.github.io"},
      {"co.uk", ""},                        {"github.io", ""},                  {"intranet", ""},
      {"com.", ""},                         {"caf\xc3\xa9.example.com", ""},     {"", ""},
  };
  for (const auto& [name, domain] : cases) EXPECT_EQ(lookup_domain_of(name), domain) << name;
}

// Names under a public suffix that never answer hold up only their own registrable domain: a good name under
// the same suffix is asked and answered at once.
TEST(HostLookup, NamesUnderAPublicSuffixHoldUpOnlyTheirOwnDomain) {
  const ScopedHostLookupLimits limits({.longest = 60s, .most_per_domain = 2, .most_waiting_per_domain = 0});
  std::optional<FakeResolver> resolver(std::in_place);
  resolver->answer_with("team.acme.co.uk", HostAddresses{ipv4_address("127.0.0.2")});
  Callers held;
  for (int i = 0; i < 2; ++i) held.wait_for("slow-" + std::to_string(i) + ".silent-evil.co.uk");
  for (int k = 0; k < 4000 && resolver->hanging() < 2; ++k) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(resolver->hanging(), 2);
  EXPECT_EQ(shown(look_up("slow-2.silent-evil.co.uk", 80, 10s)), "no place");
  EXPECT_EQ(shown(look_up("team.acme.co.uk", 80, 10s)), "127.0.0.2:80");
  resolver.reset();
}

// Kept answers are let go once past their use, at the next lookup, however many names were answered.
TEST(HostLookup, AnswersPastTheirUseAreLetGo) {
  const ScopedHostLookupLimits limits({.keep_answer = 50ms, .serve_last = 100ms});
  FakeResolver resolver;
  const std::size_t before = host_lookups_kept();
  for (int i = 0; i < 50; ++i) EXPECT_EQ(shown(look_up("gone-" + std::to_string(i) + ".test", 80, 5s)), "not found");
  EXPECT_EQ(host_lookups_kept(), before + 50);
  std::this_thread::sleep_for(400ms);  // four times the time they serve
  EXPECT_EQ(shown(look_up("gone-now.test", 80, 5s)), "not found");
  EXPECT_EQ(host_lookups_kept(), 1u);
}

// However long a caller would wait, it is told "not known yet" within twice the lookups' limit from the start
// of its lookup, also while its name waits its turn behind a lookup that takes far longer: it is not held
// until that one ends, and its name is never asked.
TEST(HostLookup, ACallerWaitsAtMostTwiceTheLookupsLimit) {
  const ScopedHostLookupLimits limits({.longest = 60s, .most_at_once = 1});
  FakeResolver resolver;
  auto holding = std::async(std::launch::async, [] { return look_up("slow-holding.test", 80, 60s); });
  for (int k = 0; k < 4000 && resolver.hanging() < 1; ++k) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(resolver.hanging(), 1);
  set_host_lookup_limits({.longest = 200ms, .most_at_once = 1});
  auto waiting = std::async(std::launch::async, [] { return look_up("in-turn.test", 80, std::chrono::milliseconds::max()); });
  const bool told = waiting.wait_for(20s) == std::future_status::ready;
  const bool holder_still_asked = holding.wait_for(0s) != std::future_status::ready;
  resolver.release();
  EXPECT_TRUE(told && holder_still_asked) << "the caller waited until the lookup before it in turn had ended";
  EXPECT_EQ(shown(waiting.get()), "not known yet");
  EXPECT_EQ(resolver.asked("in-turn.test"), 0);
  EXPECT_EQ(shown(holding.get()), "not found");
}

// The resolver's sockets are closed on exec: a program started while a lookup hangs inherits none of them.
TEST(HostLookup, TheResolversSocketsAreClosedOnExec) {
  FakeResolver resolver;
  Callers callers;
  callers.wait_for("slow-cloexec.test");
  for (int k = 0; k < 4000 && resolver.hanging() < 1; ++k) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(resolver.hanging(), 1);
  const sockaddr_storage server = ipv4_address("127.0.0.1", resolver.port());
  int found = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0 || peer.ss_family != AF_INET) continue;
    if (std::memcmp(&reinterpret_cast<sockaddr_in&>(peer).sin_addr, &reinterpret_cast<const sockaddr_in&>(server).sin_addr, 4) != 0 ||
        port_of(peer) != resolver.port())
      continue;
    ++found;
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "the resolver's socket " << fd << " is not closed on exec";
  }
  EXPECT_GE(found, 1) << "no socket of the resolver's was found";
}

// The hosts file is read once, and again only when its time or size changed: a change that keeps both is not
// seen, one that moves its time is.
TEST(HostLookup, TheHostsFileIsReadAgainOnlyWhenItChanged) {
  const std::string hosts = ::testing::TempDir() + "kavelo-hosts-changes-test-" + std::to_string(::getpid());
  const auto write = [&](const char* address) {
    std::ofstream file(hosts, std::ios::trunc);
    file << address << " changing.hosts.test\n";
  };
  write("127.0.0.71");
  FakeResolver resolver(hosts);
  EXPECT_EQ(shown(look_up("changing.hosts.test", 80, 5s)), "127.0.0.71:80");
  struct stat was {};
  ASSERT_EQ(::stat(hosts.c_str(), &was), 0);
  write("127.0.0.72");
  const timespec times[2] = {was.st_atim, was.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, hosts.c_str(), times, 0), 0);
  EXPECT_EQ(shown(look_up("changing.hosts.test", 80, 5s)), "127.0.0.71:80") << "read again while unchanged";
  const timespec later[2] = {was.st_atim, {was.st_mtim.tv_sec + 5, was.st_mtim.tv_nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, hosts.c_str(), later, 0), 0);
  EXPECT_EQ(shown(look_up("changing.hosts.test", 80, 5s)), "127.0.0.72:80");
  EXPECT_EQ(shown(host_answer_now("CHANGING.hosts.test.", 81)), "127.0.0.72:81");
  EXPECT_EQ(resolver.asked("changing.hosts.test"), 0);
  std::remove(hosts.c_str());
}

// A lookup whose thread cannot be started leaves its name to the next caller, which looks it up. In a process
// of its own: the lookups' thread is started once, by the first lookup of a process.
TEST(HostLookup, AThreadThatCannotBeStartedLeavesTheNameToTheNextCaller) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        FakeResolver resolver;
        resolver.answer_with("no-thread.test", HostAddresses{ipv4_address("127.0.0.4")});
        set_lookup_thread_starter([](std::function<void()>) {
          throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        });
        const auto start = Clock::now();
        const std::string first = shown(look_up("no-thread.test", 80, 5s));
        const std::string now = shown(host_answer_now("no-thread.test", 80));
        const bool at_once = Clock::now() - start < 2s;
        set_lookup_thread_starter({});
        const std::string next = shown(look_up("no-thread.test", 80, 5s));
        std::fprintf(stderr, "first: %s; at once: %s; %s; next: %s\n", first.c_str(), now.c_str(),
                     at_once ? "without waiting" : "after a wait", next.c_str());
        std::exit(first == "no answer" && now == "no answer" && at_once && next == "127.0.0.4:80" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "first: no answer; at once: no answer; without waiting; next: 127.0.0.4:80");
}

}  // namespace
}  // namespace kavelo
