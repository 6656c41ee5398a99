// InMemoryDistributedLock: the fenced lease lock inside one process, for tests and
// single-process deployments. Tasks and threads of the process exclude each other
// on named keys and get the same Lease records as from the SQL lock, but nothing
// is shared with other processes or survives this one. Expiry is judged by the
// monotonic clock.
//
// Fences are 1, 2, 3, ... in the order acquisitions succeed on this object,
// whatever their keys; two objects have independent counters and maps. An expired
// entry stays until its key is acquired again or its lease released. No operation
// suspends: each holds the object's one lock for a lookup and an update only.
// Copies share the same state.
#pragma once

#include <memory>

#include "task_queue/distributed_lock.h"

namespace rudivir::task_queue {

class InMemoryDistributedLock final : public DistributedLock {
 public:
  InMemoryDistributedLock();

  struct State;

 protected:
  LockOp<void> do_ensure_schema() override;
  LockOp<std::optional<Lease>> do_try_acquire(std::string key, core::Duration ttl) override;
  LockOp<Lease> do_extend(Lease lease, core::Duration ttl) override;
  LockOp<void> do_release(Lease lease) override;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace rudivir::task_queue
