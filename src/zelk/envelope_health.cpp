/*
 * Inspects a constraint envelope without changing it, returning findings as lists of warnings, and
 * builds a ready-made envelope for a trust posture. The two broad checks, validate_envelope_health
 * and check_degenerate_envelope, walk the dimensions independently and share thresholds such as 20
 * cents, 3600 seconds and 5 concurrent operations; one tags findings with an enum kind, the other
 * with a dimension name. An envelope with no dimension set is recognised by a common helper. No
 * state is kept between calls, so the checks can run in any order, and an empty list means that
 * nothing matched.
 */
#include "zelk/envelope_health.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "core/debug_text.h"
#include "zelk/data_path.h"

namespace rudivir::zelk {

std::string_view EnvelopeWarning::kind_name() const noexcept {
  // The enum's numeric value is the array index, so the names must stay in the order in which Kind
  // declares them. Value 0 gives ZeroFinancialLimit and value 11 gives UnreachableDenyEntry. A
  // kind inserted in the middle without its name here would shift the later names.
  static constexpr std::array<std::string_view, 12> kNames{
      "ZeroFinancialLimit",         "DegenerateFinancialLimit",  "EmptyAllowedOperations",
      "DegenerateOperationalLimit", "ZeroDurationTemporalWindow", "DegenerateTemporalWindow",
      "SpendingDisabledWithLimits", "InconsistentTransactionValue", "FullyUnconstrained",
      "EmptyDataAccessPaths",       "EmptyCommunicationChannels", "UnreachableDenyEntry"};
  return kNames[static_cast<std::size_t>(kind)];
}

namespace {

// A dimension that is present but has empty contents still counts as a constraint. A dimension
// added to the envelope must be tested here as well, or an envelope holding only that one would be
// treated as unconstrained.
bool unconstrained(const qorv::Dimensions& d) {
  return !d.financial && !d.operational && !d.temporal && !d.data_access && !d.communication;
}

}  // namespace

// Findings accumulate in the order of the checks below, and one envelope can yield several, even
// several of the same kind. A dimension that is not set is skipped.
std::vector<EnvelopeWarning> validate_envelope_health(const qorv::ConstraintEnvelope& envelope) {
  using K = EnvelopeWarning::Kind;
  const auto& d = envelope.dimensions;
  std::vector<EnvelopeWarning> out;
  // With no dimension set, none of the later checks could match, so this single warning is the
  // whole result.
  if (unconstrained(d)) {
    out.push_back({K::FullyUnconstrained, "all 5 dimensions are None (fully unconstrained)"});
    return out;
  }
  if (const auto* f = d.financial ? &*d.financial : nullptr) {
    const auto t = f->max_transaction_cents, c = f->max_cumulative_cents;
    // The transaction and cumulative limits are tested separately, so an envelope that allows
    // spending with both at 0 yields two ZeroFinancialLimit warnings with different messages.
    if (f->spending_allowed && t == 0)
      out.push_back({K::ZeroFinancialLimit, "zero financial limit: max_transaction_cents = 0 (blocks all spending)"});
    if (f->spending_allowed && c == 0)
      out.push_back({K::ZeroFinancialLimit, "zero financial limit: max_cumulative_cents = 0 (blocks all spending)"});
    // Zero is left out because it has its own warning above. A limit of 19 cents is reported here,
    // and 20 is not.
    if (f->spending_allowed && t > 0 && t < 20)
      out.push_back({K::DegenerateFinancialLimit,
                     fmt::format("degenerate financial limit: max_transaction_cents = {} cents (< $0.20)", t)});
    // Spending that is switched off with both limits at 0 is consistent and passes; one nonzero
    // limit is enough for the warning.
    if (!f->spending_allowed && (t != 0 || c != 0))
      out.push_back({K::SpendingDisabledWithLimits, "spending_allowed is false but financial limits are set"});
    // Only a threshold strictly above the ceiling is reported: 500 against a maximum of 400 is,
    // 400 against 400 is not.
    if (f->transaction_value && f->transaction_value->max_cents < f->transaction_value->approval_threshold_cents)
      out.push_back({K::InconsistentTransactionValue,
                     fmt::format("inconsistent transaction_value DoA facet: approval_threshold_cents = {} exceeds "
                                 "max_cents = {} (approval band can never fire below the ceiling)",
                                 f->transaction_value->approval_threshold_cents, f->transaction_value->max_cents)});
  }
  if (const auto* o = d.operational ? &*d.operational : nullptr) {
    // An empty allow-list alone is not reported. It takes at least one denied or approval-bound
    // operation beside it, and the message carries both counts.
    if (o->allowed_operations.empty() && (!o->denied_operations.empty() || !o->require_approval_for.empty()))
      out.push_back({K::EmptyAllowedOperations,
                     fmt::format("empty allowed_operations with {} denied and {} require_approval",
                                 o->denied_operations.size(), o->require_approval_for.size())});
    // The optional is tested before it is read. Values 1 to 4 are reported, and 5 is the first
    // that passes.
    if (o->max_concurrent_operations && *o->max_concurrent_operations >= 1 && *o->max_concurrent_operations <= 4)
      out.push_back({K::DegenerateOperationalLimit,
                     fmt::format("degenerate operational limit: max_concurrent = {} (< 5)", *o->max_concurrent_operations)});
  }
  if (d.temporal && d.temporal->max_duration_seconds) {
    const auto s = *d.temporal->max_duration_seconds;
    // Zero is tested before the under-an-hour branch, so a window gets at most one warning: 0 is a
    // zero duration, 3599 is degenerate and 3600 passes.
    if (s == 0)
      out.push_back({K::ZeroDurationTemporalWindow, "temporal window has zero duration"});
    else if (s < 3600)
      out.push_back({K::DegenerateTemporalWindow,
                     fmt::format("degenerate temporal window: max_duration = {}s (< 1 hour)", s)});
  }
  if (const auto* a = d.data_access ? &*d.data_access : nullptr) {
    if (a->allowed_data_sources.empty() && !a->denied_data_sources.empty())
      out.push_back({K::EmptyDataAccessPaths,
                     fmt::format("empty allowed data sources with {} denied sources", a->denied_data_sources.size())});
    // Each denied source is judged on its own, so one list can produce several warnings, in list
    // order. The reason text is spliced in after "its match key" and has to read as the
    // continuation of that sentence.
    for (const auto& entry : a->denied_data_sources)
      if (auto reason = deny_entry_unreachable_reason(entry))
        out.push_back({K::UnreachableDenyEntry,
                       fmt::format("unreachable denied_data_sources entry {}: its match key {}, which no declared data "
                                   "source may, so this prohibition can never fire",
                                   core::debug_str(entry), *reason)});
  }
  if (d.communication && d.communication->allowed_channels.empty() && !d.communication->denied_channels.empty())
    out.push_back({K::EmptyCommunicationChannels, fmt::format("empty allowed channels with {} denied channels",
                                                              d.communication->denied_channels.size())});
  return out;
}

// Results carry a dimension name instead of an enum kind, and the messages describe the effect on
// the agent. A fully unconstrained envelope gives an empty list here; check_passthrough_envelope
// is the one that reports it.
std::vector<DegenerateWarning> check_degenerate_envelope(const qorv::ConstraintEnvelope& envelope) {
  const auto& d = envelope.dimensions;
  std::vector<DegenerateWarning> out;
  if (d.financial) {
    const auto t = d.financial->max_transaction_cents;
    // The limit is held in cents and printed in dollars, so 15 becomes "$0.15". When spending is
    // disabled the limits do not matter, and the second branch reports that alone.
    if (d.financial->spending_allowed && t > 0 && t < 20)
      out.push_back({"Financial", fmt::format("budget ${:.2f}, cannot afford a single LLM call",
                                              static_cast<double>(t) / 100.0)});
    else if (!d.financial->spending_allowed)
      out.push_back({"Financial", "spending disabled entirely"});
  }
  if (const auto* o = d.operational ? &*d.operational : nullptr) {
    const auto n = o->allowed_operations.size();
    // One to four allowed operations count as a narrow list, while none counts only if a denied or
    // approval list has entries. The concurrency test further down is independent, so 3 allowed
    // operations with a concurrency of 2 give two Operational warnings.
    if (n >= 1 && n <= 4)
      out.push_back({"Operational", fmt::format("only {} allowed operation(s), severely limited action space", n)});
    else if (n == 0 && (!o->denied_operations.empty() || !o->require_approval_for.empty()))
      out.push_back({"Operational", "no allowed operations defined but denied/approval lists are non-empty"});
    if (o->max_concurrent_operations && *o->max_concurrent_operations >= 1 && *o->max_concurrent_operations <= 4)
      out.push_back({"Operational", fmt::format("max concurrent operations is {}, severely limited throughput",
                                                *o->max_concurrent_operations)});
  }
  if (d.temporal && d.temporal->max_duration_seconds) {
    const auto s = *d.temporal->max_duration_seconds;
    if (s == 0)
      out.push_back({"Temporal", "zero-duration window, agent cannot operate"});
    else if (s < 3600)
      out.push_back({"Temporal", fmt::format("active window is {} seconds (< 1 hour), too short for meaningful work", s)});
  }
  if (d.data_access && d.data_access->allowed_data_sources.empty() && !d.data_access->denied_data_sources.empty()) {
    // The count is passed to the format twice because the message names it twice, first as the
    // number of denied sources and then as the exceptions to what is permitted.
    const auto n = d.data_access->denied_data_sources.size();
    out.push_back({"DataAccess",
                   fmt::format("no allowed data sources with {} denied source(s) -- an empty allow-list does NOT "
                               "restrict, so every source except those {} is permitted, including an undeclared one; "
                               "populate allowed_data_sources to require membership",
                               n, n)});
  }
  if (d.communication && d.communication->allowed_channels.empty() && !d.communication->denied_channels.empty()) {
    const auto n = d.communication->denied_channels.size();
    out.push_back({"Communication",
                   fmt::format("no allowed channels with {} denied channel(s) -- an empty allow-list does NOT "
                               "restrict, so every channel except those {} is permitted; populate allowed_channels to "
                               "require membership",
                               n, n)});
  }
  return out;
}

// Returns either nothing or exactly one warning, which names the envelope's subject so that the
// message makes sense away from the envelope.
std::vector<DegenerateWarning> check_passthrough_envelope(const qorv::ConstraintEnvelope& envelope) {
  if (!unconstrained(envelope.dimensions)) return {};
  return {{"Passthrough", fmt::format("envelope for subject '{}' has no constraints on any dimension — it passes "
                                      "through the parent envelope unchanged, adding no governance value",
                                      envelope.subject.id)}};
}

std::vector<DegenerateWarning> check_gradient_dereliction(
    const std::vector<std::pair<std::string, GradientZone>>& assignments,
    const std::vector<std::string>& never_delegated) {
  std::vector<DegenerateWarning> out;
  for (const auto& [action, zone] : assignments) {
    // Names are compared as exact strings, so a difference in case means no match. The list is
    // scanned once per assignment, and an action assigned twice can be reported twice.
    if (std::find(never_delegated.begin(), never_delegated.end(), action) == never_delegated.end()) continue;
    // AutoApproved is reported as too loose and Blocked as too strict, since the messages ask for
    // Held. Other zones add nothing.
    if (zone == GradientZone::AutoApproved)
      out.push_back({"Gradient", fmt::format("action '{}' is in NEVER_DELEGATED_ACTIONS but has zone AutoApproved — it "
                                             "should be Held to require human review",
                                             action)});
    else if (zone == GradientZone::Blocked)
      out.push_back({"Gradient", fmt::format("action '{}' is in NEVER_DELEGATED_ACTIONS but has zone Blocked — it "
                                             "should be Held (human-reviewable), not Blocked (denied outright)",
                                             action)});
  }
  return out;
}

// The switch picks one row of limits, and the code after it copies that row into a new envelope.
// Every envelope has all five dimensions set, so unconstrained is false for it.
std::expected<qorv::ConstraintEnvelope, std::string> default_envelope_for_posture(TrustPostureLevel posture,
                                                                                  core::Timestamp now) {
  // Rows are filled by position, so member order is part of the table. The three amounts share one
  // type, and swapping two of them would still compile.
  struct Row {
    bool spending;
    std::uint64_t max_tx, max_cum, approval;
    std::optional<std::uint64_t> max_duration;
    std::vector<std::string> denied_ops;
    std::uint32_t max_concurrent;
    std::vector<qorv::DataClassification> classifications;
    qorv::PiiHandling pii;
    std::uint32_t retention_days;
    std::vector<std::string> channels;
    bool approval_external;
    std::optional<std::uint32_t> max_message;
  };
  using C = qorv::DataClassification;
  using P = qorv::PiiHandling;
  Row row;
  // There is no default branch, so a posture added to the enum needs its own row here. From the
  // second row on, each of the three amounts grows: max_tx goes 1000, 10000, 50000, 500000.
  switch (posture) {
    // Spending is off and the amounts are 0, which avoids the SpendingDisabledWithLimits warning.
    // The duration of 3600 sits exactly on the one-hour boundary and passes, while a concurrency
    // of 1 does draw the degenerate operational warning.
    case TrustPostureLevel::PseudoAgent:
      row = {false, 0, 0, 0, 3600, {"create", "update", "delete", "approve", "admin"}, 1, {C::Public}, P::None, 1,
             {"internal_log"}, true, 500};
      break;
    case TrustPostureLevel::Supervised:
      row = {true, 1000, 5000, 500, 14400, {"delete", "approve"}, 5, {C::Public, C::Restricted}, P::Anonymized, 7,
             {"email", "internal_log"}, true, 5000};
      break;
    case TrustPostureLevel::SharedPlanning:
      row = {true, 10000, 50000, 5000, 28800, {"admin"}, 10, {C::Public, C::Restricted, C::Confidential},
             P::Pseudonymized, 30, {"email", "slack", "internal_log"}, false, std::nullopt};
      break;
    case TrustPostureLevel::ContinuousInsight:
      row = {true, 50000, 200000, 25000, 86400, {"admin"}, 25, {C::Public, C::Restricted, C::Confidential},
             P::Encrypted, 90, {"email", "slack", "api", "internal_log"}, false, std::nullopt};
      break;
    // The absent duration means that no maximum is set, and both the denied operations and the
    // channels are empty lists. Concurrency, retention and amounts still have limits.
    case TrustPostureLevel::Delegated:
      row = {true, 500000, 2000000, 250000, std::nullopt, {}, 100, {C::Public, C::Restricted, C::Confidential},
             P::FullAccess, 365, {}, false, std::nullopt};
      break;
  }
  // The identifier is drawn before anything is built, so a failure returns its error with no
  // partial envelope. It is new on each call, and two defaults for the same posture therefore
  // differ in envelope_id.
  auto id = core::Uuid::new_v4();
  if (!id) return std::unexpected(std::move(id.error()));
  const std::string_view name = posture_debug_name(posture);
  qorv::ConstraintEnvelope e;
  e.envelope_id = *id;
  e.version = "default-1.0";
  e.issued_at = now;
  e.issuer = "zelk-governance-bootstrap";
  e.subject = qorv::Subject{qorv::SubjectType::Agent, "bootstrap", fmt::format("Bootstrap default for {}", name)};
  e.context = fmt::format("bootstrap default for posture {}", name);
  auto& d = e.dimensions;
  // This initialiser is positional too, so its order must follow the fields of
  // FinancialConstraints. The "daily" period and the USD currency are the same for every posture.
  d.financial = qorv::FinancialConstraints{row.max_tx, row.max_cum, "daily", row.approval, {"USD"}, row.spending,
                                           std::nullopt};
  // The optional has to be given a value before its members are assigned, and the same holds for
  // the three dimensions below. Members not assigned keep the defaults of their type.
  d.temporal = qorv::TemporalConstraints{};
  d.temporal->max_duration_seconds = row.max_duration;
  d.operational = qorv::OperationalConstraints{};
  d.operational->denied_operations = std::move(row.denied_ops);
  d.operational->max_concurrent_operations = row.max_concurrent;
  d.data_access = qorv::DataAccessConstraints{};
  d.data_access->data_classifications = std::move(row.classifications);
  d.data_access->pii_handling = row.pii;
  d.data_access->max_data_retention_days = row.retention_days;
  d.communication = qorv::CommunicationConstraints{};
  d.communication->allowed_channels = std::move(row.channels);
  d.communication->require_approval_for_external = row.approval_external;
  d.communication->max_message_length = row.max_message;
  return e;
}

}  // namespace rudivir::zelk
