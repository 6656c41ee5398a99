// The two ways ChaChaRng computes its buffer, apart so that tests can hold each
// to the one-block function whatever the processor.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace rudivir::ml::core_internal {

inline constexpr std::size_t kChaChaFillBlocks = 8;

// Blocks counter … counter + 7 of `state`, in stream order into out[0 … 128),
// on four-wide vectors of any target.
void chacha_fill_portable(const std::array<std::uint32_t, 16>& state, std::uint64_t counter, unsigned rounds,
                          std::uint32_t* out);
// The same on eight-wide AVX2 registers; false, with out untouched, on a
// processor without AVX2.
bool chacha_fill_avx2(const std::array<std::uint32_t, 16>& state, std::uint64_t counter, unsigned rounds,
                      std::uint32_t* out);

}  // namespace rudivir::ml::core_internal
