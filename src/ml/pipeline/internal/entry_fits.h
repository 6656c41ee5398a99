// Fitting the entries of a column transformer or feature union: every entry is
// attempted, on the data-parallel pool or in turn, and its outcome stored at its
// position, so the caller reports the first failure in entry order whichever
// finished first. Entries backed by Python code keep the whole fit on the calling
// thread, in order: parallel entries sharing one user object would interleave.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <utility>
#include <vector>

#include "ml/core/error.h"
#include "ml/core/parallel.h"
#include "ml/core/transformer.h"

namespace rudivir::ml::pipeline_internal {

using FitOutcome = std::expected<DynTransformer::Fitted, MlError>;

// parallelism < 0: the pool when it has at least 2 threads; 0 or 1: in turn;
// 2 or more: the pool. Any serial-only entry: in turn.
inline bool fits_on_pool(std::int32_t parallelism, bool any_serial_only) {
  if (any_serial_only) return false;
  if (parallelism < 0) return parallel::thread_count() >= 2;
  return parallelism >= 2;
}

// fit(i) for i below n, outcomes by position.
template <typename Fit>
std::vector<FitOutcome> fit_all(std::size_t n, bool on_pool, Fit&& fit) {
  std::vector<std::optional<FitOutcome>> slots(n);
  if (on_pool) {
    parallel::for_each(n, [&](std::size_t i) { slots[i].emplace(fit(i)); });
  } else {
    for (std::size_t i = 0; i < n; ++i) slots[i].emplace(fit(i));
  }
  std::vector<FitOutcome> out;
  out.reserve(n);
  for (auto& slot : slots) out.push_back(std::move(*slot));
  return out;
}

// The first failure in position order, if any.
inline const MlError* first_failure(const std::vector<FitOutcome>& outcomes) {
  for (const FitOutcome& outcome : outcomes) {
    if (!outcome) return &outcome.error();
  }
  return nullptr;
}

}  // namespace rudivir::ml::pipeline_internal
