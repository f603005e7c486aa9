// Start-up of kavelo-desktop: the time from starting the process until the boot page's first paint (the page's
// background colour appears in window main), and the shell process's resident memory once the page has
// loaded; the median of several runs. Run it on an X display (e.g. under xvfb-run):
//
//   xvfb-run -a -s "-screen 0 1400x900x24" build/bench/bench_startup [path/to/kavelo-desktop] [runs]
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The boot page's background in the light scheme: #FBF8F2.
constexpr unsigned long kPaper = 0xFBF8F2;

Window find_window(Display* d, Window w, const char* name) {
  char* wn = nullptr;
  XWindowAttributes a;
  if (XFetchName(d, w, &wn) && wn) {
    // GTK also names hidden helper windows; the one shown is the window.
    const bool match = std::string(wn) == name && XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable;
    XFree(wn);
    if (match) return w;
  }
  Window root, parent, *kids = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, w, &root, &parent, &kids, &n)) return 0;
  Window found = 0;
  for (unsigned i = 0; i < n && !found; ++i) found = find_window(d, kids[i], name);
  if (kids) XFree(kids);
  return found;
}

bool painted(Display* d, Window w) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable) return false;
  XImage* img = XGetImage(d, w, a.width / 2, a.height * 3 / 4, 1, 1, AllPlanes, ZPixmap);
  if (!img) return false;
  const unsigned long px = XGetPixel(img, 0, 0) & 0xFFFFFF;
  XDestroyImage(img);
  return px == kPaper;
}

long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

struct Run {
  double first_paint_ms = -1;
  long shell_rss_kib = -1;
};

Run one_run(const std::string& program, const fs::path& home) {
  fs::remove_all(home);
  const fs::path cfg = home / "Library/Application Support/ai.kavelo.desktop";
  fs::create_directories(cfg);
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all);
  // Setup done for this version, so window main opens on the boot page; no engine answers.
  std::ofstream(cfg / "config.json") << R"({"engine_url":"http://127.0.0.1:9","setup_completed":"bench",)"
                                        R"("last_run_version":"2.1.23","managed_engine":false,"ollama_managed":false,)"
                                        R"("check_updates":false})";
  Display* d = XOpenDisplay(nullptr);
  if (!d) return {};
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    setenv("GSETTINGS_BACKEND", "memory", 1);
    unsetenv("KAVELO_DESKTOP_PROFILE");
    execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  Run r;
  Window w = 0;
  const auto deadline = start + std::chrono::seconds(30);
  while (Clock::now() < deadline) {
    if (!w) w = find_window(d, DefaultRootWindow(d), "Kavelo");
    XSync(d, False);
    if (w && painted(d, w)) {
      r.first_paint_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Let the page finish loading and settle before reading the shell's memory.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  r.shell_rss_kib = rss_kib(pid);
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  XCloseDisplay(d);
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : (v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2);
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path self = fs::canonical("/proc/self/exe");
  const std::string program = argc > 1 ? argv[1] : (self.parent_path().parent_path() / "kavelo-desktop").string();
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "bench_startup needs an X display; run it under xvfb-run\n");
    return 2;
  }
  if (!fs::exists(program)) {
    std::fprintf(stderr, "no program at %s\n", program.c_str());
    return 2;
  }
  // Windows come and go while the tree is walked; such errors are expected, not fatal.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  const fs::path home = fs::temp_directory_path() / ("kavelo-bench-" + std::to_string(getpid()));
  std::vector<double> paint, rss;
  for (int i = 0; i < runs; ++i) {
    const Run r = one_run(program, home);
    std::printf("run %d: first paint %.0f ms, shell RSS %.1f MiB\n", i + 1, r.first_paint_ms, r.shell_rss_kib / 1024.0);
    if (r.first_paint_ms >= 0) paint.push_back(r.first_paint_ms);
    if (r.shell_rss_kib >= 0) rss.push_back(r.shell_rss_kib / 1024.0);
  }
  fs::remove_all(home);
  // Each median names the runs it was taken over: a run that failed gave no figure.
  auto counted = [runs](std::size_t measured) {
    return measured == static_cast<std::size_t>(runs) ? fmt::format("{} runs", measured)
                                                       : fmt::format("{} of {} runs", measured, runs);
  };
  std::printf("startup: median first paint of the boot page %.0f ms (%s), median shell RSS after load %.1f MiB (%s)\n",
              median(paint), counted(paint.size()).c_str(), median(rss), counted(rss.size()).c_str());
  return paint.size() == static_cast<std::size_t>(runs) ? 0 : 1;
}
