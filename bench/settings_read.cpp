// The memory a read of a settings file or setup record takes, for shapes whose value costs many times its text:
// each read in a process of its own, its peak resident size beside that of a process that reads nothing, for
// the program's readers and for a plain parse of the text (as the readers parsed before they judged its shape).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/env.hpp"
#include "platform/files.hpp"
#include "src/base/config.hpp"
#include "src/base/setup_state.hpp"
#include "src/team/keys.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace kavelo;

namespace {

void usage(FILE* to) {
  std::fprintf(to, "usage: bench_settings_read [MiB]   (MiB: the files' size, 1 to 16, default 16)\n");
}

// Runs `body` in a child process: its peak resident size in MiB and its time in seconds.
std::pair<double, double> measured(const std::function<void()>& body) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    body();
    ::_exit(0);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return {static_cast<double>(usage.ru_maxrss) / 1024.0, seconds};
}

std::string repeated(std::string_view open, std::string_view item, std::string_view close, std::size_t bytes) {
  std::string text(open);
  for (std::size_t i = 0; text.size() + item.size() + close.size() < bytes; ++i) {
    if (i) text += ',';
    text += fmt::format(fmt::runtime(item), i);
  }
  return text + std::string(close);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    usage(stdout);
    return 0;
  }
  std::size_t mib = 16;
  if (argc > 2) {
    usage(stderr);
    return 2;
  }
  if (argc == 2) {
    char* end = nullptr;
    const long given = std::strtol(argv[1], &end, 10);
    if (*argv[1] == '\0' || *end != '\0' || given < 1 || given > 16) {
      usage(stderr);
      return 2;
    }
    mib = static_cast<std::size_t>(given);
  }
  const std::size_t bytes = mib * 1'000'000 + mib * 1'000'000 / 32;  // 16 gives the 16.5 MB of the reports
  testing::TempDir home;
  ScopedEnv env{{{"HOME", home.str()}}};
  AppHandle app{std::make_shared<AppShared>()};
  const fs::path config = home.path() / "Library/Application Support/ai.kavelo.desktop";
  const fs::path state = home.path() / ".kavelo";
  fs::create_directories(config);
  fs::create_directories(state);

  struct Shape {
    const char* name;
    fs::path file;
    std::string text;
    std::function<void()> read;
  } shapes[] = {
      {"state.json of [[],[],...]", state / "state.json", repeated("[", "[]", "]", bytes),
       [&] { (void)setup_state_read(app, "state.json"); }},
      {"config.json, setup_progress of {}", config / "config.json",
       repeated(R"({"setup_completed":"1","setup_progress":[)", "{{}}", "]}", bytes), [&] { (void)load_config(app); }},
      {"hub-keys.json of tiny entries", config / "hub-keys.json",
       repeated("{", R"("{}":"")", "}", mib * 1'000'000), [&] { (void)load_member_keys(app); }},
      {"hub-keys.json of real-sized entries", config / "hub-keys.json",
       repeated("{", R"("{:012x}":"0123456789abcdef0123456789abcdef0123456789a")", "}", mib * 1'000'000),
       [&] { (void)load_member_keys(app); }},
  };
  const double idle = measured([] {}).first;
  std::printf("peak resident MiB of one read (a process that reads nothing: %.1f MiB)\n", idle);
  std::printf("%-40s %10s %16s %16s\n", "file", "MB", "plain parse", "the reader");
  for (const auto& shape : shapes) {
    for (const auto& e : fs::directory_iterator(shape.file.parent_path()))
      if (e.is_regular_file()) fs::remove(e.path());
    testing::write_file(shape.file, shape.text);
    const auto plain = measured([&] {
      auto text = read_file_bytes(shape.file, kSettingsFileBytes);
      if (!text) return;
      const auto value = nlohmann::json::parse(*text, nullptr, false);
      if (value.is_discarded()) std::fprintf(stderr, "%s: not JSON\n", shape.name);
    });
    const auto reader = measured(shape.read);
    std::printf("%-40s %10.1f %9.0f (%4.1fs) %9.0f (%4.1fs)\n", shape.name, shape.text.size() / 1e6, plain.first,
                plain.second, reader.first, reader.second);
  }
  return 0;
}
