// Start-up of kavelo-desktop, two roads timed in one interleaved run:
//  - boot: setup done for this version, so window main opens the boot page; timed to its first paint (the page's
//    background colour appears in the window);
//  - installer: a first start (setup never done), so window main opens the Installer; timed to its page
//    background (the stage colour) and to its first screen (the window frame with its step rail and the waiting
//    screen's panel, which the page draws in one go once its script has run).
// Each round runs both roads, the order swapped every round, so that the machine's load falls on both alike.
// Also the shell process's resident memory once the boot page has loaded. Medians over the runs. Run it on an X
// display (e.g. under xvfb-run):
//
//   xvfb-run -a -s "-screen 0 1400x900x24" build/bench/bench_startup [path/to/kavelo-desktop] [rounds] [--timeline]
//
// --timeline prints, for each run, every change of the probed pixels with its time, which shows where the time
// between the first colour and the first screen goes. Beside the times from the start, the bench gives each
// page's own part: from the web view's blank (white) background, painted before any page, to the page's paint;
// it leaves out the start of the process and the web process, which the load varies most.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
// The Installer's colours in the light scheme: its stage (the page background behind the window panel), the
// panel of the main area and the step rail. Only the frame draws the last two.
constexpr unsigned long kStage = 0xF7F0E6;
constexpr unsigned long kPanel = 0xFFFDF9;
constexpr unsigned long kRail = 0xF4F1EB;
// The web view's own background, painted before any page has: from there on the time is the page's.
constexpr unsigned long kBlank = 0xFFFFFF;

// Colours that pass through rounding in the page's colour mixing may be one step off.
bool near(unsigned long px, unsigned long want) {
  for (int shift : {0, 8, 16}) {
    const int a = static_cast<int>((px >> shift) & 0xFF), b = static_cast<int>((want >> shift) & 0xFF);
    if (std::abs(a - b) > 2) return false;
  }
  return true;
}

enum class Road { boot, installer };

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

// The probed pixels of the window: [0] in the middle of the lower half (the boot page's background; the
// Installer's main area), [1] low in the left eighth (the Installer's step rail). Nothing while unmapped.
struct Probe {
  bool shown = false;
  std::array<unsigned long, 2> px{};
  bool operator==(const Probe&) const = default;
};

Probe probe(Display* d, Window w) {
  Probe p;
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable) return p;
  const std::array<std::pair<int, int>, 2> at{{{a.width / 2, a.height * 3 / 4}, {a.width / 8, a.height * 3 / 4}}};
  for (std::size_t i = 0; i < at.size(); ++i) {
    XImage* img = XGetImage(d, w, at[i].first, at[i].second, 1, 1, AllPlanes, ZPixmap);
    if (!img) return p;
    p.px[i] = XGetPixel(img, 0, 0) & 0xFFFFFF;
    XDestroyImage(img);
  }
  p.shown = true;
  return p;
}

long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

struct Run {
  double first_paint_ms = -1;   // boot: the page background; installer: the stage colour
  double first_screen_ms = -1;  // installer only: the frame and the waiting screen
  double blank_ms = -1;         // the web view's blank background, before the page paints
  long shell_rss_kib = -1;
  std::vector<std::pair<double, Probe>> timeline;
};

double since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

Run one_run(const std::string& program, const fs::path& home, Road road) {
  fs::remove_all(home);
  const fs::path cfg = home / "Library/Application Support/ai.kavelo.desktop";
  fs::create_directories(cfg);
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all);
  // No engine answers. Boot: setup done for this version, so window main opens on the boot page. Installer:
  // setup never done (a stored null), so window main opens the Installer as at a first start.
  const char* setup = road == Road::boot ? R"("bench")" : "null";
  std::ofstream(cfg / "config.json") << fmt::format(
      R"({{"engine_url":"http://127.0.0.1:9","setup_completed":{},"last_run_version":"2.1.23",)"
      R"("managed_engine":false,"ollama_managed":false,"check_updates":false}})",
      setup);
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
  Probe last;
  const auto deadline = start + std::chrono::seconds(30);
  while (Clock::now() < deadline) {
    if (!w) w = find_window(d, DefaultRootWindow(d), "Kavelo");
    XSync(d, False);
    const Probe p = w ? probe(d, w) : Probe{};
    const double t = since(start);
    if (p != last) r.timeline.emplace_back(t, p);
    last = p;
    if (p.shown && r.blank_ms < 0 && near(p.px[0], kBlank) && near(p.px[1], kBlank)) r.blank_ms = t;
    if (p.shown && road == Road::boot && near(p.px[0], kPaper)) {
      r.first_paint_ms = t;
      break;
    }
    if (p.shown && road == Road::installer) {
      const bool screen = near(p.px[0], kPanel) && near(p.px[1], kRail);
      // A frame drawn before the stage colour was ever sampled still had its background first.
      if (r.first_paint_ms < 0 && (near(p.px[0], kStage) || screen)) r.first_paint_ms = t;
      if (screen) {
        r.first_screen_ms = t;
        break;
      }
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

double load_average() {
  double l = -1;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &l) != 1) l = -1;
    std::fclose(f);
  }
  return l;
}

void print_timeline(const Run& r) {
  for (const auto& [t, p] : r.timeline) {
    if (!p.shown)
      std::printf("    %7.0f ms  not shown\n", t);
    else
      std::printf("    %7.0f ms  #%06lX  rail #%06lX\n", t, p.px[0], p.px[1]);
  }
}

}  // namespace

constexpr const char* kUsage =
    "usage: bench_startup [program] [rounds] [--timeline]\n"
    "  Times the boot page's first paint and the Installer's first screen of kavelo-desktop, each a first start\n"
    "  with a fresh home folder, in one interleaved run on this X display, and prints the medians.\n"
    "  program     the kavelo-desktop to start (default: the one of this build folder)\n"
    "  rounds      how many rounds of both starts, 1 to 1000 (default 7)\n"
    "  --timeline  also every change of the probed pixels of each run, with its time\n";

int main(int argc, char** argv) {
  const fs::path self = fs::canonical("/proc/self/exe");
  std::vector<std::string> args;
  bool timeline = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "--timeline") == 0) {
      timeline = true;
    } else if (argv[i][0] == '-' || args.size() == 2) {
      std::fprintf(stderr, "bench_startup: not an argument it takes: %s\n%s", argv[i], kUsage);
      return 2;
    } else {
      args.emplace_back(argv[i]);
    }
  }
  const std::string program = !args.empty() ? args[0] : (self.parent_path().parent_path() / "kavelo-desktop").string();
  int rounds = 7;
  if (args.size() > 1) {
    char* end = nullptr;
    const long given = std::strtol(args[1].c_str(), &end, 10);
    if (end == args[1].c_str() || *end != '\0' || given < 1 || given > 1000) {
      std::fprintf(stderr, "bench_startup: not a number of rounds: %s\n%s", args[1].c_str(), kUsage);
      return 2;
    }
    rounds = static_cast<int>(given);
  }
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
  std::vector<double> boot_paint, inst_paint, inst_screen, rss, load;
  // The page's own part: from the web view's blank background to the boot page's paint or the first screen.
  std::vector<double> boot_page, inst_page;
  auto page_part = [](double blank, double paint) { return blank >= 0 && paint >= 0 ? paint - blank : -1.0; };
  for (int i = 0; i < rounds; ++i) {
    load.push_back(load_average());
    const std::array<Road, 2> order = i % 2 == 0 ? std::array{Road::boot, Road::installer}
                                                 : std::array{Road::installer, Road::boot};
    for (Road road : order) {
      const Run r = one_run(program, home, road);
      if (road == Road::boot) {
        const double page = page_part(r.blank_ms, r.first_paint_ms);
        std::printf("round %d boot:      first paint %5.0f ms (page %4.0f ms), shell RSS %.1f MiB\n", i + 1,
                    r.first_paint_ms, page, r.shell_rss_kib / 1024.0);
        if (r.first_paint_ms >= 0) boot_paint.push_back(r.first_paint_ms);
        if (page >= 0) boot_page.push_back(page);
        if (r.shell_rss_kib >= 0) rss.push_back(r.shell_rss_kib / 1024.0);
      } else {
        const double page = page_part(r.blank_ms, r.first_screen_ms);
        std::printf("round %d installer: background  %5.0f ms, first screen %5.0f ms (page %4.0f ms)\n", i + 1,
                    r.first_paint_ms, r.first_screen_ms, page);
        if (page >= 0) inst_page.push_back(page);
        if (r.first_paint_ms >= 0) inst_paint.push_back(r.first_paint_ms);
        if (r.first_screen_ms >= 0) inst_screen.push_back(r.first_screen_ms);
      }
      if (timeline) print_timeline(r);
    }
  }
  fs::remove_all(home);
  // Each median names the runs it was taken over: a run that failed gave no figure.
  auto counted = [rounds](std::size_t measured) {
    return measured == static_cast<std::size_t>(rounds) ? fmt::format("{} runs", measured)
                                                         : fmt::format("{} of {} runs", measured, rounds);
  };
  const double boot = median(boot_paint), screen = median(inst_screen);
  std::printf("startup: median of the boot page's first paint %.0f ms (%s) | Installer's background %.0f ms (%s), "
              "its first screen %.0f ms (%s), %.2f times the boot page's first paint\n",
              boot, counted(boot_paint.size()).c_str(), median(inst_paint), counted(inst_paint.size()).c_str(),
              screen, counted(inst_screen.size()).c_str(), boot > 0 && screen > 0 ? screen / boot : -1.0);
  const double boot_own = median(boot_page), inst_own = median(inst_page);
  std::printf("startup: the pages' own part, from the web view's blank background: boot page %.0f ms (%s), "
              "Installer's first screen %.0f ms (%s), %.2f times\n",
              boot_own, counted(boot_page.size()).c_str(), inst_own, counted(inst_page.size()).c_str(),
              boot_own > 0 && inst_own > 0 ? inst_own / boot_own : -1.0);
  std::printf("startup: median shell RSS after the boot page loaded %.1f MiB (%s); load average 1 min %.1f (median "
              "at the start of each round)\n",
              median(rss), counted(rss.size()).c_str(), median(load));
  const auto all = static_cast<std::size_t>(rounds);
  return boot_paint.size() == all && inst_screen.size() == all ? 0 : 1;
}
