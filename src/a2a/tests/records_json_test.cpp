/*
 * Pins the JSON form of tasks, messages, artifacts and task states, both what is accepted and what
 * is written. Input takes one of two paths: from_value reads an already parsed value and reports a
 * plain string, while from_json reads raw text and reports a message with its position. Both fill
 * the same record types, and to_json writes them back in one normalised form. Most tests are
 * tables of input against exact output or exact error text, run through the two helpers below.
 */
#include "a2a/records_json.h"

#include <gtest/gtest.h>

namespace rudivir::a2a {
namespace {

// Parses the input first, so that the tests using it exercise from_value and not the text reader.
core::JsonText value(std::string_view json) {
  auto v = core::JsonText::parse(json);
  EXPECT_TRUE(v) << json;
  return v ? *v : core::JsonText();
}

// Reads `json` as a parsed value into T and writes it back.
template <class T>
std::string round_trip(std::string_view json) {
  // The error of from_value is itself a string, unlike that of from_json, which has a `message`
  // and a `line`.
  auto t = from_value<T>(value(json));
  EXPECT_TRUE(t) << json << ": " << (t ? "" : t.error());
  return t ? to_json(*t) : std::string();
}

// The error text of a read that must fail. A read that succeeds records a failure and gives "",
// which then differs from the expected text as well.
template <class T>
std::string value_error(std::string_view json) {
  auto t = from_value<T>(value(json));
  EXPECT_FALSE(t) << json;
  return t ? std::string() : t.error();
}

TEST(A2aRecordsJson, TasksAreWrittenNormalised) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // Fraction digits follow the value: .5 is written .500, .000001 keeps six digits and a whole
  // second has none. In the array form members go by position (id, contextId, status, artifacts,
  // history, metadata) and optional ones at the end may be left off. The two integers are the
  // largest unsigned and the smallest signed 64-bit values, which a double could not both hold
  // exactly.
  const Case cases[] = {
      // UTC with the fewest fraction digits, "kind" dropped, members in byte order.
      {R"({"kind":"task","id":"t","contextId":"c","status":{"state":"TASK_STATE_WORKING","timestamp":"2024-05-01T12:00:00.5+02:00"}})",
       R"({"contextId":"c","id":"t","status":{"state":"TASK_STATE_WORKING","timestamp":"2024-05-01T10:00:00.500Z"}})"},
      {R"({"id":"t","contextId":"c","status":{"state":"TASK_STATE_COMPLETED","timestamp":"2024-05-01T12:00:00+02:00"}})",
       R"({"contextId":"c","id":"t","status":{"state":"TASK_STATE_COMPLETED","timestamp":"2024-05-01T10:00:00Z"}})"},
      {R"({"id":"t","contextId":"c","status":{"state":"","timestamp":"2025-01-02 03:04:05.000001Z"}})",
       R"({"contextId":"c","id":"t","status":{"state":"TASK_STATE_UNSPECIFIED","timestamp":"2025-01-02T03:04:05.000001Z"}})"},
      // Present empty lists and maps stay; null and absent ones vanish.
      {R"({"id":"t","contextId":"c","status":{"state":"TASK_STATE_SUBMITTED","message":null},"artifacts":[],"history":null,"metadata":{}})",
       R"({"artifacts":[],"contextId":"c","id":"t","metadata":{},"status":{"state":"TASK_STATE_SUBMITTED"}})"},
      // Array forms; metadata integers stay exact.
      {R"(["t","c",["TASK_STATE_FAILED"],null,[["m",null,null,"ROLE_AGENT",[]]],{"n":18446744073709551615,"m":-9223372036854775808}])",
       R"({"contextId":"c","history":[{"messageId":"m","parts":[],"role":"ROLE_AGENT"}],"id":"t","metadata":{"m":-9223372036854775808,"n":18446744073709551615},"status":{"state":"TASK_STATE_FAILED"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(round_trip<Task>(c.in), c.out);
}

TEST(A2aRecordsJson, TaskFailuresUseTheReaderTexts) {
  struct Case {
    std::string_view in;
    std::string_view error;
  };
  // State names match by exact case, and only the empty string is taken as unspecified. A wrong
  // type is reported as soon as it is met, so {"id":7} complains about the 7 and not about the
  // missing members. In a short array the length reported is the position of the first required
  // member not given: ["t","c"] lacks the status at index 2, hence "length 2".
  const Case cases[] = {
      {R"({"id":"t","contextId":"c","status":{"state":"COMPLETED"}})",
       "unknown variant `COMPLETED`, expected one of `TASK_STATE_SUBMITTED`, `TASK_STATE_WORKING`, "
       "`TASK_STATE_COMPLETED`, `TASK_STATE_FAILED`, `TASK_STATE_CANCELED`, `TASK_STATE_INPUT_REQUIRED`, "
       "`TASK_STATE_REJECTED`, `TASK_STATE_AUTH_REQUIRED`, `TASK_STATE_UNSPECIFIED`"},
      {R"({"id":"t","contextId":"c","status":{"state":"task_state_completed"}})",
       "unknown variant `task_state_completed`, expected one of `TASK_STATE_SUBMITTED`, `TASK_STATE_WORKING`, "
       "`TASK_STATE_COMPLETED`, `TASK_STATE_FAILED`, `TASK_STATE_CANCELED`, `TASK_STATE_INPUT_REQUIRED`, "
       "`TASK_STATE_REJECTED`, `TASK_STATE_AUTH_REQUIRED`, `TASK_STATE_UNSPECIFIED`"},
      {R"({"id":"t","contextId":"c","status":{"state":3}})", "invalid type: integer `3`, expected a string"},
      {R"({"id":"t","contextId":"c","status":{"state":"TASK_STATE_WORKING","timestamp":5}})",
       "invalid type: integer `5`, expected an RFC 3339 formatted date and time string"},
      {R"({"id":"t","contextId":"c","status":{"state":"TASK_STATE_WORKING","timestamp":"yesterday"}})",
       "input contains invalid characters"},
      {R"({"id":"t","contextId":"c","status":null})", "invalid type: null, expected struct TaskStatus"},
      {R"({"id":"t","contextId":"c"})", "missing field `status`"},
      {R"({"id":7})", "invalid type: integer `7`, expected a string"},
      {R"({"id":"t","contextId":null,"status":{"state":""}})", "invalid type: null, expected a string"},
      {R"({"id":"t","contextId":"c","status":{"state":""},"metadata":[]})", "invalid type: sequence, expected a map"},
      {R"(["t","c"])", "invalid length 2, expected struct Task with 6 elements"},
      {R"(["t","c",[""],null,null,null,1])", "invalid length 7, expected fewer elements in array"},
      {R"("t")", "invalid type: string \"t\", expected struct Task"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_error<Task>(c.in), c.error) << c.in;
}

TEST(A2aRecordsJson, MessagesAndParts) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // A readable text wins over raw and url, and the losing member is not even checked, so the bad
  // base64 "!!" does no harm beside "a". A text of 5 is passed over and the url is used. A null
  // `data` still counts as content. Empty metadata is dropped from a part but kept on the message,
  // and the unknown spelling "media_type" is ignored.
  const Case cases[] = {
      {R"({"messageId":"m","role":"","parts":[],"contextId":null,"metadata":{},"extensions":[]})",
       R"({"extensions":[],"messageId":"m","metadata":{},"parts":[],"role":"ROLE_UNSPECIFIED"})"},
      // Content by precedence; wrong-typed content members count as absent.
      {R"({"messageId":"m","role":"ROLE_USER","taskId":"t","referenceTaskIds":["a"],"parts":[
          {"text":"a","raw":"!!"},{"text":5,"url":"u","filename":3,"metadata":"x"},
          {"raw":"aGk=","mediaType":"text/plain","metadata":{}},{"data":null,"metadata":{"k":1}},
          {"data":{"big":18446744073709551615,"b":[1.5]}},{"text":"t","url":"u","media_type":"x"}]})",
       R"({"messageId":"m","parts":[{"text":"a"},{"url":"u"},{"mediaType":"text/plain","raw":"aGk="},)"
       R"({"data":null,"metadata":{"k":1}},{"data":{"b":[1.5],"big":18446744073709551615}},{"text":"t"}],)"
       R"("referenceTaskIds":["a"],"role":"ROLE_USER","taskId":"t"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(round_trip<Message>(c.in), c.out);

  // Symbol 33 is the character code of "!", and "aGk" fails because its closing "=" is required.
  // For arrays, ["m","c"] gives length 3 and not 2: the absent taskId at index 2 is optional, so
  // the reader first fails at the role, index 3. With the role given it fails at the parts, index
  // 4.
  const std::pair<std::string_view, std::string_view> errors[] = {
      {R"({"messageId":"m","role":"user","parts":[]})",
       "unknown variant `user`, expected one of `ROLE_USER`, `ROLE_AGENT`, `ROLE_UNSPECIFIED`"},
      {R"({"messageId":"m","role":"ROLE_USER"})", "missing field `parts`"},
      {R"({"messageId":"m","role":"ROLE_USER","parts":[{}]})", "Part must have one of: text, raw, url, data"},
      {R"({"messageId":"m","role":"ROLE_USER","parts":[{"text":null}]})", "Part must have one of: text, raw, url, data"},
      {R"({"messageId":"m","role":"ROLE_USER","parts":[5]})", "invalid type: integer `5`, expected a map"},
      {R"({"messageId":"m","role":"ROLE_USER","parts":{}})", "invalid type: map, expected a sequence"},
      {R"({"messageId":"m","role":"ROLE_USER","parts":[{"raw":"!!"}]})", "Invalid symbol 33, offset 0."},
      {R"({"messageId":"m","role":"ROLE_USER","parts":[{"raw":"aGk"}]})", "Invalid padding"},
      {R"({"messageId":"m","role":"ROLE_USER","parts":[],"extensions":["a",1]})",
       "invalid type: integer `1`, expected a string"},
      {R"({"contextId":5,"parts":[]})", "invalid type: integer `5`, expected a string"},
      {R"(["m","c"])", "invalid length 3, expected struct Message with 8 elements"},
      {R"(["m",null,null,"ROLE_USER"])", "invalid length 4, expected struct Message with 8 elements"},
  };
  for (const auto& [in, error] : errors) EXPECT_EQ(value_error<Message>(in), error) << in;
}

TEST(A2aRecordsJson, Artifacts) {
  // The null name vanishes while the empty metadata stays, as with tasks.
  EXPECT_EQ(round_trip<Artifact>(R"({"artifactId":"a","name":null,"parts":[],"metadata":{},"extensions":["x"]})"),
            R"({"artifactId":"a","extensions":["x"],"metadata":{},"parts":[]})");
  // Four of six positions are enough, because metadata and extensions are optional.
  EXPECT_EQ(round_trip<Artifact>(R"(["a","n","d",[{"data":18446744073709551615}]])"),
            R"({"artifactId":"a","description":"d","name":"n","parts":[{"data":18446744073709551615}]})");
  // With ["a","n"] the description at index 2 may be absent, so the failure is at the parts, index
  // 3.
  const std::pair<std::string_view, std::string_view> errors[] = {
      {"{}", "missing field `artifactId`"},
      {R"({"artifactId":"a"})", "missing field `parts`"},
      {"[]", "invalid length 0, expected struct Artifact with 6 elements"},
      {R"(["a","n"])", "invalid length 3, expected struct Artifact with 6 elements"},
      {"null", "invalid type: null, expected struct Artifact"},
  };
  for (const auto& [in, error] : errors) EXPECT_EQ(value_error<Artifact>(in), error) << in;
}

TEST(A2aRecordsJson, TextInputReportsPositionsAndDuplicates) {
  // A repeated member is refused rather than letting the first or last one win.
  auto dup = from_json<Message>(R"({"messageId":"m","messageId":"n","role":"ROLE_USER","parts":[]})");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message, "duplicate field `messageId`");
  // A line of 0 would mean that no position was recorded.
  EXPECT_NE(dup.error().line, 0u);
  // The seventh element is one too many for an artifact. The text reader calls this "trailing
  // characters", where from_value speaks of an invalid length for an overlong task, so the two
  // paths cannot share one table of errors.
  auto overlong = from_json<Artifact>(R"(["a",null,null,[],null,null,7])");
  ASSERT_FALSE(overlong);
  EXPECT_EQ(overlong.error().message, "trailing characters");
  auto ok = from_json<Task>(R"({"id":"t","contextId":"c","status":{"state":"TASK_STATE_WORKING"},"kind":"task"})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status.state, TaskState::Working);
}

TEST(A2aRecordsJson, StateSets) {
  std::string terminal, interrupted;
  // Going through the whole list of spellings means that a state added to it must be placed in the
  // expected sets below, or be in neither.
  for (std::string_view s : TASK_STATE_VALUES) {
    // The spelling needs quotes to be a JSON string.
    std::string quoted = "\"";
    quoted += s;
    quoted += '"';
    auto state = from_value<TaskState>(value(quoted));
    ASSERT_TRUE(state);
    EXPECT_EQ(wire_spelling(*state), s);
    // append returns the string itself, so the space is added to `terminal` after the name.
    if (is_terminal(*state)) terminal.append(display_name(*state)) += ' ';
    if (is_interrupted(*state)) interrupted.append(display_name(*state)) += ' ';
  }
  // Names come in the order of TASK_STATE_VALUES, so reordering that list changes these strings.
  // Submitted, Working and Unspecified belong to neither set.
  EXPECT_EQ(terminal, "Completed Failed Canceled Rejected ");
  EXPECT_EQ(interrupted, "InputRequired AuthRequired ");
}

}  // namespace
}  // namespace rudivir::a2a
