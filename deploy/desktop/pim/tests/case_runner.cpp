// Runs the real kavelo-pim for one case of a case file and checks each run's whole standard output, an
// empty standard error and exit status 0.
//
// A case file holds cases one after the other:
//   [case] NAME
//   store FIXTURE.json     the store file (copied to a fresh folder first); without it the variable is unset
//   tz ZONE                the time zone of the runs (default UTC)
//   args [JSON array]      the arguments after the program's path
//   expect LINE            the exact line that run must print
//   (args/expect pairs repeat: the runs share the copied store)
//   store_unchanged        after the runs the store file is byte for byte the fixture, alone in its folder but
//                          for its lock file, empty (a create takes the lock before it reads the store)
// Lines starting with "#" and blank lines are skipped.
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;

namespace {

struct Step {
  std::vector<std::string> args;
  std::string expect;
};

struct Case {
  std::string store;
  std::string tz = "UTC";
  std::vector<Step> steps;
  bool store_unchanged = false;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

std::optional<Case> find_case(const fs::path& file, const std::string& name) {
  std::ifstream in(file);
  std::string line;
  std::optional<Case> found;
  bool inside = false;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const auto space = line.find(' ');
    const std::string word = line.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    if (word == "[case]") {
      if (inside) break;
      inside = rest == name;
      if (inside) found.emplace();
      continue;
    }
    if (!inside) continue;
    if (word == "store") found->store = rest;
    else if (word == "tz") found->tz = rest;
    else if (word == "args") found->steps.push_back({nlohmann::json::parse(rest).get<std::vector<std::string>>(), {}});
    else if (word == "expect" && !found->steps.empty()) found->steps.back().expect = rest;
    else if (word == "store_unchanged") found->store_unchanged = true;
    else throw std::runtime_error("unknown line: " + line);
  }
  return found;
}

struct Outcome {
  std::string out, err;
  int status = -1;
};

Outcome run(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
            const fs::path& folder) {
  const fs::path out = folder / "stdout", err = folder / "stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = 0;
  Outcome outcome;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  outcome.out = read_file(out);
  outcome.err = read_file(err);
  fs::remove(out);
  fs::remove(err);
  return outcome;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: case_runner PROGRAM CASE_FILE CASE_NAME FIXTURE_DIR\n";
    return 2;
  }
  const std::string program = argv[1];
  const auto found = find_case(argv[2], argv[3]);
  if (!found || found->steps.empty()) {
    std::cerr << "no such case, or a case without runs: " << argv[3] << "\n";
    return 2;
  }
  char pattern[] = "/tmp/kavelo-pim-case-XXXXXX";
  const fs::path work = ::mkdtemp(pattern);
  const fs::path store_folder = work / "store";
  fs::create_directory(store_folder);
  std::vector<std::string> env{"TZ=" + found->tz};
  std::string fixture;
  if (!found->store.empty()) {
    fixture = read_file(fs::path(argv[4]) / found->store);
    std::ofstream(store_folder / "store.json", std::ios::binary) << fixture;
    env.push_back("KAVELO_PIM_STORE=" + (store_folder / "store.json").string());
  }
  int failures = 0;
  for (std::size_t i = 0; i < found->steps.size(); ++i) {
    const Step& step = found->steps[i];
    const Outcome got = run(program, step.args, env, work);
    std::cout << "run " << i + 1 << ": " << nlohmann::json(step.args).dump() << "\n  printed  " << got.out;
    if (got.out != step.expect + "\n") {
      std::cout << "  expected " << step.expect << "\n";
      ++failures;
    }
    if (!got.err.empty()) {
      std::cout << "  standard error not empty: " << got.err << "\n";
      ++failures;
    }
    if (got.status != 0) {
      std::cout << "  exit status " << got.status << "\n";
      ++failures;
    }
  }
  if (found->store_unchanged) {
    if (read_file(store_folder / "store.json") != fixture) {
      std::cout << "store file changed\n";
      ++failures;
    }
    for (const auto& entry : fs::directory_iterator(store_folder))
      if (entry.path().filename() != "store.json" &&
          !(entry.path().filename() == "store.json.lock" && entry.is_regular_file() && fs::file_size(entry) == 0)) {
        std::cout << "left in the store's folder: " << entry.path().filename() << "\n";
        ++failures;
      }
  }
  fs::remove_all(work);
  return failures == 0 ? 0 : 1;
}
