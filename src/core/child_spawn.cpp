/*
 * Ignores SIGPIPE in this process and builds spawn attributes that restore it in a child, since an
 * ignored signal stays ignored across exec.
 */
#include "core/child_spawn.h"

#include <signal.h>

#include <mutex>

namespace rudivir::core {

void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    // A handler installed with SA_SIGINFO is not described by sa_handler, so the flag is tested
    // too.
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL &&
        (current.sa_flags & SA_SIGINFO) == 0) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      sigemptyset(&ignore.sa_mask);
      sigaction(SIGPIPE, &ignore, nullptr);
    }
  });
}

int set_child_signal_defaults(posix_spawnattr_t* attributes, short extra_flags) {
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  int rc = posix_spawnattr_setsigmask(attributes, &empty_mask);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(attributes, &defaults);
  if (rc == 0) {
    // posix_spawn applies the mask and the default set only when their flags are present.
    rc = posix_spawnattr_setflags(attributes,
                                  static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extra_flags));
  }
  return rc;
}

}  // namespace rudivir::core
