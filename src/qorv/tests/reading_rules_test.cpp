/*
 * Checks how JSON records are read from raw text and from an already parsed value, mostly by
 * comparing exact error messages. Two small helpers turn a read into the word ok or its error
 * string, so accepted and refused inputs are checked the same way. Text reads report a line and
 * column, while value reads have no position to give. One valid block of constraint dimensions is
 * spliced into larger records so that a case can go wrong in one chosen place.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qorv/ledger_entry.h"
#include "qorv/lineage_records.h"
#include "qorv/reasoning_trace.h"
#include "qorv/value_reader.h"

namespace rudivir::qorv {
namespace {

template <class T>
std::string from_text(std::string_view json) {
  auto r = record_from_text<T>(json);
  return r ? "ok" : r.error();
}

template <class T>
std::string from_value(std::string_view json) {
  auto v = core::JsonText::parse(json);
  // A separate word keeps a broken fixture apart from a refusal by the record reader.
  if (!v) return "unparsed";
  auto r = record_from_value<T>(*v);
  return r ? "ok" : r.error();
}

const std::string kDims =
    R"({"allow_network":true,"allow_filesystem":false,"allow_code_execution":false,"allow_state_mutation":false,)"
    R"("allow_delegation":false,"max_context_tokens":5,"allowed_tools":null,"reasoning_required":false})";

TEST(ReadingRulesTest, CommonRules) {
  const std::string reversed =
      R"({"reasoning_required":false,"allowed_tools":null,"max_context_tokens":5,"allow_delegation":false,)"
      R"("allow_state_mutation":false,"allow_code_execution":false,"allow_filesystem":false,"allow_network":true})";
  EXPECT_EQ(*record_from_text<ConstraintDimensions>(reversed), *record_from_text<ConstraintDimensions>(kDims));

  // An open record skips a foreign member of any kind; the closed audit event refuses it.
  std::string extra = kDims;
  // Position 1 is just after the opening brace, so the foreign member comes first and the reader
  // must step over its whole nested value before it meets a known key.
  extra.insert(1, R"("note":[[[[[[[[[[{}]]]]]]]]]],)");
  EXPECT_EQ(from_text<ConstraintDimensions>(extra), "ok");
  const std::string event =
      R"({"event_id":"e","timestamp":"2026-01-15T10:30:00+02:00","actor":"a","action":"x","resource":"r","outcome":"held"})";
  EXPECT_EQ(from_text<AuditEvent>(event), "ok");
  // 10:30 at +02:00 is 08:30 UTC, which is 30600 seconds into the day, so the offset is applied
  // during the read.
  EXPECT_EQ(record_from_text<AuditEvent>(event)->timestamp.secs % 86400, 8 * 3600 + 30 * 60);

  struct Case {
    std::string json, error;
  };
  // Each column is the last character of the offending token. In the first case null fills columns
  // 11 to 14; in the duplicate case the second key's closing quote is column 22, so the key is
  // refused before its value.
  const std::vector<Case> text_cases{
      {R"({"org_id":null,"public_key_hex":"k","created_at":"2026-01-15T10:30:00Z","capabilities":[],"constraints":)" +
           kDims + R"(,"metadata":{}})",
       "invalid type: null, expected a string at line 1 column 14"},
      {R"({"org_id":"o","public_key_hex":"k","created_at":"2026-01-15","capabilities":[],"constraints":)" + kDims +
           R"(,"metadata":{}})",
       "premature end of input at line 1 column 60"},
      {R"({"org_id":"o","org_id":"o","public_key_hex":"k","created_at":"2026-01-15T10:30:00Z","capabilities":[],)"
       R"("constraints":)" + kDims + R"(,"metadata":{}})",
       "duplicate field `org_id` at line 1 column 22"},
      {R"({"org_id":"o","public_key_hex":"k","created_at":"2026-01-15T10:30:00Z","capabilities":["llmCall"],)"
       R"("constraints":)" + kDims + R"(,"metadata":{}})",
       "unknown variant `llmCall`, expected one of `LlmCall`, `ToolCall`, `ExternalApiCall`, `FileRead`, "
       "`FileWrite`, `DatabaseRead`, `DatabaseWrite`, `Delegation`, `CodeExecution`, `TrustManagement` at line 1 "
       "column 96"},
  };
  for (const auto& c : text_cases) EXPECT_EQ(from_text<GenesisBlock>(c.json), c.error) << c.json;

  const std::vector<Case> value_cases{
      {R"({"max_llm_calls":true,"max_tool_calls":0,"max_total_tokens":0,"max_execution_secs":0})",
       "invalid type: boolean `true`, expected u64"},
      {R"([1,2,3])", "invalid length 3, expected struct ResourceLimits with 4 elements"},
  };
  for (const auto& c : value_cases) EXPECT_EQ(from_value<ResourceLimits>(c.json), c.error) << c.json;

  // A variant without data may be written as a map from its name to null; a payload of 1 or a map
  // with no key is refused. The four zeros are the resource limits in array form.
  EXPECT_EQ(from_value<TrustPosture>(R"({"level":"Full","constraints":)" + kDims +
                                     R"(,"resource_limits":[0,0,0,0],"capabilities":[{"LlmCall":null}]})"),
            "ok");
  EXPECT_EQ(from_value<TrustPosture>(R"({"level":"Full","constraints":)" + kDims +
                                     R"(,"resource_limits":[0,0,0,0],"capabilities":[{"LlmCall":1}]})"),
            "invalid type: integer `1`, expected unit");
  EXPECT_EQ(from_value<TrustPosture>(R"({"level":"Full","constraints":)" + kDims +
                                     R"(,"resource_limits":[0,0,0,0],"capabilities":[{}]})"),
            "invalid value: map, expected map with a single key");
}

}  // namespace
}  // namespace rudivir::qorv
