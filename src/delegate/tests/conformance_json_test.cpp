// The canonical JSON form of a conformance vector: fixed member order, standard escapes
// in the text members, and the outcome's exact name.
#include <gtest/gtest.h>

#include <string>

#include "delegate/conformance.h"

namespace rudivir::delegate {
namespace {

// Runs the same vector through each outcome, so only the last member of the expected text varies.
TEST(ConformanceJson, EscapesTextAndKeepsTheMemberOrder) {
  struct Case {
    BehaviouralOutcome outcome;
    const char* name;
  };
  const Case cases[] = {{BehaviouralOutcome::Accept, "Accept"},
                        {BehaviouralOutcome::Reject, "Reject"},
                        {BehaviouralOutcome::EscalateToHuman, "EscalateToHuman"}};
  for (const Case& c : cases) {
    // The space after \x01 ends the hex escape, which would otherwise take in following hex
    // digits.
    auto v = ConformanceVector::create("DV-\"1\"", *SpecAnchor::parse("12.1"), std::string("a\\b\n\t\x01 \"q\""),
                                       "z-first", c.outcome);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->to_json(), std::string(R"({"id":"DV-\"1\"","spec_anchor":"12.1","given":"a\\b\n\t\u0001 \"q\"",)") +
                                R"("behaviour":"z-first","expected":")" + c.name + R"("})");
  }
}

TEST(ConformanceJson, DebugTextNamesTheAnchorRecord) {
  auto v = ConformanceVector::create("DV-1", *SpecAnchor::parse("7.3"), "g \"x\"", "b", BehaviouralOutcome::EscalateToHuman);
  ASSERT_TRUE(v);
  // Debug text shows the anchor as a nested record, while the JSON form writes it as the bare
  // string.
  EXPECT_EQ(debug_text(*v), R"(ConformanceVector { id: "DV-1", spec_anchor: SpecAnchor { section: "7.3" }, )"
                            R"(given: "g \"x\"", behaviour: "b", expected: EscalateToHuman })");
}

}  // namespace
}  // namespace rudivir::delegate
