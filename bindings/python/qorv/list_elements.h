// The element steps of lists handed to and taken from Python by the trust and
// diagnostics classes: one Python object per engine record (per-batch diagnostic
// records, trace events), one key per Python text (multi-signature signers), and the
// verdict filters of a probe report. Each raises on its first failure, so the method
// calling it stops with nothing half-built.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "core/json_text.h"
#include "qorv/field_forms.h"

namespace rudivir::python::qorv_area {

namespace py = pybind11;

struct BatchRecord {
  std::uint64_t batch = 0;
  std::uint64_t epoch = 0;
  double loss = 0;
  double lr = 0;
};

enum class TraceEventType : std::uint8_t {
  AgentRunStart,
  AgentRunEnd,
  AgentStep,
  ToolCallStart,
  ToolCallEnd,
  LlmCallStart,
  LlmCallEnd,
  JudgeVerdict,
  LoopSuspected,
  BudgetExceeded,
  Error,
};
std::string_view trace_event_type_name(TraceEventType type) noexcept;

struct TraceEvent {
  TraceEventType event_type = TraceEventType::AgentRunStart;
  std::string run_id;
  std::string agent_id;
  std::optional<core::JsonText> payload;
};

enum class ExpectationVerdict : std::uint8_t { Met, NotMet, Undetermined };

struct ProbeVerdict {
  std::string probe_id;
  ExpectationVerdict verdict = ExpectationVerdict::Met;
};

// {"batch", "epoch", "loss", "lr"}, in that order; a loss or rate that is not a number
// becomes the text "NaN" (infinities stay floats).
py::dict batch_element(const BatchRecord& record);

// {"event_type", "run_id", "agent_id", "payload_json"}; the payload as single-line JSON,
// the text "null" when there is none.
py::dict event_element(const TraceEvent& event);

// A signer key from its 64 hex digits; ValueError "invalid hex: <why>" or "expected
// 32-byte key (64 hex chars), got <n> bytes".
qorv::Hash32 signer_element(py::handle text);

// The probe ids whose verdict is not met, and those whose verdict is undetermined, in
// result order.
std::pair<py::list, py::list> verdict_filters(std::span<const ProbeVerdict> results);

}  // namespace rudivir::python::qorv_area
