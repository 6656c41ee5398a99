// The JSON forms of the trust records, read from text and from parsed values.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_text.h"
#include "core/record.h"
#include "qorv/constraint_envelope.h"
#include "qorv/dimensions.h"
#include "qorv/gradient_thresholds.h"
#include "qorv/ledger_entry.h"
#include "qorv/lineage_records.h"
#include "qorv/multi_sig.h"
#include "qorv/reasoning_trace.h"
#include "qorv/value_reader.h"

namespace rudivir::qorv {
namespace {

// Angle brackets keep this marker apart from the reader messages, so a table can list accepted
// inputs and error texts in the same column.
constexpr std::string_view kOk = "<ok>";

template <class T>
std::string from_value(std::string_view json) {
  auto value = core::JsonText::parse(json);
  EXPECT_TRUE(value.has_value()) << json;
  if (!value) return "<bad fixture>";
  auto out = record_from_value<T>(*value);
  return out ? std::string(kOk) : out.error();
}

// The message of a read from text, without its position.
template <class T>
std::string from_text(std::string_view json) {
  // A parsed value has no line or column to report, so dropping the position here is what lets one
  // expected text serve both sources.
  auto out = core::record_from_json<T>(json);
  return out ? std::string(kOk) : out.error().message;
}

template <class T>
T read_ok(std::string_view json) {
  // A failed read marks the test as failed but does not stop it: the caller gets a default T and
  // later checks may fail in turn, so the first failure is the one to look at. T must be default
  // constructible.
  auto out = core::record_from_json<T>(json);
  EXPECT_TRUE(out.has_value()) << json << ": " << (out ? "" : out.error().to_string());
  return out ? std::move(*out) : T{};
}

// Both sources agree on the message.
template <class T>
void expect_both(std::string_view json, std::string_view message) {
  // This works where the two sources stop at the same fault. An array that is too long is an
  // exception: the parsed value reports its full length, while the text reader complains of
  // trailing characters.
  EXPECT_EQ(from_value<T>(json), message) << json;
  EXPECT_EQ(from_text<T>(json), message) << json;
}

// 64 repetitions of ab make 128 hex digits, or 64 bytes. The letters matter: without them the
// upper-case variant built from this text would test nothing.
const std::string kSig = [] {
  std::string s;
  for (int i = 0; i < 64; ++i) s += "ab";
  return s;
}();

// Gives a JSON array of n zeros. Dropping its first character lets a caller put another element in
// front: "[256," and the rest of 31 zeros make 32 elements, of which just the first is bad.
std::string zeros(int n) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) s += i ? ",0" : "0";
  return s + "]";
}

// The token limit is the largest u64, which a double cannot hold exactly, so a trip through
// floating point would show up. The keys allowed_tools and reasoning_required are left out so that
// their defaults can be tested.
const std::string kDims =
    R"({"allow_network":true,"allow_filesystem":false,"allow_code_execution":false,"allow_state_mutation":false,"allow_delegation":true,"max_context_tokens":18446744073709551615})";
const std::string kLimits = R"({"max_llm_calls":10,"max_tool_calls":5,"max_total_tokens":1000,"max_execution_secs":60})";

// A delegation record with its twelve leading keys; `extra` adds or overrides keys.
std::string delegation(std::string_view extra = "", std::string_view drop = "") {
  std::vector<std::pair<std::string, std::string>> keys = {
      {"delegation_id", R"("6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b")"},
      {"delegator", R"("org")"},
      {"delegate", R"("agent-1")"},
      {"capabilities", R"(["LlmCall","FileRead"])"},
      {"constraints", kDims},
      {"resource_limits", kLimits},
      {"scope", R"({"domain":"finance","operations":["read"]})"},
      {"created_at", R"("2026-01-15T10:30:00Z")"},
      {"revoked", "false"},
      {"signature", "\"" + kSig + "\""},
  };
  std::string out = "{";
  for (const auto& [k, v] : keys) {
    // Neither argument checks the other: extra is appended as it stands, so replacing a key takes
    // both, the old name in drop and the new pair in extra. Without drop the object would carry
    // the key twice.
    if (k == drop) continue;
    if (out.size() > 1) out += ",";
    out += "\"" + k + "\":" + v;
  }
  if (!extra.empty()) out += "," + std::string(extra);
  return out + "}";
}

// Positions follow the record's field order, and n says how many are written. The list holds 21
// values: twelve leading ones, nulls up to index 18, v2-complete at 19 and a null at 20, one past
// the record's 20 fields. So n must not exceed 21.
std::string delegation_array(int n) {
  std::vector<std::string> values = {R"("6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b")",
                                     R"("org")",
                                     R"("agent-1")",
                                     R"([])",
                                     kDims,
                                     kLimits,
                                     R"({"domain":"d","operations":[]})",
                                     R"("2026-01-15T10:30:00Z")",
                                     "null",
                                     "false",
                                     "\"" + kSig + "\"",
                                     "null"};
  while (values.size() < 19) values.push_back("null");
  values.push_back(R"("v2-complete")");
  values.push_back("null");
  std::string out = "[";
  for (int i = 0; i < n; ++i) out += (i ? "," : "") + values[static_cast<std::size_t>(i)];
  return out + "]";
}

TEST(DimensionFormsTest, ReadErrorsFollowTheFieldTables) {
  // With several required fields missing, the first in field order is reported; supplying
  // rate_limits moves the message on to blackout_periods.
  expect_both<TemporalConstraints>("{}", "missing field `rate_limits`");
  expect_both<TemporalConstraints>(R"({"rate_limits":[]})", "missing field `blackout_periods`");
  expect_both<RateLimit>(R"({"operation":"x","max_count":1,"window_seconds":2,"note":1})",
                         "unknown field `note`, expected one of `operation`, `max_count`, `window_seconds`");
  expect_both<TransactionValueConstraint>(R"({"x":1})",
                                          "unknown field `x`, expected `max_cents` or `approval_threshold_cents`");
  const std::string base = R"({"data_classifications":["secret"],"pii_handling":"none","allowed_data_sources":[],"denied_data_sources":[],"max_data_retention_days":)";
  // The base text stops right before the number. 4294967295 is the largest u32, so it passes and
  // one more fails; a negative integer counts as a bad value, not as a bad type.
  expect_both<DataAccessConstraints>(base + "-1}", "invalid value: integer `-1`, expected u32");
  expect_both<DataAccessConstraints>(base + "4294967296}", "invalid value: integer `4294967296`, expected u32");
  expect_both<DataAccessConstraints>(base + "4294967295}", kOk);
  expect_both<DataAccessConstraints>(
      R"({"data_classifications":[],"pii_handling":"Encrypted","allowed_data_sources":[],"denied_data_sources":[]})",
      "unknown variant `Encrypted`, expected one of `none`, `anonymized`, `pseudonymized`, `encrypted`, `full_access`");
  // An empty array is not taken as an empty map, even though a struct such as OperatingHours may
  // be given as an array.
  expect_both<OperationalConstraints>(
      R"({"allowed_operations":[],"denied_operations":[],"resource_limits":[],"require_approval_for":[]})",
      "invalid type: sequence, expected a map");
  expect_both<OperatingHours>(R"(["UTC",[]])", kOk);
  expect_both<OperatingHours>(R"(["UTC"])", "invalid length 1, expected struct OperatingHours with 2 elements");
  EXPECT_EQ(from_value<OperatingHours>(R"(["UTC",[],1])"), "invalid length 3, expected fewer elements in array");
  EXPECT_EQ(from_text<OperatingHours>(R"(["UTC",[],1])"), "trailing characters");
  expect_both<RateLimit>(R"("x")", "invalid type: string \"x\", expected struct RateLimit");
}

TEST(DimensionFormsTest, WritersKeepTableOrderAndTheirAbsentForms) {
  // The input leaves out cumulative_period and transaction_value, and both read as absent, yet
  // they are written differently: the first as null, the second not at all.
  auto fin = read_ok<FinancialConstraints>(
      R"({"max_transaction_cents":0,"max_cumulative_cents":0,"approval_threshold_cents":0,"allowed_currencies":[],"spending_allowed":false})");
  EXPECT_FALSE(fin.cumulative_period);
  EXPECT_FALSE(fin.transaction_value);
  EXPECT_EQ(core::record_to_json(fin),
            R"({"max_transaction_cents":0,"max_cumulative_cents":0,"cumulative_period":null,"approval_threshold_cents":0,"allowed_currencies":[],"spending_allowed":false})");

  auto temporal = read_ok<TemporalConstraints>(R"({"rate_limits":[],"blackout_periods":[{"start_time":"01:00","end_time":"02:00"}],"circuit_window_seconds":30})");
  ASSERT_TRUE(temporal.circuit_window_seconds);
  EXPECT_EQ(*temporal.circuit_window_seconds, 30.0);
  // Clearing the field shows that an absent circuit_window_seconds is dropped from the output,
  // while operating_hours and max_duration_seconds stay as null.
  temporal.circuit_window_seconds.reset();
  EXPECT_EQ(core::record_to_json(temporal),
            R"({"operating_hours":null,"max_duration_seconds":null,"rate_limits":[],"blackout_periods":[{"day_of_week":null,"start_time":"01:00","end_time":"02:00"}]})");

  // A repeated key inside this map is no error, unlike the repeated struct field tested further
  // down: the last b wins with 3, and the keys come out sorted.
  auto ops = read_ok<OperationalConstraints>(
      R"({"allowed_operations":[],"denied_operations":[],"resource_limits":{"b":2,"a":1,"b":3},"require_approval_for":[]})");
  EXPECT_EQ(core::record_to_json(ops),
            R"({"allowed_operations":[],"denied_operations":[],"resource_limits":{"a":1,"b":3},"max_concurrent_operations":null,"require_approval_for":[]})");
}

TEST(EnvelopeFormTest, RequiredKeysUnknownKeysAndArrayLengths) {
  const std::string six =
      R"({"envelope_id":"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b","version":"1","issued_at":"2026-01-15T12:30:00+02:00","issuer":"org","subject":{"subject_type":"Agent","id":"a"},"dimensions":{}})";
  auto env = read_ok<ConstraintEnvelope>(six);
  // 12:30 at +02:00 is 10:30 UTC on 2026-01-15, the instant 1768473000.
  EXPECT_EQ(env.issued_at, (core::Timestamp{1768473000, 0}));
  EXPECT_EQ(env.dimensions, Dimensions{});
  EXPECT_FALSE(env.signature);
  EXPECT_FALSE(env.posture_ceiling);

  std::string with = six;
  // Taking off the closing brace leaves an open object to which each case adds its own member and
  // brace.
  with.pop_back();
  expect_both<ConstraintEnvelope>(with + R"(,"note":1})",
                                  "unknown field `note`, expected one of `envelope_id`, `version`, `issued_at`, "
                                  "`expires_at`, `issuer`, `subject`, `dimensions`, `chain_ref`, `context`, "
                                  "`reasoning_trace`, `signed_by`, `signed_at`, `signature`, `gradient_thresholds`, "
                                  "`posture_ceiling`");
  // The outer envelope is closed, but the subject and the dimensions inside it skip unknown keys.
  expect_both<Subject>(R"({"subject_type":"Agent","id":"a","note":1})", kOk);
  expect_both<Dimensions>(R"({"note":1,"financial":null})", kOk);
  expect_both<ConstraintEnvelope>(R"({"envelope_id":"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b","version":"1","issued_at":"2026-01-15T10:30:00Z","dimensions":{}})",
                                  "missing field `issuer`");

  const std::pair<std::string_view, std::string_view> postures[] = {
      {R"("tool")", kOk}, {R"({"delegating":null})", kOk},
      {R"("Tool")", "unknown variant `Tool`, expected one of `PseudoAgent`, `pseudo`, `pseudo_agent`, `Supervised`, "
                    "`supervised`, `tool`, `SharedPlanning`, `shared_planning`, `ContinuousInsight`, `autonomous`, "
                    "`continuous_insight`, `Delegated`, `delegated`, `delegating`"}};
  for (const auto& [posture, message] : postures) expect_both<ConstraintEnvelope>(with + ",\"posture_ceiling\":" + std::string(posture) + "}", message);
  // The name delegating is an alias, so the resulting value is checked as well as the absence of
  // an error. A one-key map from the name to null is another way to write the variant.
  EXPECT_EQ(read_ok<ConstraintEnvelope>(with + R"(,"posture_ceiling":{"delegating":null}})").posture_ceiling,
            governance::PostureLevel::Delegated);

  const std::string nine =
      R"(["6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b","1","2026-01-15T10:30:00Z",null,"org",["Agent","a",null],[null,null,null,null,null],null,null)";
  // In array form the first nine elements are needed, even chain_ref and context, which an object
  // may omit; the last six may be left off. With eight given, the reported length is 8, the index
  // of the first missing one.
  expect_both<ConstraintEnvelope>(nine + "]", kOk);
  expect_both<ConstraintEnvelope>(
      R"(["6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b","1","2026-01-15T10:30:00Z",null,"org",["Agent","a",null],[null,null,null,null,null],null])",
      "invalid length 8, expected struct ConstraintEnvelope with 15 elements");

  // An empty array and null are distinct: one is a present signature of no bytes, the other no
  // signature.
  EXPECT_EQ(read_ok<ConstraintEnvelope>(with + R"(,"signature":[]})").signature, std::vector<std::uint8_t>{});
  EXPECT_FALSE(read_ok<ConstraintEnvelope>(with + R"(,"signature":null})").signature);

  std::string scope;
  write_delegation_scope(DelegationScope{"d", {}, std::nullopt}, scope);
  EXPECT_EQ(scope, R"({"domain":"d","operations":[],"max_financial_cents":null})");
}

TEST(FieldFormsTest, SignaturesDigestsAndThresholds) {
  struct Case {
    std::string json;
    std::string_view message;
  };
  std::string bad_fourth = kSig;
  // Index 3 is the second digit of the pair that starts at 2, and the message names the start of
  // the pair. The plus sign below has its own case because number parsers often accept a leading
  // sign.
  bad_fourth[3] = 'g';
  std::string plus = kSig;
  plus[0] = '+';
  std::string upper = kSig;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  const Case signatures[] = {
      {"\"" + kSig.substr(1) + "\"", "expected 128 hex chars, got 127"},
      {"\"" + bad_fourth + "\"", "invalid hex at position 2: invalid digit found in string"},
      {"\"" + plus + "\"", "invalid hex at position 0: invalid digit found in string"},
      {"\"" + upper + "\"", kOk},
      {"12", "invalid type: integer `12`, expected a string"},
  };
  for (const Case& c : signatures) {
    std::string record = R"({"signer_public_key":")" + std::string(64, 'a') + R"(","signature":)" + c.json + "}";
    expect_both<MultiSigEntry>(record, c.message);
  }

  // Digests are arrays of exactly 32 numbers, not hex strings like signatures. Integers out of
  // range, such as 256 and -1, are called invalid values, while the fraction 1.5 is an invalid
  // type.
  const Case digests[] = {
      {zeros(31), "invalid length 31, expected an array of length 32"},
      {"[256," + zeros(31).substr(1), "invalid value: integer `256`, expected u8"},
      {"[-1," + zeros(31).substr(1), "invalid value: integer `-1`, expected u8"},
      {"[1.5," + zeros(31).substr(1), "invalid type: floating point `1.5`, expected u8"},
      {"\"00\"", "invalid type: string \"00\", expected an array of length 32"},
      {zeros(32), kOk},
  };
  for (const Case& c : digests) {
    std::string entry = R"({"entry_id":"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b","sequence":1,"entry_hash":)" + c.json +
                        R"(,"content":{"Evidence":1},"timestamp":"2026-01-15T10:30:00Z"})";
    expect_both<LedgerEntry>(entry, c.message);
  }
  // Checked from a parsed value alone, because the message needs the full count of 33, and a text
  // read stops at the extra element.
  EXPECT_EQ(from_value<LedgerEntry>(R"({"entry_id":"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b","sequence":1,"entry_hash":)" +
                                    zeros(33) + R"(,"content":{"Evidence":1},"timestamp":"2026-01-15T10:30:00Z"})"),
            "invalid length 33, expected fewer elements in array");

  // Equal thresholds pass, so the order is not strict, and the fourth value is optional. The case
  // with -0.1 and 2 breaks three rules, a negative value, one above 1.0 and flag above hold, and
  // reports the negative one. Field types are settled before values are compared, so a string
  // gives a plain type error.
  const Case thresholds[] = {
      {R"({"auto_approve":0.2,"flag":0.5,"hold":0.8})", kOk},
      {"[0.2,0.5,0.8]", kOk},
      {"[0.3,0.3,0.3]", kOk},
      {"[0.2,0.5]", "invalid length 2, expected struct GradientThresholdsUnchecked with 4 elements"},
      {R"({"auto_approve":0.9,"flag":0.5,"hold":0.8})",
       "delegation constraint violation: auto_approve (0.9) must be <= flag (0.5)"},
      {R"({"auto_approve":0.2,"flag":0.5,"hold":2})",
       "delegation constraint violation: gradient threshold 'hold' exceeds 1.0: 2"},
      {R"({"auto_approve":-0.1,"flag":2,"hold":0.8})",
       "delegation constraint violation: gradient threshold 'auto_approve' is negative: -0.1"},
      {R"({"auto_approve":0.2,"flag":0.5,"hold":0.8,"confidence_threshold":1.5})",
       "delegation constraint violation: confidence_threshold (1.5) must be in [0.0, 1.0]"},
      {R"({"auto_approve":0.2,"flag":0.9,"hold":0.8})", "delegation constraint violation: flag (0.9) must be <= hold (0.8)"},
      {R"({"flag":0.5})", "missing field `auto_approve`"},
      {R"({"auto_approve":"x","flag":0.5,"hold":0.8})", "invalid type: string \"x\", expected f64"},
      {"true", "invalid type: boolean `true`, expected struct GradientThresholdsUnchecked"},
  };
  for (const Case& c : thresholds) expect_both<GradientThresholds>(c.json, c.message);

  const Case stamps[] = {
      {R"({"tsa_response":[],"tsa_url":"u","verified":false})", kOk},
      {R"({"tsa_response":[],"tsa_url":"u"})", "missing field `verified`"},
      {R"({"tsa_response":[],"tsa_url":"u","verified":false,"note":1})", kOk},
      {R"([[],"u"])", "invalid length 2, expected struct Rfc3161Timestamp with 3 elements"},
  };
  for (const Case& c : stamps) expect_both<Rfc3161Timestamp>(c.json, c.message);
  // The missing tsa_response and verified go unreported: the repeated key stops the read first.
  EXPECT_EQ(from_text<Rfc3161Timestamp>(R"({"tsa_url":"u","tsa_url":"v"})"), "duplicate field `tsa_url`");
}

TEST(ReasoningTraceFormTest, ReadsWritesAndRefuses) {
  const std::string five =
      R"({"decision":"d","rationale":"r","confidentiality":"Secret","confidence_bps":9000,"timestamp":"2026-01-15T12:00:00.5+02:00","notes":[1]})";
  auto trace = read_ok<ReasoningTrace>(five);
  EXPECT_TRUE(trace.alternatives_considered.empty());
  EXPECT_FALSE(trace.methodology);
  // The foreign notes member is gone, empty lists and an absent methodology are left out, and the
  // time is turned into UTC: 12:00:00.5 at +02:00 becomes 10:00:00.500Z, with three fraction
  // digits.
  EXPECT_EQ(core::record_to_json(trace),
            R"({"decision":"d","rationale":"r","confidentiality":"Secret","confidence_bps":9000,"timestamp":"2026-01-15T10:00:00.500Z"})");
  expect_both<ReasoningTrace>(R"({"decision":"d","rationale":"r","confidentiality":"top_secret","confidence_bps":1,"timestamp":"2026-01-15T10:00:00Z"})",
                              "unknown variant `top_secret`, expected one of `Public`, `Restricted`, `Confidential`, `Secret`, `TopSecret`");
  expect_both<ReasoningTrace>(R"({"decision":"d","rationale":"r","confidentiality":"Public","confidence_bps":65536,"timestamp":"2026-01-15T10:00:00Z"})",
                              "invalid value: integer `65536`, expected u16");
  expect_both<ReasoningTrace>(R"({"decision":"d","rationale":"r","confidentiality":"Public","confidence_bps":65535,"timestamp":"yesterday"})",
                              "input contains invalid characters");
  // The length in the message is the index of the first required element that is missing, not the
  // number given. Elements 3 to 5 may be absent, so three elements get past them and fail at
  // confidence_bps, index 6, which is why three and six both report 6.
  const std::pair<std::string_view, std::string_view> arrays[] = {
      {R"(["d","r"])", "invalid length 2, expected struct ReasoningTrace with 8 elements"},
      {R"(["d","r","Public"])", "invalid length 6, expected struct ReasoningTrace with 8 elements"},
      {R"(["d","r","Public",[],[],null])", "invalid length 6, expected struct ReasoningTrace with 8 elements"},
      {R"(["d","r","Public",[],[],null,5])", "invalid length 7, expected struct ReasoningTrace with 8 elements"},
      {R"(["d","r","Public",[],[],null,5,"2026-01-15T10:00:00Z"])", kOk},
  };
  for (const auto& [json, message] : arrays) expect_both<ReasoningTrace>(json, message);
  expect_both<EvidenceReference>(R"(["log","ref"])", kOk);
}

// 64 hex digits whose last byte is `i`.
std::string hex_key(int i) {
  static constexpr char kDigits[] = "0123456789abcdef";
  return std::string(62, '0') + kDigits[(i >> 4) & 15] + kDigits[i & 15];
}

// With twice set, each signer is the key for 1, which leaves duplication as the one fault in an
// otherwise valid policy.
std::string policy(int threshold, int keys, bool twice = false) {
  std::string out = "{\"threshold\":" + std::to_string(threshold) + ",\"authorized_signers\":[";
  for (int i = 0; i < keys; ++i) out += (i ? ",\"" : "\"") + hex_key(twice ? 1 : i) + "\"";
  return out + "]}";
}

TEST(MultiSigFormTest, PolicyChecksAndBundleKeys) {
  // Threshold 40 with 33 signers breaks two rules and reports the signer count, so that check
  // comes before the comparison of threshold and count.
  const std::pair<std::string, std::string_view> policies[] = {
      {policy(0, 2), "multi-sig error: threshold must be at least 1"},
      {policy(40, 33), "multi-sig error: too many signers: 33 (max 32)"},
      {policy(4, 3), "multi-sig error: threshold 4 exceeds number of signers 3"},
      {policy(1, 2, true), "multi-sig error: duplicate signer in policy"},
      {R"({"threshold":-1,"authorized_signers":[]})", "invalid value: integer `-1`, expected usize"},
      {R"({"authorized_signers":[]})", "missing field `threshold`"},
      {policy(2, 3), kOk},
  };
  for (const auto& [json, message] : policies) EXPECT_EQ(from_value<MultiSigPolicy>(json), message) << json;

  const std::string entry = R"({"signer_public_key":")" + hex_key(7) + R"(","signature":")" + kSig + R"("})";
  // The hash can fail in several ways: 63 digits cannot form whole bytes, 62 make just 31 bytes,
  // and 60 letters followed by zz put the first bad character at position 60.
  const std::pair<std::string, std::string_view> bundles[] = {
      {R"({"payload_hash":")" + std::string(63, 'a') + R"(","signatures":[]})", "Odd number of digits"},
      {R"({"payload_hash":")" + std::string(62, 'a') + R"(","signatures":[]})", "expected 32 bytes, got 31"},
      {R"({"payload_hash":")" + std::string(60, 'a') + R"(zz","signatures":[]})", "Invalid character 'z' at position 60"},
      {R"({"payload_hash":")" + std::string(64, 'A') + R"(","signatures":[]})", kOk},
      {R"({"signatures":[]})", "missing field `payload_hash`"},
      {R"({"payload_hash":")" + std::string(64, 'a') + R"(","signatures":[)" + entry + "]}", kOk},
  };
  for (const auto& [json, message] : bundles) EXPECT_EQ(from_value<MultiSigBundle>(json), message) << json;
  // Upper-case hex is accepted on input but comes back in lower case, so a bundle's text may
  // change across a read and a write.
  auto bundle = read_ok<MultiSigBundle>(R"({"payload_hash":")" + std::string(64, 'A') + R"(","signatures":[]})");
  EXPECT_EQ(core::record_to_json(bundle), R"({"payload_hash":")" + std::string(64, 'a') + R"(","signatures":[]})");
  auto checked = read_ok<MultiSigPolicy>(policy(2, 3));
  EXPECT_EQ(core::record_to_json(checked), policy(2, 3));
}

TEST(LedgerEntryFormTest, ContentTrustBlocksAndDigests) {
  // Kept without outer braces so that a test can add a foreign member. The trust_level uses the
  // map form of an enumeration and the posture level the string form, which puts both through one
  // read.
  const std::string block_keys =
      R"("block_id":"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b","parent_hash":)" + zeros(32) +
      R"(,"agent_id":"a","posture":{"level":"Supervised","constraints":)" + kDims + R"(,"resource_limits":)" + kLimits +
      R"(,"capabilities":[]},"trust_level":{"Autonomous":null},"constraints":)" + kDims +
      R"(,"issued_by":"org","issued_at":"2026-01-15T10:30:00Z","payload_hash":)" + zeros(32) + R"(,"signature":")" +
      kSig + "\"";
  auto entry_with = [](std::string content, std::string extra = "") {
    return R"({"entry_id":"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b","sequence":7,"entry_hash":)" + zeros(32) +
           R"(,"content":)" + content + extra + R"(,"timestamp":"2026-01-15T10:30:00Z"})";
  };
  auto entry = read_ok<LedgerEntry>(entry_with("{\"TrustBlock\":{" + block_keys + ",\"note\":[1]}}"));
  const auto& block = std::get<TrustBlock>(entry.content);
  EXPECT_EQ(block.trust_level, TrustPostureLevel::Autonomous);
  EXPECT_FALSE(block.expires_at || block.rfc3161_timestamp || block.reasoning_trace || block.reasoning_trace_hash ||
               block.reasoning_signature || block.posture_hash);
  EXPECT_FALSE(entry.prev_entry_hash);

  // Written: every entry key, the block's first twelve keys with nulls, the u64 maximum intact.
  const std::string written = core::record_to_json(entry);
  EXPECT_NE(written.find(R"("prev_entry_hash":null)"), std::string::npos);
  // Absent optional fields are treated in two ways: expires_at and rfc3161_timestamp are written
  // as null, but the braces close right after the latter, so the reasoning fields and posture_hash
  // are omitted.
  EXPECT_NE(written.find(R"("expires_at":null,"payload_hash")"), std::string::npos);
  EXPECT_NE(written.find(R"("rfc3161_timestamp":null}})"), std::string::npos);
  EXPECT_NE(written.find("18446744073709551615"), std::string::npos);
  // Once written, the text is a fixed point: reading and writing it again gives the same bytes.
  EXPECT_EQ(core::record_to_json(read_ok<LedgerEntry>(written)), written);

  // Free-form content keeps its numbers as given, with 1.0 not shortened to 1 and the largest u64
  // intact, but its keys are sorted, so a comes before z.
  auto decision = read_ok<LedgerEntry>(entry_with(R"({"PolicyDecision":{"z":18446744073709551615,"a":[1.0,-2]}})"));
  EXPECT_EQ(std::get<PolicyDecisionContent>(decision.content).value.text(), R"({"a":[1.0,-2],"z":18446744073709551615})");

  // The last case lacks both sequence and content; sequence is reported as the earlier field.
  // Evidence accepts a plain string here and a number elsewhere in these tests.
  const std::pair<std::string, std::string_view> cases[] = {
      {entry_with(R"("TrustBlock")"), "invalid type: unit variant, expected newtype variant"},
      {entry_with(R"({"Audit":1})"), "unknown variant `Audit`, expected one of `Evidence`, `TrustBlock`, `PolicyDecision`"},
      {entry_with(R"({"Evidence":"x"})"), kOk},
      {R"({"entry_id":"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b","sequence":1,"entry_hash":)" + zeros(32) +
           R"(,"content":{"Evidence":1}})",
       "missing field `timestamp`"},
      {R"({"entry_id":"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b","entry_hash":)" + zeros(32) +
           R"(,"timestamp":"2026-01-15T10:30:00Z"})",
       "missing field `sequence`"},
  };
  for (const auto& [json, message] : cases) expect_both<LedgerEntry>(json, message);

  // A parsed value judges an enumeration's shape before its name.
  const std::string posture = std::string(R"({"constraints":)") + kDims + R"(,"resource_limits":)" + kLimits +
                              R"(,"capabilities":[],"level":)";
  // The fragment ends at level, so each check supplies just that value and the closing brace. Two
  // names in one map fail on the number of keys, even though either name alone would be a
  // candidate.
  EXPECT_EQ(from_value<TrustPosture>(posture + "null}"), "invalid type: null, expected string or map");
  EXPECT_EQ(from_value<TrustPosture>(posture + R"({"Full":null,"Untrusted":null}})"),
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(from_value<TrustPosture>(posture + R"({"Full":null}})"), kOk);

  auto dims = read_ok<ConstraintDimensions>(kDims);
  EXPECT_FALSE(dims.reasoning_required);
  EXPECT_FALSE(dims.allowed_tools);
  EXPECT_EQ(core::record_to_json(dims), kDims.substr(0, kDims.size() - 1) + R"(,"allowed_tools":null,"reasoning_required":false})");
  expect_both<ConstraintDimensions>(R"({"allow_network":true,"allow_filesystem":false,"allow_code_execution":false,"allow_state_mutation":false,"max_context_tokens":1})",
                                    "missing field `allow_delegation`");
  expect_both<ResourceLimits>(R"({"max_llm_calls":-1})", "invalid value: integer `-1`, expected u64");
  expect_both<ResourceLimits>(R"({"max_llm_calls":1.5})", "invalid type: floating point `1.5`, expected u64");
}

TEST(LineageRecordFormTest, ValueReadersFollowByteOrderAndTheirTables) {
  auto record = record_from_value<DelegationRecord>(*core::JsonText::parse(delegation()));
  ASSERT_TRUE(record) << record.error();
  // With no signing_payload_version key the record reads as V1Legacy, so a record meant for
  // another version has to say so.
  EXPECT_EQ(record->signing_payload_version, SigningPayloadVersion::V1Legacy);
  EXPECT_FALSE(record->expires_at || record->parent_delegation_id || record->multi_sig_policy || record->dimension_scope);

  auto with_scope = record_from_value<DelegationRecord>(
      *core::JsonText::parse(delegation(R"("dimension_scope":["temporal","financial","temporal"])")));
  ASSERT_TRUE(with_scope) << with_scope.error();
  // The names are kept as a set: the repeated temporal collapses and the input order is lost,
  // leaving two entries.
  EXPECT_EQ(*with_scope->dimension_scope, (std::set<DimensionName>{DimensionName::Financial, DimensionName::Temporal}));

  // Two wrong keys: capabilities sorts before created_at, so it is the one reported.
  std::string admin_and_yesterday = delegation(R"("created_at":"yesterday")", "created_at");
  // 22 is the length of the capabilities array being replaced, so this count must change together
  // with the fixture in delegation.
  admin_and_yesterday.replace(admin_and_yesterday.find(R"(["LlmCall","FileRead"])"), 22, R"(["Admin"])");
  // Twelve array elements are enough, since the later fields take defaults; 21 is one more than
  // the record has. Unknown keys such as note and alg_id are skipped in a delegation.
  const std::pair<std::string, std::string_view> cases[] = {
      {delegation("", "delegator"), "missing field `delegator`"},
      {admin_and_yesterday,
       "unknown variant `Admin`, expected one of `LlmCall`, `ToolCall`, `ExternalApiCall`, `FileRead`, `FileWrite`, "
       "`DatabaseRead`, `DatabaseWrite`, `Delegation`, `CodeExecution`, `TrustManagement`"},
      {delegation(R"("revoked":"yes")", "revoked"), "invalid type: string \"yes\", expected a boolean"},
      {delegation(R"("delegator":null)", "delegator"), "invalid type: null, expected a string"},
      {delegation(R"("note":1,"alg_id":"x")"), kOk},
      {delegation_array(12), kOk},
      {delegation_array(11), "invalid length 11, expected struct DelegationRecord with 20 elements"},
      {delegation_array(21), "invalid length 21, expected fewer elements in array"},
      {R"("x")", "invalid type: string \"x\", expected struct DelegationRecord"},
  };
  for (const auto& [json, message] : cases) EXPECT_EQ(from_value<DelegationRecord>(json), message) << json;

  const std::string event =
      R"({"event_id":"e","timestamp":"2026-01-15T10:30:00Z","actor":"a","action":"x","resource":"r","outcome":"held","prev_hash":null,"parent_anchor_id":null,"duration_ms":18446744073709551615,"metadata":{}})";
  // Just three elements are given, yet 5 is reported: elements 3 and 4 have defaults, so the first
  // missing required one is index 5. Six elements move the fault to index 6.
  EXPECT_EQ(from_value<AuditAnchor>(R"(["qorv-v1",)" + event + R"(,"x"])"),
            "invalid length 5, expected struct AuditAnchor with 7 elements");
  EXPECT_EQ(from_value<AuditAnchor>(R"(["qorv-v1",)" + event + R"(,"x","y","z","k"])"),
            "invalid length 6, expected struct AuditAnchor with 7 elements");
  // The event inside the anchor is closed as well; its final brace is cut off to slip in the extra
  // key.
  EXPECT_EQ(from_value<AuditAnchor>(R"({"alg_id":"qorv-v1","event":)" + event.substr(0, event.size() - 1) +
                                    R"(,"extra":1},"signer_public_key":"k","signature":")" + kSig + "\"}"),
            "unknown field `extra`, expected one of `event_id`, `timestamp`, `actor`, `action`, `resource`, `outcome`, "
            "`prev_hash`, `parent_anchor_id`, `duration_ms`, `metadata`");
  EXPECT_EQ(from_value<GenesisRecord>(R"("x")"), "invalid type: string \"x\", expected struct GenesisRecord");

  const std::string genesis = std::string(R"({"alg_id":"qorv-v1","org_id":"o","public_key_hex":"k","created_at":"2026-01-15T10:30:00Z","capabilities":["FileRead","FileRead"],"constraints":)") +
                              kDims + R"(,"metadata":{"k":"v"},"signer_public_key":"k","signature":")" + kSig + "\"}";
  // Acceptance here is about form: the signer key is the single letter k, which is no real public
  // key. A capability listed twice is accepted too.
  EXPECT_EQ(from_value<GenesisRecord>(genesis), kOk);
  std::string bad_meta = genesis;
  bad_meta.replace(bad_meta.find(R"({"k":"v"})"), 9, R"({"k":1})");
  EXPECT_EQ(from_value<GenesisRecord>(bad_meta), "invalid type: integer `1`, expected a string");
  std::string empty_alg = genesis;
  // The search returns the first match, which is the alg_id value because that key leads the
  // object. The messages show that the token is judged as part of reading the record.
  empty_alg.replace(empty_alg.find("qorv-v1"), 7, "");
  EXPECT_EQ(from_value<GenesisRecord>(empty_alg), "alg_id must be a non-empty string, got empty string");
  std::string reserved = genesis;
  reserved.replace(reserved.find("qorv-v1"), 7, "qorv-v2");
  EXPECT_EQ(from_value<GenesisRecord>(reserved),
            "unsupported-algorithm: \"qorv-v2\" is reserved-unregistered; active tokens are [\"qorv-v1\"]");

  const std::string envelope =
      R"({"envelope_id":"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b","version":"1","issued_at":"2026-01-15T10:30:00Z","issuer":"org","subject":{"subject_type":"Agent","id":"a"},"dimensions":{}})";
  // Splices a delegation list into an otherwise valid chain, so a reported fault must come from
  // that list.
  auto chain = [&](std::string delegations) {
    return R"({"alg_id":"qorv-v1","agent_id":"a","genesis":)" + genesis + R"(,"delegations":)" + delegations +
           R"(,"envelope":)" + envelope + R"(,"attestations":[],"audit_anchors":[]})";
  };
  EXPECT_EQ(from_value<TrustLineageChain>(chain("[]")), kOk);
  // One bad record fails the whole chain, and the message is the inner one, without saying which
  // record it was in.
  EXPECT_EQ(from_value<TrustLineageChain>(chain("[" + delegation() + "," + delegation("", "revoked") + "]")),
            "missing field `revoked`");
}

}  // namespace
}  // namespace rudivir::qorv
