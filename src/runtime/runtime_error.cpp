/*
 * Turns a run's error into a terminal outcome and into text: a short message, a debug form, and a
 * longer failure report that adds the causes. The text functions branch on which alternative the
 * error holds, while the outcome mapping switches on its kind, so the two must agree. An error
 * about an unwritten terminal record may carry the run's own result, and both the outcome mapping
 * and the message look through it to tell how the run itself ended. The reports are built on top
 * of the message and the nearest cause, and hand the chain of causes to the redact helpers for
 * formatting. The functions keep no state between calls.
 */
#include "runtime/runtime_error.h"

#include <fmt/format.h>

#include "core/debug_text.h"
#include "core/duration.h"
#include "redact/log_safety.h"
#include "runtime/runtime.h"

namespace rudivir::runtime {

namespace {

// Anything other than an absent input is read as a malformed predicate with std::get, which throws
// std::bad_variant_access for any other alternative, so a new reason needs its own branch here and
// in failure_report().
std::string gate_reason_debug(const core::GateUndeterminedReason& reason) {
  std::string out;
  if (const auto* absent = std::get_if<core::GateInputAbsent>(&reason)) {
    out = "InputAbsent { key: ";
    core::append_debug_str(out, absent->input.view());
  } else {
    out = "MalformedPredicate { detail: ";
    core::append_debug_str(out, std::get<core::GateMalformedPredicate>(reason).detail);
  }
  out += " }";
  return out;
}

// The text is appended straight after the limit in the interruption message, hence the leading ";
// " and the empty string when there is nothing to add. Undetermined leaves the switch and takes
// the final return, so an unexpected value also reads as undetermined rather than as stopped.
std::string_view disposition_suffix(IterationDisposition d) noexcept {
  switch (d) {
    case IterationDisposition::Dropped:
      return "";
    case IterationDisposition::Detached:
      return "; detached work from this iteration is still running";
    case IterationDisposition::Undetermined:
      break;
  }
  return "; whether this iteration's work stopped is UNDETERMINED";
}

// The kind's numeric value is the index into the table, so the names must stand in the order of
// the Kind enumerators. A kind added or moved in the enum needs the same change here, or debug()
// prints the wrong name or reads past the table.
std::string_view kind_name(RuntimeError::Kind kind) noexcept {
  static constexpr std::string_view kNames[] = {
      "BuildFailed",
      "NodeFailed",
      "Timeout",
      "Cancelled",
      "RunAlreadyActive",
      "TenantRequired",
      "Internal",
      "CheckpointNotResumable",
      "ResumeRefused",
      "CycleIterationsExhausted",
      "CycleIterationInterrupted",
      "CycleTerminationFaulted",
      "GateUndetermined",
      "TerminalRecordNotWritten",
  };
  return kNames[static_cast<std::size_t>(kind)];
}

// Recurses with outcome_of(): a stored error may itself wrap another run result, and each step
// goes one level deeper until a plain error or an ExecutionResult is reached. An ExecutionResult
// means Completed.
TerminalOutcome outcome_of_run_result(const RunResult& result) noexcept {
  if (const auto* error = std::get_if<RuntimeError>(&result.value)) return outcome_of(error);
  return TerminalOutcome::Completed;
}

}  // namespace

// The phrase fills the parentheses at the end of the exhausted-iterations message. With max 1,
// performed 1 and Undeclared, that message reads "did not terminate within 1 iteration(s) after 1
// performed (this cycle declared no max_iterations, so it ran a single pass)".
std::string_view cap_source_text(core::CapSource source) noexcept {
  switch (source) {
    case core::CapSource::Declared:
      return "the limit declared for this cycle";
    case core::CapSource::Undeclared:
      return "this cycle declared no max_iterations, so it ran a single pass";
    case core::CapSource::HardCap:
      break;
  }
  return "the hard cap on iterations, which applies because this cycle declared a termination "
         "condition or a timeout instead of a count";
}

// The switch has no default, so a compiler that warns about unhandled enumerators can point at a
// new outcome; until it gets a case, it would be named "cancelled_by_drain".
std::string_view terminal_outcome_name(TerminalOutcome outcome) noexcept {
  switch (outcome) {
    case TerminalOutcome::Completed:
      return "completed";
    case TerminalOutcome::Failed:
      return "failed";
    case TerminalOutcome::TimedOut:
      return "timed_out";
    case TerminalOutcome::CancelledByRequest:
      return "cancelled_by_request";
    case TerminalOutcome::CancelledByDrain:
      break;
  }
  return "cancelled_by_drain";
}

// Null means the run had no error. A non-null error can still give Completed: when only the
// terminal record failed to be written, the run's own result decides. A wrapped Timeout thus gives
// TimedOut, and a wrapped ExecutionResult gives Completed.
TerminalOutcome outcome_of(const RuntimeError* error) noexcept {
  if (error == nullptr) return TerminalOutcome::Completed;
  switch (error->kind()) {
    case RuntimeError::Kind::Timeout:
      return TerminalOutcome::TimedOut;
    case RuntimeError::Kind::Cancelled:
      // The dereference relies on kind() and the held alternative agreeing. Any cause other than
      // DrainTimeout counts as a cancellation by request.
      return error->get_if<RuntimeError::Cancelled>()->cause == CancelCause::DrainTimeout
                 ? TerminalOutcome::CancelledByDrain
                 : TerminalOutcome::CancelledByRequest;
    case RuntimeError::Kind::TerminalRecordNotWritten: {
      const auto& inner = *error->get_if<RuntimeError::TerminalRecordNotWritten>();
      // Without the run's own result there is nothing to look through, so the outcome is Failed;
      // message() makes the same choice.
      if (!inner.run_result) return TerminalOutcome::Failed;
      return outcome_of_run_result(*inner.run_result);
    }
    // Build, node, cycle, gate and resume errors end up here, and so does any kind added later
    // without a case of its own.
    default:
      return TerminalOutcome::Failed;
  }
}

// Group 3 gives "cycle#3".
std::string cycle_label(std::uint32_t group) { return fmt::format("cycle#{}", group); }

// The branches are chosen at compile time for each alternative. Build and node failures leave
// their cause out of this text; source_message() supplies it separately. The last branch takes
// whatever was not matched before it and uses the fields of TerminalRecordNotWritten, so a new
// alternative needs a branch above it.
std::string RuntimeError::message() const {
  return std::visit(
      [](const auto& d) -> std::string {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, BuildFailed>) {
          return "workflow build failed";
        } else if constexpr (std::is_same_v<T, NodeFailed>) {
          return fmt::format("node '{}' failed", d.node_id);
        } else if constexpr (std::is_same_v<T, Timeout>) {
          return fmt::format("workflow execution timed out after {}", core::duration_text(d.duration));
        } else if constexpr (std::is_same_v<T, Cancelled>) {
          return d.cause == CancelCause::DrainTimeout
                     ? "workflow execution was cancelled: runtime drain timeout expired"
                     : "workflow execution was cancelled";
        } else if constexpr (std::is_same_v<T, RunAlreadyActive>) {
          return fmt::format(
              "run '{}' is already active in this runtime: a run id addresses exactly one "
              "in-flight execution",
              d.run_id);
        } else if constexpr (std::is_same_v<T, TenantRequired>) {
          return fmt::format(
              "{} requires a declared tenant: it derives run_id from the caller's key, and an "
              "underived tenant component would give two tenants under one key the same "
              "checkpoint, execution record and active-run slot. Declare it with "
              "Runtime::set_extension(TenantId(\"...\")) or "
              "Runtime::builder().extension(TenantId(\"...\"))",
              d.entry_point);
        } else if constexpr (std::is_same_v<T, Internal>) {
          return fmt::format("internal runtime error: {}", d.message);
        } else if constexpr (std::is_same_v<T, CheckpointNotResumable>) {
          return fmt::format(
              "refusing to resume run_id {}: checkpoint {} (format v{}) cannot be resumed: {}",
              d.run_id, d.checkpoint_id, d.version, d.fault);
        } else if constexpr (std::is_same_v<T, ResumeRefused>) {
          return fmt::format("refusing to resume run_id {}: checkpoint {} {}", d.run_id,
                             d.checkpoint_id, d.reason);
        } else if constexpr (std::is_same_v<T, CycleIterationsExhausted>) {
          return fmt::format(
              "cycle '{}' did not terminate within {} iteration(s) after {} performed ({})",
              d.cycle_id, d.max, d.performed, cap_source_text(d.cap_source));
        } else if constexpr (std::is_same_v<T, CycleIterationInterrupted>) {
          // The last placeholder has no space before it because the disposition text brings its
          // own separator or is empty.
          return fmt::format("cycle '{}' iteration {} exceeded its {} limit of {}{}", d.cycle_id,
                             d.iteration,
                             d.limit == CycleLimitKind::Iteration ? "per-iteration" : "whole-cycle",
                             core::duration_text(d.configured), disposition_suffix(d.disposition));
        } else if constexpr (std::is_same_v<T, CycleTerminationFaulted>) {
          return fmt::format(
              "cycle '{}' termination condition could not be evaluated at iteration {}: {}",
              d.cycle_id, d.iteration, d.fault);
        } else if constexpr (std::is_same_v<T, GateUndetermined>) {
          return fmt::format(
              "node '{}' has a gate whose predicate could not be evaluated: {}", d.node_id,
              gate_reason_debug(d.reason));
        } else {
          // A run that succeeded but lost its record reads "run r1 ended completed but its
          // terminal execution record was NOT written: ...", so the reader can tell the lost
          // record from a failed run.
          const TerminalOutcome outcome =
              d.run_result ? outcome_of_run_result(*d.run_result) : TerminalOutcome::Failed;
          return fmt::format("run {} ended {} but its terminal execution record was NOT written: {}",
                             d.run_id, terminal_outcome_name(outcome), d.source);
        }
      },
      detail_);
}

// Nested debug texts, durations and enumerator names go through field_raw, while plain strings
// such as ids go through field_str.
std::string RuntimeError::debug() const {
  std::string out;
  core::DebugWriter w(out, false);
  const std::string_view name = kind_name(kind());
  std::visit(
      [&](const auto& d) {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, BuildFailed>) {
          w.begin_struct(name);
          w.field_raw("source", d.source.debug());
          w.end();
        } else if constexpr (std::is_same_v<T, NodeFailed>) {
          w.begin_struct(name);
          w.field_str("node_id", d.node_id);
          w.field_raw("source", d.source.debug());
          w.end();
        } else if constexpr (std::is_same_v<T, Timeout>) {
          w.begin_struct(name);
          w.field_raw("duration", core::duration_text(d.duration));
          w.end();
        } else if constexpr (std::is_same_v<T, Cancelled>) {
          w.begin_struct(name);
          w.field_raw("cause",
                      d.cause == CancelCause::DrainTimeout ? "DrainTimeout" : "Requested");
          w.end();
        } else if constexpr (std::is_same_v<T, RunAlreadyActive>) {
          w.begin_struct(name);
          w.field_str("run_id", d.run_id);
          w.end();
        } else if constexpr (std::is_same_v<T, TenantRequired>) {
          w.begin_struct(name);
          w.field_str("entry_point", d.entry_point);
          w.end();
        } else if constexpr (std::is_same_v<T, Internal>) {
          w.begin_struct(name);
          w.field_str("message", d.message);
          w.end();
        } else if constexpr (std::is_same_v<T, GateUndetermined>) {
          w.begin_struct(name);
          w.field_str("node_id", d.node_id);
          w.field_raw("reason", gate_reason_debug(d.reason));
          w.end();
        } else {
          // The remaining variants carry long texts; their debug form is the name and message.
          w.begin_tuple(name);
          w.entry();
          // Builds a temporary RuntimeError from a copy of the alternative, so that message() can
          // be reused instead of repeating its formats here.
          w.str(RuntimeError(d).message());
          w.end();
        }
      },
      detail_);
  return out;
}

// Gives only the nearest cause. What lies beneath a node's ExecutionFailed is not included;
// failure_report() fetches that itself. Kinds without a separate cause give nullopt.
std::optional<std::string> RuntimeError::source_message() const {
  if (const auto* b = get_if<BuildFailed>()) return b->source.message();
  if (const auto* n = get_if<NodeFailed>()) return n->source.message();
  if (const auto* t = get_if<TerminalRecordNotWritten>()) return t->source;
  return std::nullopt;
}

// A soft time limit and an undetermined gate return early with a text of their own and no cause
// chain; the other errors get the general prefix, their message and the chain.
std::string failure_report(const RuntimeError& error) {
  using RE = RuntimeError;
  if (const auto* failed = error.get_if<RE::NodeFailed>();
      failed && failed->source.kind() == core::NodeError::Kind::SoftTimeLimitExceeded) {
    return "workflow soft time-limit exceeded in node '" + failed->node_id + "'";
  }
  if (const auto* gate = error.get_if<RE::GateUndetermined>()) {
    // Worded apart from message(), which shows the reason in its debug form; here an absent input
    // is explained in a sentence.
    std::string message = "node '" + gate->node_id + "' has a gate whose predicate could not be evaluated: ";
    if (const auto* absent = std::get_if<core::GateInputAbsent>(&gate->reason)) {
      message += "it names the input '";
      message += absent->input.view();
      message += "', which the node never received";
    } else {
      message += std::get<core::GateMalformedPredicate>(gate->reason).detail;
    }
    message += ". This is NOT the same as the gate saying no -- the predicate had no verdict to give.";
    return message;
  }
  std::string message = "workflow execution failed: ";
  // Kept in named locals declared before the chain, as are the two causes, so the strings outlive
  // the entries built from them.
  const std::string own = error.message();
  message += own;
  const std::optional<std::string> source = error.source_message();
  std::optional<std::string> deeper;
  if (const auto* failed = error.get_if<RE::NodeFailed>()) {
    // Only a node that failed with ExecutionFailed can have this third level, and its source may
    // itself be empty.
    if (const auto* exec = failed->source.get_if<core::NodeError::ExecutionFailed>()) deeper = exec->source;
  }
  std::vector<redact::ErrorView> chain;
  // Entries run from the outermost error inwards. A NodeFailed around an ExecutionFailed with a
  // source gives three: the runtime message, the node error's message, then that source.
  chain.push_back({own, std::nullopt});
  if (source) chain.push_back({*source, std::nullopt});
  if (source && deeper) chain.push_back({*deeper, std::nullopt});
  message += redact::log_safe_cause_chain(chain);
  return message;
}

// Includes the build error's own message, unlike the BuildFailed text of RuntimeError::message().
// The underlying node error is left to build_failure_cause().
std::string build_failure_report(const core::BuildError& error) { return "workflow build failed: " + error.message(); }

// Gives nullopt when the build error has no node error beneath it, so callers must check before
// printing. Otherwise the chain starts at the node error, not at the build error, and gains a
// second entry only for an ExecutionFailed that has a source.
std::optional<std::string> build_failure_cause(const core::BuildError& error) {
  const core::NodeError* source = error.source();
  if (!source) return std::nullopt;
  const std::string own = source->message();
  std::vector<redact::ErrorView> chain{{own, std::nullopt}};
  if (const auto* failed = source->get_if<core::NodeError::ExecutionFailed>(); failed && failed->source) {
    chain.push_back({*failed->source, std::nullopt});
  }
  return redact::log_safe_error(chain.front()) + redact::log_safe_cause_chain(chain);
}

}  // namespace rudivir::runtime
