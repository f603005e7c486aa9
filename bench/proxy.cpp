// Team mode's local proxy beside nginx (Debian's nginx-light, set up here as a TLS reverse proxy to the same
// server) and beside the server reached directly, in one run: small keep-alive GETs one at a time and eight
// at a time, and one large streamed body. Prints requests per second, the latency that each proxy adds
// (median and 99th percentile over the direct road), the time to the first byte of the large body, its rate,
// and the peak memory that carrying it cost.
// Usage: bench_proxy [seconds per measurement, default 3] [megabytes of the large body, default 512]
#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "platform/env.hpp"
#include "platform/runtime.hpp"
#include "platform/system.hpp"
#include "src/shell/config.hpp"
#include "src/shell/states.hpp"
#include "src/team/keys.hpp"
#include "src/team/pin.hpp"
#include "src/team/proxy.hpp"
#include "support/fake_engine.hpp"
#include "support/fake_team_server.hpp"
#include "support/fake_window_system.hpp"
#include "support/temp_dir.hpp"

using namespace kavelo;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kPiece = 64 * 1024;

struct Road {
  std::string name;
  std::string base;  // where the client sends its requests
  http::Client client;
};

struct Small {
  double rate = 0;
  std::vector<double> latencies_us;  // one at a time only
  long failed = 0;
  double percentile(double p) const {
    if (latencies_us.empty()) return 0;
    auto sorted = latencies_us;
    std::sort(sorted.begin(), sorted.end());
    return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p * static_cast<double>(sorted.size())))];
  }
};

Task<void> worker(const Road* road, Clock::time_point end, bool record, Small* out, std::atomic<long>* done) {
  while (Clock::now() < end) {
    const auto start = Clock::now();
    auto r = co_await road->client.send(http::Request::get(road->base + "/small"));
    if (!r || r->status != 200) {
      ++out->failed;
      continue;
    }
    ++*done;
    if (record) out->latencies_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
}

Small small_gets(Runtime& rt, const Road& road, int in_flight, std::chrono::seconds duration) {
  Small out;
  std::atomic<long> done{0};
  const auto start = Clock::now();
  std::vector<std::future<void>> running;
  for (int i = 0; i < in_flight; ++i)
    running.push_back(asio::co_spawn(rt.io(), worker(&road, start + duration, in_flight == 1, &out, &done),
                                     asio::use_future));
  for (auto& f : running) f.get();
  out.rate = static_cast<double>(done) / std::chrono::duration<double>(Clock::now() - start).count();
  return out;
}

std::size_t peak_kib(int pid) {
  std::ifstream status(pid == 0 ? "/proc/self/status" : fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6));
  return 0;
}

std::vector<int> children_of(int pid) {
  std::vector<int> out;
  std::ifstream list(fmt::format("/proc/{}/task/{}/children", pid, pid));
  int child;
  while (list >> child) out.push_back(child);
  return out;
}

struct Big {
  double first_byte_ms = 0;
  double mib_per_s = 0;
  std::size_t bytes = 0;
};

Big big_body(Runtime& rt, const Road& road) {
  Big out;
  const auto start = Clock::now();
  auto status = rt.block_on(road.client.stream(
      http::Request::get(road.base + "/big"), [](const http::Response&) { return true; },
      [&](std::string_view piece) {
        if (out.bytes == 0) out.first_byte_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        out.bytes += piece.size();
        return true;
      }));
  if (!status) fmt::print(stderr, "{}: large body failed: {}\n", road.name, status.error());
  out.mib_per_s = static_cast<double>(out.bytes) / (1024.0 * 1024.0) /
                  std::chrono::duration<double>(Clock::now() - start).count();
  return out;
}

// nginx as a TLS reverse proxy to the server, streaming both ways like ours, with the member key added.
std::optional<std::unique_ptr<ChildProcess>> start_nginx(const testing::TempDir& dir, std::uint16_t server_port,
                                                         std::uint16_t port) {
  auto nginx = find_in_path("nginx");
  if (!nginx) nginx = find_in_path("/usr/sbin/nginx");
  if (!nginx) return std::nullopt;
  const std::string p = dir.str();
  testing::write_file(dir.path() / "nginx.conf", fmt::format(R"(
daemon off;
worker_processes 1;
pid {0}/nginx.pid;
error_log {0}/error.log;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  client_body_temp_path {0}/body; proxy_temp_path {0}/proxy; fastcgi_temp_path {0}/fastcgi;
  uwsgi_temp_path {0}/uwsgi; scgi_temp_path {0}/scgi;
  upstream team {{ server 127.0.0.1:{1}; keepalive 16; }}
  server {{
    listen 127.0.0.1:{2};
    location / {{
      proxy_pass https://team;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Authorization "Bearer bench-key";
      proxy_ssl_verify off;
      proxy_ssl_session_reuse on;
      proxy_buffering off;
      proxy_request_buffering off;
    }}
  }}
}}
)",
                                                             p, server_port, port));
  auto child = real_runner()->spawn(SpawnSpec{.program = *nginx,
                                              .args = {"-p", p, "-c", p + "/nginx.conf"},
                                              .output_file = p + "/nginx.out"});
  if (!child) {
    fmt::print(stderr, "nginx: {}\n", child.error());
    return std::nullopt;
  }
  if (!testing::wait_for_port(port)) {
    fmt::print(stderr, "nginx did not start: {}\n", testing::read_file(dir.path() / "error.log"));
    return std::nullopt;
  }
  return std::move(*child);
}

}  // namespace

int main(int argc, char** argv) {
  const std::chrono::seconds duration(argc > 1 ? std::atoi(argv[1]) : 3);
  const std::size_t big_mb = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 512;
  signal(SIGPIPE, SIG_IGN);

  testing::FakeTeamServer server;
  server.route("GET", "/small", testing::Reply::text(200, "hello world\n"));
  server.route("GET", "/big", [big_mb](const testing::ServedRequest&) {
    testing::Reply r;
    auto left = std::make_shared<std::size_t>(big_mb * 1024 * 1024 / kPiece);
    r.produce = [left]() -> std::optional<std::string> {
      if (*left == 0) return std::nullopt;
      --*left;
      return std::string(kPiece, 'k');
    };
    return r;
  });

  testing::TempDir home;
  ScopedEnv env{{{"HOME", home.str()}}};
  Runtime rt(4, 1);
  AppHandle app = testing::make_test_app(std::make_shared<testing::FakeWindowSystem>(), &rt);
  AppConfig config;
  config.engine_url = "http://127.0.0.1:9";
  config.servers = {ServerEntry{"bench", "Bench", server.base_url(), server.fingerprint(), false, "dev", "member"}};
  config.active_server = "bench";
  if (!save_config(app, config) || !save_member_keys(app, {{"bench", "bench-key"}})) return 1;
  start_local_proxy(app);
  const auto proxy_url = team_proxy_url(app);
  if (!proxy_url) return 1;

  testing::TempDir nginx_dir;
  const std::uint16_t nginx_port = testing::free_port();
  auto nginx = start_nginx(nginx_dir, server.port(), nginx_port);

  auto direct_client = pinned_client(server.fingerprint(), std::nullopt);
  if (!direct_client) return 1;
  std::vector<Road> roads = {{"direct (pinned TLS)", server.base_url(), *direct_client},
                             {"kavelo proxy", *proxy_url, http::Client()}};
  if (nginx) roads.push_back({"nginx-light", fmt::format("http://127.0.0.1:{}", nginx_port), http::Client()});

  fmt::print("local proxy beside nginx and the direct road to one in-process HTTPS server, {} s each\n",
             duration.count());
  fmt::print("{:<22} {:>10} {:>10} {:>10} {:>12} {:>12} {:>12}\n", "road", "1-at-once", "8-at-once", "median",
             "p99", "added med", "added p99");
  std::vector<Small> one, eight;
  for (auto& road : roads) {
    small_gets(rt, road, 1, std::chrono::seconds(1));  // warm the connections
    one.push_back(small_gets(rt, road, 1, duration));
    eight.push_back(small_gets(rt, road, 8, duration));
  }
  for (std::size_t i = 0; i < roads.size(); ++i) {
    const double added_med = one[i].percentile(0.5) - one[0].percentile(0.5);
    const double added_p99 = one[i].percentile(0.99) - one[0].percentile(0.99);
    fmt::print("{:<22} {:>8.0f}/s {:>8.0f}/s {:>8.0f}us {:>10.0f}us {:>10.0f}us {:>10.0f}us{}\n", roads[i].name,
               one[i].rate, eight[i].rate, one[i].percentile(0.5), one[i].percentile(0.99), added_med, added_p99,
               one[i].failed + eight[i].failed ? fmt::format("  ({} failed)", one[i].failed + eight[i].failed) : "");
  }
  for (std::size_t i = 1; i < roads.size(); ++i)
    fmt::print("{}: {:.2f} of direct throughput one at a time, {:.2f} eight at a time\n", roads[i].name,
               one[i].rate / one[0].rate, eight[i].rate / eight[0].rate);

  fmt::print("\nlarge streamed body, {} MiB\n", big_mb);
  fmt::print("{:<22} {:>14} {:>12} {:>22}\n", "road", "first byte", "rate", "peak memory growth");
  for (auto& road : roads) {
    // The proxy runs in this process; nginx in its worker. Their peaks are measured from here on.
    std::ofstream("/proc/self/clear_refs") << "5";
    std::vector<int> workers = nginx ? children_of((*nginx)->pid()) : std::vector<int>{};
    for (int w : workers) std::ofstream(fmt::format("/proc/{}/clear_refs", w)) << "5";
    const std::size_t self_before = peak_kib(0);
    std::size_t workers_before = 0;
    for (int w : workers) workers_before += peak_kib(w);
    const Big big = big_body(rt, road);
    std::size_t growth_kib = peak_kib(0) - self_before;
    std::string where = "this process";
    if (road.name == "nginx-light") {
      std::size_t workers_after = 0;
      for (int w : workers) workers_after += peak_kib(w);
      growth_kib = workers_after - workers_before;
      where = "nginx worker";
    }
    fmt::print("{:<22} {:>11.2f} ms {:>7.0f} MiB/s {:>10.1f} MiB ({}){}\n", road.name, big.first_byte_ms, big.mib_per_s,
               static_cast<double>(growth_kib) / 1024.0, where,
               big.bytes == big_mb * 1024 * 1024 ? "" : fmt::format("  (only {} bytes)", big.bytes));
  }
  if (!nginx) fmt::print("nginx: not available (install nginx-light)\n");

  stop_local_proxy(app);
  if (nginx) {
    ::kill((*nginx)->pid(), SIGQUIT);
    (*nginx)->wait();
  }
  return 0;
}
