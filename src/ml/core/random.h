// The random source behind every `random_state`: ChaCha seeded through PCG32, and
// the draws built on it (Lemire's bounded integers, 53-bit uniforms, Box-Muller
// normals, top-down Fisher-Yates permutations).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ml/core/chacha.h"

namespace rudivir::ml {

inline constexpr unsigned kEstimatorRounds = 12;  // estimators' random_state
inline constexpr unsigned kSplitterRounds = 8;    // splitters, train_test_split, search draws

// With a seed, deterministic; without one the seed comes from the thread's
// generator, which the operating system's entropy seeds.
ChaChaRng seeded_rng(std::optional<std::uint64_t> seed, unsigned rounds = kEstimatorRounds);
// An unpredictable 64-bit seed from the thread's entropy-seeded generator.
std::uint64_t entropy_seed();

// Uniform in [0, m): a 32-bit draw when m fits 32 bits, else a 64-bit one; m of 0
// gives 0 without a draw.
std::uint64_t uniform_below(ChaChaRng& rng, std::uint64_t m);
// uniform_below(rng, r) for r = top, top - 1, … : `count` draws into out, in that
// order, from the same words; top - count + 1 must be at least 1.
void draws_below_descending(ChaChaRng& rng, std::uint32_t top, std::size_t count, std::uint32_t* out);
// Uniform in [0, 1): the upper 53 bits of a 64-bit draw.
double uniform01(ChaChaRng& rng);
// Standard normal from two 64-bit draws (u1 raised to 1e-15).
double standard_normal(ChaChaRng& rng);

// Shuffles the given order in place from the top down (a caller that keeps the
// array between rounds shuffles the previous order again).
void shuffle_in_place(std::span<std::size_t> order, ChaChaRng& rng);
// 0 .. n-1 shuffled from the top down; n of 0 or 1 draws nothing.
std::vector<std::size_t> shuffled_indices(std::size_t n, ChaChaRng& rng);
// The first min(k, n) entries of shuffled_indices(n).
std::vector<std::size_t> sample_indices(std::size_t n, std::size_t k, ChaChaRng& rng);

}  // namespace rudivir::ml
