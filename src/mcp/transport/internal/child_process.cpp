#include "mcp/transport/internal/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

extern char** environ;

namespace rudivir::mcp::internal {

namespace {

std::string os_error_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

// A write to a pipe whose reader exited must come back as an error, not end the process.
// A handler someone else installed is left alone.
void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL &&
        !(current.sa_flags & SA_SIGINFO)) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      sigemptyset(&ignore.sa_mask);
      sigaction(SIGPIPE, &ignore, nullptr);
    }
  });
}

class FileActions {
 public:
  FileActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
  ~FileActions() {
    if (ok_) posix_spawn_file_actions_destroy(&actions_);
  }
  posix_spawn_file_actions_t* get() noexcept { return &actions_; }
  bool ok() const noexcept { return ok_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { ok_ = posix_spawnattr_init(&attr_) == 0; }
  ~SpawnAttributes() {
    if (ok_) posix_spawnattr_destroy(&attr_);
  }
  posix_spawnattr_t* get() noexcept { return &attr_; }
  bool ok() const noexcept { return ok_; }

 private:
  posix_spawnattr_t attr_{};
  bool ok_ = false;
};

void close_fd(int& fd) noexcept {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Collects exit statuses of released children that had not exited yet. Started on the
// first such child; never destroyed, so it outlives every transport.
class Reaper {
 public:
  static Reaper& instance() {
    static Reaper* reaper = new Reaper();
    return *reaper;
  }

  void add(pid_t pid) {
    {
      std::lock_guard lock(mutex_);
      pending_.push_back(pid);
      if (!started_) {
        started_ = true;
        std::thread([this] { run(); }).detach();
      }
    }
    wake_.notify_one();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return !pending_.empty(); });
      std::erase_if(pending_, [](pid_t pid) {
        const pid_t r = ::waitpid(pid, nullptr, WNOHANG);
        return r == pid || (r < 0 && errno != EINTR);
      });
      if (!pending_.empty()) wake_.wait_for(lock, std::chrono::milliseconds(100));
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<pid_t> pending_;
  bool started_ = false;
};

}  // namespace

std::expected<SpawnedChild, std::string> spawn_child(const std::string& program, std::span<const std::string> args) {
  if (program.find('\0') != std::string::npos) return std::unexpected(std::string("nul byte found in provided data"));
  for (const auto& arg : args)
    if (arg.find('\0') != std::string::npos) return std::unexpected(std::string("nul byte found in provided data"));
  ignore_sigpipe_once();

  int in_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return std::unexpected(os_error_text(errno));
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    const int err = errno;
    close_fd(in_pipe[0]);
    close_fd(in_pipe[1]);
    return std::unexpected(os_error_text(err));
  }
  auto close_all = [&] {
    close_fd(in_pipe[0]);
    close_fd(in_pipe[1]);
    close_fd(out_pipe[0]);
    close_fd(out_pipe[1]);
  };

  FileActions actions;
  SpawnAttributes attributes;
  if (!actions.ok() || !attributes.ok()) {
    close_all();
    return std::unexpected(os_error_text(ENOMEM));
  }
  // dup2 clears close-on-exec on the child's 0 and 1; every other pipe end closes at exec.
  int rc = posix_spawn_file_actions_adddup2(actions.get(), in_pipe[0], STDIN_FILENO);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(actions.get(), out_pipe[1], STDOUT_FILENO);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  if (rc == 0) rc = posix_spawnattr_setsigmask(attributes.get(), &empty_mask);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(attributes.get(), &defaults);
  if (rc == 0) rc = posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc != 0) {
    close_all();
    return std::unexpected(os_error_text(rc));
  }

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  rc = posix_spawnp(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(), environ);
  close_fd(in_pipe[0]);
  close_fd(out_pipe[1]);
  if (rc != 0) {
    close_fd(in_pipe[1]);
    close_fd(out_pipe[0]);
    return std::unexpected(os_error_text(rc));
  }
  return SpawnedChild{pid, in_pipe[1], out_pipe[0]};
}

void release_child(pid_t pid) {
  if (pid <= 0) return;
  // Collected already, here or by someone else: a later wait could only hit a reused pid.
  const pid_t r = ::waitpid(pid, nullptr, WNOHANG);
  if (r == pid || (r < 0 && errno == ECHILD)) return;
  Reaper::instance().add(pid);
}

}  // namespace rudivir::mcp::internal
