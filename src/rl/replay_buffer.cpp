/*
 * Bounded first-in, first-out store of transitions with uniform sampling. Storage and generator
 * are shared by every call, so the order of sampling calls decides which indices a seeded buffer
 * draws.
 */
#include "rl/replay_buffer.h"

namespace rudivir::rl {

std::expected<ReplayBuffer, RlError> ReplayBuffer::create(std::uint64_t capacity,
                                                          std::optional<std::uint64_t> seed) {
  if (capacity == 0) return std::unexpected(RlError::buffer("replay buffer capacity must be > 0"));
  return ReplayBuffer(capacity, seed);
}

void ReplayBuffer::push(Transition transition) {
  // Evicting before appending keeps the size within capacity: at capacity 3, a, b, c becomes b, c,
  // d.
  if (!storage_.empty() && storage_.size() >= capacity_) storage_.pop_front();
  storage_.push_back(std::move(transition));
}

std::expected<void, RlError> ReplayBuffer::check_batch(std::uint64_t batch_size) const {
  if (batch_size > storage_.size()) {
    return std::unexpected(RlError::buffer("requested batch_size=" + std::to_string(batch_size) +
                                           " but buffer only has " + std::to_string(storage_.size()) +
                                           " transitions"));
  }
  return {};
}

std::expected<std::vector<Transition>, RlError> ReplayBuffer::sample(std::uint64_t batch_size) {
  std::vector<Transition> out;
  // Checked before the reserve, so an oversized request allocates nothing. A batch of 0 passes
  // even on an empty buffer and yields an empty vector.
  if (auto checked = check_batch(batch_size); !checked) return std::unexpected(std::move(checked.error()));
  out.reserve(static_cast<std::size_t>(batch_size));
  auto drawn = sample_each(batch_size, [&](const Transition& t) { out.push_back(t); });
  if (!drawn) return std::unexpected(std::move(drawn.error()));
  return out;
}

}  // namespace rudivir::rl
