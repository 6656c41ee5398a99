/*
 * Checks and carries out the division of a parent envelope among children. Both check_split forms
 * feed one template, which validates the reserve and single ratios, then the sums, then unbounded
 * limits, and finally the overrides, stopping at the first failure. The order matters because the
 * later steps rely on finite, non-negative ratios. apply_split builds children only after the
 * whole check has passed, and split_child itself checks nothing.
 */
#include "morvel/envelope_split.h"

#include <fmt/format.h>

#include <cmath>
#include <string_view>
#include <utility>

#include "core/float_format.h"
#include "trust_directory/envelope_compare.h"

namespace rudivir::morvel {
namespace {

using trust_directory::ConstraintEnvelope;
using Kind = EnvelopeSplitErrorKind;

constexpr std::string_view kFinancial = "financial";
constexpr std::string_view kTemporal = "temporal";

// Copies the views into strings, so the error does not depend on the request's lifetime. Callers
// pass empty text or 0.0 for fields the kind does not use.
std::unexpected<EnvelopeSplitError> fail(Kind kind, std::string_view child_id, std::string_view dimension,
                                         double value) {
  return std::unexpected(EnvelopeSplitError{kind, std::string(child_id), std::string(dimension), value});
}

std::expected<void, EnvelopeSplitError> check_ratio(const AllocationRequest& request, std::string_view dimension,
                                                    double ratio) {
  // Has to precede the sums: a NaN ratio would make the total NaN, and NaN > 1.0 is false, so the
  // split would be accepted.
  if (!std::isfinite(ratio)) return fail(Kind::NonFiniteRatio, request.child_id, dimension, ratio);
  if (ratio < 0.0) return fail(Kind::NegativeRatio, request.child_id, dimension, ratio);  // -0.0 passes
  return {};
}

// A request of either span form.
const AllocationRequest& at(const AllocationRequest& request) { return request; }
// Pointers are followed unchecked, so a span of pointers must hold no null.
const AllocationRequest& at(const AllocationRequest* request) { return *request; }

// A total of exactly 1 is accepted. Ratios 0.5 and 0.25 with a reserve of 0.25 pass; with a
// reserve of 0.5 the total is 1.25 and is refused. The error names no child, since the sum belongs
// to all of them.
template <class Requests, class Ratio>
std::expected<void, EnvelopeSplitError> check_sum(Requests requests, double reserve_pct, std::string_view dimension,
                                                  Ratio ratio) {
  // The ratios are summed first and the reserve added last, with no tolerance.
  double sum = 0.0;
  for (const auto& request : requests) sum += ratio(at(request));
  double total = reserve_pct + sum;
  if (total > 1.0) return fail(Kind::RatioSumExceeded, {}, dimension, total);
  return {};
}

// Puts the override into a copy of the parent and compares the two whole envelopes. The other
// dimensions are the same on both sides, so the outcome turns on the replaced one. The copy is
// made only when there is an override.
template <class Dimension, class Member>
std::expected<void, EnvelopeSplitError> check_override(const ConstraintEnvelope& parent,
                                                       const AllocationRequest& request,
                                                       const std::optional<Dimension>& override_value, Member member,
                                                       std::string_view dimension) {
  if (!override_value) return {};
  ConstraintEnvelope replaced = parent;
  replaced.*member = *override_value;
  if (!trust_directory::is_tighter_or_equal(replaced, parent))
    return fail(Kind::OverrideNotTighter, request.child_id, dimension, 0.0);
  return {};
}

}  // namespace

std::string EnvelopeSplitError::to_string() const {
  switch (kind) {
    case Kind::NoAllocations:
      return "at least one allocation is required";
    case Kind::InvalidReserve:
      return fmt::format("reserve percentage is invalid: {}", core::display_float(value));
    case Kind::NegativeRatio:
      return fmt::format("negative ratio for child {}, dimension {}: {}", child_id, dimension,
                         core::display_float(value));
    case Kind::NonFiniteRatio:
      return fmt::format("non-finite ratio for child {}, dimension {}: {}", child_id, dimension,
                         core::display_float(value));
    case Kind::RatioSumExceeded:
      return fmt::format("ratio sum exceeds 1.0 for dimension {}: total = {}", dimension, core::display_float(value));
    case Kind::UnboundedParent:
      return fmt::format("parent dimension {} is unbounded, cannot allocate ratio", dimension);
    case Kind::OverrideNotTighter:
      return fmt::format("override for child {}, dimension {} is not tighter than parent", child_id, dimension);
  }
  // Reached only when kind holds a value outside the enumerators.
  return {};
}

namespace {

// Takes its span by value, which copies only the view. Requests are reached through at(), so the
// same code serves objects and pointers.
template <class Requests>
std::expected<void, EnvelopeSplitError> check_requests(const ConstraintEnvelope& parent, Requests requests,
                                                       double reserve_pct) {
  if (requests.empty()) return fail(Kind::NoAllocations, {}, {}, 0.0);
  // The finiteness test is needed for NaN, which neither range comparison would catch. Both 0 and
  // 1 are valid; a reserve of 1 leaves room only for ratios of zero.
  if (!std::isfinite(reserve_pct) || reserve_pct < 0.0 || reserve_pct > 1.0)
    return fail(Kind::InvalidReserve, {}, {}, reserve_pct);
  for (const auto& item : requests) {
    const AllocationRequest& request = at(item);
    if (auto r = check_ratio(request, kFinancial, request.financial_ratio); !r) return r;
    if (auto r = check_ratio(request, kTemporal, request.temporal_ratio); !r) return r;
  }
  if (auto r = check_sum(requests, reserve_pct, kFinancial, [](const auto& q) { return q.financial_ratio; }); !r)
    return r;
  if (auto r = check_sum(requests, reserve_pct, kTemporal, [](const auto& q) { return q.temporal_ratio; }); !r)
    return r;
  // An empty optional means the parent sets no limit, and a fraction of that has no value. Only
  // ratios above zero are refused for it, so a request can leave such a dimension at its default
  // of 0.0.
  bool financial_bounded = parent.financial.max_cost_per_session.has_value();
  bool temporal_bounded = parent.temporal.max_session_hours.has_value();
  for (const auto& item : requests) {
    const AllocationRequest& request = at(item);
    if (!financial_bounded && request.financial_ratio > 0.0) return fail(Kind::UnboundedParent, {}, kFinancial, 0.0);
    if (!temporal_bounded && request.temporal_ratio > 0.0) return fail(Kind::UnboundedParent, {}, kTemporal, 0.0);
  }
  // Overrides come last, so a ratio error in a later request is reported before an override error
  // in an earlier one. Within a request the order is operational, data access, communication.
  for (const auto& item : requests) {
    const AllocationRequest& request = at(item);
    if (auto r = check_override(parent, request, request.operational_override, &ConstraintEnvelope::operational,
                                "operational");
        !r)
      return r;
    if (auto r = check_override(parent, request, request.data_access_override, &ConstraintEnvelope::data_access,
                                "data_access");
        !r)
      return r;
    if (auto r = check_override(parent, request, request.communication_override,
                                &ConstraintEnvelope::communication, "communication");
        !r)
      return r;
  }
  return {};
}

}  // namespace

std::expected<void, EnvelopeSplitError> check_split(const ConstraintEnvelope& parent,
                                                    std::span<const AllocationRequest> requests, double reserve_pct) {
  return check_requests(parent, requests, reserve_pct);
}

std::expected<void, EnvelopeSplitError> check_split(const ConstraintEnvelope& parent,
                                                    std::span<const AllocationRequest* const> requests,
                                                    double reserve_pct) {
  return check_requests(parent, requests, reserve_pct);
}

// Call only with a request that check_split accepted for this parent: a ratio of 1.5, for
// instance, would be applied as it stands and give the child more than the parent has.
ConstraintEnvelope split_child(const ConstraintEnvelope& parent, const AllocationRequest& request) {
  ConstraintEnvelope child = parent;
  // Scales a limit only where one exists; an absent limit stays absent. A parent limit of 200 per
  // session with a ratio of 0.25 gives the child 50.
  if (child.financial.max_cost_per_session) *child.financial.max_cost_per_session *= request.financial_ratio;
  if (child.temporal.max_session_hours) *child.temporal.max_session_hours *= request.temporal_ratio;
  // An override replaces the whole dimension and is not merged with the parent's. Without one, the
  // child keeps the copied values.
  if (request.operational_override) child.operational = *request.operational_override;
  if (request.data_access_override) child.data_access = *request.data_access_override;
  if (request.communication_override) child.communication = *request.communication_override;
  // The copied signer and time belong to the parent's envelope, not to this changed one, so the
  // child must be signed anew.
  child.signed_by.reset();
  child.signed_at.reset();
  return child;
}

std::expected<std::vector<ConstraintEnvelope>, EnvelopeSplitError> apply_split(
    const ConstraintEnvelope& parent, std::span<const AllocationRequest> requests, double reserve_pct) {
  // All requests are checked together first, so a bad last request leaves no partial list of
  // children.
  if (auto r = check_split(parent, requests, reserve_pct); !r) return std::unexpected(std::move(r.error()));
  std::vector<ConstraintEnvelope> children;
  children.reserve(requests.size());
  for (const AllocationRequest& request : requests) children.push_back(split_child(parent, request));
  return children;
}

}  // namespace rudivir::morvel
