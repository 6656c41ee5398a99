// Replay guard for challenge-response nonces: remembers accepted 32-byte nonces for a
// bounded time (monotonic clock) and in bounded number; safe to share between threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/timestamp.h"
#include "qorv/field_forms.h"
#include "qorv/qorv_error.h"

namespace rudivir::qorv {

inline constexpr std::uint64_t kNonceCapacity = 100'000;

class NonceTracker {
 public:
  using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

  explicit NonceTracker(std::uint64_t max_age_secs = 600, MonotonicClock clock = {});

  // NonceReplay for a nonce already held (expired or not, until a cleanup removes it);
  // StoreError when full or when a lock was poisoned. Every 100th call cleans up first.
  std::expected<void, QorvError> check_and_record(const Hash32& nonce);
  // Drops every entry at least the max age old.
  void cleanup();
  // 0 when the entries lock is poisoned.
  std::size_t size();

  // Marks the locks unusable, as a failure while holding them does.
  void poison_counter() noexcept;
  void poison_entries() noexcept;

 private:
  struct NonceHash {
    std::size_t operator()(const Hash32& h) const noexcept;
  };
  std::chrono::steady_clock::time_point now() const { return clock_ ? clock_() : std::chrono::steady_clock::now(); }

  std::chrono::seconds max_age_;
  MonotonicClock clock_;
  std::mutex counter_lock_;
  bool counter_poisoned_ = false;
  std::uint64_t calls_ = 0;
  std::mutex entries_lock_;
  bool entries_poisoned_ = false;
  std::unordered_map<Hash32, std::chrono::steady_clock::time_point, NonceHash> entries_;
};

struct Challenge {
  std::string verifier_id;
  Hash32 nonce{};
  core::Timestamp timestamp;
};

// A fresh 32-byte nonce from the entropy source; Internal "Error: <why>" when it fails.
std::expected<Challenge, QorvError> create_challenge(std::string verifier_id);

}  // namespace rudivir::qorv
