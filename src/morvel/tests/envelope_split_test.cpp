/*
 * Checks how a parent envelope's budget is divided among child requests: which splits are refused
 * and with which text, and what the accepted children look like. Small helpers build the parent
 * and the requests, which go to check_split for a verdict and to apply_split for the children in
 * request order. The two must agree on each tabled case, split_child must rebuild each accepted
 * child by itself, and check_split must answer alike for requests held by value or by pointer. The
 * tests share no state; each builds its own parent.
 */
#include "morvel/envelope_split.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/timestamp.h"

namespace rudivir::morvel {
namespace {

using trust_directory::ConstraintEnvelope;
using trust_directory::TextList;

// The ratios are shares of the parent's session cost and session hours, so 0.25 of a 100.0 limit
// gives the child 25.0. The override fields stay unset, and the child then keeps the parent's
// values for those dimensions.
AllocationRequest request(std::string child, double financial, double temporal) {
  AllocationRequest r;
  r.child_id = std::move(child);
  r.financial_ratio = financial;
  r.temporal_ratio = temporal;
  return r;
}

// Sets both limits that a split scales, plus fields that must be copied unscaled and a signature
// that must be dropped. Each call builds a fresh, equal value, so a test can change its copy and
// still compare against a new one.
ConstraintEnvelope bounded_parent() {
  ConstraintEnvelope parent;
  parent.financial.max_cost_per_session = 100.0;
  parent.financial.max_cost_per_action = 7.5;
  parent.financial.budget_tracking = true;
  parent.temporal.max_session_hours = 8.0;
  parent.temporal.allowed_hours = std::vector<trust_directory::HourWindow>{{9, 17}};
  parent.temporal.cooldown_minutes = 15;
  parent.operational.allowed_actions = TextList{"read", "write"};
  parent.operational.blocked_actions = {"deploy"};
  parent.communication.blocked_channels = {"sms"};
  parent.signed_by = "authority";
  parent.signed_at = core::Timestamp{1'700'000'000, 0};
  return parent;
}

// The rows pin which fault is reported when several are present: an empty request list before a
// bad reserve, a request's financial ratio before its temporal one, and requests in list order.
TEST(EnvelopeSplit, RefusalsInCheckOrder) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  ConstraintEnvelope unbounded_financial = bounded_parent();
  // An unset session cost means no limit, so there is nothing to take a share of; a ratio of zero
  // against it is still accepted.
  unbounded_financial.financial.max_cost_per_session.reset();
  ConstraintEnvelope unbounded_both;

  struct Case {
    const char* name;
    ConstraintEnvelope parent;
    std::vector<AllocationRequest> requests;
    double reserve;
    const char* message;  // nullptr: accepted
  };
  // Sums are compared with 1.0 without tolerance, and the reserve is added after the ratios: 0.4 +
  // 0.4 + 0.2 passes as exactly 1.0, while 0.34 + 0.56 + 0.1 comes to 1.0000000000000002 and is
  // refused. Adding in another order could change that last row. Financial and temporal ratios are
  // summed apart.
  const std::vector<Case> cases = {
      {"no requests beats a bad reserve", bounded_parent(), {}, nan, "at least one allocation is required"},
      {"reserve above one", bounded_parent(), {request("c1", 0.1, 0.1)}, 1.5, "reserve percentage is invalid: 1.5"},
      {"reserve NaN", bounded_parent(), {request("c1", 0.1, 0.1)}, nan, "reserve percentage is invalid: NaN"},
      {"reserve negative", bounded_parent(), {request("c1", 0.1, 0.1)}, -0.5, "reserve percentage is invalid: -0.5"},
      {"reserve zero", bounded_parent(), {request("c1", 0.5, 0.5)}, 0.0, nullptr},
      {"reserve one with zero ratios", bounded_parent(), {request("c1", 0.0, 0.0)}, 1.0, nullptr},
      {"negative financial", bounded_parent(), {request("c1", -0.1, 0.1)}, 0.1,
       "negative ratio for child c1, dimension financial: -0.1"},
      {"infinite temporal", bounded_parent(), {request("c1", 0.1, inf)}, 0.1,
       "non-finite ratio for child c1, dimension temporal: inf"},
      {"NaN before later children", bounded_parent(), {request("a", 0.1, 0.1), request("b", nan, -1.0)}, 0.1,
       "non-finite ratio for child b, dimension financial: NaN"},
      {"negative zero passes", bounded_parent(), {request("c1", -0.0, 0.2)}, 0.1, nullptr},
      {"sum exactly one", bounded_parent(), {request("a", 0.4, 0.1), request("b", 0.4, 0.1)}, 0.2, nullptr},
      {"sum over one", bounded_parent(), {request("a", 0.4, 0.1), request("b", 0.4, 0.1), request("c", 0.01, 0.0)},
       0.2, "ratio sum exceeds 1.0 for dimension financial: total = 1.01"},
      {"half and half with reserve", bounded_parent(), {request("a", 0.5, 0.0), request("b", 0.5, 0.0)}, 0.1,
       "ratio sum exceeds 1.0 for dimension financial: total = 1.1"},
      {"summed before the reserve", bounded_parent(), {request("a", 0.34, 0.0), request("b", 0.56, 0.0)}, 0.1,
       "ratio sum exceeds 1.0 for dimension financial: total = 1.0000000000000002"},
      {"temporal sum", bounded_parent(), {request("a", 0.1, 0.7), request("b", 0.1, 0.7)}, 0.0,
       "ratio sum exceeds 1.0 for dimension temporal: total = 1.4"},
      {"unbounded financial", unbounded_financial, {request("a", 0.0, 0.2), request("b", 0.3, 0.2)}, 0.1,
       "parent dimension financial is unbounded, cannot allocate ratio"},
      {"unbounded financial with zero ratios", unbounded_financial, {request("a", 0.0, 0.5)}, 0.1, nullptr},
      {"both unbounded: first request decides", unbounded_both, {request("a", 0.0, 0.2), request("b", 0.3, 0.0)}, 0.0,
       "parent dimension temporal is unbounded, cannot allocate ratio"},
      {"both unbounded: financial first", unbounded_both, {request("a", 0.2, 0.2)}, 0.0,
       "parent dimension financial is unbounded, cannot allocate ratio"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = check_split(c.parent, c.requests, c.reserve);
    auto applied = apply_split(c.parent, c.requests, c.reserve);
    // Requests read in place give the same answer as requests held by value.
    std::vector<const AllocationRequest*> in_place;
    // The pointers refer into c.requests, which outlives both this vector and the call.
    for (const AllocationRequest& r : c.requests) in_place.push_back(&r);
    auto checked_in_place = check_split(c.parent, in_place, c.reserve);
    EXPECT_EQ(checked_in_place.has_value(), checked.has_value());
    if (!checked) {
      EXPECT_EQ(checked_in_place.error().to_string(), checked.error().to_string());
    }
    if (c.message == nullptr) {
      // The streamed error() is evaluated only if the expectation fails, which is when an error
      // exists to be read.
      EXPECT_TRUE(checked.has_value()) << checked.error().to_string();
      ASSERT_TRUE(applied.has_value());
      ASSERT_EQ(applied->size(), c.requests.size());
      // A child depends on the parent and its own request, not on its siblings or the reserve, so
      // split_child gives the same envelope as the whole split.
      for (std::size_t i = 0; i < c.requests.size(); ++i) EXPECT_EQ(split_child(c.parent, c.requests[i]), (*applied)[i]);
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error().to_string(), c.message);
      ASSERT_FALSE(applied.has_value());
      EXPECT_EQ(applied.error().to_string(), c.message);
    }
  }
}

// Each dimension adds up to 0.95 with the reserve, for example 0.25 + 0.5 + 0.0 + 0.2, so the
// split is accepted. Two requests share the id "a": a repeated id is no error here, and children
// are matched to requests by position.
TEST(EnvelopeSplit, ChildrenScaleTheTwoLimitsAndCopyTheRestUnsigned) {
  ConstraintEnvelope parent = bounded_parent();
  std::vector<AllocationRequest> requests = {request("a", 0.25, 0.5), request("b", 0.5, 0.25),
                                             request("a", 0.0, 0.0)};
  auto children = apply_split(parent, requests, 0.2);
  ASSERT_TRUE(children.has_value()) << children.error().to_string();
  ASSERT_EQ(children->size(), 3u);
  // These are the ratios times 100.0 and, below, times 8.0: 0.25 * 100.0 = 25.0 and 0.5 * 8.0 =
  // 4.0. The products are exact in binary, which lets the test use EXPECT_EQ. A zero ratio gives a
  // limit of 0.0, not an unset one.
  const double sessions[] = {25.0, 50.0, 0.0};
  const double hours[] = {4.0, 2.0, 0.0};
  for (std::size_t i = 0; i < 3; ++i) {
    const ConstraintEnvelope& child = (*children)[i];
    EXPECT_EQ(child.financial.max_cost_per_session, sessions[i]);
    EXPECT_EQ(child.temporal.max_session_hours, hours[i]);
    EXPECT_FALSE(child.signed_by.has_value());
    EXPECT_FALSE(child.signed_at.has_value());
    // Starting from a full copy makes the comparison cover fields not named here, such as the
    // per-action cost of 7.5, which must not be scaled.
    ConstraintEnvelope expected = parent;
    expected.financial.max_cost_per_session = sessions[i];
    expected.temporal.max_session_hours = hours[i];
    expected.signed_by.reset();
    expected.signed_at.reset();
    EXPECT_EQ(child, expected);
  }
  EXPECT_EQ(parent, bounded_parent());
}

TEST(EnvelopeSplit, OverridesMustBeTighterAndReplaceTheirDimension) {
  ConstraintEnvelope parent = bounded_parent();
  AllocationRequest narrower = request("n", 0.1, 0.1);
  // Tighter on both lists: "read" is a subset of the parent's allowed actions, and "deploy" stays
  // blocked while "delete" is added.
  narrower.operational_override = trust_directory::OperationalConstraints{TextList{"read"}, {"deploy", "delete"}};
  narrower.communication_override = trust_directory::CommunicationConstraints{TextList{}, {"sms"}, true};
  auto children = apply_split(parent, std::vector{narrower}, 0.0);
  ASSERT_TRUE(children.has_value()) << children.error().to_string();
  EXPECT_EQ((*children)[0].operational, *narrower.operational_override);
  EXPECT_EQ((*children)[0].communication, *narrower.communication_override);
  EXPECT_EQ((*children)[0].data_access, parent.data_access);

  struct Case {
    AllocationRequest request;
    const char* message;
  };
  AllocationRequest wider_ops = request("w1", 0.1, 0.1);
  // A default override no longer blocks "deploy", so it would allow the child more than its
  // parent.
  wider_ops.operational_override = trust_directory::OperationalConstraints{};
  AllocationRequest wider_data = request("w2", 0.1, 0.1);
  wider_data.data_access_override = trust_directory::DataAccessConstraints{};
  wider_data.data_access_override->blocked_paths = {"/tmp"};
  // The w2 row is refused because its override blocks "/tmp" but not this "/etc". The parent is
  // changed only after the data_access comparison above, which needs the parent as the first split
  // saw it.
  parent.data_access.blocked_paths = {"/etc"};
  AllocationRequest wider_comm = request("w3", 0.1, 0.1);
  wider_comm.communication_override = trust_directory::CommunicationConstraints{};
  const Case cases[] = {
      {wider_ops, "override for child w1, dimension operational is not tighter than parent"},
      {wider_data, "override for child w2, dimension data_access is not tighter than parent"},
      {wider_comm, "override for child w3, dimension communication is not tighter than parent"},
  };
  for (const Case& c : cases) {
    // A valid request goes first, so the error has to name the second child, and one bad override
    // refuses the whole split. The ratios sum to 0.2, which leaves the override as the sole
    // reason.
    const AllocationRequest ok = request("ok", 0.1, 0.1);
    auto result = apply_split(parent, std::vector{ok, c.request}, 0.0);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().to_string(), c.message);
    auto in_place = check_split(parent, std::vector<const AllocationRequest*>{&ok, &c.request}, 0.0);
    ASSERT_FALSE(in_place.has_value());
    EXPECT_EQ(in_place.error().to_string(), c.message);
  }
}

}  // namespace
}  // namespace rudivir::morvel
