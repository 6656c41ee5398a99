// Doubles as unsigned integers that order as the doubles do: negative values
// have every bit flipped, the others only the sign bit, so −0 falls just below
// +0 and NaNs of either sign go past the infinities. Sorting and selecting on
// these keys compares integers, and a radix pass can read their digits.
#pragma once

#include <bit>
#include <cstdint>

namespace rudivir::ml {

inline std::uint64_t order_key(double v) {
  const auto bits = std::bit_cast<std::uint64_t>(v);
  return (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t{1} << 63);
}

inline double from_order_key(std::uint64_t key) {
  return std::bit_cast<double>((key >> 63) != 0 ? key & ~(std::uint64_t{1} << 63) : ~key);
}

}  // namespace rudivir::ml
