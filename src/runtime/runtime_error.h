// RuntimeError: why a workflow run failed, one variant per cause with its context and one
// fixed message each; CancelCause (request or drain); TerminalOutcome, the five names a run
// can end under. NodeError and BuildError (core) are the sources of NodeFailed and
// BuildFailed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/build_error.h"
#include "core/condensation.h"
#include "core/node.h"

namespace rudivir::runtime {

enum class CancelCause : std::uint8_t { Requested, DrainTimeout };

// The cause cell value that marks a cancellation by drain; any other value is a request.
inline constexpr std::uint8_t kDrainCauseCell = 2;

// Which limit ended a cycle group's iterations.
enum class CycleLimitKind : std::uint8_t { Iteration, Cycle };
// What became of an interrupted iteration's work.
enum class IterationDisposition : std::uint8_t { Dropped, Detached, Undetermined };

// "the limit declared for this cycle", ...
std::string_view cap_source_text(core::CapSource source) noexcept;

enum class TerminalOutcome : std::uint8_t {
  Completed,
  Failed,
  TimedOut,
  CancelledByRequest,
  CancelledByDrain,
};
// "completed", "failed", "timed_out", "cancelled_by_request", "cancelled_by_drain".
std::string_view terminal_outcome_name(TerminalOutcome outcome) noexcept;

// A run's own result (success or error), carried by TerminalRecordNotWritten; defined in
// runtime/runtime.h.
struct RunResult;

class RuntimeError {
 public:
  enum class Kind : std::uint8_t {
    BuildFailed,
    NodeFailed,
    Timeout,
    Cancelled,
    RunAlreadyActive,
    TenantRequired,
    Internal,
    CheckpointNotResumable,
    ResumeRefused,
    CycleIterationsExhausted,
    CycleIterationInterrupted,
    CycleTerminationFaulted,
    GateUndetermined,
    TerminalRecordNotWritten,
  };

  struct BuildFailed {
    core::BuildError source;
  };
  struct NodeFailed {
    std::string node_id;
    core::NodeError source;
  };
  struct Timeout {
    core::Duration duration;
  };
  struct Cancelled {
    CancelCause cause = CancelCause::Requested;
  };
  struct RunAlreadyActive {
    std::string run_id;
  };
  struct TenantRequired {
    std::string entry_point;
  };
  struct Internal {
    std::string message;
  };
  // The fault's and the reason's own messages are rendered by the resume entry that raises
  // them and carried here as text.
  struct CheckpointNotResumable {
    std::string run_id;
    std::string checkpoint_id;
    std::uint64_t version = 0;
    std::string fault;
  };
  struct ResumeRefused {
    std::string run_id;
    std::string checkpoint_id;
    std::string reason;
  };
  struct CycleIterationsExhausted {
    std::string cycle_id;
    std::uint64_t performed = 0;
    std::uint64_t max = 0;
    core::CapSource cap_source = core::CapSource::Declared;
  };
  struct CycleIterationInterrupted {
    std::string cycle_id;
    std::uint64_t iteration = 0;
    CycleLimitKind limit = CycleLimitKind::Iteration;
    core::Duration configured;
    IterationDisposition disposition = IterationDisposition::Undetermined;
  };
  struct CycleTerminationFaulted {
    std::string cycle_id;
    std::uint64_t iteration = 0;
    std::string fault;
  };
  struct GateUndetermined {
    std::string node_id;
    core::GateUndeterminedReason reason;
  };
  struct TerminalRecordNotWritten {
    std::string run_id;
    std::shared_ptr<const RunResult> run_result;
    std::optional<std::string> killed_at;
    // The execution store's error message.
    std::string source;
  };

  using Detail =
      std::variant<BuildFailed, NodeFailed, Timeout, Cancelled, RunAlreadyActive, TenantRequired,
                   Internal, CheckpointNotResumable, ResumeRefused, CycleIterationsExhausted,
                   CycleIterationInterrupted, CycleTerminationFaulted, GateUndetermined,
                   TerminalRecordNotWritten>;

  RuntimeError(Detail detail) : detail_(std::move(detail)) {}  // NOLINT: implicit
  template <class Alternative>
    requires std::is_constructible_v<Detail, Alternative&&> &&
             (!std::is_same_v<std::remove_cvref_t<Alternative>, Detail>)
  RuntimeError(Alternative&& alternative)  // NOLINT: implicit from one alternative
      : detail_(std::forward<Alternative>(alternative)) {}

  static RuntimeError internal(std::string message) { return Internal{std::move(message)}; }
  static RuntimeError cancelled(CancelCause cause) { return Cancelled{cause}; }
  static RuntimeError node_failed(std::string node_id, core::NodeError source) {
    return NodeFailed{std::move(node_id), std::move(source)};
  }
  static RuntimeError timeout(core::Duration duration) { return Timeout{duration}; }

  Kind kind() const noexcept { return static_cast<Kind>(detail_.index()); }
  const Detail& detail() const noexcept { return detail_; }
  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&detail_);
  }

  // The display text, e.g. "node 'a' failed".
  std::string message() const;
  // Variant name with its fields, e.g. NodeFailed { node_id: "a", source: MissingInput {...} }.
  std::string debug() const;
  // The display text of the source error (BuildFailed, NodeFailed, TerminalRecordNotWritten).
  std::optional<std::string> source_message() const;

 private:
  Detail detail_;
};

// The text a caller reports for a failed run: "workflow soft time-limit exceeded in node
// '<id>'" for a node that ran out of its soft limit; for an undetermined gate, what kept its
// predicate from a verdict and that this is no refusal; otherwise "workflow execution
// failed: " with the message and its causes, made log-safe.
std::string failure_report(const RuntimeError& error);
// "workflow build failed: " and the builder's message.
std::string build_failure_report(const core::BuildError& error);
// The log-safe text of what a node factory said when it refused a configuration (which may
// carry credentials), with its own cause; none when the builder refused by itself.
std::optional<std::string> build_failure_cause(const core::BuildError& error);

// The outcome a run ends under, given its error (none for success).
TerminalOutcome outcome_of(const RuntimeError* error) noexcept;

// The display form of a cycle group id: "cycle#3".
std::string cycle_label(std::uint32_t group);

}  // namespace rudivir::runtime
