// Handshakes per second and small-request throughput of the pinned client against the in-process HTTPS
// fixture, beside `openssl s_time` and curl against the same server in the same run.
// Usage: bench_pinned [seconds per measurement, 1 to 600, default 3]
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>

#include "platform/runtime.hpp"
#include "platform/system.hpp"
#include "src/base/pin.hpp"
#include "support/certs.hpp"
#include "support/https_server.hpp"

using namespace kavelo;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Counts {
  std::atomic<long> done{0};
  std::atomic<long> failed{0};
};

// Sends one request after another until `end`; with `fresh_client`, each on a new pinned client and a new
// connection (as the proxy does for every request it forwards to a server that closes), else all on
// `shared` over keep-alive connections.
Task<void> worker(std::string fp, std::string url, bool fresh_client, http::Client shared, Clock::time_point end,
                  Counts* counts) {
  while (Clock::now() < end) {
    auto client = fresh_client ? pinned_client(fp, std::chrono::seconds(10)) : shared;
    auto request = http::Request::get(url);
    // A connection that ends with its answer: every request pays for a new connection and handshake.
    if (fresh_client) request.header("Connection", "close");
    auto r = co_await client->send(std::move(request));
    (r && r->status == 200 ? counts->done : counts->failed)++;
  }
}

// Requests per second of `tasks` workers for `duration`.
double pinned_rate(Runtime& rt, const std::string& fp, const std::string& url, int tasks, bool fresh_client,
                   std::chrono::seconds duration) {
  auto shared = pinned_client(fp, std::chrono::seconds(10));
  if (!shared) throw std::runtime_error(shared.error());
  Counts counts;
  const auto start = Clock::now();
  std::vector<std::future<void>> running;
  for (int t = 0; t < tasks; ++t)
    running.push_back(
        asio::co_spawn(rt.io(), worker(fp, url, fresh_client, *shared, start + duration, &counts), asio::use_future));
  for (auto& f : running) f.get();
  if (counts.failed) fmt::print(stderr, "pinned client: {} requests failed\n", counts.failed.load());
  return static_cast<double>(counts.done) / seconds_since(start);
}

std::optional<double> s_time_rate(std::uint16_t port, std::chrono::seconds duration) {
  const auto start = Clock::now();
  auto r = real_runner()->run(ProgramCall{
      .program = "openssl",
      .args = {"s_time", "-connect", fmt::format("127.0.0.1:{}", port), "-new", "-www", "/small", "-time",
               std::to_string(duration.count())}});
  const double wall = seconds_since(start);
  if (!r || !r->success()) {
    fmt::print(stderr, "openssl s_time failed: {}\n", r ? r->err : r.error());
    return std::nullopt;
  }
  std::smatch m;
  if (!std::regex_search(r->out, m, std::regex(R"((\d+) connections in)"))) return std::nullopt;
  return std::stod(m[1]) / wall;
}

std::optional<double> curl_rate(std::uint16_t port, int requests, int parallel) {
  std::vector<std::string> args = {"-sk", "--http1.1", "-o", "/dev/null"};
  if (parallel > 1) args.insert(args.end(), {"--parallel", "--parallel-max", std::to_string(parallel)});
  // One URL with a range: curl sends them all through its own connection pool.
  args.push_back(fmt::format("https://127.0.0.1:{}/small?n=[1-{}]", port, requests));
  const auto start = Clock::now();
  auto r = real_runner()->run(ProgramCall{.program = "curl", .args = args});
  const double wall = seconds_since(start);
  if (!r || !r->success()) {
    fmt::print(stderr, "curl failed: {}\n", r ? r->err : r.error());
    return std::nullopt;
  }
  return requests / wall;
}

void row(const char* what, double ours, const char* theirs_name, std::optional<double> theirs) {
  if (theirs)
    fmt::print("{:<34} pinned client {:>9.0f}/s   {:<26} {:>9.0f}/s   ratio {:.2f}\n", what, ours, theirs_name,
               *theirs, ours / *theirs);
  else
    fmt::print("{:<34} pinned client {:>9.0f}/s   {:<26} (not available)\n", what, ours, theirs_name);
}

}  // namespace

constexpr const char* kUsage =
    "usage: bench_pinned [seconds]\n"
    "  Prints the pinned HTTPS client's handshake and request rates against an in-process HTTPS server, beside\n"
    "  `openssl s_time` and curl against the same server. seconds: how long each measurement runs, 1 to 600\n"
    "  (default 3).\n";

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  int seconds = 3;
  if (argc > 1) {
    char* end = nullptr;
    const long given = std::strtol(argv[1], &end, 10);
    if (argc > 2 || end == argv[1] || *end != '\0' || given < 1 || given > 600) {
      std::fprintf(stderr, "bench_pinned: not an argument it takes: %s\n%s", argv[argc > 2 ? 2 : 1], kUsage);
      return 2;
    }
    seconds = static_cast<int>(given);
  }
  const std::chrono::seconds duration(seconds);
  testing::HttpsServer server(testing::make_certificate());
  server.route("GET", "/small", testing::Reply::text(200, "hello world\n"));
  const std::string fp = server.certificate().fingerprint;
  const std::string url = server.url("/small");
  Runtime rt(2, 1);

  fmt::print("pinned client against the in-process HTTPS fixture (ECDSA P-256, self-signed), {} s each\n",
             duration.count());
  const double handshakes = pinned_rate(rt, fp, url, 1, true, duration);
  const auto s_time = s_time_rate(server.port(), duration);
  row("new connection per request", handshakes, "openssl s_time -new -www", s_time);

  const double sequential = pinned_rate(rt, fp, url, 1, false, duration);
  const auto curl_one = curl_rate(server.port(), static_cast<int>(std::max(200.0, sequential * duration.count())), 1);
  row("keep-alive, one at a time", sequential, "curl, one connection", curl_one);

  const double parallel = pinned_rate(rt, fp, url, 8, false, duration);
  const auto curl_par = curl_rate(server.port(), static_cast<int>(std::max(200.0, parallel * duration.count())), 8);
  row("keep-alive, 8 in flight", parallel, "curl --parallel-max 8", curl_par);
  fmt::print("TLS handshakes the server saw: {}\n", server.handshakes().size());
  return 0;
}
