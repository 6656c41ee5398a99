/*
 * Decides whether a child's constraint dimensions are at least as strict as its parent's and
 * describes the first difference found that loosens them. check_monotonic_tightening passes the
 * five dimensions in a fixed order to compare, which deals with absent dimensions and hands
 * present pairs to the matching check function. A check returns a finished text or nothing, and
 * compare adds the kind of violation. Lists of permitted things go through membership, lists of
 * prohibitions and requirements through retention. Since the search stops at the first finding,
 * fixing one violation can bring up another.
 */
#include "zelk/tightening.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <string_view>
#include <variant>
#include <vector>

#include "qorv/envelope_ops.h"

namespace rudivir::zelk {

namespace {

using Kind = TighteningViolation::Kind;
using Texts = std::vector<std::string>;
using Finding = std::optional<std::string>;

// An empty parent list allows everything; an empty child list under a
// restrictive parent widens it.
Finding membership(const Texts& parent, const Texts& child, std::string_view empty_message,
                   std::string_view entry_format) {
  // The parent is tested first because an empty child list matters only once the parent is known
  // to restrict. With parent {USD, EUR}, child {USD} passes, an empty child gets empty_message,
  // and child {GBP} is reported through entry_format.
  if (parent.empty()) return std::nullopt;
  if (child.empty()) return std::string(empty_message);
  // The set holds views into the parent's strings, which outlive this call, so no text is copied.
  std::set<std::string_view> allowed(parent.begin(), parent.end());
  // entry_format arrives as a parameter, so fmt cannot check it while compiling; a malformed one
  // throws when a violation is being reported.
  for (const auto& c : child)
    if (!allowed.contains(c)) return fmt::format(fmt::runtime(entry_format), c);
  return std::nullopt;
}

// Every parent entry must survive in the child.
Finding retention(const Texts& parent, const Texts& child, std::string_view entry_format) {
  // Entries that only the child has are ignored, since an added denial or requirement tightens. An
  // empty parent list asks for nothing and passes.
  for (const auto& p : parent)
    if (std::find(child.begin(), child.end(), p) == child.end()) return fmt::format(fmt::runtime(entry_format), p);
  return std::nullopt;
}

Finding financial(const qorv::FinancialConstraints& p, const qorv::FinancialConstraints& c) {
  if (c.max_transaction_cents > p.max_transaction_cents)
    return fmt::format("max_transaction_cents: child {} > parent {}", c.max_transaction_cents, p.max_transaction_cents);
  if (c.max_cumulative_cents > p.max_cumulative_cents)
    return fmt::format("max_cumulative_cents: child {} > parent {}", c.max_cumulative_cents, p.max_cumulative_cents);
  // Zero is treated as no threshold, so it can't simply be compared as the smallest number. With a
  // parent of 20000, a child of 0 or 30000 is reported and one of 10000 passes. With a parent of
  // 0, the child may use whatever value it likes.
  if (p.approval_threshold_cents != 0 &&
      (c.approval_threshold_cents == 0 || c.approval_threshold_cents > p.approval_threshold_cents))
    return fmt::format("approval_threshold_cents: child {} relaxes parent {} (child requires fewer human approvals)",
                       c.approval_threshold_cents, p.approval_threshold_cents);
  if (!p.spending_allowed && c.spending_allowed) return std::string("child allows spending where parent does not");
  if (auto f = membership(p.allowed_currencies, c.allowed_currencies,
                          "child has empty allowed_currencies (all allowed) where parent restricts",
                          "allowed_currencies: child currency '{}' not in parent's allowed set"))
    return f;
  // The child may add this constraint but not drop it. Unlike a missing dimension in compare,
  // dropping it is reported whatever the mode.
  if (p.transaction_value) {
    if (!c.transaction_value)
      return std::string("parent constrains transaction_value (DoA ceiling) but child does not");
    const auto &pt = *p.transaction_value, &ct = *c.transaction_value;
    if (ct.max_cents > pt.max_cents)
      return fmt::format("transaction_value.max_cents: child {} > parent {}", ct.max_cents, pt.max_cents);
    // The zero rule of the general approval threshold applies here too, so a child of 0 under a
    // parent that sets a threshold counts as relaxed.
    if (pt.approval_threshold_cents != 0 &&
        (ct.approval_threshold_cents == 0 || ct.approval_threshold_cents > pt.approval_threshold_cents))
      return fmt::format(
          "transaction_value.approval_threshold_cents: child {} relaxes parent {} (child requires fewer human "
          "approvals on delegated authority)",
          ct.approval_threshold_cents, pt.approval_threshold_cents);
  }
  return std::nullopt;
}

Finding operational(const qorv::OperationalConstraints& p, const qorv::OperationalConstraints& c) {
  // Allow and deny lists loosen in opposite directions: an allow list by gaining entries, a deny
  // list by losing them. That is why the two go through different helpers. Entries are compared as
  // exact text, so a change of case counts as a different operation.
  if (auto f = membership(p.allowed_operations, c.allowed_operations,
                          "child has empty allowed_operations (all allowed) where parent restricts",
                          "child allowed_operation '{}' not in parent's allowed set"))
    return f;
  if (auto f = retention(p.denied_operations, c.denied_operations,
                         "denied_operations: child drops parent's denial of '{}' (re-permitting)"))
    return f;
  for (const auto& [key, limit] : p.resource_limits) {
    auto it = c.resource_limits.find(key);
    if (it != c.resource_limits.end() && it->second > limit)
      return fmt::format("resource_limits: child raises '{}' to {} > parent {}", key, it->second, limit);
  }
  if (p.max_concurrent_operations && c.max_concurrent_operations &&
      *c.max_concurrent_operations > *p.max_concurrent_operations)
    return fmt::format("max_concurrent_operations: child {} > parent {}", *c.max_concurrent_operations,
                       *p.max_concurrent_operations);
  // An approval requirement works like a denial: the child may add some but must keep the
  // parent's.
  return retention(p.require_approval_for, c.require_approval_for,
                   "require_approval_for: child drops parent's approval requirement for '{}'");
}

Finding temporal(const qorv::TemporalConstraints& p, const qorv::TemporalConstraints& c) {
  if (p.max_duration_seconds && c.max_duration_seconds && *c.max_duration_seconds > *p.max_duration_seconds)
    return fmt::format("max_duration_seconds: child {} > parent {}", *c.max_duration_seconds, *p.max_duration_seconds);
  // Limits are paired by operation name, so their order in the two lists does not matter, and
  // limits the child adds for other operations are ignored.
  for (const auto& pl : p.rate_limits) {
    auto it = std::find_if(c.rate_limits.begin(), c.rate_limits.end(),
                           [&](const qorv::RateLimit& l) { return l.operation == pl.operation; });
    if (it == c.rate_limits.end())
      return fmt::format("rate_limits: child strips parent limit for operation '{}'", pl.operation);
    // More calls or a shorter window each count as looser, and they are judged separately. Under a
    // parent of 10 per 60 s, a child of 5 per 120 s passes. A child of 5 per 30 s is reported
    // although its average rate is the same, because its window is shorter.
    if (it->max_count > pl.max_count || it->window_seconds < pl.window_seconds)
      return fmt::format(
          "rate_limits: child limit for operation '{}' relaxes parent (child max_count {} / window {}s vs parent "
          "max_count {} / window {}s)",
          pl.operation, it->max_count, it->window_seconds, pl.max_count, pl.window_seconds);
  }
  // Windows are matched whole through qorv::same_time_window. Two child windows that together
  // cover a parent window do not replace it unless one of them counts as the same.
  for (const auto& pw : p.blackout_periods) {
    bool kept = std::any_of(c.blackout_periods.begin(), c.blackout_periods.end(),
                            [&](const qorv::TimeWindow& cw) { return qorv::same_time_window(pw, cw); });
    if (!kept) return std::string("blackout_periods: child drops a parent blackout window (re-opens blocked time)");
  }
  auto breaker = qorv::circuit_breaker_tightens(p, c);
  // The comparison yields either a verdict or an int reason for a malformed configuration. The int
  // has to be handled first, because std::get<bool> throws when the variant holds the other type.
  if (const int* reason = std::get_if<int>(&breaker))
    return fmt::format("circuit_breaker: malformed config ranks tightest (fail-closed): {}",
                       qorv::circuit_breaker_reason_text(*reason));
  if (!std::get<bool>(breaker)) return std::string("circuit_breaker: child strips or loosens parent breaker");
  return std::nullopt;
}

std::string_view classification_name(qorv::DataClassification c) {
  // Indexed by the enum's numeric value, so the names must stay in the enum's order, and a new
  // enumerator needs its name at the matching position.
  static constexpr std::string_view kNames[] = {"Public", "Restricted", "Confidential", "Secret", "TopSecret"};
  return kNames[static_cast<int>(c)];
}

std::string_view pii_name(qorv::PiiHandling p) {
  // The same indexing rule applies: position 0 is Forbidden and position 4 is Allowed.
  static constexpr std::string_view kNames[] = {"Forbidden", "Anonymized", "Pseudonymized", "Encrypted", "Allowed"};
  return kNames[static_cast<int>(p)];
}

Finding data_access(const qorv::DataAccessConstraints& p, const qorv::DataAccessConstraints& c) {
  if (auto f = membership(p.allowed_data_sources, c.allowed_data_sources,
                          "child has empty allowed_data_sources (all allowed) where parent restricts",
                          "child allowed_data_source '{}' not in parent's allowed set"))
    return f;
  // An empty list does not mean "everything" here, which is why membership is not used. A parent
  // without classifications permits none, so the first one the child lists is reported, while a
  // child without classifications passes.
  for (auto cls : c.data_classifications)
    if (std::find(p.data_classifications.begin(), p.data_classifications.end(), cls) == p.data_classifications.end())
      return fmt::format("data_classifications: child admits {} not in parent's permitted set",
                         classification_name(cls));
  // This relies on the enum running from strict to loose. A parent at Encrypted (3) with a child
  // at Allowed (4) is reported, and a child at Anonymized (1) passes.
  if (c.pii_handling > p.pii_handling)
    return fmt::format("pii_handling: child {} is less restrictive than parent {}", pii_name(c.pii_handling),
                       pii_name(p.pii_handling));
  if (auto f = retention(p.denied_data_sources, c.denied_data_sources,
                         "denied_data_sources: child drops parent's denial of source '{}'"))
    return f;
  if (p.max_data_retention_days && c.max_data_retention_days &&
      *c.max_data_retention_days > *p.max_data_retention_days)
    return fmt::format("max_data_retention_days: child {} > parent {}", *c.max_data_retention_days,
                       *p.max_data_retention_days);
  return std::nullopt;
}

Finding communication(const qorv::CommunicationConstraints& p, const qorv::CommunicationConstraints& c) {
  if (auto f = membership(p.allowed_channels, c.allowed_channels,
                          "child has empty allowed_channels (all allowed) where parent restricts",
                          "child allowed_channel '{}' not in parent's allowed set"))
    return f;
  // Recipients are checked only after the channels pass, so a child that widens both is reported
  // for its channels.
  if (auto f = membership(p.allowed_recipients, c.allowed_recipients,
                          "child has empty allowed_recipients (all allowed) where parent restricts",
                          "child allowed_recipient '{}' not in parent's allowed set"))
    return f;
  if (auto f = retention(p.denied_channels, c.denied_channels,
                         "denied_channels: child drops parent's denial of channel '{}'"))
    return f;
  if (auto f = retention(p.denied_recipients, c.denied_recipients,
                         "denied_recipients: child drops parent's denial of recipient '{}'"))
    return f;
  // Only clearing the flag loosens; a child may demand external approval where the parent does
  // not.
  if (p.require_approval_for_external && !c.require_approval_for_external)
    return std::string("require_approval_for_external: child clears parent's external-approval requirement");
  if (p.max_message_length && c.max_message_length && *c.max_message_length > *p.max_message_length)
    return fmt::format("max_message_length: child {} > parent {}", *c.max_message_length, *p.max_message_length);
  // A content filter restricts what may be sent, so filters are kept like denials and extra ones
  // are welcome.
  return retention(p.content_filters, c.content_filters, "content_filters: child drops parent's filter '{}'");
}

// Settles presence before content. A dimension the parent does not constrain leaves the child free
// to add one, and the check function runs only when both sides are present, so it can dereference
// them without testing.
template <class T, class F>
std::optional<TighteningViolation> compare(const std::optional<T>& p, const std::optional<T>& c, Kind kind, F check,
                                           TighteningMode mode, std::string_view dimension) {
  // Must come before the general test for an absent side, which would otherwise let the removal
  // pass in Strict mode. It reports DimensionRemoved in place of the caller's kind, with the
  // dimension's name as the finding.
  if (p && !c && mode == TighteningMode::Strict) return TighteningViolation{Kind::DimensionRemoved, std::string(dimension)};
  if (!p || !c) return std::nullopt;
  if (auto f = check(*p, *c)) return TighteningViolation{kind, std::move(*f)};
  return std::nullopt;
}

}  // namespace

// For a removed dimension the finding is just its name, so the text reads, for example, "dimension
// removed (widening): temporal".
std::string TighteningViolation::message() const {
  // Stays empty if `kind` holds none of the listed values, in which case the finding is returned
  // alone.
  std::string_view prefix;
  switch (kind) {
    case Kind::FinancialWidening: prefix = "financial widening: "; break;
    case Kind::OperationalWidening: prefix = "operational widening: "; break;
    case Kind::TemporalWidening: prefix = "temporal widening: "; break;
    case Kind::DataAccessWidening: prefix = "data access widening: "; break;
    case Kind::CommunicationWidening: prefix = "communication widening: "; break;
    case Kind::DimensionRemoved: prefix = "dimension removed (widening): "; break;
  }
  std::string out(prefix);
  out += finding;
  return out;
}

// The names are string literals, so the returned view stays valid after the violation is gone.
std::string_view TighteningViolation::kind_name() const noexcept {
  switch (kind) {
    case Kind::FinancialWidening: return "FinancialWidening";
    case Kind::OperationalWidening: return "OperationalWidening";
    case Kind::TemporalWidening: return "TemporalWidening";
    case Kind::DataAccessWidening: return "DataAccessWidening";
    case Kind::CommunicationWidening: return "CommunicationWidening";
    case Kind::DimensionRemoved: return "DimensionRemoved";
  }
  // Reached only when `kind` holds a value outside the cases above; the result is then an empty
  // view.
  return {};
}

// The parent comes first here and in the helpers below it. The checks are one-sided, so swapping
// the arguments would report tightening and accept widening. `mode` affects only dimensions that
// the parent has and the child lacks.
std::optional<TighteningViolation> check_monotonic_tightening(const qorv::Dimensions& parent,
                                                              const qorv::Dimensions& child, TighteningMode mode) {
  if (auto v = compare(parent.financial, child.financial, Kind::FinancialWidening, financial, mode, "financial"))
    return v;
  if (auto v = compare(parent.operational, child.operational, Kind::OperationalWidening, operational, mode,
                       "operational"))
    return v;
  if (auto v = compare(parent.temporal, child.temporal, Kind::TemporalWidening, temporal, mode, "temporal")) return v;
  if (auto v = compare(parent.data_access, child.data_access, Kind::DataAccessWidening, data_access, mode,
                       "data_access"))
    return v;
  // With the other four dimensions passed, the outcome of this one, a violation or nothing, is the
  // answer for the whole comparison.
  return compare(parent.communication, child.communication, Kind::CommunicationWidening, communication, mode,
                 "communication");
}

}  // namespace rudivir::zelk
