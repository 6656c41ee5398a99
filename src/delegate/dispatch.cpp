/*
 * Tracks finished values and keys in flight under one mutex, so threads can share one run per key.
 * A claim returns the cached value, grants ownership of the run, or tells the caller to wait; a
 * nested caller runs alongside instead. An owner must finish with store or release, or waiters on
 * that key stay blocked.
 */
#include "delegate/dispatch.h"

namespace rudivir::delegate {
namespace {
// Actions this thread is running, across all engines: a dispatch from inside one
// must not wait for a flight (it may be its own caller's).
thread_local int running_on_thread = 0;
}  // namespace

DispatchEngine::RunningAction::RunningAction() { ++running_on_thread; }
DispatchEngine::RunningAction::~RunningAction() { --running_on_thread; }

int DispatchEngine::running_actions() noexcept { return running_on_thread; }

std::size_t DispatchEngine::size() const {
  std::lock_guard lock(mutex_);
  return cache_.size();
}

DispatchEngine::Claim DispatchEngine::try_claim(const std::string& key, bool nested) {
  std::lock_guard lock(mutex_);
  if (auto found = cache_.find(key); found != cache_.end()) return {Claim::Kind::Cached, found->second};
  if (!in_flight_.contains(key)) {
    in_flight_.insert(key);
    return {Claim::Kind::RunOwned, {}};
  }
  return {nested ? Claim::Kind::RunShared : Claim::Kind::Wait, {}};
}

void DispatchEngine::wait_idle(const std::string& key) {
  std::unique_lock lock(mutex_);
  // Waking does not promise a value, because release also ends a run and caches nothing.
  idle_.wait(lock, [&] { return !in_flight_.contains(key); });
}

core::Value DispatchEngine::store(const std::string& key, core::Value value, bool owned) {
  core::Value stored;
  {
    std::lock_guard lock(mutex_);
    // The first value stored wins: a later run of the same key gets that one back, not its own.
    auto [at, inserted] = cache_.try_emplace(key, std::move(value));
    stored = at->second;
    if (owned) in_flight_.erase(key);
  }
  if (owned) idle_.notify_all();
  return stored;
}

void DispatchEngine::release(const std::string& key, bool owned) {
  if (!owned) return;
  {
    std::lock_guard lock(mutex_);
    in_flight_.erase(key);
  }
  idle_.notify_all();
}

}  // namespace rudivir::delegate
