// What the distiller benchmarks share: awaiting an operation from the benchmark thread and a
// governance that holds every action for review.
#pragma once

#include <cstdlib>
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/async/block_on.h"
#include "distill/ledger.h"

namespace distill_bench {

// Driven on the benchmark thread itself, as the Python binding runs every distiller call
// from a plain calling thread: no hand-off to a pool and back per operation.
template <typename T>
T await_op(boost::asio::awaitable<T> op) {
  auto result = rudivir::core::async::drive_here(std::move(op));
  if (!result) std::abort();
  return std::move(*result);
}

class Held final : public rudivir::distill::LedgerGovernance {
 public:
  std::expected<rudivir::zelk::ZelkGovernanceVerdict, std::string> evaluate(
      std::string_view, const rudivir::governance::Address&) const override {
    rudivir::zelk::ZelkGovernanceVerdict v;
    v.zone = rudivir::zelk::GradientZone::Held;
    return v;
  }
};

}  // namespace distill_bench
