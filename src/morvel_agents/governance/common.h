// What every governance component of orchestration shares: the executor error they
// report, an injectable clock, minting of record ids, and the append-only log that
// audit, reasoning, accountability, budget, cascade and vacancy records live in.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/timestamp.h"
#include "core/uuid.h"
#include "morvel_executor_core/executor_error.h"

namespace rudivir::morvel_agents {

using morvel_executor_core::ExecutorError;

// The current UTC time; tests replace it to stand on exact instants.
using GovernanceClock = std::function<core::Timestamp()>;
GovernanceClock system_governance_clock();

// A random version 4 id; the entropy source failing is an internal error of the call.
std::expected<core::Uuid, ExecutorError> mint_governance_id();

// "governance violation: {message}".
ExecutorError governance_violation(std::string message);

// A log that only grows: appends take the write lock for the push alone, reads share
// it for the whole copy, so a read sees an append entirely or not at all.
template <typename T>
class AppendLog {
 public:
  void append(T item) {
    std::unique_lock lock(mutex_);
    items_.push_back(std::move(item));
  }
  std::vector<T> copy() const {
    std::shared_lock lock(mutex_);
    return items_;
  }
  template <typename Pred>
  std::vector<T> copy_if(Pred&& pred) const {
    std::shared_lock lock(mutex_);
    std::vector<T> out;
    for (const T& item : items_)
      if (pred(item)) out.push_back(item);
    return out;
  }
  std::size_t size() const {
    std::shared_lock lock(mutex_);
    return items_.size();
  }
  // Runs fn(std::vector<T>&) under the write lock, for a caller that must change a
  // second structure in the same step.
  template <typename Fn>
  decltype(auto) with_exclusive(Fn&& fn) {
    std::unique_lock lock(mutex_);
    return fn(items_);
  }

 private:
  mutable std::shared_mutex mutex_;
  std::vector<T> items_;
};

}  // namespace rudivir::morvel_agents
