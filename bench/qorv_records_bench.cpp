// Reading and writing trust records: the constraint envelope, a delegation record and a
// ledger entry holding a trust block, from JSON text, from a parsed JSON value, and to
// text. bench/qorv_records_bench.py runs this beside the same records as pydantic models.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "core/json_text.h"
#include "core/record.h"
#include "qorv/constraint_envelope.h"
#include "qorv/ledger_entry.h"
#include "qorv/lineage_records.h"
#include "qorv/value_reader.h"

namespace {

using namespace rudivir;

// 128 hex digits are the length of a 64-byte signature in hex. It signs nothing, because these
// benchmarks only convert records. Like kDims and kLimits, it must stay above the documents built
// from it, since constants of one file are initialised in the order they are defined.
const std::string kSig = std::string(128, 'a');
// Writes a hash as a JSON array of 32 numbers. The opening "[0" is already the first element, so
// the loop starts at 1 and adds the other 31, each with its comma in front; no trailing comma is
// left.
std::string zeros32() {
  std::string s = "[0";
  for (int i = 1; i < 32; ++i) s += ",0";
  return s + "]";
}
const std::string kDims =
    R"({"allow_network":true,"allow_filesystem":false,"allow_code_execution":false,"allow_state_mutation":false,"allow_delegation":true,"max_context_tokens":100000,"allowed_tools":["search","read"],"reasoning_required":false})";
const std::string kLimits = R"({"max_llm_calls":10,"max_tool_calls":5,"max_total_tokens":1000,"max_execution_secs":60})";

// Holds nested objects, filled and empty arrays, numbers, booleans and two nulls, so one document
// takes the reader through each of these shapes.
const std::string kEnvelope =
    R"({"envelope_id":"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b","version":"1.0","issued_at":"2026-01-15T10:30:00Z","expires_at":"2026-02-15T10:30:00Z","issuer":"org","subject":{"subject_type":"Agent","id":"agent-1","name":"Agent One"},"dimensions":{"financial":{"max_transaction_cents":10000,"max_cumulative_cents":50000,"cumulative_period":"day","approval_threshold_cents":5000,"allowed_currencies":["EUR","USD"],"spending_allowed":true},"operational":{"allowed_operations":["read","write"],"denied_operations":["delete"],"resource_limits":{"cpu":4,"memory":8192},"max_concurrent_operations":3,"require_approval_for":["deploy"]},"temporal":{"operating_hours":{"timezone":"UTC","windows":[{"day_of_week":["mon","tue"],"start_time":"09:00","end_time":"17:00"}]},"max_duration_seconds":3600,"rate_limits":[{"operation":"call","max_count":100,"window_seconds":60}],"blackout_periods":[]},"data_access":{"data_classifications":["public","restricted"],"pii_handling":"pseudonymized","allowed_data_sources":["crm"],"denied_data_sources":[],"max_data_retention_days":30},"communication":{"allowed_channels":["email"],"denied_channels":[],"allowed_recipients":[],"denied_recipients":[],"require_approval_for_external":true,"max_message_length":4000,"content_filters":[]}},"chain_ref":null,"context":null,"gradient_thresholds":{"auto_approve":0.2,"flag":0.5,"hold":0.8},"posture_ceiling":"supervised"})";
// kDims and kLimits are complete JSON objects, so they are spliced in without quotes, while kSig
// is bare text whose quotes come from the literals on either side of it.
const std::string kDelegation =
    R"({"delegation_id":"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b","delegator":"org","delegate":"agent-1","capabilities":["LlmCall","ToolCall","FileRead"],"constraints":)" +
    kDims + R"(,"resource_limits":)" + kLimits +
    R"(,"scope":{"domain":"finance","operations":["read","report"],"max_financial_cents":10000},"created_at":"2026-01-15T10:30:00Z","expires_at":null,"revoked":false,"signature":")" +
    kSig + R"(","parent_delegation_id":null,"dimension_scope":["financial","temporal"],"signing_payload_version":"v2-complete"})";
// Each of the four hashes is 32 zeros, so the entry and its block have the right shape but link to
// nothing. kDims appears twice, once inside the posture and once on the block itself.
const std::string kLedger =
    R"({"entry_id":"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b","sequence":42,"prev_entry_hash":)" + zeros32() +
    R"(,"entry_hash":)" + zeros32() +
    R"(,"content":{"TrustBlock":{"block_id":"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b","parent_hash":)" + zeros32() +
    R"(,"agent_id":"agent-1","posture":{"level":"Supervised","constraints":)" + kDims + R"(,"resource_limits":)" +
    kLimits + R"(,"capabilities":["LlmCall"]},"trust_level":"Supervised","constraints":)" + kDims +
    R"(,"issued_by":"org","issued_at":"2026-01-15T10:30:00Z","expires_at":null,"payload_hash":)" + zeros32() +
    R"(,"signature":")" + kSig + R"(","rfc3161_timestamp":null}},"timestamp":"2026-01-15T10:30:00Z"})";

template <class T>
void from_text(benchmark::State& state, const std::string& text) {
  // Text is parsed and turned into a record on each pass, so this figure includes the JSON parsing
  // that from_value leaves out.
  for (auto _ : state) benchmark::DoNotOptimize(core::record_from_json<T>(text));
  state.SetItemsProcessed(state.iterations());
}

template <class T>
void from_value(benchmark::State& state, const std::string& text) {
  // Parsed once, outside the timed loop, so only the step from parsed value to record is measured.
  // The result is dereferenced directly, so the text must be valid JSON.
  auto value = *core::JsonText::parse(text);
  for (auto _ : state) benchmark::DoNotOptimize(qorv::record_from_value<T>(value));
  state.SetItemsProcessed(state.iterations());
}

template <class T>
void to_text(benchmark::State& state, const std::string& text) {
  // The record is built once before timing starts, and the text has to be a valid T because the
  // result is dereferenced without a check.
  T record = *core::record_from_json<T>(text);
  for (auto _ : state) benchmark::DoNotOptimize(core::record_to_json(record));
  state.SetItemsProcessed(state.iterations());
}

// Registered as "<operation>/<record>".
template <class T>
void add(const char* record, const std::string& text) {
  const std::string name(record);
  // The lambdas keep a reference to the text and run only later, from RunSpecifiedBenchmarks. The
  // argument must therefore outlive this call, as the namespace-scope documents do; a temporary
  // string would be gone by then.
  benchmark::RegisterBenchmark(("from_text/" + name).c_str(), [&text](benchmark::State& s) { from_text<T>(s, text); });
  benchmark::RegisterBenchmark(("from_value/" + name).c_str(), [&text](benchmark::State& s) { from_value<T>(s, text); });
  benchmark::RegisterBenchmark(("to_text/" + name).c_str(), [&text](benchmark::State& s) { to_text<T>(s, text); });
}

}  // namespace

// `--documents` prints the three documents, one per line, for the peer script.
int main(int argc, char** argv) {
  // Handled before the benchmark library sees the arguments, so standard output carries just the
  // documents. None of them contains a line break, so a reader can split the output by lines.
  if (argc > 1 && std::string_view(argv[1]) == "--documents") {
    std::printf("%s\n%s\n%s\n", kEnvelope.c_str(), kDelegation.c_str(), kLedger.c_str());
    return 0;
  }
  // Three records with three operations each register nine benchmarks. Registration has to come
  // before RunSpecifiedBenchmarks, which runs what is registered by then.
  add<qorv::ConstraintEnvelope>("envelope", kEnvelope);
  add<qorv::DelegationRecord>("delegation", kDelegation);
  add<qorv::LedgerEntry>("ledger", kLedger);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
