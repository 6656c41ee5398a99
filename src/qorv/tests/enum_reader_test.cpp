/*
 * Tests that the trust enums read back from JSON the same way whether they come straight from text
 * or from an already parsed value tree. Both routes accept a bare name string or a map holding
 * that one name with a null value, and refusals are compared by their exact wording. Errors from
 * text end in a line and column, while errors from a tree carry none. The last part places an enum
 * inside a small record, to show that the reader also works when a record reader calls it.
 */
#include "qorv/enum_reader.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/record.h"
#include "qorv/record_enums.h"

namespace rudivir::qorv {
namespace {

// Reads a JSON text as a value tree first, then through the tree reader.
template <TrustEnum E>
std::expected<E, core::JsonError> via_tree(std::string_view json) {
  auto value = core::read_json_value(json);
  EXPECT_TRUE(value.has_value()) << json;
  return enum_from_value<E>(*value);
}

// Success becomes a fixed marker, so input that is wrongly accepted shows up as a plain string
// mismatch and error() is not called on a result that holds a value.
template <TrustEnum E>
std::string error_text(const std::expected<E, core::JsonError>& result) {
  return result ? std::string("<ok>") : result.error().to_string();
}

TEST(TrustEnumReaderTest, EveryNameRoundTripsInBothShapes) {
  // The unnamed parameter only lets the compiler deduce E; its value is ignored.
  auto round_trip = []<TrustEnum E>(E) {
    for (std::size_t i = 0; i < TrustEnumTraits<E>::names.size(); ++i) {
      // This relies on enumerators being numbered from 0 in the same order as the names table.
      const E value = static_cast<E>(i);
      const std::string json = enum_to_json(value);
      EXPECT_EQ(enum_from_json<E>(json), value) << json;
      EXPECT_EQ(via_tree<E>(json), value) << json;
      // The text in json already has its quotes, so "Secret" becomes {"Secret": null}.
      const std::string long_form = "{" + json + ": null}";
      EXPECT_EQ(enum_from_json<E>(long_form), value) << long_form;
      EXPECT_EQ(via_tree<E>(long_form), value) << long_form;
    }
  };
  round_trip(SubjectType{});
  round_trip(ConfidentialityLevel{});
  round_trip(TrustPostureLevel{});
  round_trip(AuditEventOutcome{});
  round_trip(SigningPayloadVersion{});
  // Literal spellings are pinned here because the loop above would still pass if a name changed
  // for both writing and reading.
  EXPECT_EQ(enum_to_json(ConfidentialityLevel::TopSecret), "\"TopSecret\"");
  EXPECT_EQ(enum_to_json(SigningPayloadVersion::V2Complete), "\"v2-complete\"");
  EXPECT_EQ(enum_to_json(AuditEventOutcome::Unknown), "\"unknown\"");
}

TEST(TrustEnumReaderTest, TreeErrors) {
  struct Case {
    std::string_view json;
    std::string_view error;
  };
  // Matching is exact: a capital, an underscore or a trailing space makes a different name. A map
  // must have exactly one entry, so both the empty and the two-key map get the same error.
  const std::vector<Case> cases = {
      {R"("V2-complete")",
       "unknown variant `V2-complete`, expected one of `v1-legacy`, `v2-complete`, `v3-complete`"},
      {R"("v2_complete")",
       "unknown variant `v2_complete`, expected one of `v1-legacy`, `v2-complete`, `v3-complete`"},
      {R"("v2-complete ")",
       "unknown variant `v2-complete `, expected one of `v1-legacy`, `v2-complete`, `v3-complete`"},
      {R"({"v2-complete": {}})", "invalid type: map, expected unit"},
      {R"({"v2-complete": 1})", "invalid type: integer `1`, expected unit"},
      {R"({"v2-complete": null, "v1-legacy": null})", "invalid value: map, expected map with a single key"},
      {"{}", "invalid value: map, expected map with a single key"},
      {"5", "invalid type: integer `5`, expected string or map"},
      {"1.5", "invalid type: floating point `1.5`, expected string or map"},
      {"true", "invalid type: boolean `true`, expected string or map"},
      {"null", "invalid type: null, expected string or map"},
      {"[]", "invalid type: sequence, expected string or map"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_text(via_tree<SigningPayloadVersion>(c.json)), c.error) << c.json;
  }
}

TEST(TrustEnumReaderTest, TextErrorsCarryTheirPosition) {
  struct Case {
    std::string_view json;
    std::string_view error;
  };
  // Columns count from 1, and empty input gives column 0. For a wrong payload the column depends
  // on its kind: in {"Secret": 1} the number is consumed and column 12 is its own place, but in
  // {"Secret": {}} the brace, also at 12, is reported as 11. A second key fails at its comma,
  // column 16, with a different message from the tree's.
  const std::vector<Case> cases = {
      {R"("Secret ")",
       "unknown variant `Secret `, expected one of `Public`, `Restricted`, `Confidential`, `Secret`, "
       "`TopSecret` at line 1 column 9"},
      {R"("top_secret")",
       "unknown variant `top_secret`, expected one of `Public`, `Restricted`, `Confidential`, `Secret`, "
       "`TopSecret` at line 1 column 12"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"7", "expected value at line 1 column 1"},
      {"{}", "expected value at line 1 column 2"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{7: null}", "key must be a string at line 1 column 2"},
      {R"({"Secret" null})", "expected `:` at line 1 column 11"},
      {R"({"Secret": 1})", "invalid type: integer `1`, expected unit at line 1 column 12"},
      {R"({"Secret": {}})", "invalid type: map, expected unit at line 1 column 11"},
      {R"({"Secret": null, "Public": null})", "expected value at line 1 column 16"},
      {R"({"Secret": null)", "EOF while parsing an object at line 1 column 15"},
      {R"("Secret" x)", "trailing characters at line 1 column 10"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_text(enum_from_json<ConfidentialityLevel>(c.json)), c.error) << c.json;
  }
}

TEST(TrustEnumReaderTest, TextRefusesInvalidUtf8) {
  // The byte 0xff can't occur in valid UTF-8. Only the refusal is checked, not its wording.
  const std::string bad = "\"Secr\xff\"";
  EXPECT_FALSE(enum_from_json<ConfidentialityLevel>(bad).has_value());
}

struct Subject {
  SubjectType subject_type = SubjectType::Agent;
  std::string id;
  std::optional<std::string> name;
};

}  // namespace
}  // namespace rudivir::qorv

// The specialization has to sit outside the unnamed namespace, which is why that namespace is
// closed above and reopened below.
template <>
struct rudivir::core::RecordTraits<rudivir::qorv::Subject> {
  using R = rudivir::qorv::Subject;
  static constexpr std::string_view name = "Subject";
  // The order here is the order of keys in the written JSON.
  static constexpr auto fields =
      std::make_tuple(field("subject_type", &R::subject_type), field("id", &R::id), field("name", &R::name));
};

namespace rudivir::qorv {
namespace {

TEST(TrustEnumReaderTest, ServesAsARecordField) {
  // The input puts id first and uses the map form; the output follows the field order, uses the
  // short form and leaves out the unset name.
  auto subject = core::record_from_json<Subject>(R"({"id":"w-1","subject_type":{"Workflow":null}})");
  ASSERT_TRUE(subject.has_value()) << subject.error().to_string();
  EXPECT_EQ(subject->subject_type, SubjectType::Workflow);
  EXPECT_EQ(core::record_to_json(*subject), R"({"subject_type":"Workflow","id":"w-1"})");

  // Names are case-sensitive inside records too. Only the message is compared, so no position
  // appears in the expected text.
  auto bad = core::record_from_json<Subject>(R"({"subject_type":"workflow","id":"w-1"})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message,
            "unknown variant `workflow`, expected one of `Agent`, `Delegation`, `Operation`, `Workflow`");
}

}  // namespace
}  // namespace rudivir::qorv
