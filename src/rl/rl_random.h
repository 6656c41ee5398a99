// The seeded generator of the reinforcement-learning engine: the ML libraries' ChaCha
// core (four-block buffer, 64-bit block counter, stream 0) keyed either by eight PCG32
// outputs of a 64-bit seed or by 32 bytes of operating-system entropy, and the draws
// the environments, agents, buffer and bandit make of it.
#pragma once

#include <cstdint>
#include <optional>

#include "ml/core/chacha.h"

namespace rudivir::rl {

// Every generator of this library runs ChaCha12; each user names its own constant so a
// change for one of them stays local.
inline constexpr unsigned kAgentRounds = 12;
inline constexpr unsigned kReplayBufferRounds = 12;
inline constexpr unsigned kFrozenLakeRounds = 12;
inline constexpr unsigned kCliffWalkingRounds = 12;
inline constexpr unsigned kBanditRounds = 12;

class RlRng {
 public:
  // From the seed through PCG32, or from the entropy source without one. The entropy
  // key is drawn at the first draw, so a generator that is re-seeded (or never drawn
  // from, as in a deterministic environment) never waits for the entropy source. A
  // failing entropy source ends the process: a predictable key would be a silent fault.
  RlRng(std::optional<std::uint64_t> seed, unsigned rounds);
  static RlRng from_seed(std::uint64_t seed, unsigned rounds) { return RlRng(seed, rounds); }
  static RlRng from_entropy(unsigned rounds) { return RlRng(std::nullopt, rounds); }

  std::uint32_t next_u32() { return core().next_u32(); }
  std::uint64_t next_u64() { return core().next_u64(); }
  // [0, 1): the top 53 bits of a 64-bit draw times 2^-53.
  double uniform01() { return static_cast<double>(core().next_u64() >> 11) * 0x1.0p-53; }
  // Uniform below n (n >= 1) by widening-multiply rejection on 64-bit draws.
  std::uint64_t below_u64(std::uint64_t n);
  // The same on 32-bit draws (n >= 1).
  std::uint32_t below_u32(std::uint32_t n);

 private:
  ml::ChaChaRng& core() {
    if (!keyed_) [[unlikely]] key_from_entropy();
    return core_;
  }
  void key_from_entropy();

  ml::ChaChaRng core_;
  bool keyed_;
};

}  // namespace rudivir::rl
