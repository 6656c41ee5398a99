// The replay buffer: the latest `capacity` transitions, oldest first, sampled uniformly
// with replacement. Storage grows with the stored count, so a huge capacity is cheap.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <vector>

#include "rl/rl_error.h"
#include "rl/rl_random.h"
#include "rl/space.h"

namespace rudivir::rl {

struct Transition {
  SpaceValue state;
  SpaceValue action;
  SpaceValue next_state;
  double reward = 0.0;
  bool done = false;
  friend bool operator==(const Transition&, const Transition&) = default;
};

class ReplayBuffer {
 public:
  // Buffer "replay buffer capacity must be > 0" for capacity 0.
  static std::expected<ReplayBuffer, RlError> create(std::uint64_t capacity, std::optional<std::uint64_t> seed);

  // Drops the oldest first when full.
  void push(Transition transition);
  // `batch_size` copies of stored transitions, indices drawn one after another (index 0
  // the oldest); Buffer "requested batch_size=K but buffer only has N transitions" (and
  // nothing drawn) when K exceeds the count.
  std::expected<std::vector<Transition>, RlError> sample(std::uint64_t batch_size);
  // Calls `each` with the transition at every drawn index, for callers that copy into
  // their own objects; the same draws and errors as sample().
  template <typename Each>
  std::expected<void, RlError> sample_each(std::uint64_t batch_size, Each&& each) {
    if (auto checked = check_batch(batch_size); !checked) return checked;
    const std::uint64_t n = storage_.size();
    for (std::uint64_t i = 0; i < batch_size; ++i) each(storage_[static_cast<std::size_t>(rng_.below_u64(n))]);
    return {};
  }
  // Keeps the capacity and the generator's position.
  void clear() noexcept { storage_.clear(); }

  std::size_t len() const noexcept { return storage_.size(); }
  bool is_empty() const noexcept { return storage_.empty(); }
  bool is_full() const noexcept { return storage_.size() >= capacity_; }
  std::uint64_t capacity() const noexcept { return capacity_; }
  const std::deque<Transition>& transitions() const noexcept { return storage_; }

 private:
  ReplayBuffer(std::uint64_t capacity, std::optional<std::uint64_t> seed)
      : capacity_(capacity), rng_(seed, kReplayBufferRounds) {}
  std::expected<void, RlError> check_batch(std::uint64_t batch_size) const;

  std::deque<Transition> storage_;
  std::uint64_t capacity_;
  RlRng rng_;
};

}  // namespace rudivir::rl
