/*
 * Grades one proposed action against an envelope of limits and returns a zone, a reason sentence
 * and a map of notes. evaluate_action_verdict first works through checks that can settle the
 * verdict early: the action text, the never-delegated names, the posture ceiling and the validity
 * of the gradient thresholds. After those, the dimension helpers each return a zone and write
 * notes into one shared details map, and the most severe zone wins. Intrinsic risk and low
 * confidence can then raise that zone but not lower it. The reason is built last by reading the
 * notes back, so the wording and keys written earlier are part of the control flow.
 */
#include "zelk/verdict.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "core/float_format.h"
#include "qorv/envelope_ops.h"
#include "utf8/utf8.h"
#include "zelk/data_path.h"

namespace rudivir::zelk {

std::string_view zone_text(GradientZone zone) noexcept {
  switch (zone) {
    case GradientZone::AutoApproved: return "auto_approved";
    case GradientZone::Flagged: return "flagged";
    case GradientZone::Held: return "held";
    case GradientZone::Blocked: return "blocked";
  }
  // Reached only for a value outside the four enumerators, which a cast can produce; the result is
  // then an empty view.
  return {};
}

std::string_view risk_factor_text(RiskFactor f) noexcept {
  // Indexed by the enumerator's numeric value with no bounds check, so the names must stay in the
  // declaration order of RiskFactor and grow with it.
  static constexpr std::array<std::string_view, 5> kNames{"reversibility", "materiality", "blast_radius", "novelty",
                                                          "sensitivity"};
  return kNames[static_cast<std::size_t>(f)];
}

std::string_view risk_level_text(RiskLevel l) noexcept {
  // Same contract as the factor names: the position in this table is the numeric value of
  // RiskLevel.
  static constexpr std::array<std::string_view, 4> kNames{"negligible", "elevated", "severe", "critical"};
  return kNames[static_cast<std::size_t>(l)];
}

// One high factor decides the result, however many low ones accompany it: elevated, severe,
// negligible gives severe. This relies on the RiskLevel enumerators being declared from least to
// most serious.
RiskLevel risk_floor(const IntrinsicRiskProfile& profile) {
  RiskLevel floor = RiskLevel::Negligible;
  for (const auto& [f, l] : profile) floor = std::max(floor, l);
  return floor;
}

// Factors come out in RiskFactor order because the profile is an ordered map, so the same profile
// gives the same text each time. A level that no factor has gives an empty string.
std::string describe_risk_floor(const IntrinsicRiskProfile& profile, RiskLevel level) {
  std::string out;
  for (const auto& [f, l] : profile) {
    if (l != level) continue;
    if (!out.empty()) out += ", ";
    out += risk_factor_text(f);
    out += '=';
    out += risk_level_text(l);
  }
  return out;
}

std::optional<std::string_view> check_action_text(std::string_view action) {
  if (action.empty()) return "empty";
  // The limit counts bytes, not characters: 320 two-byte characters just fit.
  if (action.size() > 640) return "exceeds maximum length";
  for (std::size_t i = 0; i < action.size();) {
    char32_t cp = 0;
    std::size_t n = utf8::decode(action, i, cp);
    // Nothing was decoded at this offset, so step one byte; without that the loop would stay on
    // the same position for ever.
    if (n == 0) {
      ++i;
      continue;
    }
    // Covers the C0 controls, DEL with the C1 controls, and the Unicode line and paragraph
    // separators. The action is quoted inside one-line reasons and notes, which such a character
    // could split.
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029)
      return "contains a line-breaking or control character";
    i += n;
  }
  return std::nullopt;
}

// The order of the tests sets the precedence: a malformed declaration is reported before either
// list is consulted, and the deny list is consulted before the allow list, so a source on both is
// denied.
DataSourceDecision decide_data_source(std::optional<std::string_view> source, const std::vector<std::string>& allowed,
                                      const std::vector<std::string>& denied) {
  using K = DataSourceDecision::Kind;
  // With no source declared, only the allow list matters: empty means no restriction, while a
  // non-empty one cannot be shown to be met.
  if (!source) return {allowed.empty() ? K::Allowed : K::AbsentUnderAllowList, {}};
  if (auto reason = validate_data_source_declaration(*source)) return {K::MalformedDeclaration, *reason};
  const std::string canonical = normalize_data_path(*source);
  // Both sides are normalized, so a different spelling of a denied path that normalizes to the
  // same text is still denied.
  for (const auto& d : denied)
    if (normalize_data_path(d) == canonical) return {K::DeniedByDenyList, {}};
  if (allowed.empty()) return {K::Allowed, {}};
  // The allow list is compared byte for byte, unlike the deny list: a spelling variant of an
  // allowed source ends as NotOnAllowList.
  return {std::find(allowed.begin(), allowed.end(), *source) != allowed.end() ? K::Allowed : K::NotOnAllowList, {}};
}

namespace {

using Context = std::map<std::string, double, std::less<>>;
using Details = std::map<std::string, std::string, std::less<>>;

std::string num(double v) { return core::display_float(v); }

// Keeps an absent key apart from a stored 0.0, which callers rely on to skip a check when the
// value was not supplied.
std::optional<double> lookup(const Context& c, std::string_view key) {
  auto it = c.find(key);
  if (it == c.end()) return std::nullopt;
  return it->second;
}

std::string decision_debug(const DataSourceDecision& d) {
  switch (d.kind) {
    case DataSourceDecision::Kind::Allowed: return "Allowed";
    case DataSourceDecision::Kind::DeniedByDenyList: return "DeniedByDenyList";
    case DataSourceDecision::Kind::NotOnAllowList: return "NotOnAllowList";
    case DataSourceDecision::Kind::AbsentUnderAllowList: return "AbsentUnderAllowList";
    case DataSourceDecision::Kind::MalformedDeclaration: {
      std::string out = "MalformedDeclaration(\"";
      out += d.reason;
      out += "\")";
      return out;
    }
  }
  return {};
}

// Writes exactly one of two keys, so a declaration that fails validation does not show up as the
// accessed resource.
void note_resource(Details& details, std::string_view source) {
  if (auto reason = validate_data_source_declaration(source))
    details["data_access_resource_rejected"] = std::string(*reason);
  else
    details["data_access_resource"] = std::string(source);
}

// Matched by exact text before the dimensions are evaluated, so an envelope that allows one of
// these operations still cannot auto-approve it.
constexpr std::array<std::string_view, 8> kNeverDelegated{"ksp_create",         "bridge_create",   "posture_upgrade",
                                                          "envelope_modify",    "clearance_change", "emergency_bypass",
                                                          "agent_decommission", "rag_ingest_confirm"};

// Runs up to three checks in turn: transaction amount, daily total, then the transaction value
// read from tv_key. A block returns at once; otherwise the zone only rises, since the first two
// checks can set nothing above Flagged and only the last can set Held.
GradientZone financial(const qorv::FinancialConstraints* f, const Context& ctx, double flag_fraction, Details& details,
                       std::string_view tv_key) {
  if (!f) {
    details["financial"] = "unconstrained (null dimension)";
    return GradientZone::AutoApproved;
  }
  // transaction_amount takes precedence; cost is read only when that key is absent, not when it is
  // zero.
  auto amount = lookup(ctx, "transaction_amount");
  if (!amount) amount = lookup(ctx, "cost");
  auto daily = lookup(ctx, "daily_total");
  // The mere presence of an amount or daily total blocks here, even when its value is zero.
  if (!f->spending_allowed && (amount || daily)) {
    details["financial"] = "blocked (spending not allowed)";
    return GradientZone::Blocked;
  }
  GradientZone zone = GradientZone::AutoApproved;
  if (amount) {
    const double a = *amount;
    const double limit = static_cast<double>(f->max_transaction_cents) / 100.0;
    std::string note;
    // NaN makes every ordered comparison false, so without this test it would pass the checks
    // below and be noted as within limits.
    if (!std::isfinite(a)) {
      details["financial"] = "blocked (non-finite amount)";
      return GradientZone::Blocked;
    }
    if (a < 0) {
      details["financial"] = "blocked (negative cost)";
      return GradientZone::Blocked;
    }
    if (limit > 0) {
      // With a limit of 10000 cents (100.0) and a flag fraction of 0.8, an amount of 79 is within
      // limits, 80 is flagged, 100 has ratio 1 and is still only flagged, and 100.01 is blocked.
      const double ratio = a / limit;
      if (ratio > 1) {
        details["financial"] = fmt::format("blocked (transaction {} exceeds limit {})", num(a), num(limit));
        return GradientZone::Blocked;
      }
      if (ratio >= flag_fraction) {
        details["financial"] =
            fmt::format("flagged (transaction {} is {:.0f}% of limit {})", num(a), ratio * 100, num(limit));
        zone = GradientZone::Flagged;
      } else {
        details["financial"] = "within_limits";
      }
    } else if (a > 0) {
      details["financial"] = "blocked (zero limit)";
      return GradientZone::Blocked;
    }
  }
  // Notes go under a separate key so that they do not overwrite the one for the single
  // transaction. A Flagged zone from the amount survives a daily total that is well within its
  // limit.
  if (daily) {
    const double d = *daily;
    const double limit = static_cast<double>(f->max_cumulative_cents) / 100.0;
    if (!std::isfinite(d)) {
      details["financial_daily"] = "blocked (non-finite daily total)";
      return GradientZone::Blocked;
    }
    if (d < 0) {
      details["financial_daily"] = "blocked (negative daily total)";
      return GradientZone::Blocked;
    }
    if (limit > 0) {
      const double ratio = d / limit;
      if (ratio > 1) {
        details["financial_daily"] = fmt::format("blocked (daily {} exceeds limit {})", num(d), num(limit));
        return GradientZone::Blocked;
      }
      if (ratio >= flag_fraction) {
        details["financial_daily"] =
            fmt::format("flagged (daily {} is {:.0f}% of limit {})", num(d), ratio * 100, num(limit));
        zone = GradientZone::Flagged;
      }
    }
  }
  if (f->transaction_value) {
    if (auto value = lookup(ctx, tv_key)) {
      const double v = *value;
      const double ceiling = static_cast<double>(f->transaction_value->max_cents) / 100.0;
      const auto threshold_cents = f->transaction_value->approval_threshold_cents;
      // A reference into the map creates the entry at once; each branch below fills it, and
      // std::map keeps the reference valid.
      auto& note = details["financial_transaction_value"];
      if (!std::isfinite(v)) {
        note = "blocked (non-finite transaction value)";
        return GradientZone::Blocked;
      }
      if (v < 0) {
        note = "blocked (negative transaction value)";
        return GradientZone::Blocked;
      }
      if (ceiling > 0 && v > ceiling) {
        note = fmt::format("blocked (transaction value {} exceeds DoA ceiling {})", num(v), num(ceiling));
        return GradientZone::Blocked;
      }
      if (ceiling == 0 && v > 0) {
        note = "blocked (zero DoA ceiling)";
        return GradientZone::Blocked;
      }
      const double threshold = static_cast<double>(threshold_cents) / 100.0;
      // A threshold of zero cents means no approval step. With a ceiling of 500000 cents and a
      // threshold of 100000, a value of 999 is within limits, 1000 up to and including 5000 is
      // held, and 5000.01 was already blocked above.
      if (threshold_cents != 0 && v >= threshold) {
        note = fmt::format("held (transaction value {} meets/exceeds DoA approval threshold {})", num(v),
                           num(threshold));
        zone = GradientZone::Held;
      } else {
        note = "within_doa_limits";
      }
    }
  }
  return zone;
}

// Precedence is denied, then approval required, then allowed. An operation on both the denied and
// the approval list is therefore blocked, and one on both the approval and the allowed list is
// held.
GradientZone operational(const qorv::OperationalConstraints* o, std::string_view action, Details& details) {
  auto& note = details["operational"];
  if (!o) {
    note = "unconstrained (null dimension)";
    return GradientZone::AutoApproved;
  }
  const std::string c = normalize_data_path(action);
  // Normalizes each entry as well as the action, so spelling variants cannot slip past the denied
  // and approval lists.
  auto matches = [&](const std::vector<std::string>& list) {
    return std::any_of(list.begin(), list.end(), [&](const std::string& e) { return normalize_data_path(e) == c; });
  };
  if (matches(o->denied_operations)) {
    note = fmt::format("blocked (action '{}' in denied_operations)", action);
    return GradientZone::Blocked;
  }
  if (matches(o->require_approval_for)) {
    note = fmt::format("held (action '{}' requires approval)", action);
    return GradientZone::Held;
  }
  // An empty allowed list permits whatever the two lists above did not catch. A non-empty one
  // needs the exact text, so a variant spelling falls through to held rather than blocked.
  if (o->allowed_operations.empty() ||
      std::find(o->allowed_operations.begin(), o->allowed_operations.end(), action) != o->allowed_operations.end()) {
    note = "within_limits";
    return GradientZone::AutoApproved;
  }
  note = fmt::format("held (action '{}' not in allowed_operations — unknown action)", action);
  return GradientZone::Held;
}

GradientZone data_access(const qorv::DataAccessConstraints* d, std::optional<std::string_view> source,
                         Details& details) {
  if (!d) {
    // The declared source is recorded even when nothing constrains it, because the final reason
    // sentence reads it back from details.
    if (source) note_resource(details, *source);
    details["data_access"] = "unconstrained (null dimension)";
    return GradientZone::AutoApproved;
  }
  const auto decision = decide_data_source(source, d->allowed_data_sources, d->denied_data_sources);
  using K = DataSourceDecision::Kind;
  if (source) {
    if (decision.kind == K::MalformedDeclaration)
      details["data_access_resource_rejected"] = std::string(decision.reason);
    else
      details["data_access_resource"] = std::string(*source);
  } else if (!d->allowed_data_sources.empty()) {
    details["data_access_resource_absent"] = "true";
  }
  auto& note = details["data_access"];
  switch (decision.kind) {
    case K::Allowed:
      note = source ? fmt::format("within_limits (data source '{}')", *source) : std::string("within_limits");
      return GradientZone::AutoApproved;
    // This kind and NotOnAllowList arise only when a source was declared, so dereferencing source
    // holds in both.
    case K::DeniedByDenyList:
      note = fmt::format("blocked (data source '{}' in denied_data_sources)", *source);
      return GradientZone::Blocked;
    case K::NotOnAllowList:
      note = fmt::format("blocked (data source '{}' not in allowed_data_sources)", *source);
      return GradientZone::Blocked;
    case K::AbsentUnderAllowList:
      note = fmt::format(
          "blocked (no data source declared; allowed_data_sources restricts to {} source(s) — fail-closed)",
          d->allowed_data_sources.size());
      return GradientZone::Blocked;
    case K::MalformedDeclaration:
      note = fmt::format("blocked (declared data source rejected: {} — fail-closed)", decision.reason);
      return GradientZone::Blocked;
  }
  // Any kind not handled above counts as blocked, so a new enumerator without a case does not open
  // access.
  return GradientZone::Blocked;
}

// Picks out notes by their wording: only a risk note starting with "escalated to" and a confidence
// note containing "floored to held" changed or confirmed the outcome. Rewording those messages in
// evaluate_action_verdict would silently drop them from the reason.
void collect_soft_reasons(std::vector<std::string>& items, const Details& details) {
  if (auto it = details.find("risk_factors"); it != details.end() && it->second.starts_with("escalated to"))
    items.push_back(fmt::format("risk_factors: {}", it->second));
  if (auto it = details.find("confidence"); it != details.end() && it->second.find("floored to held") != std::string::npos)
    items.push_back(fmt::format("confidence: {}", it->second));
}

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) {
    if (!out.empty()) out += "; ";
    out += i;
  }
  return out;
}

}  // namespace

// Each early return sets its own zone and reason and skips the dimension checks, so callers cannot
// expect per-dimension notes in every verdict. A null risk pointer means no profile was supplied.
ZelkGovernanceVerdict evaluate_action_verdict(std::string_view action, std::string_view role_address,
                                              const qorv::ConstraintEnvelope& envelope, const Context& context,
                                              const IntrinsicRiskProfile* risk,
                                              std::optional<std::string_view> data_source,
                                              std::string_view transaction_value_key) {
  ZelkGovernanceVerdict v;
  v.role_address = std::string(role_address);
  if (auto refusal = check_action_text(action)) {
    // The refused text is replaced by a fixed marker and does not appear in the details or reason
    // either, since it may contain control characters or be very long.
    v.action = "//rejected-action";
    v.details["action_rejected"] = std::string(*refusal);
    v.details["failure"] = "invalid_action";
    v.reason = fmt::format("action refused before evaluation: {}", *refusal);
    v.zone = GradientZone::Blocked;
    return v;
  }
  v.action = std::string(action);
  auto& details = v.details;
  const auto& dims = envelope.dimensions;

  // Comes before the posture and limit checks, so these actions end as Held whatever the envelope
  // or context says.
  if (std::find(kNeverDelegated.begin(), kNeverDelegated.end(), action) != kNeverDelegated.end()) {
    details["check"] = "never_delegated";
    details["action"] = std::string(action);
    if (data_source) {
      if (auto reason = validate_data_source_declaration(*data_source)) {
        details["data_access_resource_rejected"] = std::string(*reason);
      } else {
        details["data_access_resource"] = std::string(*data_source);
        if (dims.data_access) {
          // Advisory only: the zone stays Held, but the person who approves learns that the
          // data-access dimension would have refused the source.
          auto d = decide_data_source(data_source, dims.data_access->allowed_data_sources,
                                      dims.data_access->denied_data_sources);
          if (d.kind != DataSourceDecision::Kind::Allowed)
            details["data_access_advisory"] = fmt::format(
                "declared data source '{}' would be DENIED by the data-access dimension ({}) — do not approve on the "
                "assumption it is permitted",
                *data_source, decision_debug(d));
        }
      }
    }
    v.reason = fmt::format("action '{}' requires human review (never-delegated)", action);
    v.zone = GradientZone::Held;
    return v;
  }

  if (envelope.posture_ceiling) {
    if (auto posture = lookup(context, "caller_posture")) {
      double p = *posture;
      unsigned level = 0;
      // Converting an out-of-range double to unsigned is undefined, so values from 255 upward are
      // capped first. Fractions are truncated: a posture of 3.9 counts as level 3.
      if (!std::isnan(p) && p > 0) level = p >= 255 ? 255u : static_cast<unsigned>(p);
      const unsigned ceiling = numeric_level(*envelope.posture_ceiling);
      if (level > ceiling) {
        const auto name = posture_text(*envelope.posture_ceiling);
        details["check"] = "posture_ceiling";
        details["posture"] = fmt::format("caller posture {} exceeds ceiling {}", level, name);
        v.reason = fmt::format("caller posture level {} exceeds envelope posture_ceiling '{}'", level, name);
        v.zone = GradientZone::Blocked;
        return v;
      }
    }
  }

  // Applies only when the envelope carries no thresholds of its own.
  double flag_fraction = 0.8;
  if (envelope.gradient_thresholds) {
    // Thresholds that fail validation lead to human review rather than a silent fall back to the
    // default fraction.
    if (auto ok = qorv::validate_gradient_thresholds(*envelope.gradient_thresholds); !ok) {
      const std::string err = ok.error().to_string();
      details["check"] = "gradient_thresholds";
      details["gradient_thresholds"] = fmt::format("unusable: {}", err);
      v.reason = fmt::format(
          "action '{}' is undetermined: the envelope's gradient thresholds cannot be compared against ({}) — held "
          "for human review",
          action, err);
      v.zone = GradientZone::Held;
      return v;
    }
    flag_fraction = envelope.gradient_thresholds->flag;
  }

  // All the helpers run even if the first one blocks, so details describes every dimension.
  // Elements of a braced list are evaluated left to right, and the names double as the details
  // keys looked up when the reason is built.
  const std::array<std::pair<std::string_view, GradientZone>, 5> zones{{
      {"financial", financial(dims.financial ? &*dims.financial : nullptr, context, flag_fraction, details,
                              transaction_value_key)},
      {"operational", operational(dims.operational ? &*dims.operational : nullptr, action, details)},
      {"temporal", GradientZone::AutoApproved},
      {"data_access", data_access(dims.data_access ? &*dims.data_access : nullptr, data_source, details)},
      {"communication", GradientZone::AutoApproved},
  }};
  if (!dims.temporal)
    details["temporal"] = "unconstrained (null dimension)";
  else if (!dims.temporal->blackout_periods.empty())
    details["temporal"] = fmt::format("{} blackout period(s) defined", dims.temporal->blackout_periods.size());
  else
    details["temporal"] = "within_limits";
  details["communication"] = dims.communication ? "within_limits" : "unconstrained (null dimension)";

  GradientZone zone = GradientZone::AutoApproved;
  // Works because the GradientZone values rise with severity: flagged (1) and held (2) combine to
  // held.
  for (const auto& [name, z] : zones) zone = std::max(zone, z);

  if (risk && !risk->empty()) {
    const RiskLevel floor = risk_floor(*risk);
    // The two enums line up by number: negligible maps to auto-approved, elevated to flagged,
    // severe to held and critical to blocked. Reordering either one changes what a risk level
    // enforces.
    const auto floor_zone = static_cast<GradientZone>(floor);
    // Raises only: a severe factor turns a flagged result into held, while an elevated one leaves
    // held as it is.
    if (zone < floor_zone) {
      details["risk_factors"] = fmt::format("escalated to {} by intrinsic risk: {}", zone_text(floor_zone),
                                            describe_risk_floor(*risk, floor));
      zone = floor_zone;
    } else {
      details["risk_factors"] = fmt::format("intrinsic-risk floor {} <= limit-proximity zone {} (no escalation)",
                                            zone_text(floor_zone), zone_text(zone));
    }
  }

  if (envelope.gradient_thresholds && envelope.gradient_thresholds->confidence_threshold) {
    if (auto confidence = lookup(context, "confidence")) {
      const double t = *envelope.gradient_thresholds->confidence_threshold, c = *confidence;
      // The finite test is needed because NaN < t is false and would count as meeting the
      // threshold. With a threshold of 0.7, a confidence of 0.7 passes and 0.69 is held.
      if (!std::isfinite(c) || c < t) {
        details["confidence"] = fmt::format("confidence {} below threshold {} — floored to held", num(c), num(t));
        // Blocked outranks Held, so a blocked action stays blocked, though the note is still
        // written and later joins its reason.
        if (zone != GradientZone::Blocked) zone = GradientZone::Held;
      } else {
        details["confidence"] = fmt::format("confidence {} meets threshold {}", num(c), num(t));
      }
    }
  }

  // Lists only the dimensions at the final zone; a merely flagged one is left out of a held
  // reason. It must run after the zone is settled and the notes are complete.
  auto items_at = [&](GradientZone wanted, bool blocked_form) {
    std::vector<std::string> items;
    for (const auto& [name, z] : zones) {
      if (z != wanted) continue;
      // A dimension can reach a zone without a note under its own name: a daily total over its
      // limit with no amount writes only financial_daily, and the item becomes "financial:
      // blocked".
      if (auto it = details.find(name); it != details.end())
        items.push_back(fmt::format("{}: {}", name, it->second));
      else
        items.push_back(blocked_form ? fmt::format("{}: blocked", name) : std::string(name));
    }
    return items;
  };
  switch (zone) {
    case GradientZone::AutoApproved: v.reason = fmt::format("action '{}' is within all limits", action); break;
    case GradientZone::Flagged: {
      auto items = items_at(GradientZone::Flagged, false);
      v.reason = items.empty() ? fmt::format("action '{}' is near a boundary (80%+ of a limit)", action)
                               : fmt::format("action '{}' is near a boundary: {}", action, join(items));
      break;
    }
    case GradientZone::Held: {
      auto items = items_at(GradientZone::Held, false);
      // Must come before the empty test: when risk or confidence alone raised the zone, no
      // dimension is at Held and these are the only specific reasons.
      collect_soft_reasons(items, details);
      v.reason = items.empty() ? fmt::format("action '{}' requires human review (soft limit exceeded or unknown)", action)
                               : fmt::format("action '{}' requires human review: {}", action, join(items));
      break;
    }
    case GradientZone::Blocked: {
      auto items = items_at(GradientZone::Blocked, true);
      // Also supplies the cause when a critical risk factor blocks an action whose dimensions all
      // passed.
      collect_soft_reasons(items, details);
      v.reason = items.empty() ? fmt::format("action '{}' blocked", action)
                               : fmt::format("action '{}' blocked: {}", action, join(items));
      break;
    }
  }
  // Names the accepted data source unless the sentence already contains it, as it does when data
  // access itself blocked the action and quoted the source. Rejected declarations sit under
  // another key and are not added.
  if (auto it = details.find("data_access_resource");
      it != details.end() && v.reason.find(it->second) == std::string::npos) {
    v.reason += " (data source '";
    v.reason += it->second;
    v.reason += "')";
  }
  v.zone = zone;
  return v;
}

}  // namespace rudivir::zelk
