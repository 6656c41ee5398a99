/*
 * Compares envelopes and builds their intersection field by field through small helpers. On the
 * comparison side, one failing field settles the answer. On the intersection side, both public
 * functions go through intersect_pair; the fold feeds each result back in as the left operand, so
 * from the second step on that operand's lists are sorted and unique. Hour windows become 24-bit
 * sets on both sides, so windows written differently for the same hours count as equal. Names of
 * emptied fields collect in a vector the caller passes in.
 */
#include "trust_directory/envelope_compare.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <iterator>
#include <optional>
#include <string_view>

namespace rudivir::trust_directory {
namespace {

bool contains(const TextList& list, const std::string& text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

// C blocks at least what R blocks.
bool blocks_at_least(const TextList& candidate, const TextList& reference) {
  return std::all_of(reference.begin(), reference.end(),
                     [&](const std::string& entry) { return contains(candidate, entry); });
}

// Without a reference allowlist anything passes; with one, the candidate needs one
// whose entries all occur in the reference's.
bool allows_within(const std::optional<TextList>& candidate, const std::optional<TextList>& reference) {
  if (!reference) return true;
  if (!candidate) return false;
  // An empty candidate list passes, since it permits nothing: it is the tightest allowlist,
  // whereas an absent one is the loosest and has already failed above.
  return std::all_of(candidate->begin(), candidate->end(),
                     [&](const std::string& entry) { return contains(*reference, entry); });
}

// A comparison with NaN is false, so a NaN on either side fails.
bool limit_within(const std::optional<double>& candidate, const std::optional<double>& reference) {
  if (!reference) return true;
  if (!candidate) return false;
  return *candidate <= *reference;
}

// The direction is opposite to the limits, as a longer cooldown is tighter. Against a reference of
// 10, a candidate of 15 passes, while 5 or an absent one fails.
bool cooldown_within(const std::optional<std::uint64_t>& candidate, const std::optional<std::uint64_t>& reference) {
  if (!reference) return true;
  return candidate && *candidate >= *reference;
}

bool hours_within(const std::optional<std::vector<HourWindow>>& candidate,
                  const std::optional<std::vector<HourWindow>>& reference) {
  if (!reference) return true;
  if (!candidate) return false;
  // Keeps the hours the candidate admits and the reference does not. Against (8, 17), candidate
  // (9, 12) leaves no bit, while (7, 9) leaves bit 7 and fails.
  return (hour_set(*candidate) & ~hour_set(*reference)) == 0;
}

bool flag_kept(bool candidate, bool reference) { return candidate || !reference; }

TextList sorted_unique(TextList list) {
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  return list;
}

// Searches for a neighbouring pair whose left entry is greater than or equal to the right, so a
// duplicate fails just like a wrong order; empty and one-entry lists pass.
bool strictly_sorted(const TextList& list) {
  return std::adjacent_find(list.begin(), list.end(), std::greater_equal<>()) == list.end();
}

// The sorted, de-duplicated union. A fold's running list is already sorted and unique,
// so the two lists are merged rather than sorted again at every step.
TextList united(const TextList& a, const TextList& b) {
  if (strictly_sorted(a)) {
    TextList sorted_b;
    const TextList* right = &b;
    if (!strictly_sorted(b)) {
      sorted_b = sorted_unique(b);
      right = &sorted_b;
    }
    TextList out;
    out.reserve(a.size() + right->size());
    // std::set_union needs both inputs sorted, and an entry found in both comes out once because
    // neither side holds duplicates: {"a","c"} with {"b","c"} gives {"a","b","c"}.
    std::set_union(a.begin(), a.end(), right->begin(), right->end(), std::back_inserter(out));
    return out;
  }
  TextList all;
  all.reserve(a.size() + b.size());
  all.insert(all.end(), a.begin(), a.end());
  all.insert(all.end(), b.begin(), b.end());
  return sorted_unique(std::move(all));
}

// If one side is absent, the other side's list is the result; if both are, the result is absent
// and not reported. An empty result is reported even if it was empty on entry, so once a fold
// empties a field, each later step adds its name again.
std::optional<TextList> intersect_allowlist(const std::optional<TextList>& a, const std::optional<TextList>& b,
                                            std::string_view name, std::vector<std::string>& emptied) {
  std::optional<TextList> result;
  if (a && b) {
    TextList common;
    TextList sorted_b = sorted_unique(*b);
    for (const std::string& entry : sorted_unique(*a)) {
      if (std::binary_search(sorted_b.begin(), sorted_b.end(), entry)) common.push_back(entry);
    }
    result = std::move(common);
  } else if (a) {
    result = sorted_unique(*a);
  } else if (b) {
    result = sorted_unique(*b);
  }
  if (result && result->empty()) emptied.emplace_back(name);
  return result;
}

// Non-finite limits count as absent.
std::optional<double> smaller_limit(const std::optional<double>& a, const std::optional<double>& b) {
  std::optional<double> fa = a && std::isfinite(*a) ? a : std::nullopt;
  std::optional<double> fb = b && std::isfinite(*b) ? b : std::nullopt;
  // Filtering first keeps NaN out of std::min, whose answer would otherwise depend on the argument
  // order.
  if (fa && fb) return std::min(*fa, *fb);
  return fa ? fa : fb;
}

std::optional<std::uint64_t> larger_cooldown(const std::optional<std::uint64_t>& a,
                                             const std::optional<std::uint64_t>& b) {
  if (a && b) return std::max(*a, *b);
  return a ? a : b;
}

std::optional<std::vector<HourWindow>> intersect_hours(const std::optional<std::vector<HourWindow>>& a,
                                                       const std::optional<std::vector<HourWindow>>& b,
                                                       std::vector<std::string>& emptied) {
  if (!a && !b) return std::nullopt;
  // Starting from all 24 hours lets an absent side drop out of the AND. For (22, 2) and (0, 6) the
  // common hours are 0 and 1, giving the single window (0, 2).
  HourSet hours = kAllHours;
  if (a) hours &= hour_set(*a);
  if (b) hours &= hour_set(*b);
  if (hours == 0) emptied.emplace_back(kEmptyAllowedHours);
  return hours_to_windows(hours);
}

ConstraintEnvelope intersect_pair(const ConstraintEnvelope& a, const ConstraintEnvelope& b,
                                  std::vector<std::string>& emptied) {
  ConstraintEnvelope r;
  // Names are reported in a fixed order: actions, read, write, hours, channels.
  r.operational.allowed_actions =
      intersect_allowlist(a.operational.allowed_actions, b.operational.allowed_actions, kEmptyAllowedActions, emptied);
  r.operational.blocked_actions = united(a.operational.blocked_actions, b.operational.blocked_actions);

  r.data_access.read_paths =
      intersect_allowlist(a.data_access.read_paths, b.data_access.read_paths, kEmptyReadPaths, emptied);
  r.data_access.write_paths =
      intersect_allowlist(a.data_access.write_paths, b.data_access.write_paths, kEmptyWritePaths, emptied);
  r.data_access.blocked_paths = united(a.data_access.blocked_paths, b.data_access.blocked_paths);
  r.data_access.blocked_patterns = united(a.data_access.blocked_patterns, b.data_access.blocked_patterns);

  r.financial.max_cost_per_session = smaller_limit(a.financial.max_cost_per_session, b.financial.max_cost_per_session);
  r.financial.max_cost_per_action = smaller_limit(a.financial.max_cost_per_action, b.financial.max_cost_per_action);
  r.financial.budget_tracking = a.financial.budget_tracking || b.financial.budget_tracking;

  r.temporal.max_session_hours = smaller_limit(a.temporal.max_session_hours, b.temporal.max_session_hours);
  r.temporal.allowed_hours = intersect_hours(a.temporal.allowed_hours, b.temporal.allowed_hours, emptied);
  r.temporal.cooldown_minutes = larger_cooldown(a.temporal.cooldown_minutes, b.temporal.cooldown_minutes);

  r.communication.allowed_channels = intersect_allowlist(
      a.communication.allowed_channels, b.communication.allowed_channels, kEmptyAllowedChannels, emptied);
  r.communication.blocked_channels = united(a.communication.blocked_channels, b.communication.blocked_channels);
  r.communication.requires_review = a.communication.requires_review || b.communication.requires_review;
  return r;  // signed_by and signed_at stay absent
}

}  // namespace

HourSet hour_set(std::span<const HourWindow> windows) {
  HourSet set = 0;
  for (const HourWindow& w : windows) {
    // Tested before the modulo: 24 % 24 is 0, so (0, 24) would otherwise look like start == end
    // and admit nothing.
    if (w.start == 0 && w.end == 24) {
      set = kAllHours;
      continue;
    }
    unsigned s = w.start % 24u;
    unsigned e = w.end % 24u;
    if (s < e) {
      // (1 << e) - 1 has bits 0 to e - 1, and removing those below s leaves s to e - 1: (9, 12)
      // gives bits 9, 10 and 11.
      set |= ((HourSet{1} << e) - 1) & ~((HourSet{1} << s) - 1);
    } else if (s > e) {
      // The window passes midnight, so bits s to 23 are joined with bits 0 to e - 1: (22, 2) gives
      // 22, 23, 0 and 1. An end of 24 also arrives here, as e = 0: (22, 24) gives 22 and 23.
      set |= (kAllHours & ~((HourSet{1} << s) - 1)) | ((HourSet{1} << e) - 1);
    }
  }
  return set;
}

std::vector<HourWindow> hours_to_windows(HourSet hours) {
  std::vector<HourWindow> windows;
  unsigned h = 0;
  while (h < 24) {
    if (!(hours & (HourSet{1} << h))) {
      ++h;
      continue;
    }
    unsigned start = h;
    while (h < 24 && (hours & (HourSet{1} << h))) ++h;
    windows.push_back({static_cast<std::uint8_t>(start), static_cast<std::uint8_t>(h)});
  }
  // A run from hour 0 and a run up to hour 23 are one window across midnight. Hours 0, 1, 5, 22
  // and 23 first give (0, 2), (5, 6), (22, 24); the join turns the front into (22, 2), and the
  // sort below puts (5, 6) ahead of it. The full set is a single run and stays (0, 24).
  if (windows.size() >= 2 && windows.front().start == 0 && windows.back().end == 24) {
    windows.front().start = windows.back().start;
    windows.pop_back();
  }
  if (windows.size() >= 2) {
    std::stable_sort(windows.begin(), windows.end(),
                     [](const HourWindow& x, const HourWindow& y) { return x.start < y.start; });
  }
  return windows;
}

bool is_tighter_or_equal(const ConstraintEnvelope& c, const ConstraintEnvelope& r) {
  // Each field is judged alone: a blocked entry in the candidate does not make up for an allowlist
  // it lacks or widens.
  return blocks_at_least(c.operational.blocked_actions, r.operational.blocked_actions) &&
         blocks_at_least(c.data_access.blocked_paths, r.data_access.blocked_paths) &&
         blocks_at_least(c.data_access.blocked_patterns, r.data_access.blocked_patterns) &&
         blocks_at_least(c.communication.blocked_channels, r.communication.blocked_channels) &&
         allows_within(c.operational.allowed_actions, r.operational.allowed_actions) &&
         allows_within(c.data_access.read_paths, r.data_access.read_paths) &&
         allows_within(c.data_access.write_paths, r.data_access.write_paths) &&
         allows_within(c.communication.allowed_channels, r.communication.allowed_channels) &&
         limit_within(c.financial.max_cost_per_session, r.financial.max_cost_per_session) &&
         limit_within(c.financial.max_cost_per_action, r.financial.max_cost_per_action) &&
         limit_within(c.temporal.max_session_hours, r.temporal.max_session_hours) &&
         cooldown_within(c.temporal.cooldown_minutes, r.temporal.cooldown_minutes) &&
         hours_within(c.temporal.allowed_hours, r.temporal.allowed_hours) &&
         flag_kept(c.financial.budget_tracking, r.financial.budget_tracking) &&
         flag_kept(c.communication.requires_review, r.communication.requires_review);
}

IntersectionResult intersect_constraint_envelopes(const ConstraintEnvelope& base,
                                                  std::span<const ConstraintEnvelope> others) {
  IntersectionResult result;
  result.envelope = base;
  // intersect_pair leaves both signature fields absent anyway, but with no others it never runs.
  result.envelope.signed_by.reset();
  result.envelope.signed_at.reset();
  for (const ConstraintEnvelope& other : others) {
    result.envelope = intersect_pair(result.envelope, other, result.empty_dimensions);
  }
  return result;
}

ConstraintEnvelope intersect_with(const ConstraintEnvelope& a, const ConstraintEnvelope& b) {
  std::vector<std::string> ignored;
  return intersect_pair(a, b, ignored);
}

}  // namespace rudivir::trust_directory
