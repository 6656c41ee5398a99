/*
 * Combines two sets of envelope dimensions into one that honours both, and compares the parts that
 * need more than a plain equality or minimum. intersect_dimensions passes each dimension to meet,
 * which copies a side that stands alone and otherwise calls the matching merge overload; the first
 * error ends the whole operation. The merges are built from small helpers that treat empty lists,
 * absent values and zero thresholds as no restriction. The circuit breaker's three fields are
 * handled as one unit, classified first and then merged or compared. The functions keep no state
 * between calls.
 */
#include "qorv/envelope_ops.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace rudivir::qorv {
namespace {

using Strings = std::vector<std::string>;

bool contains(const Strings& list, const std::string& s) { return std::find(list.begin(), list.end(), s) != list.end(); }

// An empty list stands for no restriction, so the other side is returned whole. Otherwise the
// result follows the order of a: {x, y} with {y, z} gives {y}. An empty result from two non-empty
// lists would read as unrestricted, which is why the merges go through strict_allow_meet.
Strings allow_meet(const Strings& a, const Strings& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  Strings out;
  for (const auto& s : a)
    if (contains(b, s)) out.push_back(s);
  return out;
}

// Refuses the one case allow_meet cannot express: {x} with {y} shares nothing, and returning the
// empty list would permit everything instead of nothing. Two empty lists remain a valid,
// unrestricted result.
std::expected<Strings, QorvError> strict_allow_meet(const Strings& a, const Strings& b, std::string_view dimension) {
  Strings out = allow_meet(a, b);
  if (out.empty() && !a.empty() && !b.empty())
    return std::unexpected(QorvError::disjoint_allow_list(std::string(dimension), a, b));
  return out;
}

// Keeps the order of a and appends what b adds, so {x, y} with {y, z} gives {x, y, z}. Duplicates
// already inside a are kept.
Strings unite(const Strings& a, const Strings& b) {
  Strings out = a;
  for (const auto& s : b)
    if (!contains(out, s)) out.push_back(s);
  return out;
}

template <class T>
std::vector<T> concat(const std::vector<T>& a, const std::vector<T>& b) {
  std::vector<T> out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// An absent value means no limit, so the result is absent just when both sides are.
template <class T>
std::optional<T> min_present(const std::optional<T>& a, const std::optional<T>& b) {
  if (a && b) return std::min(*a, *b);
  return a ? a : b;
}

// Zero means no threshold, so a plain minimum would let it switch off the other side's: 0 with
// 5000 must give 5000, while 3000 with 5000 gives 3000.
std::uint64_t threshold_meet(std::uint64_t a, std::uint64_t b) {
  if (a == 0) return b;
  if (b == 0) return a;
  return std::min(a, b);
}

std::expected<FinancialConstraints, QorvError> merge(const FinancialConstraints& a, const FinancialConstraints& b) {
  FinancialConstraints out;
  out.max_transaction_cents = std::min(a.max_transaction_cents, b.max_transaction_cents);
  out.max_cumulative_cents = std::min(a.max_cumulative_cents, b.max_cumulative_cents);
  out.approval_threshold_cents = threshold_meet(a.approval_threshold_cents, b.approval_threshold_cents);
  // The periods are not compared; a's wins when both are set.
  out.cumulative_period = a.cumulative_period ? a.cumulative_period : b.cumulative_period;
  auto currencies = strict_allow_meet(a.allowed_currencies, b.allowed_currencies, "financial");
  if (!currencies) return std::unexpected(std::move(currencies.error()));
  out.allowed_currencies = std::move(*currencies);
  out.spending_allowed = a.spending_allowed && b.spending_allowed;
  // With both present, each part is met on its own, so the maximum may come from one side and the
  // threshold from the other.
  if (a.transaction_value && b.transaction_value) {
    out.transaction_value = TransactionValueConstraint{
        std::min(a.transaction_value->max_cents, b.transaction_value->max_cents),
        threshold_meet(a.transaction_value->approval_threshold_cents, b.transaction_value->approval_threshold_cents)};
  } else {
    out.transaction_value = a.transaction_value ? a.transaction_value : b.transaction_value;
  }
  return out;
}

std::expected<OperationalConstraints, QorvError> merge(const OperationalConstraints& a,
                                                       const OperationalConstraints& b) {
  OperationalConstraints out;
  auto allowed = strict_allow_meet(a.allowed_operations, b.allowed_operations, "operational");
  if (!allowed) return std::unexpected(std::move(allowed.error()));
  out.allowed_operations = std::move(*allowed);
  out.denied_operations = unite(a.denied_operations, b.denied_operations);
  out.require_approval_for = unite(a.require_approval_for, b.require_approval_for);
  out.max_concurrent_operations = min_present(a.max_concurrent_operations, b.max_concurrent_operations);
  // Starts from a's limits; emplace leaves an existing key alone and reports it, and the smaller
  // value is then stored. Limits {x: 4} and {x: 2, y: 8} become {x: 2, y: 8}.
  out.resource_limits = a.resource_limits;
  for (const auto& [key, value] : b.resource_limits) {
    auto [it, inserted] = out.resource_limits.emplace(key, value);
    if (!inserted) it->second = std::min(it->second, value);
  }
  return out;
}

// Returns a plain value because nothing here can fail, which meet accounts for with its own
// branch. Rate limits and blackout periods from both sides are kept, a's first.
TemporalConstraints merge(const TemporalConstraints& a, const TemporalConstraints& b) {
  TemporalConstraints out;
  out.operating_hours = a.operating_hours ? a.operating_hours : b.operating_hours;
  out.max_duration_seconds = min_present(a.max_duration_seconds, b.max_duration_seconds);
  out.rate_limits = concat(a.rate_limits, b.rate_limits);
  out.blackout_periods = concat(a.blackout_periods, b.blackout_periods);
  merge_circuit_breaker(a, b, out);
  return out;
}

std::expected<DataAccessConstraints, QorvError> merge(const DataAccessConstraints& a, const DataAccessConstraints& b) {
  DataAccessConstraints out;
  // Unlike the allow-lists, an empty result is accepted here, and an empty list on either side
  // gives an empty result.
  for (auto c : a.data_classifications)
    if (std::find(b.data_classifications.begin(), b.data_classifications.end(), c) != b.data_classifications.end())
      out.data_classifications.push_back(c);
  // The choice rests on the ordering of this field's type, so changing that order would change
  // which handling wins a merge.
  out.pii_handling = std::min(a.pii_handling, b.pii_handling);
  auto sources = strict_allow_meet(a.allowed_data_sources, b.allowed_data_sources, "data_access");
  if (!sources) return std::unexpected(std::move(sources.error()));
  out.allowed_data_sources = std::move(*sources);
  out.denied_data_sources = unite(a.denied_data_sources, b.denied_data_sources);
  out.max_data_retention_days = min_present(a.max_data_retention_days, b.max_data_retention_days);
  return out;
}

// Channels and recipients are both checked before either is stored. They report under the same
// dimension name, and disjoint channels are reported first.
std::expected<CommunicationConstraints, QorvError> merge(const CommunicationConstraints& a,
                                                         const CommunicationConstraints& b) {
  CommunicationConstraints out;
  auto channels = strict_allow_meet(a.allowed_channels, b.allowed_channels, "communication");
  if (!channels) return std::unexpected(std::move(channels.error()));
  auto recipients = strict_allow_meet(a.allowed_recipients, b.allowed_recipients, "communication");
  if (!recipients) return std::unexpected(std::move(recipients.error()));
  out.allowed_channels = std::move(*channels);
  out.allowed_recipients = std::move(*recipients);
  out.denied_channels = unite(a.denied_channels, b.denied_channels);
  out.denied_recipients = unite(a.denied_recipients, b.denied_recipients);
  out.content_filters = unite(a.content_filters, b.content_filters);
  out.max_message_length = min_present(a.max_message_length, b.max_message_length);
  out.require_approval_for_external = a.require_approval_for_external || b.require_approval_for_external;
  return out;
}

// A dimension missing on one side places no constraint, so the other side is returned unchanged
// and unvalidated; with both missing the result is empty. TemporalConstraints needs its own branch
// because its merge does not return an expected.
template <class T>
std::expected<std::optional<T>, QorvError> meet(const std::optional<T>& a, const std::optional<T>& b) {
  if (!a || !b) return a ? a : b;
  if constexpr (std::is_same_v<T, TemporalConstraints>) {
    return std::optional<T>(merge(*a, *b));
  } else {
    auto merged = merge(*a, *b);
    if (!merged) return std::unexpected(std::move(merged.error()));
    return std::optional<T>(std::move(*merged));
  }
}

// Absent fields are copied too, so a partly filled unit arrives in out exactly as incomplete as it
// was.
void copy_breaker(const TemporalConstraints& from, TemporalConstraints& out) {
  out.circuit_failure_threshold = from.circuit_failure_threshold;
  out.circuit_window_seconds = from.circuit_window_seconds;
  out.circuit_cooldown_seconds = from.circuit_cooldown_seconds;
}

// Trimmed of Unicode white space at both ends, ASCII letters lowered.
std::string normalised_day(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t start = 0, end = length;
  // U8_NEXT moves next, and start follows only once the character proves to be white space, so the
  // first other character is kept. Malformed UTF-8 gives a negative code point and stops the
  // trimming. The second loop does the same from the end.
  while (start < end) {
    int32_t next = start;
    UChar32 cp = 0;
    U8_NEXT(bytes, next, length, cp);
    if (cp < 0 || !u_isUWhiteSpace(cp)) break;
    start = next;
  }
  while (end > start) {
    int32_t prev = end;
    UChar32 cp = 0;
    U8_PREV(bytes, 0, prev, cp);
    if (cp < 0 || !u_isUWhiteSpace(cp)) break;
    end = prev;
  }
  std::string out(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Extra names do not matter: a set holding the seven English day names and something else still
// passes. Names must already be normalised.
bool names_all_days(const std::set<std::string>& days) {
  static constexpr std::array<std::string_view, 7> kDays{"monday", "tuesday", "wednesday", "thursday",
                                                         "friday", "saturday", "sunday"};
  return std::all_of(kDays.begin(), kDays.end(), [&](std::string_view d) { return days.contains(std::string(d)); });
}

// Normalising before insertion collapses repeats, so "Monday" and " monday " count as one day.
std::set<std::string> day_set(const std::vector<std::string>& list) {
  std::set<std::string> out;
  for (const auto& d : list) out.insert(normalised_day(d));
  return out;
}

}  // namespace

std::expected<Dimensions, QorvError> intersect_dimensions(const Dimensions& a, const Dimensions& b) {
  Dimensions out;
  auto financial = meet(a.financial, b.financial);
  if (!financial) return std::unexpected(std::move(financial.error()));
  auto operational = meet(a.operational, b.operational);
  if (!operational) return std::unexpected(std::move(operational.error()));
  // No error check follows because the temporal branch of meet has no failing path.
  auto temporal = meet(a.temporal, b.temporal);
  auto data_access = meet(a.data_access, b.data_access);
  if (!data_access) return std::unexpected(std::move(data_access.error()));
  auto communication = meet(a.communication, b.communication);
  if (!communication) return std::unexpected(std::move(communication.error()));
  out.financial = std::move(*financial);
  out.operational = std::move(*operational);
  out.temporal = std::move(*temporal);
  out.data_access = std::move(*data_access);
  out.communication = std::move(*communication);
  return out;
}

// The order of the rules matters. All three fields must be present before they are dereferenced,
// and finiteness is tested before range because infinity would pass the range test and NaN would
// be reported as out of range. reason is written just for an invalid unit, so callers must not
// read it otherwise.
CircuitBreakerState classify_circuit_breaker(const TemporalConstraints& t, int* reason) {
  const int present = int(t.circuit_failure_threshold.has_value()) + int(t.circuit_window_seconds.has_value()) +
                      int(t.circuit_cooldown_seconds.has_value());
  if (present == 0) return CircuitBreakerState::Absent;
  auto invalid = [reason](int r) {
    if (reason) *reason = r;
    return CircuitBreakerState::Invalid;
  };
  if (present != 3) return invalid(0);
  const double window = *t.circuit_window_seconds, cooldown = *t.circuit_cooldown_seconds;
  if (!std::isfinite(window) || !std::isfinite(cooldown)) return invalid(1);
  if (*t.circuit_failure_threshold == 0 || !(window > 0) || !(cooldown > 0)) return invalid(2);
  // Durations must survive rounding to whole milliseconds: 0.0004 s becomes 0.4 and rounds to 0,
  // which is invalid, while 0.0006 s rounds to 1 and passes.
  if (std::round(window * 1000) < 1 || std::round(cooldown * 1000) < 1) return invalid(3);
  return CircuitBreakerState::Valid;
}

// The numbers must stay in step with those passed to invalid in classify_circuit_breaker. The
// default covers 3 and any number outside the range.
std::string_view circuit_breaker_reason_text(int reason) noexcept {
  switch (reason) {
    case 0:
      return "circuit breaker config incomplete: all of circuit_failure_threshold, circuit_window_seconds, "
             "circuit_cooldown_seconds must be set together";
    case 1: return "circuit breaker window/cooldown must be finite (NaN/Inf rejected)";
    case 2: return "circuit breaker values out of range: threshold must be \u2265 1, window/cooldown > 0";
    default:
      return "circuit breaker window/cooldown must round to \u2265 1ms (a sub-millisecond value collapses to a "
             "disabled control)";
  }
}

// An invalid unit is carried over whole, a's before b's, so a bad configuration stays visible to a
// later classification instead of being hidden by the valid side. An absent unit gives way to the
// other.
void merge_circuit_breaker(const TemporalConstraints& a, const TemporalConstraints& b, TemporalConstraints& out) {
  const auto sa = classify_circuit_breaker(a), sb = classify_circuit_breaker(b);
  if (sa == CircuitBreakerState::Invalid) return copy_breaker(a, out);
  if (sa == CircuitBreakerState::Absent || sb == CircuitBreakerState::Invalid) return copy_breaker(b, out);
  if (sb == CircuitBreakerState::Absent) return copy_breaker(a, out);
  // The tighter breaker trips on fewer failures, counts them over a longer window and cools down
  // longer. Units of 5 failures, 60 s, 30 s and 3 failures, 30 s, 120 s merge to 3 failures, 60 s,
  // 120 s, which circuit_breaker_tightens accepts against either input.
  out.circuit_failure_threshold = std::min(*a.circuit_failure_threshold, *b.circuit_failure_threshold);
  out.circuit_window_seconds = std::max(*a.circuit_window_seconds, *b.circuit_window_seconds);
  out.circuit_cooldown_seconds = std::max(*a.circuit_cooldown_seconds, *b.circuit_cooldown_seconds);
}

// The type of the returned expression picks the alternative, so callers must test which one is
// held: reason 0 is an error, not a false. The child is classified before the absent parent is
// considered, so an invalid child is reported even when the parent has no breaker.
std::variant<bool, int> circuit_breaker_tightens(const TemporalConstraints& parent, const TemporalConstraints& child) {
  int reason = 0;
  const auto sp = classify_circuit_breaker(parent, &reason);
  if (sp == CircuitBreakerState::Invalid) return reason;
  const auto sc = classify_circuit_breaker(child, &reason);
  if (sc == CircuitBreakerState::Invalid) return reason;
  if (sp == CircuitBreakerState::Absent) return true;
  // A child that drops its parent's breaker is looser.
  if (sc == CircuitBreakerState::Absent) return false;
  return *child.circuit_window_seconds >= *parent.circuit_window_seconds &&
         *child.circuit_cooldown_seconds >= *parent.circuit_cooldown_seconds &&
         *child.circuit_failure_threshold <= *parent.circuit_failure_threshold;
}

// Times are compared as text, so "9:00" and "09:00" count as different.
bool same_time_window(const TimeWindow& a, const TimeWindow& b) {
  if (a.start_time != b.start_time || a.end_time != b.end_time) return false;
  if (!a.day_of_week && !b.day_of_week) return true;
  // An absent list means every day.
  if (!a.day_of_week) return names_all_days(day_set(*b.day_of_week));
  if (!b.day_of_week) return names_all_days(day_set(*a.day_of_week));
  const auto da = day_set(*a.day_of_week), db = day_set(*b.day_of_week);
  // Sets that both cover the week are equal even if one also holds an unknown name, which the
  // plain comparison below would reject.
  if (names_all_days(da) && names_all_days(db)) return true;
  return da == db;
}

// The rules themselves live in check_gradient_thresholds; this wraps its reason in the delegation
// error type.
std::expected<void, QorvError> validate_gradient_thresholds(const GradientThresholds& t) {
  auto ok = check_gradient_thresholds(t);
  if (!ok) return std::unexpected(QorvError::delegation_constraint_violation(std::move(ok.error())));
  return {};
}

}  // namespace rudivir::qorv
