// Starting a code node's child under a reaper of its own: a small process forked for one
// run that makes itself a child subreaper (PR_SET_CHILD_SUBREAPER), starts the program as
// its child in a new process group, and reports the program's start and its wait status
// through a pipe. A descendant that leaves the group (setsid()) and outlives its parent
// is re-parented to the reaper, not to init, so when the run ends early the reaper finds
// every descendant it holds, kills it, and collects them all before it exits.
//
// A process rather than a flag on this one: the subreaper flag belongs to a whole process.
// Set on the engine (a Python interpreter, often) it would adopt the orphans of everything
// the process runs, and collecting them would take exit statuses other users of child
// processes wait for.
#pragma once

#include <sys/types.h>

#include <expected>

namespace rudivir::nodes::code {

// Everything the program needs, built before the fork: nothing is allocated after it.
struct ReapedSpawn {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* working_dir = nullptr;  // none: stay where this process is
  // The program's standard streams; -1 is the null device.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
};

// The running reaper. Until released or killed it holds the program's descendants; the
// destructor kills them all, so nothing a run started outlives a run that ended early.
class ReaperHandle {
 public:
  ReaperHandle(pid_t reaper, pid_t child, int control_fd, int status_fd) noexcept
      : reaper_(reaper), child_(child), control_fd_(control_fd), status_fd_(status_fd) {}
  ReaperHandle(const ReaperHandle&) = delete;
  ReaperHandle& operator=(const ReaperHandle&) = delete;
  ReaperHandle(ReaperHandle&& other) noexcept;
  ReaperHandle& operator=(ReaperHandle&&) = delete;
  ~ReaperHandle() { kill_all(); }

  pid_t child() const noexcept { return child_; }
  // The pipe that carries the program's wait status (an int, native byte order) once it
  // exits; end of file first means the reaper is gone. The caller owns it from now on.
  int take_status_fd() noexcept;

  // Kills the program's group and every descendant the reaper holds, and waits until the
  // reaper has collected them all.
  void kill_all() noexcept;
  // The program exited normally: the reaper leaves and what the program left running
  // goes on, as it would without a reaper.
  void release() noexcept;

 private:
  void finish(bool kill) noexcept;

  pid_t reaper_;
  pid_t child_;
  int control_fd_;
  int status_fd_;
};

// Why the program did not start: an errno of the fork, or of the program's start as the
// program's own child saw it; `working_dir` when entering the working directory failed
// (rather than starting the program).
struct StartFailure {
  int error = 0;
  bool working_dir = false;
};

// Forks the reaper, which starts the program.
std::expected<ReaperHandle, StartFailure> start_reaped(const ReapedSpawn& spawn);

}  // namespace rudivir::nodes::code
