// How long kavelo-pim takes to answer over store files of hostile shapes (hostile_stores.hpp), each as large
// as a store may be, and how much memory it holds at its peak. The program is run as the engine runs it, once
// per shape (through the peak launcher, which reads its peak), and the wall-clock and CPU time and the peak of
// each run are printed with the size of its answer and whether it is the answer the shape expects.
//
//   bench_pim_store [--program PATH] [--mib N] [--limit SECONDS] [--only SHAPE]
//
//   --program  the kavelo-pim to run (default: the one built beside this bench)
//   --mib      the size of each store file in MiB, 1 to 16 (default 16, the largest store that is read)
//   --limit    a run still going after this many seconds is stopped and shown as such (default 120)
//   --only     run only the shape of this name
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "deploy/desktop/pim/bench/hostile_stores.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace kavelo::pim::hostile;

namespace {

constexpr const char* usage_line =
    "usage: bench_pim_store [--program PATH] [--mib 1-16] [--limit SECONDS] [--only SHAPE]";

struct Outcome {
  double wall = 0, cpu = 0;
  std::size_t peak_kib = 0;
  bool stopped = false;
  std::uintmax_t answer_bytes = 0;
  std::string answer_head;
  json answer;
};

std::optional<Outcome> run_program(const std::string& program, const std::vector<std::string>& args,
                                   const fs::path& store, const fs::path& out, std::chrono::seconds limit) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const fs::path peak = out.parent_path() / "peak";
  std::vector<std::string> words{KAVELO_PIM_PEAK, peak.string(), program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::string variable = "KAVELO_PIM_STORE=" + store.string(), zone = "TZ=UTC";
  char* envp[] = {variable.data(), zone.data(), nullptr};
  pid_t pid = -1;
  const auto start = Clock::now();
  const int spawned = posix_spawn(&pid, KAVELO_PIM_PEAK, &actions, nullptr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return std::nullopt;
  Outcome outcome;
  int status = 0;
  struct rusage usage {};
  for (;;) {
    const pid_t done = ::wait4(pid, &status, WNOHANG, &usage);
    if (done == pid) break;
    if (done < 0) return std::nullopt;
    if (Clock::now() - start > limit && !outcome.stopped) {
      ::kill(pid, SIGKILL);
      outcome.stopped = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  outcome.wall = std::chrono::duration<double>(Clock::now() - start).count();
  outcome.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  std::ifstream(peak) >> outcome.peak_kib;
  outcome.answer_bytes = fs::file_size(out);
  std::ifstream in(out, std::ios::binary);
  outcome.answer = json::parse(in, nullptr, false);
  in.clear();
  in.seekg(0);
  outcome.answer_head.resize(50);
  in.read(outcome.answer_head.data(), 50);
  outcome.answer_head.resize(static_cast<std::size_t>(in.gcount()));
  if (auto nl = outcome.answer_head.find('\n'); nl != std::string::npos) outcome.answer_head.resize(nl);
  return outcome;
}

int bad_usage(const std::string& why) {
  std::fprintf(stderr, "bench_pim_store: %s\n%s\n", why.c_str(), usage_line);
  return 2;
}

std::optional<long> number(const char* text, long low, long high) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < low || value > high) return std::nullopt;
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  std::string program = KAVELO_PIM_PROGRAM;
  long mib = 16;
  long limit = 120;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help") {
      std::printf("%s\n", usage_line);
      return 0;
    }
    if (i + 1 >= argc || (a != "--program" && a != "--mib" && a != "--limit" && a != "--only"))
      return bad_usage("an option it does not take: " + a);
    const char* value = argv[++i];
    if (a == "--program") {
      program = value;
    } else if (a == "--only") {
      only = value;
    } else if (auto n = number(value, 1, a == "--mib" ? 16 : 3600)) {
      (a == "--mib" ? mib : limit) = *n;
    } else {
      return bad_usage(fmt::format("{} takes a whole number in range, not {}", a, value));
    }
  }
  if (::access(program.c_str(), X_OK) != 0) return bad_usage("no program to run at " + program);
  auto known = shapes();
  for (Shape& shape : memory_shapes()) known.push_back(std::move(shape));
  if (!only.empty() && std::none_of(known.begin(), known.end(), [&](const Shape& s) { return only == s.name; }))
    return bad_usage("no shape named " + only);

  char pattern[] = "/tmp/bench-pim-store-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  const fs::path folder = pattern;
  const std::size_t bytes = static_cast<std::size_t>(mib) * 1024 * 1024 - (16 * 1024 * 1024 - store_bytes);
  fmt::print("{}\n{} MiB stores, runs stopped after {} s\n", program, mib, limit);
  fmt::print("{:<22} {:>10} {:>9} {:>9} {:>9} {:>10} {:>9}  {}\n", "shape", "store B", "wall s", "cpu s", "peak MB",
             "answer B", "expected", "answer");
  for (const Shape& shape : known) {
    if (!only.empty() && only != shape.name) continue;
    const Case c = shape.make(bytes);
    const fs::path store = folder / fmt::format("{}.json", shape.name);
    std::ofstream(store, std::ios::binary) << c.store.dump();
    const auto size = fs::file_size(store);
    const auto outcome = run_program(program, c.args, store, folder / "answer", std::chrono::seconds(limit));
    if (!outcome) {
      fmt::print("{:<22} could not be run\n", shape.name);
      continue;
    }
    fmt::print("{:<22} {:>10} {:>9} {:>9.2f} {:>9.1f} {:>10} {:>9}  {}\n", shape.name, size,
               outcome->stopped ? fmt::format(">{}", limit) : fmt::format("{:.2f}", outcome->wall), outcome->cpu,
               static_cast<double>(outcome->peak_kib) * 1024 / 1e6, outcome->answer_bytes, outcome->answer == c.answer ? "yes" : "no", outcome->answer_head);
    std::fflush(stdout);
    fs::remove(store);
  }
  fs::remove_all(folder);
  for (const Shape& shape : known)
    if (only.empty() || only == shape.name) fmt::print("  {}: {}\n", shape.name, shape.what);
}
