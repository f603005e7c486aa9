// Runs a program and writes the most memory it held at once to a file: `kavelo_pim_peak FILE PROGRAM ARGS...`,
// the program with this launcher's environment and descriptors, FILE getting its peak resident size in KiB.
// The launcher exits as the program did (128 + the signal when one ended it).
//
// A test cannot read that peak of a program it starts itself: the kernel counts into a child's peak the memory
// of the image it replaced at exec, and a child spawned from a large test program starts as that program. This
// launcher is small, and the program is its child: the image it replaces is the launcher's.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: kavelo_pim_peak FILE PROGRAM [ARGS...]\n");
    return 2;
  }
  const pid_t pid = ::fork();
  if (pid < 0) return 2;
  if (pid == 0) {
    ::execve(argv[2], argv + 2, environ);
    ::_exit(127);
  }
  int status = 0;
  struct rusage usage {};
  pid_t done;
  do done = ::wait4(pid, &status, 0, &usage);
  while (done < 0 && errno == EINTR);
  if (done != pid) return 2;
  std::FILE* out = std::fopen(argv[1], "w");
  if (!out || std::fprintf(out, "%ld\n", usage.ru_maxrss) < 0 || std::fclose(out) != 0) return 2;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
