#include "ml/misc/internal/value_order.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <numeric>
#include <utility>

#include "ml/core/order_key.h"

namespace rudivir::ml::misc_internal {

namespace {

struct Keyed {
  std::uint64_t key;
  std::size_t position;
};

constexpr std::size_t kDigitBits = 11;
constexpr std::size_t kDigits = (64 + kDigitBits - 1) / kDigitBits;
constexpr std::size_t kBuckets = std::size_t{1} << kDigitBits;
// Below this many values a comparison sort is quicker than the digit passes.
constexpr std::size_t kRadixFrom = 4096;

}  // namespace

std::vector<std::size_t> stable_value_order(VectorView values) {
  const std::size_t n = values.size;
  std::vector<std::size_t> out(n);
  if (n < kRadixFrom) {
    std::iota(out.begin(), out.end(), std::size_t{0});
    std::stable_sort(out.begin(), out.end(), [&](std::size_t a, std::size_t b) { return values[a] < values[b]; });
    return out;
  }
  // Least significant digit first; every pass is stable, so equal keys keep the
  // input order. One read counts every digit; a digit all keys share is skipped.
  std::vector<Keyed> from(n), to(n);
  std::vector<std::array<std::size_t, kBuckets>> counts(kDigits);
  for (auto& c : counts) c.fill(0);
  for (std::size_t i = 0; i < n; ++i) {
    const double v = values[i];
    const std::uint64_t key = order_key(v == 0.0 ? 0.0 : v);  // −0 is read as +0
    from[i] = {key, i};
    for (std::size_t d = 0; d < kDigits; ++d) ++counts[d][(key >> (d * kDigitBits)) & (kBuckets - 1)];
  }
  for (std::size_t d = 0; d < kDigits; ++d) {
    auto& count = counts[d];
    if (std::find(count.begin(), count.end(), n) != count.end()) continue;
    std::size_t start = 0;
    for (std::size_t& c : count) start += std::exchange(c, start);
    const std::size_t shift = d * kDigitBits;
    for (const Keyed& k : from) to[count[(k.key >> shift) & (kBuckets - 1)]++] = k;
    from.swap(to);
  }
  for (std::size_t i = 0; i < n; ++i) out[i] = from[i].position;
  return out;
}

}  // namespace rudivir::ml::misc_internal
