/*
 * Validates a retry policy once, when the node is created, and applies it on each execution. The
 * factory turns the configuration into RetrySettings, or into an error instead of a node. When
 * run, the node reads `attempt` and `error` from its inputs, computes the back-off with
 * retry_delay_ms, sleeps, and then forwards `data`. It keeps no count between runs, so the attempt
 * number has to come in from outside each time.
 */
#include "core/nodes/async/retry_node.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "core/async/sleep.h"
#include "core/float_format.h"
#include "core/nodes/async/wait_node.h"
#include "core/nodes/node_catalog.h"

namespace rudivir::core::nodes {

namespace {

constexpr std::string_view kMaxRetriesRange = "an integer from 0 to 4294967295 (u32::MAX)";
constexpr std::string_view kPositiveNumber = "a finite number greater than 0";

std::unexpected<NodeError> invalid(std::string_view name, std::string_view expected,
                                   std::string got) {
  return std::unexpected(
      NodeError::invalid_input(std::string(name), std::string(expected), std::move(got)));
}

// x^n by repeated squaring, so the result does not depend on the C library's pow.
double power(double x, std::uint32_t n) noexcept {
  // For n = 5 (binary 101): r becomes 2 and x 4, the middle bit is skipped and x becomes 16, then
  // r = 2 * 16 = 32 for a base of 2. n = 0 returns 1.
  double r = 1.0;
  while (true) {
    if (n & 1U) r *= x;
    n >>= 1U;
    // Leaving before the next squaring skips a product that no remaining bit would use.
    if (n == 0) break;
    x *= x;
  }
  return r;
}

std::uint32_t attempt_number(const ValueMap& inputs) noexcept {
  const Value* v = inputs.get("attempt");
  if (v == nullptr || !v->is_integer()) return 0;
  const std::int64_t n = v->integer_unchecked();
  // The cast wraps instead of failing: 4294967297 counts as attempt 1.
  return n < 0 ? 0 : static_cast<std::uint32_t>(static_cast<std::uint64_t>(n));
}

}  // namespace

// Checks run in a fixed order, which decides the error reported when several values are bad: kind
// and sign of `max_retries`, then the delay, then the multiplier, and last the upper bound of
// `max_retries`.
std::expected<RetrySettings, NodeError> RetrySettings::from_config(const ValueMap& config) {
  RetrySettings s;
  const Value* max_retries = config.get("max_retries");
  // Folding null into a null pointer lets both later blocks treat it as absent.
  if (max_retries != nullptr && max_retries->is_null()) max_retries = nullptr;
  if (max_retries != nullptr) {
    if (!max_retries->is_integer()) return invalid("max_retries", "an integer", max_retries->debug());
    if (max_retries->integer_unchecked() < 0) {
      return invalid("max_retries", kMaxRetriesRange,
                     std::to_string(max_retries->integer_unchecked()));
    }
  }
  if (const Value* v = config.get("initial_delay_ms"); v != nullptr && !v->is_null()) {
    if (!v->is_integer()) return invalid("initial_delay_ms", "an integer", v->debug());
    if (v->integer_unchecked() < 0) {
      return invalid("initial_delay_ms", "a non-negative integer",
                     std::to_string(v->integer_unchecked()));
    }
    s.initial_delay_ms = static_cast<std::uint64_t>(v->integer_unchecked());
  }
  if (const Value* v = config.get("backoff_multiplier"); v != nullptr && !v->is_null()) {
    double factor = 0.0;
    if (v->is_integer()) {
      factor = static_cast<double>(v->integer_unchecked());
    } else if (v->is_float()) {
      factor = *v->as_float();
    } else {
      return invalid("backoff_multiplier", kPositiveNumber, v->debug());
    }
    // isfinite also turns away NaN, which the comparison alone would let through. retry_delay_ms
    // counts on a finite, positive factor.
    if (!std::isfinite(factor) || factor <= 0.0) {
      return invalid("backoff_multiplier", kPositiveNumber, debug_float(factor));
    }
    s.backoff_multiplier = factor;
  }
  // The kind and sign were settled above, so the unchecked read is valid here and the cast below
  // cannot lose bits.
  if (max_retries != nullptr) {
    const std::int64_t n = max_retries->integer_unchecked();
    if (n > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) {
      return invalid("max_retries", kMaxRetriesRange, std::to_string(n));
    }
    s.max_retries = static_cast<std::uint32_t>(n);
  }
  return s;
}

// With 100 ms and a multiplier of 2, attempt 3 waits 100 * 2^2 = 400 ms. A multiplier below 1
// shrinks the wait: with 0.5, attempt 4 gives 12.5, truncated to 12.
std::uint64_t retry_delay_ms(const RetrySettings& settings, std::uint32_t attempt) noexcept {
  // Must come first: attempt - 1 would wrap to 4294967295 for attempt 0.
  if (attempt == 0) return 0;
  const double delay =
      static_cast<double>(settings.initial_delay_ms) * power(settings.backoff_multiplier, attempt - 1);
  // 0 x infinity: a zero initial delay stays zero however large the factor grows.
  if (std::isnan(delay)) return 0;
  // The bound is 2^64, which a double holds exactly, unlike 2^64 - 1. Testing before the cast
  // matters because converting an out-of-range double to an integer is undefined; an infinite
  // delay is caught here too.
  if (delay >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(delay);
}

// This and the next three accessors answer from the node catalogue, so the names, parameters and
// setting keys are changed there.
std::string_view RetryNode::type_name() const noexcept {
  return core_node_type_name(CoreNodeType::Retry);
}
std::span<const ParamDef> RetryNode::input_params() const noexcept {
  return core_node_params(CoreNodeType::Retry).inputs;
}
std::span<const ParamDef> RetryNode::output_params() const noexcept {
  return core_node_params(CoreNodeType::Retry).outputs;
}
std::span<const std::string_view> RetryNode::setting_keys() const noexcept {
  return core_factory_config_keys(CoreNodeType::Retry);
}

boost::asio::awaitable<std::expected<ValueMap, NodeError>> RetryNode::execute_async(
    const ExecutionContext& /*ctx*/, ValueMap inputs) const {
  // Points into `inputs`, which the coroutine holds by value, so it stays valid across the sleep
  // below.
  Value* data = inputs.get("data");
  if (data == nullptr) co_return std::unexpected(NodeError::missing_input("data"));
  const std::uint32_t attempt = attempt_number(inputs);
  std::uint64_t delay = 0;
  const Value* error = inputs.get("error");
  if (error != nullptr && !error->is_null()) {
    // With max_retries = 3, errors at attempts 0, 1 and 2 pass through and one at attempt 3 fails
    // the node. With 0, the first error already fails it. Without an error the budget is not
    // consulted at all.
    if (attempt >= settings_.max_retries) {
      co_return std::unexpected(NodeError::execution_failed(
          fmt::format("max retries exceeded ({} attempts)", settings_.max_retries)));
    }
    delay = retry_delay_ms(settings_, attempt);
    // A zero delay, as for attempt 0, starts no timer.
    if (delay > 0) {
      auto sleeping = async::sleep_for(saturating_millis(delay));
      auto slept = co_await std::move(sleeping);
      // An interrupted sleep ends the node without any outputs.
      if (!slept) co_return std::unexpected(NodeError::cancelled());
    }
  }
  constexpr auto kMaxInteger = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  ValueMap out;
  // Widened before adding, so attempt 4294967295 reports 4294967296 instead of wrapping to 0.
  out.insert(std::string_view("attempts"), Value(static_cast<std::int64_t>(attempt) + 1));
  out.insert(std::string_view("delay_ms"),
             Value(static_cast<std::int64_t>(delay > kMaxInteger ? kMaxInteger : delay)));
  out.insert(std::string_view("result"), std::move(*data));
  // Depends on the attempt number alone: a success at attempt 2 still reports true.
  out.insert(std::string_view("retry"), Value(attempt != 0));
  co_return out;
}

// Bad settings surface here, before any node exists, so RetryNode itself does not check them
// again.
std::expected<std::unique_ptr<Node>, NodeError> RetryNodeFactory::create(ValueMap config) const {
  auto settings = RetrySettings::from_config(config);
  if (!settings) return std::unexpected(std::move(settings.error()));
  return std::make_unique<RetryNode>(*settings);
}

}  // namespace rudivir::core::nodes
