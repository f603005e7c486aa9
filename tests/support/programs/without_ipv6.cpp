// Runs a program on a computer without IPv6 as far as the program can tell, in one of two ways:
//   without-ipv6 --loopback-off <program> [args...]  in a network namespace of its own whose loopback device is
//                                                    up with IPv6 switched off on it (::1 cannot be had), as on
//                                                    hosts and containers that set net.ipv6.conf.lo.disable_ipv6;
//                                                    needs root, and ends with 77 (a skip) without it
//   without-ipv6 --no-sockets <program> [args...]    with every socket(AF_INET6, ...) failing as on a kernel built
//                                                    without IPv6 (a seccomp filter, which needs no rights)
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

int fail(const char* what) {
  std::fprintf(stderr, "without-ipv6: %s: %s\n", what, std::strerror(errno));
  return 1;
}

int loopback_off() {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "without-ipv6: a network namespace of its own needs root; skipped\n");
    return 77;
  }
  if (::unshare(CLONE_NEWNET) != 0) return fail("unshare");
  const int fd = ::open("/proc/sys/net/ipv6/conf/lo/disable_ipv6", O_WRONLY | O_CLOEXEC);
  if (fd < 0 || ::write(fd, "1", 1) != 1) return fail("net.ipv6.conf.lo.disable_ipv6");
  ::close(fd);
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq lo{};
  std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
  if (s < 0 || ::ioctl(s, SIOCGIFFLAGS, &lo) != 0) return fail("the loopback device's flags");
  lo.ifr_flags |= IFF_UP;
  if (::ioctl(s, SIOCSIFFLAGS, &lo) != 0) return fail("the loopback device up");
  ::close(s);
  return 0;
}

int no_ipv6_sockets() {
#if defined(__x86_64__)
  constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#else
#error "name this architecture's seccomp value"
#endif
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET6, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAFNOSUPPORT),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return fail("no new privileges");
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) return fail("the seccomp filter");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: without-ipv6 --loopback-off|--no-sockets <program> [args...]\n");
    return 2;
  }
  const std::string_view how = argv[1];
  const int made = how == "--loopback-off" ? loopback_off() : how == "--no-sockets" ? no_ipv6_sockets() : 2;
  if (made != 0) return made;
  ::execv(argv[2], argv + 2);
  return fail(argv[2]);
}
