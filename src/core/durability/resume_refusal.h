// Why a run may not be resumed from a checkpoint: NotResumableReason when the
// record itself cannot be trusted, ResumeRefusalReason when the run's stored
// history forbids resuming or cannot confirm that it is allowed. Each reason has a
// fixed message; the runtime's refusal errors embed it (see the *_message helpers).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace rudivir::core {

struct NotResumableReason {
  enum class Kind : std::uint8_t {
    PredatesGateRecord,    // `node_id`: a node below the resume level that did not complete
    VersionFieldMismatch,  // `version` and the presence of the gate record disagree
    UnsupportedVersion,    // `version`: a format this system does not know
    InconsistentRecord,    // `node_id`: named by the gate record, contradicted by the checkpoint
  };
  Kind kind = Kind::VersionFieldMismatch;
  std::string node_id;  // PredatesGateRecord (unfinished_node_id), InconsistentRecord
  std::uint32_t version = 0;

  static NotResumableReason predates_gate_record(std::string unfinished_node_id) {
    return {Kind::PredatesGateRecord, std::move(unfinished_node_id), 0};
  }
  static NotResumableReason version_field_mismatch() { return {Kind::VersionFieldMismatch, {}, 0}; }
  static NotResumableReason unsupported_version(std::uint32_t version) {
    return {Kind::UnsupportedVersion, {}, version};
  }
  static NotResumableReason inconsistent_record(std::string node_id) {
    return {Kind::InconsistentRecord, std::move(node_id), 0};
  }

  std::string message() const;
  // PredatesGateRecord { unfinished_node_id: "n" }, UnsupportedVersion(3), ...
  std::string debug(bool alternate = false) const;

  friend bool operator==(const NotResumableReason&, const NotResumableReason&) = default;
};

struct ResumeRefusalReason {
  enum class Kind : std::uint8_t {
    NoCheckpointStore,
    CheckpointAbsent,
    CheckpointStoreUnreadable,  // `text`: the read failure
    ExecutionRecordUnreadable,  // `text`: the read failure
    KilledByOperator,           // `text`: when the kill was recorded
  };
  Kind kind = Kind::NoCheckpointStore;
  std::string text;  // detail, or killed_at

  static ResumeRefusalReason no_checkpoint_store() { return {Kind::NoCheckpointStore, {}}; }
  static ResumeRefusalReason checkpoint_absent() { return {Kind::CheckpointAbsent, {}}; }
  static ResumeRefusalReason checkpoint_store_unreadable(std::string detail) {
    return {Kind::CheckpointStoreUnreadable, std::move(detail)};
  }
  static ResumeRefusalReason execution_record_unreadable(std::string detail) {
    return {Kind::ExecutionRecordUnreadable, std::move(detail)};
  }
  static ResumeRefusalReason killed_by_operator(std::string killed_at) {
    return {Kind::KilledByOperator, std::move(killed_at)};
  }

  // Completes the sentence "checkpoint <id> ...".
  std::string message() const;
  // CheckpointStoreUnreadable { detail: "..." }, KilledByOperator { killed_at: "..." }, ...
  std::string debug(bool alternate = false) const;

  friend bool operator==(const ResumeRefusalReason&, const ResumeRefusalReason&) = default;
};

// "refusing to resume run_id {}: checkpoint {} (format v{}) cannot be resumed: {}"
std::string checkpoint_not_resumable_message(std::string_view run_id, std::string_view checkpoint_id,
                                             std::uint32_t version, const NotResumableReason& reason);
// "refusing to resume run_id {}: checkpoint {} {}"
std::string resume_refused_message(std::string_view run_id, std::string_view checkpoint_id,
                                   const ResumeRefusalReason& reason);

}  // namespace rudivir::core
