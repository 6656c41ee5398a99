// What starting a child process with posix_spawn needs, written once for every component
// that starts one: owners of the spawn file actions and attributes, and the process-wide
// switch that makes writes to a closed pipe fail with EPIPE instead of ending the process.
#pragma once

#include <spawn.h>

namespace rudivir::core {

// Sets SIGPIPE to ignored the first time it is called, unless someone installed a handler.
void ignore_sigpipe_once();

class SpawnFileActions {
 public:
  SpawnFileActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
  ~SpawnFileActions() {
    if (ok_) posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;
  posix_spawn_file_actions_t* get() noexcept { return &actions_; }
  bool ok() const noexcept { return ok_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
};

// The child starts with no signal blocked and SIGPIPE at its default, whatever this
// process did with them (ignore_sigpipe_once above ignores it here). `extra_flags` adds
// POSIX_SPAWN_* flags whose attributes the caller sets. posix_spawn's error number, or 0.
int set_child_signal_defaults(posix_spawnattr_t* attributes, short extra_flags = 0);

class SpawnAttributes {
 public:
  SpawnAttributes() { ok_ = posix_spawnattr_init(&attr_) == 0; }
  ~SpawnAttributes() {
    if (ok_) posix_spawnattr_destroy(&attr_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() noexcept { return &attr_; }
  bool ok() const noexcept { return ok_; }

 private:
  posix_spawnattr_t attr_{};
  bool ok_ = false;
};

}  // namespace rudivir::core
