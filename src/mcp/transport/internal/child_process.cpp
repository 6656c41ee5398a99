#include "mcp/transport/internal/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "core/child_spawn.h"

namespace rudivir::mcp::internal {

namespace {

// Through syscall(): the C library's <sys/pidfd.h> of this release lacks C linkage.
int open_pidfd(pid_t pid) noexcept { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
void signal_pidfd(int pidfd, int signal) noexcept { ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0); }

std::string os_error_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

void close_fd(int& fd) noexcept {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Collects released children: each was sent SIGTERM when released, gets SIGKILL
// if it is still running kGracePeriod later, and is reaped as soon as its pidfd
// reports the exit. One thread waits on all pidfds at once; it starts with the
// first child handed over and is never destroyed, so it outlives every transport.
class Reaper {
 public:
  static constexpr std::chrono::milliseconds kGracePeriod{5000};

  static Reaper& instance() {
    static Reaper* reaper = new Reaper();
    return *reaper;
  }

  void add(int pidfd) {
    {
      std::lock_guard lock(mutex_);
      incoming_.push_back(Entry{pidfd, std::chrono::steady_clock::now() + kGracePeriod, false});
      if (!started_) {
        started_ = true;
        wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        std::thread([this] { run(); }).detach();
      }
    }
    if (wake_fd_ >= 0) {
      const std::uint64_t one = 1;
      [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
    }
  }

 private:
  struct Entry {
    int pidfd;
    std::chrono::steady_clock::time_point kill_at;
    bool killed;
  };

  // True once the child behind `pidfd` is collected (or was, by someone else).
  static bool collect(int pidfd) {
    siginfo_t info{};
    for (;;) {
      if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG) == 0) {
        return info.si_pid != 0;
      }
      if (errno != EINTR) return true;  // ECHILD: nothing left to wait for
    }
  }

  void run() {
    std::vector<Entry> entries;
    std::vector<pollfd> fds;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        entries.insert(entries.end(), incoming_.begin(), incoming_.end());
        incoming_.clear();
      }
      const auto now = std::chrono::steady_clock::now();
      std::erase_if(entries, [&](Entry& e) {
        if (collect(e.pidfd)) {
          ::close(e.pidfd);
          return true;
        }
        if (!e.killed && now >= e.kill_at) {
          signal_pidfd(e.pidfd, SIGKILL);
          e.killed = true;
        }
        return false;
      });
      // Without the wake-up descriptor, children handed over meanwhile are seen on
      // the next round.
      int timeout_ms = wake_fd_ >= 0 ? -1 : 1000;
      for (const Entry& e : entries) {
        if (e.killed) continue;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(e.kill_at - now).count();
        const int ms = static_cast<int>(std::max<std::int64_t>(left, 0));
        timeout_ms = timeout_ms < 0 ? ms : std::min(timeout_ms, ms);
      }
      fds.clear();
      fds.push_back(pollfd{wake_fd_, POLLIN, 0});
      for (const Entry& e : entries) fds.push_back(pollfd{e.pidfd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), timeout_ms) > 0 && (fds[0].revents & POLLIN) != 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t n = ::read(wake_fd_, &count, sizeof count);
      }
    }
  }

  std::mutex mutex_;
  std::vector<Entry> incoming_;
  int wake_fd_ = -1;
  bool started_ = false;
};

// A name the environment can carry: not empty, no '=' and no NUL.
bool valid_env_name(std::string_view name) noexcept {
  return !name.empty() && name.find('=') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// "NAME=value" of each listed variable that is set here, each name once: a tool server
// gets what it needs to run, not every secret of the host.
std::vector<std::string> child_environment(std::span<const std::string> pass_env) {
  std::vector<std::string> out;
  out.reserve(std::size(kChildBaseEnvironment) + pass_env.size());
  std::vector<std::string_view> seen;
  auto add = [&](std::string_view name) {
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) return;
    seen.push_back(name);
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return;
    std::string entry(name);
    entry += '=';
    entry += value;
    out.push_back(std::move(entry));
  };
  for (std::string_view name : kChildBaseEnvironment) add(name);
  for (const std::string& name : pass_env) add(name);
  return out;
}

}  // namespace

std::expected<SpawnedChild, std::string> spawn_child(const std::string& program, const std::string& argv0,
                                                     std::span<const std::string> args,
                                                     std::span<const std::string> pass_env) {
  for (const auto& name : pass_env) {
    if (!valid_env_name(name)) return std::unexpected("invalid environment variable name: " + name);
  }
  if (program.find('\0') != std::string::npos || argv0.find('\0') != std::string::npos) {
    return std::unexpected(std::string("nul byte found in provided data"));
  }
  for (const auto& arg : args)
    if (arg.find('\0') != std::string::npos) return std::unexpected(std::string("nul byte found in provided data"));
  core::ignore_sigpipe_once();

  int in_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return std::unexpected(os_error_text(errno));
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    const int err = errno;
    close_fd(in_pipe[0]);
    close_fd(in_pipe[1]);
    return std::unexpected(os_error_text(err));
  }
  // Large messages cross in fewer rounds of filling and draining the pipe (each a
  // wake-up of the other side) with room for one whole mebibyte; best effort, as the
  // system may cap a user's pipe memory.
  constexpr int kPipeBytes = 1 << 20;
  (void)::fcntl(in_pipe[1], F_SETPIPE_SZ, kPipeBytes);
  (void)::fcntl(out_pipe[0], F_SETPIPE_SZ, kPipeBytes);
  auto close_all = [&] {
    close_fd(in_pipe[0]);
    close_fd(in_pipe[1]);
    close_fd(out_pipe[0]);
    close_fd(out_pipe[1]);
  };

  core::SpawnFileActions actions;
  core::SpawnAttributes attributes;
  if (!actions.ok() || !attributes.ok()) {
    close_all();
    return std::unexpected(os_error_text(ENOMEM));
  }
  // dup2 clears close-on-exec on the child's 0 and 1; every other pipe end closes at exec.
  int rc = posix_spawn_file_actions_adddup2(actions.get(), in_pipe[0], STDIN_FILENO);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(actions.get(), out_pipe[1], STDOUT_FILENO);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // Whatever else is open here (a library's socket opened without close-on-exec, say)
  // is none of the server's business.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);
  if (rc == 0) rc = core::set_child_signal_defaults(attributes.get());
  if (rc != 0) {
    close_all();
    return std::unexpected(os_error_text(rc));
  }

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(argv0.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  std::vector<std::string> env_entries = child_environment(pass_env);
  std::vector<char*> envp;
  envp.reserve(env_entries.size() + 1);
  for (auto& entry : env_entries) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  rc = posix_spawnp(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(), envp.data());
  close_fd(in_pipe[0]);
  close_fd(out_pipe[1]);
  if (rc != 0) {
    close_fd(in_pipe[1]);
    close_fd(out_pipe[0]);
    return std::unexpected(os_error_text(rc));
  }
  // Not reaped yet, so the pid is still this child's. The pidfd signals and waits
  // without ever touching a reused pid.
  const int pidfd = open_pidfd(pid);
  if (pidfd < 0) {
    const int err = errno;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    close_fd(in_pipe[1]);
    close_fd(out_pipe[0]);
    return std::unexpected(os_error_text(err));
  }
  return SpawnedChild{pid, pidfd, in_pipe[1], out_pipe[0]};
}

void release_child(int pidfd) {
  if (pidfd < 0) return;
  // ESRCH when it already exited; the reaper then only collects it.
  signal_pidfd(pidfd, SIGTERM);
  Reaper::instance().add(pidfd);
}

}  // namespace rudivir::mcp::internal
