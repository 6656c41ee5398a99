#include "ml/boost/internal/binary_gradients.h"

#include <cstring>

#include "ml/core/cpu_features.h"
#include "ml/core/internal/precise_exp_lanes.h"

namespace rudivir::ml::boost_internal {

namespace {

// Two lanes for the baseline (its vectors' width: wider ones it would split into
// scalar selects), four for AVX2; every lane's operations are the same.
using TwoLanes = double __attribute__((vector_size(16)));
// The classes of the rows of V as 32-bit integers, which both turn into doubles
// in vector form.
template <typename V>
struct Classes;
template <>
struct Classes<TwoLanes> {
  using Type = int __attribute__((vector_size(8)));
};
template <>
struct Classes<Lanes> {
  using Type = int __attribute__((vector_size(16)));
};
template <typename V>
using ClassesOf = typename Classes<V>::Type;

template <typename V>
[[gnu::always_inline]] inline void some_rows(const V* scores, const ClassesOf<V>* second, V* gradients,
                                             V* hessians, V* signed_probabilities) {
  const V minus = -*scores;
  V e;
  internal::precise_exp_lanes(&minus, &e);
  const V p = 1.0 / (1.0 + e);
  const auto is_second = __builtin_convertvector(*second, V) != 0.0;
  const V y = is_second ? V{} + 1.0 : V{};
  *gradients = p - y;
  const V h = p * (1.0 - p);
  *hessians = h < 1e-15 ? V{} + 1e-15 : h;
  // p is +0 or more: its negation sets the sign bit alone.
  *signed_probabilities = is_second ? -p : p;
}

// The rows a vector's width at a time, the last few through lanes padded with
// zero scores; the signed probabilities (signed_probability.h) too when asked for.
template <typename V>
[[gnu::always_inline]] inline void rows(const double* scores, const std::uint8_t* second, double* gradients,
                                        double* hessians, double* signed_probabilities, std::size_t n) {
  constexpr std::size_t kWidth = sizeof(V) / sizeof(double);
  std::size_t i = 0;
  for (; i + kWidth <= n; i += kWidth) {
    V s, g, h, c;
    std::memcpy(&s, scores + i, sizeof s);
    ClassesOf<V> k;
    for (std::size_t j = 0; j < kWidth; ++j) k[j] = second[i + j];
    some_rows(&s, &k, &g, &h, &c);
    if (gradients != nullptr) {
      std::memcpy(gradients + i, &g, sizeof g);
      std::memcpy(hessians + i, &h, sizeof h);
    }
    if (signed_probabilities != nullptr) std::memcpy(signed_probabilities + i, &c, sizeof c);
  }
  if (i == n) return;
  V s{}, g, h, c;
  ClassesOf<V> k{};
  for (std::size_t j = 0; i + j < n; ++j) {
    s[j] = scores[i + j];
    k[j] = second[i + j];
  }
  some_rows(&s, &k, &g, &h, &c);
  for (std::size_t j = 0; i + j < n; ++j) {
    if (gradients != nullptr) {
      gradients[i + j] = g[j];
      hessians[i + j] = h[j];
    }
    if (signed_probabilities != nullptr) signed_probabilities[i + j] = c[j];
  }
}

}  // namespace

void binary_gradients_baseline(const double* scores, const std::uint8_t* second, double* gradients,
                               double* hessians, std::size_t n, double* signed_probabilities) {
  rows<TwoLanes>(scores, second, gradients, hessians, signed_probabilities, n);
}

[[gnu::target("avx2")]] void binary_gradients_avx2(const double* scores, const std::uint8_t* second,
                                                   double* gradients, double* hessians, std::size_t n,
                                                   double* signed_probabilities) {
  rows<Lanes>(scores, second, gradients, hessians, signed_probabilities, n);
}

void binary_gradients(const double* scores, const std::uint8_t* second, double* gradients, double* hessians,
                      std::size_t n, double* signed_probabilities) {
  if (has_avx2()) {
    binary_gradients_avx2(scores, second, gradients, hessians, n, signed_probabilities);
  } else {
    binary_gradients_baseline(scores, second, gradients, hessians, n, signed_probabilities);
  }
}

}  // namespace rudivir::ml::boost_internal
