// The agent framework's trace records: TraceEvent with its JSON object form and its
// canonical text, a byte-exact interchange form (every key, sorted, nulls written, no
// whitespace, shortest floats, non-ASCII as \u escapes) that two producers holding the
// same event must write identically; and AgentDiagnostics, the per-run collector of
// events.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/timestamp.h"
#include "core/value.h"

namespace rudivir::morvel {

enum class TraceEventType : std::uint8_t {
  RunStart,         // "agent.run.start"
  RunEnd,           // "agent.run.end"
  Step,             // "agent.step"
  ToolCallStart,    // "tool.call.start"
  ToolCallEnd,      // "tool.call.end"
  LlmCallStart,     // "llm.call.start"
  LlmCallEnd,       // "llm.call.end"
  JudgeVerdict,     // "judge.verdict"
  LoopSuspected,    // "loop.suspected"
  BudgetExceeded,   // "budget.exceeded"
  Error,            // "error"
};
std::string_view trace_event_type_text(TraceEventType type) noexcept;
// Only the exact wire strings.
std::optional<TraceEventType> parse_trace_event_type(std::string_view text) noexcept;

enum class TraceStatus : std::uint8_t { Ok, Error, Cancelled };
// "ok", "error", "cancelled".
std::string_view trace_status_text(TraceStatus status) noexcept;
std::optional<TraceStatus> parse_trace_status(std::string_view text) noexcept;

struct TraceEvent {
  TraceEventType event_type = TraceEventType::Step;
  std::string run_id;
  std::string agent_id;
  std::string event_id;
  core::Timestamp timestamp;
  std::uint64_t cost_microdollars = 0;
  std::optional<std::string> parent_event_id;
  std::optional<std::string> trace_id;
  std::optional<std::string> span_id;
  std::optional<std::string> tenant_id;
  std::optional<std::string> envelope_id;
  std::optional<std::string> tool_name;
  std::optional<std::string> llm_model;
  std::optional<std::uint64_t> prompt_tokens;
  std::optional<std::uint64_t> completion_tokens;
  std::optional<double> duration_ms;
  std::optional<TraceStatus> status;
  std::optional<std::string> payload_hash;  // the caller's digest, never checked here
  std::optional<core::Value> payload;

  // An event with a fresh version-4 event id and the current time; fails only when the
  // system cannot supply random bytes ("could not retrieve random bytes for uuid: {}").
  static std::expected<TraceEvent, std::string> create(TraceEventType type, std::string run_id,
                                                       std::string agent_id);

  // All nineteen keys in ascending byte order, absent values as null, the timestamp as
  // RFC 3339 with six fractional digits and "+00:00", a non-finite duration as null.
  // Counts above the signed 64-bit range become floats, as Value holds them.
  core::Value to_json() const;
  // The canonical text of to_json's object.
  std::string serialize_canonical_json() const;
  // Appends the canonical text before the non-ASCII escape pass.
  void append_canonical_json(std::string& out) const;
};

// Every non-ASCII character of UTF-8 `text` as \u and four lower-case hex digits of its
// UTF-16 units (a surrogate pair above U+FFFF); ASCII is copied. Malformed bytes become
// \ufffd.
std::string escape_non_ascii(std::string_view text);

class AgentDiagnostics {
 public:
  AgentDiagnostics(std::string agent_id, std::string run_id)
      : agent_id_(std::move(agent_id)), run_id_(std::move(run_id)) {}

  void record_event(TraceEvent event);
  std::vector<TraceEvent> events() const;
  std::size_t len() const;
  bool is_empty() const { return len() == 0; }
  // A JSON array of the canonical forms ("[]" when empty), copied under the lock and
  // written outside it.
  std::string serialize_json() const;
  // serialize_json's text handed to `sink` in order, without building it whole: one piece
  // per event ("[" or "," and the event's escaped canonical form), then the closing "]"
  // ("[" and "]" when empty). `pieces_after` counts the pieces still to come, so a sink
  // can size its buffer from the first. A sink returning false stops the writing.
  void write_json(const std::function<bool(std::string_view piece, std::size_t pieces_after)>& sink) const;

  const std::string& agent_id() const noexcept { return agent_id_; }
  const std::string& run_id() const noexcept { return run_id_; }

 private:
  std::string agent_id_;
  std::string run_id_;
  mutable std::mutex mutex_;
  // Each event is immutable once recorded: a snapshot shares them instead of copying.
  std::vector<std::shared_ptr<const TraceEvent>> events_;
};

}  // namespace rudivir::morvel
