/*
 * Checks three layers that build on each other: turning hour windows into a set of hours and back,
 * deciding whether one constraint envelope is at least as strict as another, and intersecting
 * envelopes. Cases are table-driven: a case holds small edits, with() applies them to a default
 * envelope, and the results go to the function under test. The intersection tests feed their
 * results back into the comparison, so a change to one rule can fail tests of both. The last test
 * replaces the table with generated lists and an independent calculation of the expected union.
 */
#include "trust_directory/envelope_compare.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace rudivir::trust_directory {
namespace {

using Windows = std::vector<HourWindow>;
using Edit = std::function<void(ConstraintEnvelope&)>;

// Starts from a default envelope, so a case spells out just the fields it cares about and an empty
// edit means "nothing restricted". The envelope is built anew on each call, which lets a table
// reuse its edits without one case leaking into the next.
ConstraintEnvelope with(const Edit& edit) {
  ConstraintEnvelope e;
  edit(e);
  return e;
}

// Bit h stands for hour h, and the result is in ascending order. That is why a window such as {22,
// 2} is expected as 0, 1, 22, 23 and not in the order in which the window runs.
std::vector<int> hours_of(HourSet set) {
  std::vector<int> hours;
  for (int h = 0; h < 24; ++h)
    if (set & (HourSet{1} << h)) hours.push_back(h);
  return hours;
}

TEST(HourSet, WindowsAdmitTheirHoursModuloTwentyFour) {
  struct Case {
    Windows windows;
    std::vector<int> hours;
  };
  // Windows are half-open: {9, 12} admits 9, 10 and 11. A start above the end wraps, so {22, 2}
  // admits 22, 23, 0 and 1. Equal ends admit nothing, not the whole day. Hours past 23 are
  // reduced, so {25, 27} becomes 1 and 2, and overlapping windows simply merge.
  const Case cases[] = {
      {{{9, 12}}, {9, 10, 11}},
      {{{22, 2}}, {0, 1, 22, 23}},
      {{{5, 5}}, {}},
      {{{21, 24}}, {21, 22, 23}},
      {{{25, 27}}, {1, 2}},
      {{{1, 2}, {1, 3}}, {1, 2}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hours_of(hour_set(c.windows)), c.hours);
  }
  // Both ends of {0, 24} are 0 modulo 24, yet it must give the full day while {5, 5} gives
  // nothing. Reducing the end before comparing it with the start would confuse the two.
  EXPECT_EQ(hour_set(Windows{{0, 24}}), kAllHours);
}

TEST(HourSet, RunsBecomeWindowsWithOneThroughMidnight) {
  struct Case {
    Windows source;
    Windows expected;
  };
  // The set has no memory of its source windows, so the output is one window per unbroken run,
  // ordered by start. Runs touching both ends of the day join: {0, 6} and {22, 24} become {22, 6},
  // which sorts last because it starts at 22. Without a run starting at 0 the end stays 24, as in
  // {23, 24}, and a full set stays {0, 24}.
  const Case cases[] = {
      {{{0, 24}}, {{0, 24}}},
      {{}, {}},
      {{{0, 6}, {9, 17}, {22, 24}}, {{9, 17}, {22, 6}}},
      {{{0, 6}, {20, 24}}, {{20, 6}}},
      {{{3, 5}, {1, 2}}, {{1, 2}, {3, 5}}},
      {{{0, 1}}, {{0, 1}}},
      {{{23, 24}}, {{23, 24}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hours_to_windows(hour_set(c.source)), c.expected);
  }
}

TEST(IsTighterOrEqual, FollowsEachFieldRule) {
  // Ordered comparisons with NaN are false, so a NaN limit on either side must make the answer
  // false and cannot pass as a very large or very small limit.
  const double nan = std::nan("");
  struct Case {
    const char* name;
    Edit candidate;
    Edit reference;
    bool tighter;
  };
  // An absent allowlist, limit, cooldown or window list means unrestricted, so it passes against
  // another absent one but fails against a present one, even {0, 24} or a cooldown of 0. Present
  // allowlists must be subsets, with order and repeats ignored; an empty one admits nothing and
  // therefore passes. Blocked lists run the other way: the candidate must contain what the
  // reference blocks, matched by exact text. Cost limits may only shrink, cooldowns may only grow,
  // and a flag set in the reference must be set in the candidate.
  const std::vector<Case> cases = {
      {"defaults", [](auto&) {}, [](auto&) {}, true},
      {"blocks more", [](auto& e) { e.operational.blocked_actions = {"a", "b"}; },
       [](auto& e) { e.operational.blocked_actions = {"a"}; }, true},
      {"blocks less", [](auto& e) { e.operational.blocked_actions = {"a"}; },
       [](auto& e) { e.operational.blocked_actions = {"a", "b"}; }, false},
      {"blocked pattern compared as text", [](auto& e) { e.data_access.blocked_patterns = {"*.KEY"}; },
       [](auto& e) { e.data_access.blocked_patterns = {"*.key"}; }, false},
      {"channels blocked", [](auto&) {}, [](auto& e) { e.communication.blocked_channels = {"slack"}; }, false},
      {"allowlist vs none", [](auto& e) { e.operational.allowed_actions = TextList{"read"}; }, [](auto&) {}, true},
      {"none vs allowlist", [](auto&) {}, [](auto& e) { e.operational.allowed_actions = TextList{"read"}; }, false},
      {"empty allowlist passes", [](auto& e) { e.data_access.read_paths = TextList{}; },
       [](auto& e) { e.data_access.read_paths = TextList{"/a"}; }, true},
      {"subset allowlist", [](auto& e) { e.data_access.write_paths = TextList{"/a", "/a"}; },
       [](auto& e) { e.data_access.write_paths = TextList{"/b", "/a"}; }, true},
      {"non-empty vs empty allowlist", [](auto& e) { e.communication.allowed_channels = TextList{"x"}; },
       [](auto& e) { e.communication.allowed_channels = TextList{}; }, false},
      {"cost 5 vs 10", [](auto& e) { e.financial.max_cost_per_session = 5.0; },
       [](auto& e) { e.financial.max_cost_per_session = 10.0; }, true},
      {"cost 10 vs 5", [](auto& e) { e.financial.max_cost_per_session = 10.0; },
       [](auto& e) { e.financial.max_cost_per_session = 5.0; }, false},
      {"no cost vs 10", [](auto&) {}, [](auto& e) { e.financial.max_cost_per_action = 10.0; }, false},
      {"NaN candidate", [nan](auto& e) { e.financial.max_cost_per_action = nan; },
       [](auto& e) { e.financial.max_cost_per_action = 10.0; }, false},
      {"NaN reference", [](auto& e) { e.temporal.max_session_hours = 1.0; },
       [nan](auto& e) { e.temporal.max_session_hours = nan; }, false},
      {"cooldown longer", [](auto& e) { e.temporal.cooldown_minutes = 30; },
       [](auto& e) { e.temporal.cooldown_minutes = 10; }, true},
      {"cooldown shorter", [](auto& e) { e.temporal.cooldown_minutes = 5; },
       [](auto& e) { e.temporal.cooldown_minutes = 10; }, false},
      {"no cooldown vs one", [](auto&) {}, [](auto& e) { e.temporal.cooldown_minutes = 0; }, false},
      {"hours within through midnight", [](auto& e) { e.temporal.allowed_hours = Windows{{22, 2}}; },
       [](auto& e) { e.temporal.allowed_hours = Windows{{20, 4}}; }, true},
      {"hours within whole day", [](auto& e) { e.temporal.allowed_hours = Windows{{9, 17}}; },
       [](auto& e) { e.temporal.allowed_hours = Windows{{0, 24}}; }, true},
      {"hours outside", [](auto& e) { e.temporal.allowed_hours = Windows{{8, 17}}; },
       [](auto& e) { e.temporal.allowed_hours = Windows{{9, 17}}; }, false},
      {"empty window passes", [](auto& e) { e.temporal.allowed_hours = Windows{{5, 5}}; },
       [](auto& e) { e.temporal.allowed_hours = Windows{{9, 10}}; }, true},
      {"no windows vs windows", [](auto&) {}, [](auto& e) { e.temporal.allowed_hours = Windows{{0, 24}}; }, false},
      {"tracks budget vs not", [](auto& e) { e.financial.budget_tracking = true; }, [](auto&) {}, true},
      {"not tracking vs tracks", [](auto&) {}, [](auto& e) { e.financial.budget_tracking = true; }, false},
      {"review dropped", [](auto&) {}, [](auto& e) { e.communication.requires_review = true; }, false},
      {"signature ignored", [](auto& e) { e.signed_by = "x"; }, [](auto&) {}, true},
  };
  for (const Case& c : cases) {
    // Argument order matters: the candidate comes first. Hours are compared as sets, so {22, 2},
    // meaning 22, 23, 0 and 1, lies within {20, 4}, meaning 20 through 3.
    EXPECT_EQ(is_tighter_or_equal(with(c.candidate), with(c.reference)), c.tighter) << c.name;
  }
}

TEST(IsTighterOrEqual, AnEnvelopeIsTighterThanItselfUnlessALimitIsNaN) {
  ConstraintEnvelope e = with([](auto& x) {
    x.operational.allowed_actions = TextList{"a"};
    x.financial.max_cost_per_session = 3.0;
    // Reduced modulo 24, this window admits hours 6 to 15. Comparing an envelope with itself must
    // hold for windows written in this unreduced form too.
    x.temporal.allowed_hours = Windows{{30, 40}};
    x.temporal.cooldown_minutes = 4;
  });
  EXPECT_TRUE(is_tighter_or_equal(e, e));
  // NaN is not less than or equal to itself, so a single NaN limit breaks the self-comparison
  // although nothing else has changed.
  e.financial.max_cost_per_session = std::nan("");
  EXPECT_FALSE(is_tighter_or_equal(e, e));
}

TEST(Intersection, PairwiseRulesPerField) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    Edit a;
    Edit b;
    Edit expected;
    // Names of the allowlists that came out empty, in the order in which the intersection reports
    // them.
    std::vector<std::string> emptied;
  };
  // Allowlists keep what both sides share, and a side without one leaves the other's list, sorted
  // and with repeats removed. Blocked lists are united and sorted. Of two limits the smaller wins,
  // of two cooldowns the larger, and a flag is set if either side sets it. Hours meet as sets and
  // are written back as joined windows, so {0, 6} with {20, 24} becomes {20, 6} even when the
  // other side has no windows. A signature from either input is dropped.
  const std::vector<Case> cases = {
      {"allowlists meet", [](auto& e) { e.operational.allowed_actions = TextList{"write", "read"}; },
       [](auto& e) { e.operational.allowed_actions = TextList{"read", "deploy"}; },
       [](auto& e) { e.operational.allowed_actions = TextList{"read"}; },
       {}},
      {"allowlist vs none is sorted", [](auto& e) { e.operational.allowed_actions = TextList{"write", "read", "write"}; },
       [](auto&) {}, [](auto& e) { e.operational.allowed_actions = TextList{"read", "write"}; }, {}},
      {"allowlist vs empty", [](auto& e) { e.operational.allowed_actions = TextList{"read"}; },
       [](auto& e) { e.operational.allowed_actions = TextList{}; },
       [](auto& e) { e.operational.allowed_actions = TextList{}; },
       {"operational.allowed_actions"}},
      {"blocked united", [](auto& e) { e.operational.blocked_actions = {"delete", "deploy"}; },
       [](auto& e) { e.operational.blocked_actions = {"deploy", "archive"}; },
       [](auto& e) { e.operational.blocked_actions = {"archive", "delete", "deploy"}; },
       {}},
      {"prefix sorts first", [](auto& e) { e.data_access.blocked_paths = {"/etc/x", "/etc"}; }, [](auto&) {},
       [](auto& e) { e.data_access.blocked_paths = {"/etc", "/etc/x"}; }, {}},
      {"limits", [inf](auto& e) {
         e.financial.max_cost_per_session = 5.0;
         // Infinity against an absent limit is expected to come out as absent, since the expected
         // envelope leaves this field unset.
         e.financial.max_cost_per_action = inf;
         // A NaN limit gives way to the other side's 2.0. A bare minimum would not do, because its
         // result with NaN can depend on argument order.
         e.temporal.max_session_hours = std::nan("");
       },
       [](auto& e) {
         e.financial.max_cost_per_session = 3.0;
         e.temporal.max_session_hours = 2.0;
       },
       [](auto& e) {
         e.financial.max_cost_per_session = 3.0;
         e.temporal.max_session_hours = 2.0;
       },
       {}},
      {"one limit", [](auto& e) { e.financial.max_cost_per_action = 5.0; }, [](auto&) {},
       [](auto& e) { e.financial.max_cost_per_action = 5.0; }, {}},
      {"cooldowns", [](auto& e) { e.temporal.cooldown_minutes = 10; },
       [](auto& e) { e.temporal.cooldown_minutes = 30; }, [](auto& e) { e.temporal.cooldown_minutes = 30; }, {}},
      {"one cooldown", [](auto& e) { e.temporal.cooldown_minutes = 10; }, [](auto&) {},
       [](auto& e) { e.temporal.cooldown_minutes = 10; }, {}},
      {"hours overlap", [](auto& e) { e.temporal.allowed_hours = Windows{{9, 17}}; },
       [](auto& e) { e.temporal.allowed_hours = Windows{{12, 20}}; },
       [](auto& e) { e.temporal.allowed_hours = Windows{{12, 17}}; }, {}},
      {"hours through midnight", [](auto& e) { e.temporal.allowed_hours = Windows{{22, 6}}; },
       [](auto& e) { e.temporal.allowed_hours = Windows{{0, 24}}; },
       [](auto& e) { e.temporal.allowed_hours = Windows{{22, 6}}; }, {}},
      {"hours disjoint", [](auto& e) { e.temporal.allowed_hours = Windows{{9, 12}}; },
       [](auto& e) { e.temporal.allowed_hours = Windows{{13, 15}}; },
       [](auto& e) { e.temporal.allowed_hours = Windows{}; }, {"temporal.allowed_hours"}},
      {"hours one side", [](auto& e) { e.temporal.allowed_hours = Windows{{0, 6}, {20, 24}}; }, [](auto&) {},
       [](auto& e) { e.temporal.allowed_hours = Windows{{20, 6}}; }, {}},
      {"flags", [](auto& e) { e.financial.budget_tracking = true; },
       [](auto& e) { e.communication.requires_review = true; },
       [](auto& e) {
         e.financial.budget_tracking = true;
         e.communication.requires_review = true;
       },
       {}},
      {"every allowlist emptied in order",
       [](auto& e) {
         // The fields are filled in the reverse of the expected report order, which shows that the
         // report follows a fixed field order and not the order of assignment.
         e.communication.allowed_channels = TextList{"a"};
         e.temporal.allowed_hours = Windows{{1, 2}};
         e.data_access.write_paths = TextList{"a"};
         e.data_access.read_paths = TextList{"a"};
         e.operational.allowed_actions = TextList{"a"};
       },
       [](auto& e) {
         e.communication.allowed_channels = TextList{"b"};
         e.temporal.allowed_hours = Windows{{3, 4}};
         e.data_access.write_paths = TextList{"b"};
         e.data_access.read_paths = TextList{"b"};
         e.operational.allowed_actions = TextList{"b"};
       },
       [](auto& e) {
         // An emptied allowlist must stay present and empty. If it became absent, it would admit
         // everything instead of nothing.
         e.communication.allowed_channels = TextList{};
         e.temporal.allowed_hours = Windows{};
         e.data_access.write_paths = TextList{};
         e.data_access.read_paths = TextList{};
         e.operational.allowed_actions = TextList{};
       },
       {"operational.allowed_actions", "data_access.read_paths", "data_access.write_paths", "temporal.allowed_hours",
        "communication.allowed_channels"}},
      {"signature cleared", [](auto& e) { e.signed_by = "x"; }, [](auto& e) { e.signed_by = "y"; }, [](auto&) {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConstraintEnvelope a = with(c.a);
    ConstraintEnvelope b = with(c.b);
    ConstraintEnvelope others[] = {b};
    IntersectionResult result = intersect_constraint_envelopes(a, others);
    // The expected envelope carries no signature unless its edit sets one, so this equality also
    // checks that signatures are cleared.
    EXPECT_EQ(result.envelope, with(c.expected));
    EXPECT_EQ(result.empty_dimensions, c.emptied);
    EXPECT_TRUE(result.warnings.empty());
    // Symmetric, and tighter than both sides while every limit is finite.
    EXPECT_EQ(intersect_with(b, a).envelope_hash(), result.envelope.envelope_hash());
    // The "limits" case has a NaN in a, and nothing compares as tighter than NaN: its result of
    // 2.0 would fail against a. The exclusion goes by the case's name, so renaming the case means
    // changing this line as well.
    if (std::string(c.name) != "limits") {
      EXPECT_TRUE(is_tighter_or_equal(result.envelope, a));
      EXPECT_TRUE(is_tighter_or_equal(result.envelope, b));
    }
  }
}

TEST(Intersection, FoldKeepsTheBaseWithoutOthersAndReportsOncePerStep) {
  ConstraintEnvelope base = with([](auto& e) {
    // Unsorted and with a repeat on purpose. With no other envelope there is no pairwise step, so
    // the list must come back as z, a, z.
    e.operational.blocked_actions = {"z", "a", "z"};
    e.financial.max_cost_per_session = std::numeric_limits<double>::infinity();
    e.signed_by = "authority";
  });
  IntersectionResult alone = intersect_constraint_envelopes(base, {});
  ConstraintEnvelope unsigned_base = base;
  // The signature is dropped even when nothing was intersected, so it has to be cleared here
  // before the two JSON texts can match.
  unsigned_base.signed_by.reset();
  EXPECT_EQ(alone.envelope.to_json(), unsigned_base.to_json());
  EXPECT_TRUE(alone.empty_dimensions.empty());

  std::vector<ConstraintEnvelope> others = {
      with([](auto& e) { e.operational.allowed_actions = TextList{"b"}; }),
      with([](auto& e) { e.operational.allowed_actions = TextList{"c"}; }),
  };
  ConstraintEnvelope first = with([](auto& e) { e.operational.allowed_actions = TextList{"a"}; });
  // The first step meets {a} with {b} and leaves an empty list; the second meets that empty list
  // with {c} and stays empty. Each step reports the field, so a caller that wants distinct names
  // has to remove repeats.
  IntersectionResult folded = intersect_constraint_envelopes(first, others);
  EXPECT_EQ(folded.empty_dimensions,
            (std::vector<std::string>{"operational.allowed_actions", "operational.allowed_actions"}));
}

// Blocked lists fold to the sorted, de-duplicated union of every list, in whatever order
// and with whatever repeats the envelopes hold them (the oracle sorts the concatenation).
TEST(Intersection, BlockedListsFoldToTheSortedUnionOnRandomInput) {
  // The fixed seed gives the same sequence on each run, so a failing round number can be
  // reproduced.
  std::mt19937 rng(13);
  // The names probe ordering and equality: an empty string, "b" beside "B", a space inside a name,
  // and an embedded NUL. The last needs its explicit length of 2, as a plain literal would stop at
  // the NUL and become a second "a".
  const std::vector<std::string> names = {"", "a", "b", "B", "a b", "deploy", "z", std::string("a\0", 2)};
  auto random_list = [&] {
    // Zero to four picks from eight names, so empty lists and repeats within a list both occur.
    TextList out(rng() % 5);
    for (auto& name : out) name = names[rng() % names.size()];
    return out;
  };
  for (int round = 0; round < 200; ++round) {
    std::vector<ConstraintEnvelope> envelopes(1 + rng() % 5);
    TextList actions, channels;
    for (ConstraintEnvelope& e : envelopes) {
      e.operational.blocked_actions = random_list();
      e.communication.blocked_channels = random_list();
      actions.insert(actions.end(), e.operational.blocked_actions.begin(), e.operational.blocked_actions.end());
      channels.insert(channels.end(), e.communication.blocked_channels.begin(), e.communication.blocked_channels.end());
    }
    auto sorted_unique = [](TextList list) {
      // std::unique removes only neighbouring repeats, so the sort has to come first.
      std::sort(list.begin(), list.end());
      list.erase(std::unique(list.begin(), list.end()), list.end());
      return list;
    };
    // The first envelope is the base and the rest are the others. For a single envelope,
    // subspan(1) is a valid empty span.
    const IntersectionResult r =
        intersect_constraint_envelopes(envelopes.front(), std::span<const ConstraintEnvelope>(envelopes).subspan(1));
    // A lone envelope keeps its list as held, repeats included, so it is compared with the raw
    // list and not with the sorted union.
    if (envelopes.size() == 1) {
      EXPECT_EQ(r.envelope.operational.blocked_actions, envelopes.front().operational.blocked_actions);
      continue;
    }
    EXPECT_EQ(r.envelope.operational.blocked_actions, sorted_unique(actions)) << round;
    EXPECT_EQ(r.envelope.communication.blocked_channels, sorted_unique(channels)) << round;
  }
}

}  // namespace
}  // namespace rudivir::trust_directory
