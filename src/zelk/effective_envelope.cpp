/*
 * Folds a chain of role envelopes, and optionally a task envelope, into a single envelope with its
 * own identifier and a hash of the versions it came from. Each dimension has its own compose
 * overload, built from shared helpers: numeric caps take the smaller value, allow-lists are
 * intersected and deny-lists are united. An empty allow-list means "no restriction", so an
 * intersection that becomes empty is an error rather than a result. Any error ends the fold and no
 * snapshot is returned.
 */
#include "zelk/effective_envelope.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <string_view>
#include <utility>

#include "core/debug_text.h"
#include "crypto/sha.h"
#include "qorv/envelope_ops.h"
#include "zelk/posture.h"

namespace rudivir::zelk {

using qorv::Dimensions;

namespace {

using Texts = std::vector<std::string>;

// The set holds views into v, and the returned list owns fresh copies, sorted and without repeats.
Texts sorted_unique(const Texts& v) {
  std::set<std::string_view> s(v.begin(), v.end());
  return Texts(s.begin(), s.end());
}

// Both non-empty: the common entries; one empty: the other (no restriction).
Texts intersect(const Texts& a, const Texts& b) {
  // Even when one side is empty the other is sorted and stripped of repeats, so the result's order
  // does not depend on which path was taken: {"b", "a", "b"} with {} gives {"a", "b"}.
  if (a.empty()) return sorted_unique(b);
  if (b.empty()) return sorted_unique(a);
  std::set<std::string_view> sa(a.begin(), a.end());
  std::set<std::string_view> common;
  for (const auto& x : b)
    if (sa.contains(x)) common.insert(x);
  return Texts(common.begin(), common.end());
}

Texts unite(const Texts& a, const Texts& b) {
  std::set<std::string_view> s(a.begin(), a.end());
  s.insert(b.begin(), b.end());
  return Texts(s.begin(), s.end());
}

std::string list_debug(const Texts& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    core::append_debug_str(out, v[i]);
  }
  out += ']';
  return out;
}

EnvelopeError widening(std::string text) { return EnvelopeError{EnvelopeError::Kind::WideningViolation, std::move(text)}; }

constexpr std::string_view kNoRestrictionTail =
    ". Their intersection is empty, which would be read as 'no restriction' and widen both parents; refusing rather "
    "than emitting an unrestricted envelope";

EnvelopeError disjoint(std::string_view what, const Texts& a, const Texts& b, std::string_view tail) {
  std::string text(what);
  text += " allow-lists are disjoint: ";
  text += list_debug(a);
  text += " vs ";
  text += list_debug(b);
  text += tail;
  return widening(std::move(text));
}

// An empty intersection of two restrictive lists would read as "no restriction".
std::expected<Texts, EnvelopeError> meet(std::string_view what, const Texts& a, const Texts& b,
                                         std::string_view tail = kNoRestrictionTail) {
  Texts r = intersect(a, b);
  // Empty is an acceptable result only when both inputs were empty. {"usd"} with {"eur"} is
  // refused, while {} with {"eur"} yields {"eur"}.
  if (r.empty() && !a.empty() && !b.empty()) return std::unexpected(disjoint(what, a, b, tail));
  return r;
}

template <class T>
std::optional<T> min_opt(const std::optional<T>& a, const std::optional<T>& b) {
  // An absent value means no limit, so the present one wins; with neither present the result stays
  // absent.
  if (a && b) return std::min(*a, *b);
  return a ? a : b;
}

// 0 means no threshold, so the smaller non-zero value wins.
std::uint64_t min_nonzero(std::uint64_t a, std::uint64_t b) {
  // 0 with 500 gives 500, 200 with 500 gives 200, and two zeros stay 0.
  if (a == 0) return b;
  if (b == 0) return a;
  return std::min(a, b);
}

std::expected<qorv::FinancialConstraints, EnvelopeError> compose(const qorv::FinancialConstraints& a,
                                                                 const qorv::FinancialConstraints& b) {
  qorv::FinancialConstraints r;
  // A plain minimum: zero is not set apart here as it is for the approval threshold, so 0 against
  // 500 gives 0.
  r.max_transaction_cents = std::min(a.max_transaction_cents, b.max_transaction_cents);
  r.max_cumulative_cents = std::min(a.max_cumulative_cents, b.max_cumulative_cents);
  r.approval_threshold_cents = min_nonzero(a.approval_threshold_cents, b.approval_threshold_cents);
  r.spending_allowed = a.spending_allowed && b.spending_allowed;
  auto currencies = meet("financial", a.allowed_currencies, b.allowed_currencies);
  if (!currencies) return std::unexpected(std::move(currencies.error()));
  r.allowed_currencies = std::move(*currencies);
  // The shorter period wins, so "daily" beats "monthly". On equal rank, including two unrecognised
  // periods, a's text is kept.
  if (a.cumulative_period && b.cumulative_period)
    r.cumulative_period = period_rank(*b.cumulative_period) < period_rank(*a.cumulative_period) ? b.cumulative_period
                                                                                                 : a.cumulative_period;
  else
    r.cumulative_period = a.cumulative_period ? a.cumulative_period : b.cumulative_period;
  if (a.transaction_value && b.transaction_value)
    r.transaction_value = qorv::TransactionValueConstraint{
        std::min(a.transaction_value->max_cents, b.transaction_value->max_cents),
        min_nonzero(a.transaction_value->approval_threshold_cents, b.transaction_value->approval_threshold_cents)};
  else
    r.transaction_value = a.transaction_value ? a.transaction_value : b.transaction_value;
  return r;
}

qorv::TemporalConstraints compose(const qorv::TemporalConstraints& a, const qorv::TemporalConstraints& b) {
  qorv::TemporalConstraints r;
  r.max_duration_seconds = min_opt(a.max_duration_seconds, b.max_duration_seconds);
  r.operating_hours = a.operating_hours ? a.operating_hours : b.operating_hours;
  // Keys and pointers refer into a and b, which both outlive the map; the limits are copied only
  // when the result is filled.
  std::map<std::string_view, const qorv::RateLimit*> limits;
  for (const auto& l : a.rate_limits) limits.insert_or_assign(l.operation, &l);
  for (const auto& l : b.rate_limits) {
    // emplace leaves an existing entry alone, so b's limit replaces the one held only when its
    // count is strictly lower. With counts 10 and 5 for one operation, 5 is kept.
    auto [it, added] = limits.emplace(l.operation, &l);
    if (!added && l.max_count < it->second->max_count) it->second = &l;
  }
  // The map is ordered by operation name, so the composed limits come out sorted whatever the
  // input order.
  for (const auto& [name, l] : limits) r.rate_limits.push_back(*l);
  // Blackouts only take time away, so keeping both lists is the stricter choice; a's come first
  // and repeats are not removed.
  r.blackout_periods = a.blackout_periods;
  r.blackout_periods.insert(r.blackout_periods.end(), b.blackout_periods.begin(), b.blackout_periods.end());
  qorv::merge_circuit_breaker(a, b, r);
  return r;
}

std::expected<qorv::OperationalConstraints, EnvelopeError> compose(const qorv::OperationalConstraints& a,
                                                                   const qorv::OperationalConstraints& b) {
  qorv::OperationalConstraints r;
  auto allowed = meet("operational", a.allowed_operations, b.allowed_operations,
                      ". Their intersection is empty, which `evaluate_operational` reads as 'all allowed' and would "
                      "widen both parents; refusing rather than emitting an unrestricted envelope");
  if (!allowed) return std::unexpected(std::move(allowed.error()));
  r.denied_operations = unite(a.denied_operations, b.denied_operations);
  r.require_approval_for = unite(a.require_approval_for, b.require_approval_for);
  // An empty list here means neither side restricts operations, so there is nothing to filter and
  // the denied list alone narrows. Otherwise denied entries are taken out: {"read", "write"} with
  // "write" denied leaves {"read"}.
  if (!allowed->empty()) {
    std::set<std::string_view> denied(r.denied_operations.begin(), r.denied_operations.end());
    std::erase_if(*allowed, [&](const std::string& op) { return denied.contains(op); });
    // The list was restrictive before filtering, so letting it through empty would turn "nothing
    // allowed" into "everything allowed".
    if (allowed->empty()) {
      std::string text = "the operational deny-override filter emptied the composed allow-list: ";
      text += list_debug(a.allowed_operations);
      text += " composed with ";
      text += list_debug(b.allowed_operations);
      text += " leaves nothing once the denied union ";
      text += list_debug(r.denied_operations);
      text +=
          " is removed. An empty `allowed_operations` is read as 'all allowed' by `evaluate_operational` and would "
          "widen both parents; refusing rather than emitting an unrestricted envelope";
      return std::unexpected(widening(std::move(text)));
    }
  }
  r.allowed_operations = std::move(*allowed);
  // Starts from a's limits and adds b's; a key found in both keeps the smaller value. {cpu: 4}
  // with {cpu: 2, mem: 8} gives {cpu: 2, mem: 8}.
  r.resource_limits = a.resource_limits;
  for (const auto& [key, value] : b.resource_limits) {
    auto [it, added] = r.resource_limits.emplace(key, value);
    if (!added) it->second = std::min(it->second, value);
  }
  r.max_concurrent_operations = min_opt(a.max_concurrent_operations, b.max_concurrent_operations);
  return r;
}

std::expected<qorv::DataAccessConstraints, EnvelopeError> compose(const qorv::DataAccessConstraints& a,
                                                                  const qorv::DataAccessConstraints& b) {
  qorv::DataAccessConstraints r;
  // Going through sets drops repeats and leaves the common classifications in ascending enum
  // order.
  std::set<qorv::DataClassification> sa(a.data_classifications.begin(), a.data_classifications.end()), both;
  for (auto c : b.data_classifications)
    if (sa.contains(c)) both.insert(c);
  r.data_classifications.assign(both.begin(), both.end());
  // The lower enumerator wins, so this merge depends on the order in which the handling values are
  // declared; reordering them would change the outcome.
  r.pii_handling = std::min(a.pii_handling, b.pii_handling);
  auto sources = meet("data_access", a.allowed_data_sources, b.allowed_data_sources);
  if (!sources) return std::unexpected(std::move(sources.error()));
  r.allowed_data_sources = std::move(*sources);
  r.denied_data_sources = unite(a.denied_data_sources, b.denied_data_sources);
  r.max_data_retention_days = min_opt(a.max_data_retention_days, b.max_data_retention_days);
  return r;
}

std::expected<qorv::CommunicationConstraints, EnvelopeError> compose(const qorv::CommunicationConstraints& a,
                                                                     const qorv::CommunicationConstraints& b) {
  qorv::CommunicationConstraints r;
  // Channels and recipients are met separately, and either pair being disjoint fails the whole
  // dimension. Both errors begin with "communication", so the lists printed in the message tell
  // them apart.
  auto channels = meet("communication", a.allowed_channels, b.allowed_channels);
  if (!channels) return std::unexpected(std::move(channels.error()));
  auto recipients = meet("communication", a.allowed_recipients, b.allowed_recipients);
  if (!recipients) return std::unexpected(std::move(recipients.error()));
  r.allowed_channels = std::move(*channels);
  r.allowed_recipients = std::move(*recipients);
  r.denied_channels = unite(a.denied_channels, b.denied_channels);
  r.denied_recipients = unite(a.denied_recipients, b.denied_recipients);
  // A requirement holds if either side sets it, hence "or" here, where a permission such as
  // spending_allowed needs "and".
  r.require_approval_for_external = a.require_approval_for_external || b.require_approval_for_external;
  r.max_message_length = min_opt(a.max_message_length, b.max_message_length);
  r.content_filters = unite(a.content_filters, b.content_filters);
  return r;
}

template <class T, class Out>
std::expected<void, EnvelopeError> compose_one(const std::optional<T>& a, const std::optional<T>& b,
                                               std::optional<Out>& out) {
  // Overload resolution picks the compose for the dimension. The temporal one cannot fail and
  // returns a plain value, while the others return expected; the constexpr branch lets one
  // template serve both.
  if (a && b) {
    if constexpr (std::is_same_v<decltype(compose(*a, *b)), T>) {
      out = compose(*a, *b);
    } else {
      auto r = compose(*a, *b);
      if (!r) return std::unexpected(std::move(r.error()));
      out = std::move(*r);
    }
  } else {
    // A dimension present on one side is taken as it stands, without the sorting or filtering that
    // compose does; absent on both sides, it stays absent.
    out = a ? a : b;
  }
  return {};
}

double min_ignoring_nan(double a, double b) {
  // std::min would give an order-dependent answer, because comparisons with NaN are false:
  // min(NaN, 0.3) is NaN but min(0.3, NaN) is 0.3. Here the real number wins either way, and only
  // two NaNs give NaN.
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::min(a, b);
}

}  // namespace

// Ranks periods from shortest to longest, ignoring ASCII case. Unrecognised text ranks 4, after
// "monthly", so a known period is always preferred to it when composing.
int period_rank(std::string_view period) {
  std::string p(period);
  for (char& c : p)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (p == "hourly") return 0;
  if (p == "daily") return 1;
  if (p == "weekly") return 2;
  if (p == "monthly") return 3;
  return 4;
}

// Builds a separate result and leaves both inputs untouched. The dimensions are composed in a
// fixed order, so when several conflict, the earliest one here supplies the error.
std::expected<Dimensions, EnvelopeError> compose_dimensions(const Dimensions& a, const Dimensions& b) {
  Dimensions r;
  if (auto ok = compose_one(a.financial, b.financial, r.financial); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = compose_one(a.temporal, b.temporal, r.temporal); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = compose_one(a.operational, b.operational, r.operational); !ok)
    return std::unexpected(std::move(ok.error()));
  if (auto ok = compose_one(a.data_access, b.data_access, r.data_access); !ok)
    return std::unexpected(std::move(ok.error()));
  if (auto ok = compose_one(a.communication, b.communication, r.communication); !ok)
    return std::unexpected(std::move(ok.error()));
  return r;
}

// The lower level wins, which relies on the ordering of PostureLevel; an absent ceiling does not
// limit the other.
std::optional<PostureLevel> merge_posture_ceiling(std::optional<PostureLevel> a, std::optional<PostureLevel> b) {
  return min_opt(a, b);
}

std::optional<qorv::GradientThresholds> merge_gradient_thresholds(const std::optional<qorv::GradientThresholds>& running,
                                                                  const std::optional<qorv::GradientThresholds>& next) {
  if (!next) return running;
  if (!running) return next;
  // The three score limits move down and the confidence requirement moves up: flag values 0.5 and
  // 0.4 give 0.4, while confidence values 0.7 and 0.9 give 0.9.
  qorv::GradientThresholds r;
  r.auto_approve = min_ignoring_nan(running->auto_approve, next->auto_approve);
  r.flag = min_ignoring_nan(running->flag, next->flag);
  r.hold = min_ignoring_nan(running->hold, next->hold);
  if (running->confidence_threshold && next->confidence_threshold)
    r.confidence_threshold = std::max(*running->confidence_threshold, *next->confidence_threshold);
  else
    r.confidence_threshold = running->confidence_threshold ? running->confidence_threshold : next->confidence_threshold;
  return r;
}

// Takes the versions out in chain order and hashes them with the overload below, so both entry
// points agree for the same sequence.
VersionHash envelope_chain_version_hash(std::span<const RoleEnvelope> chain) {
  std::vector<std::uint64_t> versions;
  versions.reserve(chain.size());
  for (const auto& e : chain) versions.push_back(e.version);
  return envelope_chain_version_hash(std::span<const std::uint64_t>(versions));
}

VersionHash envelope_chain_version_hash(std::span<const std::uint64_t> versions) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(versions.size() * 8);
  for (std::uint64_t version : versions)
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<std::uint8_t>(version >> (8 * i)));
  return crypto::sha256(crypto::ByteView(bytes.data(), bytes.size()));
}

std::expected<EffectiveEnvelopeSnapshot, EnvelopeError> compute_effective_envelope(std::span<const RoleEnvelope> chain,
                                                                                   const TaskEnvelope* task,
                                                                                   core::Timestamp now) {
  // The front() and back() calls below need at least one envelope, so this check must stay first.
  if (chain.empty())
    return std::unexpected(EnvelopeError{EnvelopeError::Kind::MissingAncestor,
                                         "empty envelope chain — cannot compute effective envelope"});
  // The first envelope seeds the fold unchanged; a chain of one therefore keeps its dimensions
  // exactly as written unless a task is given.
  Dimensions dims = chain.front().envelope.dimensions;
  auto thresholds = chain.front().envelope.gradient_thresholds;
  auto ceiling = chain.front().envelope.posture_ceiling;
  for (std::size_t i = 1; i < chain.size(); ++i) {
    const auto& e = chain[i].envelope;
    // Composed into a separate value because dims is an input; it is replaced only once
    // composition has succeeded.
    auto composed = compose_dimensions(dims, e.dimensions);
    if (!composed) return std::unexpected(std::move(composed.error()));
    dims = std::move(*composed);
    ceiling = merge_posture_ceiling(ceiling, e.posture_ceiling);
    thresholds = merge_gradient_thresholds(thresholds, e.gradient_thresholds);
  }
  if (task) {
    // Composition would quietly cut a wider task down to the role's limits, so the task is tested
    // against the finished role dimensions first and widening becomes an error. Only the
    // dimensions are tested; the ceiling and thresholds are narrowed by the merges below.
    if (auto violation = check_monotonic_tightening(dims, task->envelope.dimensions)) {
      std::string text = "task envelope widens role envelope: ";
      text += violation->message();
      return std::unexpected(widening(std::move(text)));
    }
    auto composed = compose_dimensions(dims, task->envelope.dimensions);
    if (!composed) return std::unexpected(std::move(composed.error()));
    dims = std::move(*composed);
    ceiling = merge_posture_ceiling(ceiling, task->envelope.posture_ceiling);
    thresholds = merge_gradient_thresholds(thresholds, task->envelope.gradient_thresholds);
  }

  EffectiveEnvelopeSnapshot snap;
  auto& env = snap.envelope;
  auto id = core::Uuid::new_v4();
  // Without entropy there is no fresh identifier; report it rather than stop.
  if (!id) {
    std::string text = "could not retrieve random bytes for uuid: ";
    text += id.error();
    return std::unexpected(EnvelopeError{EnvelopeError::Kind::RoleFetchFailed, std::move(text)});
  }
  env.envelope_id = *id;
  env.version = "effective-";
  // The version and the subject both come from the last envelope, so the caller must put the
  // target role at the end of the chain. If its version is 7, the text is "effective-7".
  env.version += std::to_string(chain.back().version);
  env.issued_at = now;
  // Only a task supplies an expiry; without one the field keeps its default.
  if (task) env.expires_at = task->expires_at;
  env.issuer = "zelk-governance";
  env.subject = chain.back().envelope.subject;
  env.context = "computed effective envelope";
  env.dimensions = std::move(dims);
  env.gradient_thresholds = std::move(thresholds);
  env.posture_ceiling = ceiling;
  snap.chain.reserve(chain.size());
  // Recorded in the same order as the versions fed to the hash, so an address and its version
  // share a position.
  for (const auto& e : chain) snap.chain.push_back(e.role_address);
  snap.version_hash = envelope_chain_version_hash(chain);
  // The same instant as issued_at, taken from the caller rather than from a clock read here.
  snap.computed_at = now;
  return snap;
}

}  // namespace rudivir::zelk
