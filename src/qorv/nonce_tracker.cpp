/*
 * Refuses nonces it already holds, and makes new challenges with random nonces. check_and_record
 * counts the call, sweeps expired entries on every 100th, then tests and stores the nonce under
 * one hold of the entries lock, so two threads cannot both have the same nonce accepted. The
 * counter and the entries have separate locks, never held together.
 */
#include "qorv/nonce_tracker.h"

#include <cstring>

#include "crypto/random.h"

namespace rudivir::qorv {

// The cap, 9223372036 seconds, keeps the age within 64-bit nanoseconds when cleanup compares it
// with clock differences.
NonceTracker::NonceTracker(std::uint64_t max_age_secs, MonotonicClock clock)
    : max_age_(std::chrono::seconds(static_cast<std::int64_t>(
          std::min<std::uint64_t>(max_age_secs, static_cast<std::uint64_t>(INT64_MAX / 1'000'000'000))))),
      clock_(std::move(clock)) {}

std::size_t NonceTracker::NonceHash::operator()(const Hash32& h) const noexcept {
  // Nonces are uniformly random: their first bytes already spread well.
  std::size_t v;
  std::memcpy(&v, h.data(), sizeof v);
  return v;
}

std::expected<void, QorvError> NonceTracker::check_and_record(const Hash32& nonce) {
  bool sweep = false;
  {
    std::lock_guard lock(counter_lock_);
    if (counter_poisoned_) return std::unexpected(QorvError::store_error("nonce counter lock poisoned"));
    ++calls_;
    sweep = calls_ % 100 == 0;
  }
  // Must run before the entries lock is taken below, as cleanup locks the same non-recursive
  // mutex.
  if (sweep) cleanup();
  std::lock_guard lock(entries_lock_);
  if (entries_poisoned_) return std::unexpected(QorvError::store_error("nonce tracker lock poisoned"));
  // Tested before capacity, so a held nonce is reported as a replay even when the tracker is full.
  if (entries_.contains(nonce)) return std::unexpected(QorvError::nonce_replay());
  if (entries_.size() >= kNonceCapacity) {
    return std::unexpected(QorvError::store_error("nonce tracker at maximum capacity (100000)"));
  }
  try {
    entries_.emplace(nonce, now());
  } catch (...) {
    // A throwing clock or a failed allocation ends up here, and later calls are then refused.
    entries_poisoned_ = true;
    throw;
  }
  return {};
}

void NonceTracker::cleanup() {
  const auto at = now();
  std::lock_guard lock(entries_lock_);
  if (entries_poisoned_) return;
  std::erase_if(entries_, [&](const auto& entry) { return at - entry.second >= max_age_; });
}

std::size_t NonceTracker::size() {
  std::lock_guard lock(entries_lock_);
  return entries_poisoned_ ? 0 : entries_.size();
}

void NonceTracker::poison_counter() noexcept {
  std::lock_guard lock(counter_lock_);
  counter_poisoned_ = true;
}

void NonceTracker::poison_entries() noexcept {
  std::lock_guard lock(entries_lock_);
  entries_poisoned_ = true;
}

std::expected<Challenge, QorvError> create_challenge(std::string verifier_id) {
  Challenge challenge;
  if (auto ok = crypto::random_bytes(challenge.nonce); !ok) {
    std::string text = "Error: ";
    text += ok.error().message;
    return std::unexpected(QorvError::internal(std::move(text)));
  }
  challenge.timestamp = core::Timestamp::now();
  challenge.verifier_id = std::move(verifier_id);
  return challenge;
}

}  // namespace rudivir::qorv
