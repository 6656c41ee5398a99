/*
 * Pins down how addresses are parsed, refused, cut into prefixes, compared, printed and carried
 * through JSON. Most tests are tables of texts run through one loop, with small helpers turning
 * addresses, optional addresses and lists into text so that a whole result fits in one table cell.
 * The refusal tables compare complete messages, so rewording an error means changing them too. The
 * JSON test uses the lenient codec, the one registered for Address itself.
 */
#include "governance/address.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/debug_text.h"
#include "core/record.h"
#include "governance/address_json.h"

namespace rudivir::governance {
namespace {

using Kind = GrammarError::Kind;

// For texts expected to be valid. It returns a value, so it cannot use ASSERT; after a failed
// parse it records the failure and carries on with the default address R1.
Address addr(std::string_view text) {
  auto a = Address::parse(text);
  EXPECT_TRUE(a.has_value()) << text;
  return a.value_or(Address());
}

// The word "none" is no canonical address, so it cannot be mistaken for a result.
std::string text_of(const std::optional<Address>& a) { return a ? a->to_string() : "none"; }

// An empty list gives an empty string, which is how the tables write "no ancestors".
std::string texts_of(const std::vector<Address>& list) {
  std::string out;
  for (const auto& a : list) {
    if (!out.empty()) out += ',';
    out += a.to_string();
  }
  return out;
}

// Puts the dash only between units: "R1" three times gives R1-R1-R1, and zero times gives an empty
// string.
std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) {
    if (i) out += '-';
    out += unit;
  }
  return out;
}

// The number is read as a value and printed afresh, so D01, D+1 and d1 all come out as D1. The
// last row holds 4294967295, the largest unsigned 32-bit sequence.
TEST(AddressParse, AcceptedTextsPrintCanonically) {
  struct Case {
    std::string_view text, canonical;
  } cases[] = {
      {"D1-R1-T1-R1", "D1-R1-T1-R1"}, {"d1-r1", "D1-R1"},       {"D01-R001", "D1-R1"},
      {"  D1 - R1 ", "D1-R1"},        {"D+1-R1", "D1-R1"},      {"R1", "R1"},
      {"R1-R2-R3", "R1-R2-R3"},       {"R1-D1-R1", "R1-D1-R1"}, {"D1-R1-D2-R1", "D1-R1-D2-R1"},
      {"D4294967295-R1", "D4294967295-R1"},
  };
  for (const auto& c : cases) {
    auto a = Address::parse(c.text);
    ASSERT_TRUE(a) << c.text << ": " << a.error().message();
    EXPECT_EQ(a->to_string(), c.canonical) << c.text;
  }
  EXPECT_EQ(addr("D1-R1-T1-R1").depth(), 4u);
}

// The text is split on every dash before a segment is looked at, so "D-1-R1" becomes D, 1 and R1
// and fails on the bare D, not on a negative number. D1-T1-R1 fails on its department, because the
// segment right after it is a team. 4294967296 is one past the 32-bit range and shares its error
// kind with 0 and with text that is no number.
TEST(AddressParse, RefusalsCarryTheirKindAndText) {
  struct Case {
    std::string_view text;
    Kind kind;
    std::string_view message;
  } cases[] = {
      {"D1", Kind::DepartmentMustBeFollowedByRole,
       "Department (D) segment must be immediately followed by a Role (R) segment"},
      {"D1-R1-T1", Kind::TeamMustBeFollowedByRole,
       "Team (T) segment must be immediately followed by a Role (R) segment"},
      {"D1-T1-R1", Kind::DepartmentMustBeFollowedByRole,
       "Department (D) segment must be immediately followed by a Role (R) segment"},
      {"D0-R1", Kind::InvalidSequenceNumber, "invalid sequence number '0': must be >= 1"},
      {"DX-R1", Kind::InvalidSequenceNumber, "invalid sequence number 'X': must be >= 1"},
      {"D-1-R1", Kind::MalformedSegment,
       "segment must be a type character (D/T/R) followed by a positive integer, got: 'D'"},
      {"R-1", Kind::MalformedSegment,
       "segment must be a type character (D/T/R) followed by a positive integer, got: 'R'"},
      {"D4294967296-R1", Kind::InvalidSequenceNumber, "invalid sequence number '4294967296': must be >= 1"},
      {"D1 2-R1", Kind::InvalidSequenceNumber, "invalid sequence number '1 2': must be >= 1"},
      {"D+-R1", Kind::InvalidSequenceNumber, "invalid sequence number '+': must be >= 1"},
      {"X1-R1", Kind::UnrecognizedNodeType, "unrecognized node type character: 'X'"},
      {"\xC3\xA9" "1-R1", Kind::UnrecognizedNodeType, "unrecognized node type character: '\xC3\xA9'"},
      {"D-R1", Kind::MalformedSegment,
       "segment must be a type character (D/T/R) followed by a positive integer, got: 'D'"},
      {"D1-R1-", Kind::MalformedSegment,
       "segment must be a type character (D/T/R) followed by a positive integer, got: ''"},
      {"D1--R1", Kind::MalformedSegment,
       "segment must be a type character (D/T/R) followed by a positive integer, got: ''"},
      {"", Kind::EmptyAddress, "address must contain at least one segment"},
      {" \t\u3000", Kind::EmptyAddress, "address must contain at least one segment"},
  };
  for (const auto& c : cases) {
    auto a = Address::parse(c.text);
    ASSERT_FALSE(a) << c.text;
    // Even empty text arrives as a grammar violation, not as AddressError::Kind::Empty. This must
    // be an ASSERT because grammar() is set for this kind only and is dereferenced next.
    ASSERT_EQ(a.error().kind(), AddressError::Kind::GrammarViolation) << c.text;
    EXPECT_EQ(a.error().grammar()->kind(), c.kind) << c.text;
    EXPECT_EQ(a.error().message(), c.message) << c.text;
  }
}

TEST(AddressParse, SegmentLimitIsCheckedBeforeAnySegment) {
  // Exactly 100 segments is still accepted.
  EXPECT_TRUE(Address::parse(repeat("R1", 100)));
  // 101 pieces, one of them malformed: the count is reported, not the segment.
  std::string text = "X-";
  text += repeat("R1", 100);
  auto a = Address::parse(text);
  ASSERT_FALSE(a);
  // Parsing reports the excess as InvalidFormat, while from_segments reports the same note as
  // MalformedSegment.
  EXPECT_EQ(a.error().kind(), AddressError::Kind::InvalidFormat);
  EXPECT_EQ(a.error().message(), "invalid segment format: address has 101 segments, maximum is 100");
}

TEST(AddressFromSegments, ChecksLimitEmptinessAndGrammarOnly) {
  EXPECT_EQ(Address::from_segments({}).error().kind(), Kind::EmptyAddress);
  // Roles alone satisfy the grammar, so only the count, one over the limit, can refuse this list.
  std::vector<AddressSegment> many(101, AddressSegment{NodeType::Role, 1});
  auto over = Address::from_segments(many);
  EXPECT_EQ(over.error(), GrammarError(Kind::MalformedSegment, "address has 101 segments, maximum is 100"));
  EXPECT_EQ(Address::from_segments({{NodeType::Team, 1}}).error().kind(), Kind::TeamMustBeFollowedByRole);
  EXPECT_EQ(AddressSegment::make(NodeType::Role, 0).error(), GrammarError(Kind::InvalidSequenceNumber, "0"));
}

// A prefix counts only if it is itself a valid address. For D1-R1-T1-R1, dropping the last segment
// leaves D1-R1-T1, which ends in a team, so parent is none, while ancestors steps past that gap
// and still finds D1-R1. The role chain is the ancestors plus the address itself. An address made
// of roles alone has no unit, department or team.
TEST(AddressStructure, PrefixOperations) {
  struct Case {
    std::string_view address, parent, ancestors, unit, department, team, roles;
  } cases[] = {
      {"R1", "none", "", "none", "none", "none", "R1"},
      {"D1-R1", "none", "", "D1-R1", "D1-R1", "none", "D1-R1"},
      {"D1-R1-R2", "D1-R1", "D1-R1", "D1-R1", "D1-R1", "none", "D1-R1,D1-R1-R2"},
      {"D1-R1-T1-R1", "none", "D1-R1", "D1-R1-T1-R1", "D1-R1", "D1-R1-T1-R1", "D1-R1,D1-R1-T1-R1"},
      {"D1-R1-T1-R1-R2", "D1-R1-T1-R1", "D1-R1,D1-R1-T1-R1", "D1-R1-T1-R1", "D1-R1", "D1-R1-T1-R1",
       "D1-R1,D1-R1-T1-R1,D1-R1-T1-R1-R2"},
      {"D1-R1-T1-R1-R4", "D1-R1-T1-R1", "D1-R1,D1-R1-T1-R1", "D1-R1-T1-R1", "D1-R1", "D1-R1-T1-R1",
       "D1-R1,D1-R1-T1-R1,D1-R1-T1-R1-R4"},
      {"R1-R2-R3", "R1-R2", "R1,R1-R2", "none", "none", "none", "R1,R1-R2,R1-R2-R3"},
      {"R1-D1-R1", "none", "R1", "R1-D1-R1", "R1-D1-R1", "none", "R1,R1-D1-R1"},
  };
  for (const auto& c : cases) {
    Address a = addr(c.address);
    EXPECT_EQ(text_of(a.parent()), c.parent) << c.address;
    EXPECT_EQ(texts_of(a.ancestors()), c.ancestors) << c.address;
    EXPECT_EQ(text_of(a.containment_unit()), c.unit) << c.address;
    EXPECT_EQ(text_of(a.department_segment()), c.department) << c.address;
    EXPECT_EQ(text_of(a.team_segment()), c.team) << c.address;
    EXPECT_EQ(texts_of(a.role_chain()), c.roles) << c.address;
  }
}

// D1-R1-T1-R1 and D1-R1-T1-R2 share three segments, but D1-R1-T1 is no address, so the result
// falls back to D1-R1. Two equal addresses have themselves as common ancestor, yet neither is an
// ancestor of the other, since that needs a proper prefix.
TEST(AddressStructure, LowestCommonAncestorAndAncestry) {
  struct Case {
    std::string_view a, b, lca;
    bool a_ancestor_of_b;
  } cases[] = {
      {"D1-R1-T1-R1", "D1-R1-T2-R1", "D1-R1", false},
      {"D1-R1-T1-R1", "D1-R1-T1-R2", "D1-R1", false},
      {"D1-R1", "D2-R1", "none", false},
      {"D1-R1-T1-R1", "D1-R1-T1-R1", "D1-R1-T1-R1", false},
      {"D1-R1", "D1-R1-T1-R1", "D1-R1", true},
      {"R1", "R1-R2-R3", "R1", true},
      {"R1-R2-R3", "R1", "R1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_of(lca(addr(c.a), addr(c.b))), c.lca) << c.a << " " << c.b;
    EXPECT_EQ(is_ancestor_of(addr(c.a), addr(c.b)), c.a_ancestor_of_b) << c.a << " " << c.b;
  }
}

// Here the node type is spelled out as Department or Role, unlike the letters of the canonical
// text.
TEST(AddressDebug, RecordForm) {
  std::string out;
  core::DebugWriter w(out, false);
  addr("D1-R2").write_debug(w);
  EXPECT_EQ(out,
            "Address { segments: [AddressSegment { node_type: Department, sequence: 1 }, "
            "AddressSegment { node_type: Role, sequence: 2 }] }");
}

TEST(AddressJson, WireFormRoundTripsAndIsChecked) {
  EXPECT_EQ(core::record_to_json(addr("D1-R1-T2-R3")),
            R"({"segments":[{"node_type":"Department","sequence":1},{"node_type":"Role","sequence":1},)"
            R"({"node_type":"Team","sequence":2},{"node_type":"Role","sequence":3}]})");
  auto back = core::record_from_json<Address>(core::record_to_json(addr("D1-R1-T2-R3")));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->to_string(), "D1-R1-T2-R3");

  // Fifty department and role pairs make exactly 100 segments. The array is left open so that each
  // check below can close it in its own way.
  std::string hundred = R"({"segments":[)";
  for (int i = 0; i < 50; ++i) {
    if (i) hundred += ',';
    hundred += R"({"node_type":"Department","sequence":1},{"node_type":"Role","sequence":1})";
  }
  EXPECT_TRUE(core::record_from_json<Address>(hundred + "]}"));
  // The extra role keeps the grammar intact, so the count of 101 is the only reason to refuse.
  auto over = core::record_from_json<Address>(hundred + R"(,{"node_type":"Role","sequence":1}]})");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "address has 101 segments, maximum is 100");

  // The column shows when a check runs. List checks come after the whole object: the empty list
  // fails at column 15, the length of its text. A bad variant or number stops right behind the
  // value, at columns 32 and 46. An unknown key is passed over, so the last row fails only for the
  // missing field.
  struct Case {
    std::string_view json, message;
  } cases[] = {
      {R"({"segments":[]})", "address must contain at least one segment at line 1 column 15"},
      {R"({"segments":[{"node_type":"Department","sequence":1},{"node_type":"Team","sequence":1}]})",
       "Department (D) segment must be immediately followed by a Role (R) segment at line 1 column 88"},
      {R"({"segments":[{"node_type":"Unit","sequence":1}]})",
       "unknown variant `Unit`, expected one of `Department`, `Team`, `Role` at line 1 column 32"},
      {R"({"segments":[{"node_type":"Role","sequence":-1}]})",
       "invalid value: integer `-1`, expected u32 at line 1 column 46"},
      {R"({"other":1})", "missing field `segments` at line 1 column 11"},
  };
  for (const auto& c : cases) {
    auto r = core::record_from_json<Address>(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().to_string(), c.message) << c.json;
  }
  // Sequence 0 is data here: only the grammar is checked.
  auto zero = core::record_from_json<Address>(R"({"segments":[{"node_type":"Role","sequence":0}]})");
  ASSERT_TRUE(zero);
  // Parsing refuses a sequence of 0, so an address read this way prints as text that parse will
  // not take back.
  EXPECT_EQ(zero->to_string(), "R0");
}

}  // namespace
}  // namespace rudivir::governance
