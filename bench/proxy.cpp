// Team mode's local proxy beside nginx doing the same job, and beside the server reached directly, with every
// party in a process of its own: Debian's nginx as the TLS upstream (a 1 KiB and a large file), our proxy
// started as the program starts it (its runtime, a pinned configuration, the member key) in a child process,
// nginx-light as a plain-HTTP-in, TLS-out reverse proxy with keep-alive to the upstream and buffering off,
// and `wrk` and `curl` as the clients. The roads are measured in rounds, in a new order each round, and each
// figure is printed as min/median/max over the rounds:
//   - requests per second with 1 and with 8 connections (small keep-alive GETs);
//   - the latency each proxy adds at 1 connection (median and 99th percentile over the direct road's in the
//     same round);
//   - CPU per request of the proxy process (nginx-light: its master and worker) and of the upstream, from
//     the processes' own CPU time (/proc/PID/stat) before and after each measurement;
//   - the large body: time to its first byte, its rate, and the proxy's peak memory growth while carrying it.
// The machine's load average is printed at the start and at the end, and after the figures, for each proxy
// beside nginx-light, which parts of the goal its medians meet: at least nginx-light's requests per second and at
// most its CPU per request at 1 and at 8 connections, at least its rate with a new connection per request, an added p99 below nginx-light's, the large body's first
// byte within 5 ms and memory flat while carrying it.
//   - requests per second with a new connection for each request (small GETs, "Connection: close") at 8
//     connections, while N idle loopback connections are held open on the machine (16,000 rows in its TCP
//     table at the default N): what each proxy pays per new connection, and whether that grows with the
//     machine's sockets.
// Usage: see kUsage below (also printed by --help and on an argument it does not take).
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <numeric>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "platform/env.hpp"
#include "platform/runtime.hpp"
#include "platform/system.hpp"
#include "src/base/config.hpp"
#include "src/base/states.hpp"
#include "src/team/keys.hpp"
#include "src/team/proxy.hpp"
#include "support/certs.hpp"
#include "support/fake_engine.hpp"
#include "support/fake_window_system.hpp"
#include "support/programs/until_terminated.hpp"
#include "support/temp_dir.hpp"

using namespace kavelo;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kUsage = R"(usage: bench_proxy [ROUNDS [SECONDS [MIB]]] [--twin] [--idle N]
       bench_proxy --hold [MIB] [--twin] [--idle N]
  ROUNDS     rounds of measurements, each road in a new order each round (default 5)
  SECONDS    seconds per measurement (default 3)
  MIB        MiB of the large body (default 256; with --hold 16)
  --twin     adds a road through a second nginx-light configured as the first: the same program against
             itself, so the verdict on it shows what differences chance alone makes on this machine
  --idle N   idle loopback connections held open on the machine while it runs (default 8000; 0: none),
             each two rows of the TCP table
  --hold     starts the parties, prints each road's address and processes, and keeps them up until
             interrupted, for a profiler or a load generator run by hand
  --help     prints this
Needs nginx (nginx-light), wrk and curl; for figures of this program alone, run it in a network namespace of
its own (unshare -n, with the loopback interface up).
)";

// ---- the machine's idle connections ----

// N loopback connections that stay open and idle: both their ends are in this process.
class IdleConnections {
 public:
  explicit IdleConnections(int count) {
    if (count == 0) return;
    // Two descriptors a connection, and the bench's own besides.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    const rlim_t wanted = static_cast<rlim_t>(count) * 2 + 256;
    if (limit.rlim_cur < wanted) {
      limit.rlim_cur = std::min(wanted, limit.rlim_max);
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &size) != 0)
      return;
    for (int i = 0; i < count; ++i) {
      const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (client < 0) break;
      fds_.push_back(client);
      if (::connect(client, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) break;
      const int served = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (served < 0) break;
      fds_.push_back(served);
      ++held_;
    }
  }
  ~IdleConnections() {
    for (int fd : fds_) ::close(fd);
    if (listener_ >= 0) ::close(listener_);
  }
  int held() const { return held_; }

 private:
  int listener_ = -1;
  std::vector<int> fds_;
  int held_ = 0;
};

// The machine's TCP sockets as the system counts them (in use, and waiting out their close).
std::string tcp_sockets() {
  std::ifstream f("/proc/net/sockstat");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with("TCP:")) return line.substr(5);
  return "?";
}

// ---- the proxy's own process ----

// Runs the proxy as the program runs it, for the server at `url` pinned to `fingerprint`, prints its address
// and serves until killed.
int serve_proxy(const std::string& url, const std::string& fingerprint) {
  testing::TempDir home;
  ScopedEnv env{{{"HOME", home.str()}}};
  static Runtime rt;  // the program's own runtime settings
  AppHandle app = testing::make_test_app(std::make_shared<testing::FakeWindowSystem>(), &rt);
  AppConfig config;
  config.engine_url = "http://127.0.0.1:9";
  config.servers = {ServerEntry{"bench", "Bench", url, fingerprint, false, "dev", "member"}};
  config.active_server = "bench";
  if (!save_config(app, config) || !save_member_keys(app, {{"bench", "bench-key"}})) return 1;
  if (auto started = start_local_proxy(app); !started) {
    fmt::print(stderr, "proxy: {}\n", started.error());
    return 1;
  }
  const auto proxy_url = team_proxy_url(app);
  if (!proxy_url) return 1;
  fmt::print("{}\n", *proxy_url);
  std::fflush(stdout);
  for (;;) pause();
}

// ---- processes and their figures ----

std::string run_output(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

std::vector<int> children_of(int pid) {
  std::vector<int> out;
  std::ifstream list(fmt::format("/proc/{}/task/{}/children", pid, pid));
  int child;
  while (list >> child) out.push_back(child);
  return out;
}

// A process and its children (nginx: the master and its workers).
std::vector<int> family(int pid) {
  std::vector<int> out{pid};
  for (int c : children_of(pid)) out.push_back(c);
  return out;
}

// User and system time of the processes, all their threads, in microseconds.
double cpu_us(const std::vector<int>& pids) {
  static const double tick_us = 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
  double total = 0;
  for (int pid : pids) {
    std::ifstream stat(fmt::format("/proc/{}/stat", pid));
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    // Fields from the state on: utime and stime are the 12th and 13th of those.
    unsigned long long utime = 0, stime = 0;
    for (int i = 1; i <= 13 && fields >> field; ++i) {
      if (i == 12) utime = std::stoull(field);
      if (i == 13) stime = std::stoull(field);
    }
    total += static_cast<double>(utime + stime) * tick_us;
  }
  return total;
}

std::size_t status_kib(int pid, std::string_view key) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with(key)) return std::stoul(line.substr(key.size()));
  return 0;
}

std::string load_average() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

std::string nginx_binary() {
  for (const char* name : {"nginx", "/usr/sbin/nginx"})
    if (auto found = find_in_path(name)) return *found;
  return {};
}

std::unique_ptr<ChildProcess> start_nginx(const std::string& dir, const std::string& conf, std::uint16_t port) {
  const std::string nginx = nginx_binary();
  if (nginx.empty()) {
    fmt::print(stderr, "nginx: not found (install nginx-light)\n");
    std::exit(1);
  }
  testing::write_file(dir + "/nginx.conf", conf);
  auto child = real_runner()->spawn(
      SpawnSpec{.program = nginx, .args = {"-p", dir, "-c", dir + "/nginx.conf"}, .output_file = dir + "/nginx.out"});
  if (!child || !testing::wait_for_port(port)) {
    fmt::print(stderr, "nginx did not start: {}\n", testing::read_file(dir + "/error.log"));
    std::exit(1);
  }
  return std::move(*child);
}

std::string nginx_common(const std::string& dir) {
  return fmt::format(R"(
daemon off;
user root root;
pid {0}/nginx.pid;
error_log {0}/error.log;
events {{ worker_connections 1024; }}
)",
                     dir);
}

std::string nginx_http_common(const std::string& dir) {
  return fmt::format(R"(
  access_log off;
  keepalive_requests 100000000;
  keepalive_timeout 300s;
  client_body_temp_path {0}/body; proxy_temp_path {0}/proxy; fastcgi_temp_path {0}/fastcgi;
  uwsgi_temp_path {0}/uwsgi; scgi_temp_path {0}/scgi;
)",
                     dir);
}

// The team server: TLS, HTTP/1.1, the two files.
std::string upstream_conf(const std::string& dir, const std::string& files, std::uint16_t port) {
  return nginx_common(dir) + "worker_processes 2;\n" + "http {\n" + nginx_http_common(dir) + fmt::format(R"(
  server {{
    listen 127.0.0.1:{0} ssl;
    ssl_certificate {1}/cert.pem;
    ssl_certificate_key {1}/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    root {1}/www;
    location / {{ }}
  }}
}}
)",
                                                                                                         port, files);
}

// nginx doing our proxy's job: plain HTTP in, TLS out, keep-alive to the server, nothing buffered, the
// member key added.
std::string nginx_proxy_conf(const std::string& dir, std::uint16_t upstream_port, std::uint16_t port) {
  return nginx_common(dir) + "worker_processes 1;\n" + "http {\n" + nginx_http_common(dir) + fmt::format(R"(
  upstream team {{ server 127.0.0.1:{0}; keepalive 16; keepalive_requests 100000000; }}
  server {{
    listen 127.0.0.1:{1};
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
                                                                                                         upstream_port,
                                                                                                         port);
}

struct Road {
  std::string name;
  std::string base;
  std::vector<int> pids;  // the proxy's processes; none for the direct road
};

// ---- the measurements ----

struct Wrk {
  double rate = 0;
  long requests = 0;
  long failed = 0;  // errors and answers other than 2xx/3xx
  double p50_us = 0, p99_us = 0;
  double proxy_cpu_per_req = 0, upstream_cpu_per_req = 0;
};

double to_us(double value, std::string_view unit) {
  if (unit == "ms") return value * 1e3;
  if (unit == "s") return value * 1e6;
  return value;  // us
}

// With `new_each`, every request goes on a connection of its own ("Connection: close").
Wrk run_wrk(const Road& road, const std::vector<int>& upstream, int connections, int seconds, bool new_each = false) {
  const int threads = connections == 1 ? 1 : 2;
  const double proxy_before = cpu_us(road.pids), upstream_before = cpu_us(upstream);
  const std::string text = run_output(fmt::format("wrk -t{} -c{} -d{}s --latency{} {}/small 2>&1", threads,
                                                  connections, seconds, new_each ? " -H 'Connection: close'" : "",
                                                  road.base));
  const double proxy_after = cpu_us(road.pids), upstream_after = cpu_us(upstream);
  Wrk out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    double value = 0;
    char unit[8] = {};
    long a = 0, b = 0, c = 0, d = 0;
    if (std::sscanf(line.c_str(), " 50%% %lf%7s", &value, unit) == 2) out.p50_us = to_us(value, unit);
    if (std::sscanf(line.c_str(), " 99%% %lf%7s", &value, unit) == 2) out.p99_us = to_us(value, unit);
    if (std::sscanf(line.c_str(), " %ld requests in", &a) == 1) out.requests = a;
    if (std::sscanf(line.c_str(), "Requests/sec: %lf", &value) == 1) out.rate = value;
    if (std::sscanf(line.c_str(), " Non-2xx or 3xx responses: %ld", &a) == 1) out.failed += a;
    if (std::sscanf(line.c_str(), " Socket errors: connect %ld, read %ld, write %ld, timeout %ld", &a, &b, &c, &d) == 4)
      out.failed += a + b + c + d;
  }
  if (out.requests == 0) fmt::print(stderr, "{}: wrk gave no figures:\n{}\n", road.name, text);
  if (out.requests > 0) {
    out.proxy_cpu_per_req = (proxy_after - proxy_before) / static_cast<double>(out.requests);
    out.upstream_cpu_per_req = (upstream_after - upstream_before) / static_cast<double>(out.requests);
  }
  return out;
}

struct Big {
  double first_byte_ms = 0;
  double mib_per_s = 0;
  double growth_mib = 0;
  bool whole = false;
};

Big run_big(const Road& road, std::size_t big_bytes) {
  for (int pid : road.pids) std::ofstream(fmt::format("/proc/{}/clear_refs", pid)) << "5";
  std::size_t before = 0, after = 0;
  for (int pid : road.pids) before += status_kib(pid, "VmHWM:");
  const std::string text = run_output(fmt::format(
      "curl -sk -o /dev/null -w '%{{time_starttransfer}} %{{speed_download}} %{{size_download}}' {}/big", road.base));
  for (int pid : road.pids) after += status_kib(pid, "VmHWM:");
  Big out;
  double first = 0, speed = 0, size = 0;
  if (std::sscanf(text.c_str(), "%lf %lf %lf", &first, &speed, &size) == 3) {
    out.first_byte_ms = first * 1e3;
    out.mib_per_s = speed / (1024.0 * 1024.0);
    out.whole = static_cast<std::size_t>(size) == big_bytes;
  }
  if (!out.whole) fmt::print(stderr, "{}: the large body came incomplete: {}\n", road.name, text);
  // The kernel's counts of resident pages are kept per thread and summed late: a few pages either way are noise.
  out.growth_mib = (static_cast<double>(after) - static_cast<double>(before)) / 1024.0;
  return out;
}

// ---- the summary ----

struct Figures {
  std::map<std::string, std::vector<double>> of;  // per metric, one value per round
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string spread(const std::vector<double>& values, int decimals) {
  if (values.empty()) return "-";
  const auto [low, high] = std::minmax_element(values.begin(), values.end());
  return fmt::format("{:.{}f}/{:.{}f}/{:.{}f}", *low, decimals, median(values), decimals, *high, decimals);
}

// Which parts of the goal a proxy's medians meet beside nginx-light's.
std::string verdict(const Figures& proxy, const Figures& nginx) {
  auto m = [](const Figures& f, const char* metric) { return median(f.of.at(metric)); };
  const std::pair<const char*, bool> parts[] = {
      {"req/s 1 conn.", m(proxy, "rate1") >= m(nginx, "rate1")},
      {"req/s 8 conn.", m(proxy, "rate8") >= m(nginx, "rate8")},
      {"req/s new conn. each", m(proxy, "rate_new") >= m(nginx, "rate_new")},
      {"CPU/req 1 conn.", m(proxy, "cpu1") <= m(nginx, "cpu1")},
      {"CPU/req 8 conn.", m(proxy, "cpu8") <= m(nginx, "cpu8")},
      {"added p99", m(proxy, "added99") < m(nginx, "added99")},
      {"first byte <= 5 ms", m(proxy, "first") <= 5.0},
      // A few resident pages either way are the kernel's late counting, not the body held.
      {"memory flat", m(proxy, "growth") < 1.0},
  };
  std::string met, missed;
  for (const auto& [part, ok] : parts) {
    std::string& list = ok ? met : missed;
    if (!list.empty()) list += ", ";
    list += part;
  }
  return missed.empty() ? fmt::format("every part met ({})", met)
                        : fmt::format("missed: {}; met: {}", missed, met.empty() ? "none" : met);
}

}  // namespace

int usage(int status) {
  fmt::print(status == 0 ? stdout : stderr, "{}", kUsage);
  return status;
}

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "--serve-proxy") return serve_proxy(argv[2], argv[3]);
  std::vector<unsigned long> numbers;
  bool twin = false, hold = false;
  unsigned long idle = 8000;
  // A whole number, or nothing.
  auto whole = [](std::string_view text) -> std::optional<unsigned long> {
    if (text.empty() || text.size() > 9 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    return std::stoul(std::string(text));
  };
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") return usage(0);
    if (arg == "--twin") {
      twin = true;
    } else if (arg == "--hold" && i == 1) {
      hold = true;
    } else if (arg == "--idle" && i + 1 < argc && whole(argv[i + 1])) {
      idle = *whole(argv[++i]);
    } else if (auto n = whole(arg); n && numbers.size() < (hold ? 1u : 3u)) {
      numbers.push_back(*n);
    } else {
      fmt::print(stderr, "bench_proxy: not taken: {}\n", arg);
      return usage(2);
    }
  }
  auto number = [&](std::size_t i, unsigned long otherwise) { return i < numbers.size() ? numbers[i] : otherwise; };
  const int rounds = hold ? 5 : std::max(1, static_cast<int>(number(0, 5)));
  const int seconds = hold ? 3 : std::max(1, static_cast<int>(number(1, 3)));
  const std::size_t big_mib = hold ? number(0, 16) : number(2, 256);
  signal(SIGPIPE, SIG_IGN);
  if (!find_in_path("wrk") || !find_in_path("curl")) {
    fmt::print(stderr, "bench_proxy needs wrk and curl (scripts/setup installs them)\n");
    return 1;
  }

  // The files and the certificate, readable by nginx's workers.
  testing::TempDir files, upstream_dir, nginx_dir, twin_dir, proxy_log;
  for (const auto* d : {&files, &upstream_dir, &nginx_dir, &twin_dir}) ::chmod(d->str().c_str(), 0755);
  const auto cert = testing::make_certificate();
  testing::write_file(files.path() / "cert.pem", cert.cert_pem());
  testing::write_file(files.path() / "key.pem", cert.key_pem());
  std::filesystem::create_directories(files.path() / "www");
  testing::write_file(files.path() / "www/small", std::string(1024, 's'));
  {
    std::ofstream big(files.path() / "www/big", std::ios::binary);
    const std::string piece(1024 * 1024, 'k');
    for (std::size_t i = 0; i < big_mib; ++i) big << piece;
  }
  const std::size_t big_bytes = big_mib * 1024 * 1024;

  const std::uint16_t upstream_port = testing::free_port();
  auto upstream = start_nginx(upstream_dir.str(), upstream_conf(upstream_dir.str(), files.str(), upstream_port),
                              upstream_port);
  const std::string upstream_url = fmt::format("https://127.0.0.1:{}", upstream_port);
  const std::uint16_t nginx_port = testing::free_port();
  auto nginx = start_nginx(nginx_dir.str(), nginx_proxy_conf(nginx_dir.str(), upstream_port, nginx_port), nginx_port);
  const std::uint16_t twin_port = twin ? testing::free_port() : 0;
  std::unique_ptr<ChildProcess> nginx_twin;
  if (twin) nginx_twin = start_nginx(twin_dir.str(), nginx_proxy_conf(twin_dir.str(), upstream_port, twin_port), twin_port);

  char self[4096];
  const ssize_t self_len = readlink("/proc/self/exe", self, sizeof self - 1);
  if (self_len <= 0) return 1;
  self[self_len] = 0;
  const std::string proxy_out = proxy_log.str() + "/proxy.out";
  auto proxy = real_runner()->spawn(
      SpawnSpec{.program = self, .args = {"--serve-proxy", upstream_url, cert.fingerprint}, .output_file = proxy_out});
  if (!proxy) {
    fmt::print(stderr, "proxy: {}\n", proxy.error());
    return 1;
  }
  std::string proxy_url;
  for (int i = 0; i < 200 && proxy_url.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::istringstream lines(testing::read_file(proxy_out));
    std::string line;
    while (std::getline(lines, line))
      if (line.starts_with("http://")) proxy_url = line;
  }
  if (proxy_url.empty()) {
    fmt::print(stderr, "the proxy did not start: {}\n", testing::read_file(proxy_out));
    return 1;
  }

  auto stop_all = [&] {
    ::kill((*proxy)->pid(), SIGTERM);
    (*proxy)->wait();
    for (auto* n : {&nginx, &nginx_twin, &upstream}) {
      if (!*n) continue;
      ::kill((*n)->pid(), SIGQUIT);
      (*n)->wait();
    }
  };
  // Held from here to the end, beside every road alike.
  const IdleConnections idle_held(static_cast<int>(idle));
  if (idle_held.held() != static_cast<int>(idle)) {
    fmt::print(stderr, "bench_proxy: only {} of {} idle connections could be opened\n", idle_held.held(), idle);
    stop_all();
    return 1;
  }
  const std::vector<int> upstream_pids = family(upstream->pid());
  std::vector<Road> roads = {{"direct TLS", upstream_url, {}},
                             {"kavelo proxy", proxy_url, {(*proxy)->pid()}},
                             {"nginx-light", fmt::format("http://127.0.0.1:{}", nginx_port), family(nginx->pid())}};
  if (twin)
    roads.push_back({"nginx-light twin", fmt::format("http://127.0.0.1:{}", twin_port), family(nginx_twin->pid())});

  if (hold) {
    for (const auto& road : roads) {
      std::string pids;
      for (int pid : road.pids) pids += fmt::format(" {}", pid);
      fmt::print("{}: {} (processes:{})\n", road.name, road.base, pids.empty() ? " -" : pids);
    }
    fmt::print("{} idle loopback connections held\n", idle_held.held());
    fmt::print("upstream processes:");
    for (int pid : upstream_pids) fmt::print(" {}", pid);
    fmt::print("\nheld until interrupted\n");
    std::fflush(stdout);
    testing::wait_until_terminated();
    stop_all();
    return 0;
  }
  fmt::print("bench_proxy: {} rounds, {} s per measurement, {} MiB large body; load average at start {}\n", rounds,
             seconds, big_mib, load_average());
  fmt::print("{} idle loopback connections held; TCP sockets on the machine: {}\n", idle_held.held(), tcp_sockets());
  // Every road's connections and caches warm before the first round.
  for (const auto& road : roads) run_wrk(road, upstream_pids, 8, 1);

  std::map<std::string, Figures> figures;
  std::mt19937 shuffle(std::random_device{}());
  for (int round = 1; round <= rounds; ++round) {
    std::vector<std::size_t> order(roads.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::shuffle(order.begin(), order.end(), shuffle);
    std::map<std::string, Wrk> one;
    for (std::size_t i : order) {
      const Road& road = roads[i];
      auto& f = figures[road.name].of;
      const Wrk w1 = run_wrk(road, upstream_pids, 1, seconds);
      const Wrk w8 = run_wrk(road, upstream_pids, 8, seconds);
      const Wrk fresh = run_wrk(road, upstream_pids, 8, seconds, true);
      one[road.name] = w1;
      f["rate_new"].push_back(fresh.rate);
      f["failed_new"].push_back(static_cast<double>(fresh.failed));
      f["rate1"].push_back(w1.rate);
      f["rate8"].push_back(w8.rate);
      f["p50"].push_back(w1.p50_us);
      f["p99"].push_back(w1.p99_us);
      f["failed"].push_back(static_cast<double>(w1.failed + w8.failed));
      f["cpu1"].push_back(w1.proxy_cpu_per_req);
      f["cpu8"].push_back(w8.proxy_cpu_per_req);
      f["cpu_new"].push_back(fresh.proxy_cpu_per_req);
      f["up1"].push_back(w1.upstream_cpu_per_req);
      f["up8"].push_back(w8.upstream_cpu_per_req);
    }
    for (std::size_t i : order) {
      const Road& road = roads[i];
      auto& f = figures[road.name].of;
      const Big big = run_big(road, big_bytes);
      f["first"].push_back(big.first_byte_ms);
      f["mibs"].push_back(big.mib_per_s);
      f["growth"].push_back(big.growth_mib);
      if (i != 0) {
        f["added50"].push_back(one[road.name].p50_us - one["direct TLS"].p50_us);
        f["added99"].push_back(one[road.name].p99_us - one["direct TLS"].p99_us);
      }
    }
    std::string line = fmt::format("round {} ({}):", round, load_average());
    for (std::size_t i : order)
      line += fmt::format("  {} {:.0f}/{:.0f}/{:.0f} req/s", roads[i].name, figures[roads[i].name].of["rate1"].back(),
                          figures[roads[i].name].of["rate8"].back(), figures[roads[i].name].of["rate_new"].back());
    fmt::print("{}\n", line);
    std::fflush(stdout);
  }

  fmt::print("\nmin/median/max over {} rounds\n", rounds);
  auto row = [&](std::string_view label, std::string_view metric, int decimals, bool proxies_only = false) {
    std::string line = fmt::format("{:<40}", label);
    for (const auto& road : roads) {
      if (proxies_only && road.pids.empty())
        line += fmt::format(" {:>24}", "-");
      else
        line += fmt::format(" {:>24}", spread(figures[road.name].of[std::string(metric)], decimals));
    }
    fmt::print("{}\n", line);
  };
  std::string head = fmt::format("{:<40}", "");
  for (const auto& road : roads) head += fmt::format(" {:>24}", road.name);
  fmt::print("{}\n", head);
  row("req/s, 1 connection", "rate1", 0);
  row("req/s, 8 connections", "rate8", 0);
  row("req/s, new conn. each, 8 connections", "rate_new", 0);
  row("failed requests, new conn. each", "failed_new", 0);
  row("latency median, 1 connection (us)", "p50", 0);
  row("latency p99, 1 connection (us)", "p99", 0);
  row("added latency median, 1 conn. (us)", "added50", 0, true);
  row("added latency p99, 1 conn. (us)", "added99", 0, true);
  row("proxy CPU per request, 1 conn. (us)", "cpu1", 1, true);
  row("proxy CPU per request, 8 conn. (us)", "cpu8", 1, true);
  row("proxy CPU per request, new conn. each (us)", "cpu_new", 1, true);
  row("upstream CPU per request, 1 conn. (us)", "up1", 1);
  row("upstream CPU per request, 8 conn. (us)", "up8", 1);
  row("failed requests", "failed", 0);
  row(fmt::format("{} MiB body: first byte (ms)", big_mib), "first", 2);
  row(fmt::format("{} MiB body: rate (MiB/s)", big_mib), "mibs", 0);
  row(fmt::format("{} MiB body: proxy peak memory growth (MiB)", big_mib), "growth", 1, true);
  for (const auto& road : roads)
    if (!road.pids.empty() && road.name != "nginx-light")
      fmt::print("goal, {} beside nginx-light: {}\n", road.name, verdict(figures[road.name], figures["nginx-light"]));
  fmt::print("load average at the end {}; TCP sockets on the machine: {}\n", load_average(), tcp_sockets());

  stop_all();
  return 0;
}
