// Saga records: a saga is an ordered list of steps owned by one workflow run, each
// step optionally naming the action that undoes it. SagaState is what a saga store
// keeps; SagaStoreError the error of every saga-store operation.
//
// The step list's JSON form (kept in a column by the SQL store):
//   [{"step_name":"charge","compensation_action":"refund","status":"Completed"},
//    {"step_name":"ship","compensation_action":null,"status":{"Failed":"timeout"}}]
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rudivir::stores {

struct SagaStepDef {
  std::string step_name;
  std::optional<std::string> compensation_action;

  friend bool operator==(const SagaStepDef&, const SagaStepDef&) = default;
};

struct SagaDefinition {
  std::string saga_id;
  std::string workflow_run_id;
  std::vector<SagaStepDef> steps;

  friend bool operator==(const SagaDefinition&, const SagaDefinition&) = default;
};

struct SagaStepStatus {
  enum class Kind : std::uint8_t { Pending, Completed, Failed, Compensated };
  Kind kind = Kind::Pending;
  std::string error;  // Failed only

  static SagaStepStatus pending() { return {}; }
  static SagaStepStatus completed() { return {Kind::Completed, {}}; }
  static SagaStepStatus failed(std::string error) { return {Kind::Failed, std::move(error)}; }
  static SagaStepStatus compensated() { return {Kind::Compensated, {}}; }

  friend bool operator==(const SagaStepStatus&, const SagaStepStatus&) = default;
};

struct SagaStepState {
  std::string step_name;
  std::optional<std::string> compensation_action;
  SagaStepStatus status;

  friend bool operator==(const SagaStepState&, const SagaStepState&) = default;
};

enum class SagaStatus : std::uint8_t { Running, Completed, Failed, Compensated };

// "running", "completed", "failed", "compensated".
std::string_view saga_status_text(SagaStatus status) noexcept;
// The inverse of saga_status_text (exact case); none for any other text.
std::optional<SagaStatus> parse_saga_status(std::string_view text) noexcept;

struct SagaState {
  std::string saga_id;
  std::string workflow_run_id;
  SagaStatus status = SagaStatus::Running;
  std::vector<SagaStepState> steps;  // addressed by index from 0
  std::string created_at;            // utc_now_text form
  std::string updated_at;

  // Running, every step Pending, created_at and updated_at both `now`.
  static SagaState from_definition(SagaDefinition definition, std::string now);
  // Whether every step is Completed (true for a saga without steps).
  bool all_steps_completed() const noexcept;
  // Completed steps that have a compensation action, last index first.
  std::vector<std::pair<std::size_t, SagaStepState>> steps_to_compensate() const;

  friend bool operator==(const SagaState&, const SagaState&) = default;
};

class SagaStoreError {
 public:
  enum class Kind : std::uint8_t { NotFound, StepOutOfBounds, Storage, Serialization };

  static SagaStoreError not_found(std::string saga_id) {
    return SagaStoreError(Kind::NotFound, std::move(saga_id), 0, 0);
  }
  static SagaStoreError step_out_of_bounds(std::string saga_id, std::uint64_t index, std::size_t step_count) {
    return SagaStoreError(Kind::StepOutOfBounds, std::move(saga_id), index, step_count);
  }
  static SagaStoreError storage(std::string message) { return SagaStoreError(Kind::Storage, std::move(message), 0, 0); }
  static SagaStoreError serialization(std::string message) {
    return SagaStoreError(Kind::Serialization, std::move(message), 0, 0);
  }

  Kind kind() const noexcept { return kind_; }
  // The saga id (NotFound, StepOutOfBounds) or the message (Storage, Serialization).
  const std::string& text() const noexcept { return text_; }
  std::uint64_t step_index() const noexcept { return step_index_; }
  std::size_t step_count() const noexcept { return step_count_; }

  // "saga not found: s1", "step index 2 out of bounds for saga s1 (has 2 steps)",
  // "saga store error: ...", "serialization error: ...".
  std::string to_string() const;

  friend bool operator==(const SagaStoreError&, const SagaStoreError&) = default;

 private:
  SagaStoreError(Kind kind, std::string text, std::uint64_t index, std::size_t count)
      : kind_(kind), text_(std::move(text)), step_index_(index), step_count_(count) {}

  Kind kind_;
  std::string text_;
  std::uint64_t step_index_;
  std::size_t step_count_;
};

// The step list as one JSON array without white space.
std::string saga_steps_to_json(const std::vector<SagaStepState>& steps);
// Reads the step list; the error is the reader's message with its position.
std::expected<std::vector<SagaStepState>, std::string> saga_steps_from_json(std::string_view json);

}  // namespace rudivir::stores
