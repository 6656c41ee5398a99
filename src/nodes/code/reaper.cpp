#include "nodes/code/reaper.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace rudivir::nodes::code {
namespace {

// The first record on the status pipe: the program started (its pid) or did not (errno),
// the working directory being the cause or not.
constexpr std::int32_t kStarted = 1;
constexpr std::int32_t kFailed = 2;
constexpr std::int32_t kWorkingDirFailed = 3;
// On the control pipe: the run is over and the program exited; anything else, end of
// file included, means kill everything.
constexpr char kRelease = 'R';

// ---- After the fork: system calls only (the forked copy of a threaded process may find
// ---- a lock taken for ever, so nothing allocates and nothing locks).

bool write_all(int fd, const void* data, std::size_t n) noexcept {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// False at end of file or on an error.
bool read_all(int fd, void* data, std::size_t n) noexcept {
  char* p = static_cast<char*>(data);
  while (n > 0) {
    const ssize_t r = ::read(fd, p, n);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (r == 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

void close_range_or_loop(int first, int last, int max_fd) noexcept {
  if (first > last) return;
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), static_cast<unsigned>(last), 0u) == 0) return;
  for (int fd = first; fd <= last && fd < max_fd; ++fd) ::close(fd);
}

// Closes every descriptor from 3 up except those in `keep` (-1 entries ignored).
void close_all_but(int* keep, int n, int max_fd) noexcept {
  std::sort(keep, keep + n);
  int next = 3;
  for (int i = 0; i < n; ++i) {
    if (keep[i] < next) continue;
    close_range_or_loop(next, keep[i] - 1, max_fd);
    next = keep[i] + 1;
  }
  if (::syscall(SYS_close_range, static_cast<unsigned>(next), ~0u, 0u) == 0) return;
  for (int fd = next; fd < max_fd; ++fd) ::close(fd);
}

void cloexec_from(int first, int max_fd) noexcept {
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
  for (int fd = first; fd < max_fd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

void default_signals() noexcept {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
}

void drain(int sigfd) noexcept {
  signalfd_siginfo info;
  while (::read(sigfd, &info, sizeof info) > 0) {
  }
}

// The parent process id in /proc/<name>/stat, or -1.
pid_t parent_of(int proc_dir, const char* name) noexcept {
  char path[64];
  const std::size_t len = std::strlen(name);
  if (len > 32) return -1;
  std::memcpy(path, name, len);
  std::memcpy(path + len, "/stat", 6);
  const int fd = ::openat(proc_dir, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[1024];
  ssize_t n;
  do n = ::read(fd, buf, sizeof buf - 1);
  while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return -1;
  // "pid (comm) state ppid ...": comm may hold anything, so the last ')' ends it.
  ssize_t i = n - 1;
  while (i >= 0 && buf[i] != ')') --i;
  i += 4;  // ") S "
  if (i <= 3 || i >= n) return -1;
  pid_t ppid = 0;
  bool digits = false;
  for (; i < n && buf[i] >= '0' && buf[i] <= '9'; ++i) {
    ppid = ppid * 10 + (buf[i] - '0');
    digits = true;
  }
  return digits ? ppid : -1;
}

// SIGKILL to every process whose parent is `self`.
void kill_children(pid_t self) noexcept {
  const int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  alignas(8) char buf[8192];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      // struct linux_dirent64: d_ino (8), d_off (8), d_reclen (2), d_type (1), d_name.
      std::uint16_t reclen = 0;
      std::memcpy(&reclen, buf + off + 16, sizeof reclen);
      const char* name = buf + off + 19;
      off += reclen;
      if (reclen == 0) break;
      pid_t pid = 0;
      const char* c = name;
      for (; *c >= '0' && *c <= '9'; ++c) pid = pid * 10 + (*c - '0');
      if (*c != '\0' || pid <= 1) continue;
      if (parent_of(dir, name) == self) ::kill(pid, SIGKILL);
    }
  }
  ::close(dir);
}

// Kills the program's group, then, round after round, every child the reaper has (its
// adopted orphans come to it as their parents die) until none is left, and leaves.
[[noreturn]] void kill_everything(pid_t child, int sigfd) noexcept {
  const pid_t self = ::getpid();
  ::kill(-child, SIGKILL);
  for (;;) {
    kill_children(self);
    int status = 0;
    pid_t w;
    while ((w = ::waitpid(-1, &status, WNOHANG)) > 0) {
    }
    if (w < 0 && errno == ECHILD) ::_exit(0);
    // Children remain, dying or adopted since the scan: look again after the next exit.
    pollfd p{sigfd, POLLIN, 0};
    ::poll(&p, 1, 20);
    drain(sigfd);
  }
}

[[noreturn]] void run_program(const ReapedSpawn& s, int err_wr, int max_fd) noexcept {
  // Above the standard streams, so that putting them in place cannot overwrite it.
  const int moved = ::fcntl(err_wr, F_DUPFD_CLOEXEC, 3);
  if (moved >= 0) err_wr = moved;
  // {kind, errno} to the reaper, which passes the kind on.
  const auto fail_as = [&](std::int32_t kind, int e) {
    const std::int32_t record[2] = {kind, e};
    write_all(err_wr, record, sizeof record);
    ::_exit(127);
  };
  const auto fail = [&](int e) { fail_as(kFailed, e); };
  ::setpgid(0, 0);
  int source[3] = {s.stdin_fd, s.stdout_fd, s.stderr_fd};
  for (int i = 0; i < 3; ++i) {
    if (source[i] < 0) {
      source[i] = ::open("/dev/null", (i == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
      if (source[i] < 0) fail(errno);
    }
    const int high = ::fcntl(source[i], F_DUPFD_CLOEXEC, 3);
    if (high < 0) fail(errno);
    source[i] = high;
  }
  for (int i = 0; i < 3; ++i) {
    if (::dup2(source[i], i) < 0) fail(errno);
  }
  if (s.working_dir != nullptr && ::chdir(s.working_dir) != 0) fail_as(kWorkingDirFailed, errno);
  cloexec_from(3, max_fd);
  default_signals();
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(s.program, s.argv, s.envp);
  fail(errno);
  ::_exit(127);
}

[[noreturn]] void run_reaper(const ReapedSpawn& s, int control_rd, int status_wr, int max_fd) noexcept {
  default_signals();
  // Signals meant for this process's group (a terminal's ^C, a service manager's TERM)
  // must not end the reaper before it has done its work; the engine's end does that.
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU}) ::sigaction(sig, &ign, nullptr);
  // Nothing of this process's but what the run needs: a copy of the write end of the
  // program's input, say, would keep its input open for ever.
  int keep[5] = {control_rd, status_wr, s.stdin_fd, s.stdout_fd, s.stderr_fd};
  close_all_but(keep, 5, max_fd);
  const auto failed_as = [&](std::int32_t kind, int e) {
    const std::int32_t record[2] = {kind, e};
    write_all(status_wr, record, sizeof record);
    ::_exit(0);
  };
  const auto failed = [&](int e) { failed_as(kFailed, e); };
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) failed(errno);
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  ::sigprocmask(SIG_SETMASK, &chld, nullptr);
  const int sigfd = ::signalfd(-1, &chld, SFD_NONBLOCK | SFD_CLOEXEC);
  if (sigfd < 0) failed(errno);
  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) failed(errno);
  const pid_t child = ::fork();
  if (child < 0) failed(errno);
  if (child == 0) run_program(s, err_pipe[1], max_fd);
  ::setpgid(child, child);
  ::close(err_pipe[1]);
  for (int fd : {s.stdin_fd, s.stdout_fd, s.stderr_fd}) {
    if (fd >= 0) ::close(fd);
  }
  std::int32_t start_error[2] = {kFailed, 0};
  const bool not_started = read_all(err_pipe[0], start_error, sizeof start_error);
  ::close(err_pipe[0]);
  if (not_started) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    failed_as(start_error[0] == kWorkingDirFailed ? kWorkingDirFailed : kFailed, start_error[1]);
  }
  const std::int32_t started[2] = {kStarted, static_cast<std::int32_t>(child)};
  if (!write_all(status_wr, started, sizeof started)) kill_everything(child, sigfd);
  bool reported = false;
  for (;;) {
    pollfd fds[2] = {{control_rd, POLLIN, 0}, {sigfd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      kill_everything(child, sigfd);
    }
    if (fds[1].revents != 0) {
      drain(sigfd);
      int status = 0;
      pid_t w;
      while ((w = ::waitpid(-1, &status, WNOHANG)) > 0) {
        if (w == child && !reported) {
          reported = true;
          if (!write_all(status_wr, &status, sizeof status)) kill_everything(child, sigfd);
        }
      }
    }
    if (fds[0].revents != 0) {
      char c = 0;
      ssize_t r;
      do r = ::read(control_rd, &c, 1);
      while (r < 0 && errno == EINTR);
      if (r == 1 && c == kRelease) ::_exit(0);
      kill_everything(child, sigfd);
    }
  }
}

int descriptor_limit() noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > 65536) return 65536;
  return static_cast<int>(limit.rlim_cur);
}

void wait_for(pid_t pid) noexcept {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

ReaperHandle::ReaperHandle(ReaperHandle&& other) noexcept
    : reaper_(std::exchange(other.reaper_, -1)),
      child_(std::exchange(other.child_, -1)),
      control_fd_(std::exchange(other.control_fd_, -1)),
      status_fd_(std::exchange(other.status_fd_, -1)) {}

int ReaperHandle::take_status_fd() noexcept { return std::exchange(status_fd_, -1); }

void ReaperHandle::kill_all() noexcept { finish(true); }
void ReaperHandle::release() noexcept { finish(false); }

void ReaperHandle::finish(bool kill) noexcept {
  if (reaper_ <= 0) return;
  if (!kill && control_fd_ >= 0) {
    const char c = kRelease;
    write_all(control_fd_, &c, 1);
  }
  // End of file without the release byte: the reaper kills everything it holds.
  if (control_fd_ >= 0) ::close(control_fd_);
  control_fd_ = -1;
  wait_for(reaper_);
  reaper_ = -1;
  if (status_fd_ >= 0) ::close(status_fd_);
  status_fd_ = -1;
}

std::expected<ReaperHandle, StartFailure> start_reaped(const ReapedSpawn& spawn) {
  int control[2];
  int status[2];
  if (::pipe2(control, O_CLOEXEC) != 0) return std::unexpected(StartFailure{errno});
  if (::pipe2(status, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(control[0]);
    ::close(control[1]);
    return std::unexpected(StartFailure{e});
  }
  const int max_fd = descriptor_limit();
  // No handler of this process may run in the copy before it has reset them.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t reaper = ::fork();
  if (reaper == 0) run_reaper(spawn, control[0], status[1], max_fd);
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::close(control[0]);
  ::close(status[1]);
  if (reaper < 0) {
    ::close(control[1]);
    ::close(status[0]);
    return std::unexpected(StartFailure{fork_error});
  }
  std::int32_t record[2] = {0, 0};
  const bool heard = read_all(status[0], record, sizeof record);
  if (!heard || record[0] != kStarted || record[1] <= 1) {
    ::close(control[1]);
    ::close(status[0]);
    wait_for(reaper);
    if (heard && (record[0] == kFailed || record[0] == kWorkingDirFailed)) {
      return std::unexpected(StartFailure{static_cast<int>(record[1]), record[0] == kWorkingDirFailed});
    }
    return std::unexpected(StartFailure{ECHILD});
  }
  return ReaperHandle(reaper, static_cast<pid_t>(record[1]), control[1], status[0]);
}

}  // namespace rudivir::nodes::code
