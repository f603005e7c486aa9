// What a name server that stalls does to the program's name lookups, through the web views' gate as a page
// uses it: a name server of its own answers names under one domain "truncated" over UDP and then never over
// TCP. After `names` such names were asked through the gate, it times a good name, a hosts-file name and
// "localhost" through the gate (with the SOCKS reply and the process's threads), and then, with 1 to 400
// names that never answer under way (under one domain, and each under a domain of its own, each round
// after the lookups of the round before have ended), a fresh good name; last, a request of the HTTP client with the team
// proxy's bound on connecting to a server whose name stalls.
//
//   bench_lookups [names]   (default 130)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/host_lookup.hpp"
#include "platform/http/client.hpp"
#include "platform/http/socks_gate.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "support/fake_resolver.hpp"
#include "gate_client.hpp"

namespace {

using kavelo::bench::ask_gate;
using kavelo::bench::Clock;
using kavelo::bench::timed;

void usage(FILE* to) { std::fprintf(to, "usage: bench_lookups [names]   (names: 1 to 1000, default 130)\n"); }

int threads() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  int names = 130;
  if (argc > 1 && std::string(argv[1]) == "--help") {
    usage(stdout);
    return 0;
  }
  if (argc > 2 || (argc == 2 && !(names = kavelo::parse_unsigned(argv[1], 1000).value_or(0)))) {
    std::fprintf(stderr, "bench_lookups: %s\n", argc > 2 ? "too many arguments" : "names must be 1 to 1000");
    usage(stderr);
    return 2;
  }
  using namespace kavelo;
  const std::string hosts = "/tmp/bench-lookups-hosts-" + std::to_string(::getpid());
  std::ofstream(hosts) << "127.0.0.1 pinned.hosts.test\n";
  testing::FakeResolver server(hosts);
  server.answer_with("good.other.test", HostAddresses{testing::ipv4_address("127.0.0.1")});
  for (int i = 0; i < 400; ++i)
    server.answer_with("good-" + std::to_string(i) + ".other.test", HostAddresses{testing::ipv4_address("127.0.0.1")});
  const auto [listener, mine] = bench::listen_for_good_names();
  auto gate = http::SocksGate::start();
  if (!gate) {
    std::fprintf(stderr, "bench_lookups: no gate: %s\n", gate.error().c_str());
    return 1;
  }
  const std::uint16_t port = (*gate)->port();

  std::printf("stalling: %d names that stall (truncated, then silent over TCP) asked through the gate\n", names);
  std::printf("  threads before: %d\n", threads());
  std::vector<int> stalled;
  for (int i = 0; i < names; ++i) stalled.push_back(ask_gate(port, "stall-" + std::to_string(i) + ".evil.test", 80));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::printf("  threads with them under way: %d\n", threads());
  for (const int at_second : {0, 35, 60}) {
    static const auto start = Clock::now();
    std::this_thread::sleep_until(start + std::chrono::seconds(at_second));
    for (const char* name : {"good.other.test", "pinned.hosts.test", "localhost"}) {
      const auto [reply, took] = timed(port, name, mine);
      std::printf("  +%2d s  %-18s reply %d after %.3f s\n", at_second, name, reply, took);
    }
  }
  for (const int fd : stalled)
    if (fd >= 0) ::close(fd);

  std::printf("fresh_name: names that never answer under way, then a fresh good name through the gate\n");
  int fresh = 0;
  for (const bool one_domain : {true, false}) {
    std::printf("  the names %s\n", one_domain ? "under one domain" : "each under a domain of its own");
    for (const int under_way : {1, 127, 130, 200, 400}) {
      // The lookups of the round before hold their places until their limit (15 s): each round starts clear.
      if (!one_domain) std::this_thread::sleep_for(std::chrono::seconds(16));
      server.hold_again();
      std::vector<int> waiting;
      for (int i = 0; i < under_way; ++i) {
        const std::string tag = std::to_string(fresh) + "-" + std::to_string(i);
        waiting.push_back(ask_gate(port, "slow-" + tag + (one_domain ? ".hang.test" : ".hang" + tag + ".test"), 80));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      const auto [reply, took] = timed(port, "good-" + std::to_string(fresh++) + ".other.test", mine);
      std::printf("  %3d under way: reply %d after %.3f s\n", under_way, reply, took);
      for (const int fd : waiting)
        if (fd >= 0) ::close(fd);
      server.release();
    }
  }

  std::printf("proxy_bound: a request with the team proxy's bound on connecting (30 s) to a server whose name stalls\n");
  {
    Runtime rt{2, 1};
    const http::Client client(http::ClientOptions{.connect_timeout = std::chrono::seconds(30)});
    const auto start = Clock::now();
    const auto answer = rt.block_on(client.send(http::Request::get("https://stall-team.test:44301/")));
    std::printf("  answered after %.3f s: %s\n", std::chrono::duration<double>(Clock::now() - start).count(),
                answer ? "an answer" : answer.error().c_str());
  }
  std::printf("threads at the end: %d\n", threads());
  gate->reset();
  ::close(listener);
  std::remove(hosts.c_str());
  return 0;
}
