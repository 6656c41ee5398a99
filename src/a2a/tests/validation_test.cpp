/*
 * Feeds small JSON texts to the validators and compares the outcome, flattened by report into one
 * line, with the expected text. That makes the wording, the field paths and the order of
 * violations part of what is checked. The last test covers the reading functions, which validate
 * first and then build a record. Their two kinds of failure are told apart by the error details: a
 * validation failure has two entries, the second listing field violations, while a failure of the
 * reader has one.
 */
#include "a2a/validation.h"

#include <gtest/gtest.h>

#include "a2a/records_json.h"

namespace rudivir::a2a {
namespace {

// A typo in a test's JSON is recorded as a failure with the text shown, and an empty value is
// returned so that the remaining cases still run.
core::JsonText value(std::string_view json) {
  auto v = core::JsonText::parse(json);
  EXPECT_TRUE(v) << json;
  return v ? *v : core::JsonText();
}

// "message | field: description | ..." of a refusal, "" when valid.
std::string report(const std::expected<void, A2aError>& r) {
  if (r) return "";
  std::string out = r.error().message;
  EXPECT_EQ(r.error().kind, A2aErrorKind::InvalidParams);
  EXPECT_EQ(r.error().details.size(), 2u);
  // The violations sit in the second details entry; their order is kept in the text, so a
  // reordered list fails the comparison.
  const core::Value& list = r.error().details.at(1).members.at("fieldViolations");
  for (const core::Value& v : list.array_unchecked()) {
    const core::ValueMap& m = v.object_unchecked();
    out += " | " + std::string(m.get("field")->string_unchecked().view()) + ": " +
           std::string(m.get("description")->string_unchecked().view());
  }
  return out;
}

TEST(A2aValidation, MessagesReportEveryViolationInOrder) {
  struct Case {
    std::string_view in;
    std::string_view report;
  };
  // Missing fields are listed as messageId, role, parts, but for fields that are present a fault
  // in parts comes before one in role. A null or empty role counts as present and gets the list of
  // allowed values, not the missing-field text. A value that is no object yields one violation on
  // the root path alone. The last case passes although contextId is a number: validation does not
  // look at that field, and the reader rejects it later.
  const Case cases[] = {
      {"{}",
       "3 field violations | message.messageId: required field is missing | message.role: required field is missing"
       " | message.parts: required field is missing"},
      {R"({"messageId":7,"role":"user","parts":[]})",
       "3 field violations | message.messageId: messageId must be a string | message.parts: at least one part is "
       "required | message.role: role must be one of ROLE_UNSPECIFIED, ROLE_USER, ROLE_AGENT; got \"user\""},
      {R"({"messageId":"m","role":"","parts":[{"text":"a","url":"u"}]})",
       "2 field violations | message.parts[0]: part must contain exactly one of text, raw, url, data; found text, url"
       " | message.role: role must be one of ROLE_UNSPECIFIED, ROLE_USER, ROLE_AGENT; got \"\""},
      {R"({"messageId":"m","role":null,"parts":{}})",
       "2 field violations | message.parts: parts must be an array | message.role: role must be one of "
       "ROLE_UNSPECIFIED, ROLE_USER, ROLE_AGENT; got null"},
      {R"("abc")", "1 field violation | message: message must be a JSON object"},
      {R"({"messageId":"m","role":"ROLE_USER","parts":[{"text":"a"}],"contextId":5})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(report(validate_message(value(c.in))), c.report) << c.in;
}

TEST(A2aValidation, PartsAndArtifacts) {
  struct Case {
    std::string_view in;
    std::string_view report;
  };
  // A content field counts by its presence, so a null text is a wrong type and not a missing part,
  // while data accepts null as its value. The path names the spelling that was sent, mediaType or
  // media_type, and sending both is one violation. All faults of a part are gathered, as the case
  // with four shows.
  const Case parts[] = {
      {R"({"text":null})",
       "1 field violation | part.text: text must be a string; got null. A wrong-typed content field is not a "
       "different kind of part"},
      {R"({"data":null,"mediaType":5})", "1 field violation | part.mediaType: mediaType must be a string; got number"},
      {R"({"url":"u","mediaType":"a","media_type":"b"})",
       "1 field violation | part.mediaType: both mediaType and media_type are present; send exactly one"},
      {R"({"raw":[],"media_type":true,"filename":{},"metadata":"x"})",
       "4 field violations | part.raw: raw must be a string; got array. A wrong-typed content field is not a "
       "different kind of part | part.media_type: media_type must be a string; got boolean | part.filename: "
       "filename must be a string; got object | part.metadata: metadata must be an object; got string"},
      {"{}", "1 field violation | part: part must contain exactly one of text, raw, url, data; found none"},
      {"[]", "1 field violation | part: part must be a JSON object"},
  };
  // The second argument is the path put before each field name, which lets the same check report
  // message.parts[0] for a part inside a message.
  for (const auto& c : parts) EXPECT_EQ(report(validate_part(value(c.in), "part")), c.report) << c.in;

  // Artifacts are held to less than messages: parts that is a string or an empty array passes, and
  // so does a numeric artifactId. Elements of an array are still checked one by one, so in
  // [{"data":1},5] only index 1 is reported.
  const Case artifacts[] = {
      {"{}", "2 field violations | artifact.artifactId: required field is missing | artifact.parts: required field "
             "is missing"},
      {R"({"artifactId":"a","parts":"x"})", ""},
      {R"({"artifactId":"a","parts":[]})", ""},
      {R"({"artifactId":1,"parts":[{"data":1},5]})", "1 field violation | artifact.parts[1]: part must be a JSON object"},
  };
  for (const auto& c : artifacts) EXPECT_EQ(report(validate_artifact(value(c.in))), c.report) << c.in;
}

TEST(A2aValidation, ValidatedReadsRenameMediaTypeAndWrapReaderErrors) {
  auto part = read_validated_part(value(R"({"text":"a","media_type":"text/plain"})"));
  ASSERT_TRUE(part);
  EXPECT_EQ(part->media_type, "text/plain");

  // The message arrives with media_type and is written back with mediaType, so the rename also
  // reaches parts nested in a message.
  auto message = read_validated_message(value(R"({"messageId":"m","role":"ROLE_USER","parts":[{"url":"u","media_type":"x"}]})"));
  ASSERT_TRUE(message);
  EXPECT_EQ(to_json(*message), R"({"messageId":"m","parts":[{"mediaType":"x","url":"u"}],"role":"ROLE_USER"})");

  // The value is a string, which satisfies validation, and the reader then fails on its content.
  // 33 is the character code of the exclamation mark, found at offset 0.
  const std::pair<std::string_view, std::string_view> failures[] = {
      {R"({"raw":"!!!!"})", "part failed to deserialize: Invalid symbol 33, offset 0."},
  };
  for (const auto& [in, text] : failures) {
    auto p = read_validated_part(value(in));
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message, text);
    EXPECT_EQ(p.error().details.size(), 1u);
  }
  // This is the message that the first test shows as valid; here the reader refuses its numeric
  // contextId, and the error carries no list of field violations.
  auto bad = read_validated_message(value(R"({"messageId":"m","role":"ROLE_USER","parts":[{"text":"a"}],"contextId":5})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "message failed to deserialize: invalid type: integer `5`, expected a string");
  EXPECT_EQ(bad.error().details.size(), 1u);
}

}  // namespace
}  // namespace rudivir::a2a
