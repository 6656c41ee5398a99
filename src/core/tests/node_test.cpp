/*
 * Checks the basic value types that nodes work with: the two text forms of errors, nested array
 * types, gate verdicts and the cancellation token, plus the gate answer a node inherits when it
 * defines none. Error texts are compared as whole strings from a table, so a change in wording,
 * quoting or number format fails a case. The other tests concentrate on value semantics, such as
 * which copies are independent and which share state. No state passes between tests, so they can
 * run in any order.
 */
#include "core/node.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace rudivir::core {
namespace {

using namespace std::chrono_literals;

// Pairs one error with both of its texts: the message shown to users and the debug form that also
// names the variant and its fields.
struct MessageCase {
  NodeError error;
  std::string message;
  std::string debug;
};

TEST(NodeError, DisplaysFixedMessagesAndDebugForms) {
  // Timeouts print in the largest unit that gives at least 1, without trailing zeros: 1500ms
  // becomes 1.5s and 1500us becomes 1.5ms, while 200ms stays as it is. Seconds are the top unit,
  // so 60s does not turn into a minute, and zero prints as 0ns. The micro sign is spelled as its
  // two UTF-8 bytes. In the raw strings a backslash is a literal character, so the name a"b is
  // expected with its quote escaped.
  const MessageCase cases[] = {
      {NodeError::missing_input("a"), "missing required input: a", R"(MissingInput { name: "a" })"},
      {NodeError::invalid_input("a", "number", "string"),
       "invalid input 'a': expected number, got string",
       R"(InvalidInput { name: "a", expected: "number", got: "string" })"},
      {NodeError::execution_failed("boom"), "node execution failed: boom",
       R"(ExecutionFailed { message: "boom", source: None })"},
      {NodeError::execution_failed("boom", "io"), "node execution failed: boom",
       R"(ExecutionFailed { message: "boom", source: Some("io") })"},
      {NodeError::timeout(1500ms), "node execution timed out after 1.5s",
       "Timeout { duration: 1.5s }"},
      {NodeError::timeout(200ms), "node execution timed out after 200ms",
       "Timeout { duration: 200ms }"},
      {NodeError::timeout(1500us), "node execution timed out after 1.5ms",
       "Timeout { duration: 1.5ms }"},
      {NodeError::timeout(3us), "node execution timed out after 3\xC2\xB5s",
       "Timeout { duration: 3\xC2\xB5s }"},
      {NodeError::timeout(12ns), "node execution timed out after 12ns",
       "Timeout { duration: 12ns }"},
      {NodeError::timeout(0ns), "node execution timed out after 0ns", "Timeout { duration: 0ns }"},
      {NodeError::timeout(1'000'000'001ns), "node execution timed out after 1.000000001s",
       "Timeout { duration: 1.000000001s }"},
      {NodeError::timeout(60s), "node execution timed out after 60s",
       "Timeout { duration: 60s }"},
      {NodeError::resource_limit("memory", "1 GiB"), "resource limit exceeded: memory (limit: 1 GiB)",
       R"(ResourceLimit { resource: "memory", limit: "1 GiB" })"},
      {NodeError::unknown_parameters("SwitchNode", {"x"}, {"cases", "default"}),
       R"(unknown parameter(s) for node 'SwitchNode': ["x"] (declared: ["cases", "default"]))",
       R"(UnknownParameters { node_type: "SwitchNode", unknown: ["x"], declared: ["cases", "default"] })"},
      {NodeError::unknown_parameters("N", {"a\"b"}, {}),
       R"(unknown parameter(s) for node 'N': ["a\"b"] (declared: []))",
       R"(UnknownParameters { node_type: "N", unknown: ["a\"b"], declared: [] })"},
      {NodeError::cancelled(), "node execution was cancelled", "Cancelled"},
      {NodeError::soft_time_limit_exceeded(), "workflow soft time-limit exceeded",
       "SoftTimeLimitExceeded"},
      {NodeError::internal("unknown node type: X"), "internal node error: unknown node type: X",
       R"(Internal { message: "unknown node type: X" })"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    // The debug form can differ where the message does not: both "boom" errors read the same to a
    // user, and only this text shows source None or Some("io").
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(NodeError, KindFollowsVariantAndFieldsAreReachable) {
  const auto e = NodeError::invalid_input("a", "number", "bool");
  EXPECT_EQ(e.kind(), NodeError::Kind::InvalidInput);
  // This must be fatal, because the next line dereferences the pointer. Asking for a variant the
  // error does not hold gives null, as the MissingInput check shows.
  ASSERT_NE(e.get_if<NodeError::InvalidInput>(), nullptr);
  EXPECT_EQ(e.get_if<NodeError::InvalidInput>()->got, "bool");
  EXPECT_EQ(e.get_if<NodeError::MissingInput>(), nullptr);
  EXPECT_EQ(NodeError::internal("x").kind(), NodeError::Kind::Internal);
  EXPECT_EQ(node_error_kind_name(NodeError::Kind::SoftTimeLimitExceeded), "SoftTimeLimitExceeded");
}

TEST(ParamType, ArraysOwnTheirElementKind) {
  const ParamType nested = ParamType::array_of(ParamType::array_of(ParamType::Kind::Integer));
  ParamType copy = nested;
  EXPECT_EQ(copy, nested);
  EXPECT_EQ(copy.debug(), "Array(Array(Integer))");
  ASSERT_NE(copy.element(), nullptr);
  EXPECT_NE(copy.element(), nested.element());  // deep copy, not shared
  // Both sides are arrays of arrays and differ only in the innermost kind, so equality has to
  // compare the whole nesting.
  EXPECT_NE(copy, ParamType::array_of(ParamType::array_of(ParamType::Kind::Float)));
  // A bare Array kind has no element type, which is not the same as an array whose element type is
  // Any.
  EXPECT_NE(ParamType(ParamType::Kind::Array), ParamType::array_of(ParamType::Kind::Any));
  EXPECT_EQ(ParamType(ParamType::Kind::Any).element(), nullptr);
  EXPECT_EQ(ParamType(ParamType::Kind::Boolean).debug(), "Boolean");
}

// Returns its inputs unchanged and leaves gate alone, so calls to gate reach the base class
// answer.
class EchoNode final : public Node {
 public:
  std::string_view type_name() const noexcept override { return "EchoNode"; }
  std::span<const ParamDef> input_params() const noexcept override { return {}; }
  std::span<const ParamDef> output_params() const noexcept override { return {}; }
  std::expected<ValueMap, NodeError> execute(const ExecutionContext&,
                                             ValueMap inputs) const override {
    return inputs;
  }
};

TEST(Node, DefaultGateAnswersNotAGate) {
  const EchoNode node;
  EXPECT_EQ(node.gate(ValueMap()), GateVerdict::not_a_gate());
  // Even an input that looks like a condition does not make an ordinary node a gate.
  EXPECT_EQ(node.gate(ValueMap{{"when", Value(true)}}).kind(), GateVerdict::Kind::NotAGate);
  ExecutionContext ctx{"run", "echo", {}, std::nullopt};
  auto out = node.execute(ctx, ValueMap{{"x", Value(1)}});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out->get("x"), Value(1));
}

TEST(GateVerdict, UndeterminedCarriesItsReason) {
  const auto absent = GateVerdict::undetermined(GateInputAbsent{SharedText("status")});
  EXPECT_EQ(absent.kind(), GateVerdict::Kind::Undetermined);
  ASSERT_TRUE(absent.reason().has_value());
  // std::get throws if the reason holds another alternative, so this checks the alternative as
  // well as the input name.
  EXPECT_EQ(std::get<GateInputAbsent>(*absent.reason()).input, "status");
  // Two undetermined verdicts with different reasons are unequal, although their kind is the same.
  EXPECT_NE(absent, GateVerdict::undetermined(GateMalformedPredicate{"x"}));
  EXPECT_EQ(gate_undetermined_token(*absent.reason()), "input_absent");
  EXPECT_EQ(gate_undetermined_token(GateMalformedPredicate{"x"}), "malformed_predicate");
  EXPECT_FALSE(GateVerdict::open().reason().has_value());
  EXPECT_NE(GateVerdict::open(), GateVerdict::closed());
}

TEST(CancellationToken, CopiesShareTheFlag) {
  CancellationToken token;
  // The copy is taken before the cancel, so it can turn cancelled only through shared state. A
  // separately constructed token has a state of its own.
  const CancellationToken copy = token;
  EXPECT_FALSE(copy.is_cancelled());
  token.cancel();
  EXPECT_TRUE(copy.is_cancelled());
  EXPECT_TRUE(copy.shares_state_with(token));
  EXPECT_FALSE(CancellationToken().shares_state_with(token));
}

}  // namespace
}  // namespace rudivir::core
