/*
 * Checks that a ZelkError made from an address, compilation, access, envelope or store error shows
 * that error's own message and names its category separately. The table builds most rows by
 * implicit conversion, so the test also depends on those conversions existing. The governance and
 * invalid_action factories put a fixed lead-in before the text they are given.
 */
#include "zelk/zelk_error.h"

#include <gtest/gtest.h>

#include <string>

namespace rudivir::zelk {
namespace {

TEST(ZelkError, NestedMessagesShowUnchangedUnderTheTopLevelError) {
  using governance::AddressError;
  using governance::GrammarError;
  CompileError cycle;
  cycle.kind = CompileError::Kind::CycleDetected;
  // The chain prints as a list of quoted strings, so the quote inside the second name must come
  // out escaped.
  cycle.chain = {"R1", "R\"2"};
  CompileError children;
  children.kind = CompileError::Kind::ChildrenExceeded;
  children.a = "D1";
  children.n1 = 51;
  children.n2 = 50;
  CompileError grammar;
  grammar.kind = CompileError::Kind::GrammarViolation;
  // Two levels of nesting: the compile error puts its own lead-in before the grammar text, and
  // ZelkError must add nothing more.
  grammar.grammar = GrammarError(GrammarError::Kind::UnrecognizedNodeType, "X");
  // The capacity row passes 10000 for both numbers, so the message prints them as given and does
  // not depend on the count being above the maximum.
  struct Case {
    ZelkError error;
    std::string_view kind, message;
  } cases[] = {
      {AddressError::grammar_violation(GrammarError(GrammarError::Kind::EmptyAddress)), "Address",
       "address must contain at least one segment"},
      {cycle, "Compilation", R"(cycle detected in reporting chain: ["R1", "R\"2"])"},
      {children, "Compilation", "children limit exceeded: parent 'D1' has 51 children (max 50)"},
      {grammar, "Compilation", "grammar violation during compilation: unrecognized node type character: 'X'"},
      {AccessError{AccessError::Kind::OrgMismatch, {}}, "Access",
       "org mismatch: role and knowledge item belong to different organizations"},
      {EnvelopeError{EnvelopeError::Kind::Toctou, "v1"}, "Envelope", "TOCTOU version mismatch: v1"},
      {StoreError{StoreError::Kind::NotFound, "held action 7"}, "Store", "not found: held action 7"},
      {StoreError::capacity_exceeded(10000, 10000), "Store", "store capacity exceeded: 10000 items (max 10000)"},
      {ZelkError::governance("engine locked"), "Governance", "governance: engine locked"},
      {ZelkError::invalid_action("empty action"), "InvalidAction", "action refused: empty action"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind_name(), c.kind) << c.message;
    EXPECT_EQ(c.error.message(), c.message);
  }
}

}  // namespace
}  // namespace rudivir::zelk
