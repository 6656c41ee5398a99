/*
 * Checks how saga steps are turned into JSON text and read back, and the fixed texts of the saga
 * status and the store errors. The two steps in kSteps are written, compared character by
 * character and read again, which ties the writer and the reader together. Tables of hand-written
 * JSON then give the reader input it must accept, with the steps expected, and input it must
 * refuse, with the start of the message. The tests share nothing that changes, so their order is
 * free.
 */
#include <gtest/gtest.h>

#include "stores/saga.h"

namespace rudivir::stores {
namespace {

// Together the two steps cover both forms of each varying field: an action and null, a status that
// is a plain string and one that is an object holding a message.
const std::vector<SagaStepState> kSteps{{"charge", "refund", SagaStepStatus::completed()},
                                        {"ship", std::nullopt, SagaStepStatus::failed("timeout")}};

TEST(SagaStepsJson, WritesTheFixedForm) {
  EXPECT_EQ(saga_steps_to_json(kSteps),
            R"([{"step_name":"charge","compensation_action":"refund","status":"Completed"},)"
            R"({"step_name":"ship","compensation_action":null,"status":{"Failed":"timeout"}}])");
  EXPECT_EQ(saga_steps_to_json({}), "[]");
  auto back = saga_steps_from_json(saga_steps_to_json(kSteps));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, kSteps);
}

TEST(SagaStepsJson, ReadsEveryAcceptedShape) {
  struct Case {
    const char* json;
    std::vector<SagaStepState> expected;
  };
  // Fields may come in any order and unknown ones are skipped. A step may also be an array in
  // field order, a status without a message may be an object holding null, and a missing
  // compensation_action reads as no action.
  const Case cases[] = {
      {R"( [ {"status":"Pending","step_name":"a","extra":[1,{}]} ] )", {{"a", std::nullopt, SagaStepStatus::pending()}}},
      {R"([["a","undo","Compensated"]])", {{"a", "undo", SagaStepStatus::compensated()}}},
      {R"([{"step_name":"a","compensation_action":null,"status":{"Completed":null}}])",
       {{"a", std::nullopt, SagaStepStatus::completed()}}},
      {R"([{"step_name":"a","status":{"Failed":"x \"q\""}}])", {{"a", std::nullopt, SagaStepStatus::failed("x \"q\"")}}},
  };
  for (const Case& c : cases) {
    auto steps = saga_steps_from_json(c.json);
    ASSERT_TRUE(steps) << c.json << ": " << steps.error();
    EXPECT_EQ(*steps, c.expected) << c.json;
  }
}

TEST(SagaStepsJson, RefusesBadShapesWithTheReaderMessage) {
  struct Case {
    const char* json;
    const char* message_start;
  };
  const Case cases[] = {
      {R"([{"step_name":"a","status":"Failed"}])", "invalid type"},
      {R"([{"step_name":"a","status":"Done"}])", "unknown variant `Done`"},
      {R"([{"step_name":"a"}])", "missing field `status`"},
      {R"([{"step_name":"a","step_name":"b","status":"Pending"}])", "duplicate field `step_name`"},
      {R"([{"step_name":"a","status":{"Pending":1}}])", "invalid type"},
      {R"([] x)", "trailing characters"},
      {R"({})", "invalid type"},
  };
  for (const Case& c : cases) {
    auto steps = saga_steps_from_json(c.json);
    ASSERT_FALSE(steps) << c.json;
    // rfind with position 0 tests only the very start, so the rest of the message may vary.
    EXPECT_EQ(steps.error().rfind(c.message_start, 0), 0u) << c.json << " -> " << steps.error();
    EXPECT_NE(steps.error().find(" at line "), std::string::npos) << steps.error();
  }
}

TEST(SagaStatusText, RoundTrips) {
  for (SagaStatus s : {SagaStatus::Running, SagaStatus::Completed, SagaStatus::Failed, SagaStatus::Compensated}) {
    EXPECT_EQ(parse_saga_status(saga_status_text(s)), s);
  }
  EXPECT_EQ(saga_status_text(SagaStatus::Compensated), "compensated");
  // Parsing is case-sensitive: the status text is lowercase, unlike the step statuses in the JSON
  // above.
  EXPECT_FALSE(parse_saga_status("Running"));
}

TEST(SagaStoreError, Messages) {
  EXPECT_EQ(SagaStoreError::storage("x").to_string(), "saga store error: x");
  EXPECT_EQ(SagaStoreError::serialization("y").to_string(), "serialization error: y");
}

}  // namespace
}  // namespace rudivir::stores
