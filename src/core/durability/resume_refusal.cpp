/*
 * Builds the texts that explain why a checkpoint cannot be resumed. Each reason type switches on
 * its kind and reads just the payload field that kind uses, giving either a sentence fragment from
 * message() or a structural form from debug(). The two free functions at the end put the run and
 * checkpoint ids in front of a fragment. Wording and grammar are therefore split between the
 * fragments and those prefixes, and must be changed together.
 */
#include "core/durability/resume_refusal.h"

#include <fmt/format.h>

#include "core/debug_text.h"

namespace rudivir::core {

std::string NotResumableReason::message() const {
  switch (kind) {
    case Kind::PredatesGateRecord:
      // Adjacent literals join into one format string before fmt sees it, so the single
      // placeholder takes node_id.
      return fmt::format(
          "it predates the gate record (format 1) and node '{}' below the resume level did not complete, so "
          "whether the run declined it cannot be known; restart the run from the beginning and delete this "
          "run's checkpoints",
          node_id);
    case Kind::VersionFieldMismatch:
      return "its format version and its gate record disagree (hand-edited or corrupt)";
    case Kind::UnsupportedVersion:
      return fmt::format("format version {} is not supported", version);
    case Kind::InconsistentRecord:
      return fmt::format(
          "its gate record names node '{}', which the checkpoint contradicts (absent from the workflow, or "
          "recorded as both declined and completed)",
          node_id);
  }
  // Reached only if kind holds a value outside the enumerators, since each named kind returns
  // above; the result is then an empty string.
  return {};
}

std::string NotResumableReason::debug(bool alternate) const {
  std::string out;
  // The writer is bound to out, so the text collects there and out must outlive it. The alternate
  // flag is handed to the writer, which leaves the cases below the same for both layouts.
  DebugWriter w(out, alternate);
  switch (kind) {
    case Kind::PredatesGateRecord:
      w.begin_struct("PredatesGateRecord");
      // The label differs from the member name: this kind prints node_id as unfinished_node_id,
      // while InconsistentRecord prints it as node_id.
      w.field_str("unfinished_node_id", node_id);
      w.end();
      break;
    case Kind::VersionFieldMismatch: w.raw("VersionFieldMismatch"); break;
    case Kind::UnsupportedVersion:
      w.begin_tuple("UnsupportedVersion");
      w.entry();
      w.unsigned_integer(version);
      w.end();
      break;
    case Kind::InconsistentRecord:
      w.begin_struct("InconsistentRecord");
      w.field_str("node_id", node_id);
      w.end();
      break;
  }
  return out;
}

std::string ResumeRefusalReason::message() const {
  switch (kind) {
    case Kind::NoCheckpointStore:
      // This fragment and the next two start with a verb because the checkpoint id comes directly
      // before them.
      return "cannot be verified: no checkpoint store is configured, so there is no store that would have purged "
             "it had the run been cancelled";
    case Kind::CheckpointAbsent:
      return "is not in the checkpoint store. A cancelled run's payload is purged, so a checkpoint that has gone "
             "is one that must not be resumed";
    case Kind::CheckpointStoreUnreadable:
      // The literals are joined first, then text is appended, so the read failure ends the
      // sentence after the colon.
      return "could not be read from the checkpoint store, so whether it survived its run's terminal transition "
             "is unknown: " +
             text;
    case Kind::ExecutionRecordUnreadable:
      return "cannot be verified: its run's execution record could not be read, so whether this run was "
             "cancelled is unknown: " +
             text;
    case Kind::KilledByOperator:
      return fmt::format(
          "predates a kill recorded at {}: an operator cancelled it and its checkpoint payload was purged. "
          "Resuming would re-create that payload and overwrite the Cancelled audit row with a terminal status "
          "for work done after the kill. A drain casualty is resumable; so is a run cancelled under "
          "purge_checkpoint_on_cancel: false. This is neither",
          text);
  }
  return {};
}

std::string ResumeRefusalReason::debug(bool alternate) const {
  std::string out;
  DebugWriter w(out, alternate);
  switch (kind) {
    case Kind::NoCheckpointStore: w.raw("NoCheckpointStore"); break;
    case Kind::CheckpointAbsent: w.raw("CheckpointAbsent"); break;
    case Kind::CheckpointStoreUnreadable:
      w.begin_struct("CheckpointStoreUnreadable");
      w.field_str("detail", text);
      w.end();
      break;
    case Kind::ExecutionRecordUnreadable:
      w.begin_struct("ExecutionRecordUnreadable");
      w.field_str("detail", text);
      w.end();
      break;
    case Kind::KilledByOperator:
      w.begin_struct("KilledByOperator");
      // The shared text member is labelled by kind: killed_at here, detail for the two read
      // failures.
      w.field_str("killed_at", text);
      w.end();
      break;
  }
  return out;
}

std::string checkpoint_not_resumable_message(std::string_view run_id, std::string_view checkpoint_id,
                                             std::uint32_t version, const NotResumableReason& reason) {
  // The version shown comes from the parameter, not from reason.version, which is 0 for kinds
  // other than UnsupportedVersion when built by the factories. With version 3 and
  // unsupported_version(3), the text ends "(format v3) cannot be resumed: format version 3 is not
  // supported".
  return fmt::format("refusing to resume run_id {}: checkpoint {} (format v{}) cannot be resumed: {}", run_id,
                     checkpoint_id, version, reason.message());
}

std::string resume_refused_message(std::string_view run_id, std::string_view checkpoint_id,
                                   const ResumeRefusalReason& reason) {
  return fmt::format("refusing to resume run_id {}: checkpoint {} {}", run_id, checkpoint_id, reason.message());
}

}  // namespace rudivir::core
