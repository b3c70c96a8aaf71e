// refuse_io_uring [--call=NAME] ERRNO PROGRAM [ARGS...]: runs PROGRAM under a seccomp filter that
// makes one io_uring system call fail with ERRNO (a number) and lets every other call through, as
// a container runtime or a service manager that refuses io_uring does, or a kernel that knows
// only part of it. NAME is io_uring_setup (the default), io_uring_register or io_uring_enter. For
// the end-to-end tests.
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

#if defined(__x86_64__)
constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#else
#error "refuse_io_uring: unknown architecture"
#endif

struct RefusedCall {
  const char* name;
  unsigned number;
};
constexpr RefusedCall kCalls[] = {{"io_uring_setup", __NR_io_uring_setup},
                                  {"io_uring_register", __NR_io_uring_register},
                                  {"io_uring_enter", __NR_io_uring_enter}};

bool InstallFilter(unsigned call, unsigned error) {
  sock_filter program[] = {
      // A call made for another architecture is let through: the filter knows only this one's
      // numbers.
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (error & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog filter{static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
  // Without privileges a filter may only be installed once new privileges are ruled out.
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned call = __NR_io_uring_setup;
  if (argc > 1 && std::strncmp(argv[1], "--call=", 7) == 0) {
    const char* name = argv[1] + 7;
    bool known = false;
    for (const RefusedCall& c : kCalls) {
      if (std::strcmp(name, c.name) == 0) {
        call = c.number;
        known = true;
      }
    }
    if (!known) {
      std::fprintf(stderr, "refuse_io_uring: %s is no io_uring call\n", name);
      return 2;
    }
    --argc;
    ++argv;
  }
  if (argc < 3) {
    std::fprintf(stderr, "usage: refuse_io_uring [--call=NAME] ERRNO PROGRAM [ARGS...]\n");
    return 2;
  }
  char* end = nullptr;
  long error = std::strtol(argv[1], &end, 10);
  if (*end != '\0' || error <= 0 || error > 4095) {
    std::fprintf(stderr, "refuse_io_uring: %s is no errno number\n", argv[1]);
    return 2;
  }
  if (!InstallFilter(call, static_cast<unsigned>(error))) {
    std::fprintf(stderr, "refuse_io_uring: seccomp: %s\n", std::strerror(errno));
    return 1;
  }
  execv(argv[2], argv + 2);
  std::fprintf(stderr, "refuse_io_uring: %s: %s\n", argv[2], std::strerror(errno));
  return 127;
}
