// What names a page makes up do to the program's name lookups, through the web views' gate, with a name server
// of its own on loopback: (1) `names` names, each under a domain of its own whose name server never answers,
// each asked and abandoned at once (the client closes), then fresh good names; (2) 80 names held under one
// domain under a public suffix (co.uk), then a good name of another domain under it; (3) the process's CPU
// time for names answered "no such name" at once and abandoned, 5,000 and then 20,000; (4) with a hosts file of
// 150,000 lines, 300 hosts-file names asked at once and a good name beside them.
//
//   bench_abandoned_names [names]   (default 6000)
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/host_lookup.hpp"
#include "platform/http/socks_gate.hpp"
#include "platform/text.hpp"
#include "support/fake_resolver.hpp"
#include "gate_client.hpp"

namespace {

using kavelo::bench::ask_gate;
using kavelo::bench::Clock;
using kavelo::bench::reply_of;
using kavelo::bench::timed;

void usage(FILE* to) { std::fprintf(to, "usage: bench_abandoned_names [names]   (names: 1 to 20000, default 6000)\n"); }

// Asks for `name` and goes away once the gate has read the request.
void abandon(std::uint16_t gate, const std::string& name) {
  const int fd = ask_gate(gate, name, 80);
  if (fd < 0) return;
  char choice[2];
  (void)!::recv(fd, choice, sizeof choice, MSG_WAITALL);
  ::close(fd);
}

double cpu_seconds() {
  rusage used{};
  ::getrusage(RUSAGE_SELF, &used);
  return static_cast<double>(used.ru_utime.tv_sec + used.ru_stime.tv_sec) +
         static_cast<double>(used.ru_utime.tv_usec + used.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  int names = 6000;
  if (argc > 1 && std::string(argv[1]) == "--help") {
    usage(stdout);
    return 0;
  }
  if (argc > 2 || (argc == 2 && !(names = kavelo::parse_unsigned(argv[1], 20000).value_or(0)))) {
    std::fprintf(stderr, "bench_abandoned_names: %s\n", argc > 2 ? "too many arguments" : "names must be 1 to 20000");
    usage(stderr);
    return 2;
  }
  using namespace kavelo;
  const std::string hosts = "/tmp/bench-abandoned-hosts-" + std::to_string(::getpid());
  {
    std::ofstream file(hosts);
    for (int i = 0; i < 150'000; ++i)
      file << "127.0.0.1 blocked-" << i << ".ads.example.com\n";
  }
  testing::FakeResolver server(hosts);
  for (int i = 0; i < 100; ++i)
    server.answer_with("good-" + std::to_string(i) + ".other.test", HostAddresses{testing::ipv4_address("127.0.0.1")});
  server.answer_with("t2341.acme.co.uk", HostAddresses{testing::ipv4_address("127.0.0.1")});
  const auto [listener, mine] = bench::listen_for_good_names();
  auto gate = http::SocksGate::start();
  if (!gate) {
    std::fprintf(stderr, "bench_abandoned_names: no gate: %s\n", gate.error().c_str());
    return 1;
  }
  const std::uint16_t port = (*gate)->port();
  int good = 0;

  std::printf("made_up: %d names under as many silent domains, each abandoned at once\n", names);
  for (int i = 0; i < names; ++i) {
    abandon(port, "slow-" + std::to_string(i) + ".silent" + std::to_string(i) + ".test");
    if (i % 100 == 99) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (int i = 0; i < 12; ++i) {
    const auto [reply, took] = timed(port, "good-" + std::to_string(good++) + ".other.test", mine);
    std::printf("  fresh good name %2d: reply %d after %.4f s\n", i, reply, took);
  }
  server.release();
  std::this_thread::sleep_for(std::chrono::seconds(16));  // every lookup of the made-up names has ended
  server.hold_again();

  std::printf("shared_suffix: 80 names held under silent-evil.co.uk, then t2341.acme.co.uk\n");
  {
    std::vector<int> held;
    for (int i = 0; i < 80; ++i) held.push_back(ask_gate(port, "slow-" + std::to_string(i) + ".silent-evil.co.uk", 80));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto [reply, took] = timed(port, "t2341.acme.co.uk", mine);
    std::printf("  t2341.acme.co.uk: reply %d after %.4f s\n", reply, took);
    for (const int fd : held)
      if (fd >= 0) ::close(fd);
  }
  server.release();

  std::printf("no_such_name: names answered \"no such name\" at once, each abandoned at once\n");
  int asked = 0;
  for (const int count : {5'000, 20'000}) {
    const double before = cpu_seconds();
    for (int i = 0; i < count; ++i) {
      abandon(port, "nx-" + std::to_string(asked++) + ".gone.test");
      if (i % 100 == 99) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double after = cpu_seconds();
    const auto [reply, took] = timed(port, "good-" + std::to_string(good++) + ".other.test", mine);
    std::printf("  %5d names: %.2f s of CPU (with the waits' own); %zu names kept; then a good name: reply %d after %.4f s\n",
                count, after - before, host_lookups_kept(), reply, took);
  }

  std::printf("big_hosts: a hosts file of 150,000 lines; 300 hosts-file names asked at once, and a good name\n");
  {
    std::vector<std::pair<int, Clock::time_point>> asked_at;
    const auto start = Clock::now();
    for (int i = 0; i < 300; ++i)
      asked_at.emplace_back(ask_gate(port, "blocked-" + std::to_string(i * 499) + ".ads.example.com", mine), Clock::now());
    const auto [reply, took] = timed(port, "good-" + std::to_string(good++) + ".other.test", mine);
    double longest = 0;
    int served = 0, replied = 0;
    for (auto& [fd, when] : asked_at) {
      const auto [code, waited] = reply_of(fd, when);
      if (code >= 0) ++replied;
      if (code == 0) ++served;
      longest = std::max(longest, waited);
      if (fd >= 0) ::close(fd);
    }
    std::printf("  hosts-file names: %d of 300 answered (%d connected, the rest beyond the gate's connects to one address at"
                " once), the slowest after %.4f s (all within %.4f s)\n",
                replied, served, longest, std::chrono::duration<double>(Clock::now() - start).count());
    std::printf("  the good name beside them: reply %d after %.4f s\n", reply, took);
  }
  gate->reset();
  ::close(listener);
  std::remove(hosts.c_str());
  return 0;
}
