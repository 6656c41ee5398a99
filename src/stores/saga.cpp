/*
 * Turns saga steps into JSON and back, maps a saga's status to its text and back, and derives new
 * state and undo lists from in-memory sagas. Reading goes through the generic record reader, which
 * finds the step's fields in RecordTraits and its status in the JsonCodec specialization. Writing
 * lays out each step by hand but calls the same codec for the status, so the two directions share
 * one table of status names. Nothing here touches a database or keeps state between calls.
 */
#include "stores/saga.h"

#include <array>

#include <fmt/format.h>

#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/record.h"

namespace rudivir::core {

using stores::SagaStepState;
using stores::SagaStepStatus;

// A step status is an externally tagged enum: "Pending", "Completed",
// "Compensated", or a one-key object ({"Failed":"message"}, {"Pending":null}).
template <>
struct JsonCodec<SagaStepStatus> {
  // The positions must follow SagaStepStatus::Kind, since write uses the kind as an index into
  // this table. Both read paths also rely on position 2 being Failed.
  static constexpr std::array<std::string_view, 4> kNames{"Pending", "Completed", "Failed", "Compensated"};

  // Callers must deal with index 2 first: the default branch would turn Failed into Compensated
  // and lose its message.
  static SagaStepStatus unit(int index) {
    switch (index) {
      case 0: return SagaStepStatus::pending();
      case 1: return SagaStepStatus::completed();
      default: return SagaStepStatus::compensated();
    }
  }

  static JsonResult read(JsonReader& r, SagaStepStatus& out) {
    std::string scratch;
    const int c = r.peek();
    if (c == '"') {
      auto s = r.parse_string(scratch);
      if (!s) return std::unexpected(std::move(s.error()));
      const int idx = internal::find_name(kNames, *s);
      if (idx < 0) return std::unexpected(r.data_error(unknown_variant_message(*s, kNames)));
      // A bare "Failed" is a known name but carries no message, so it is refused rather than read
      // as a failure with empty text.
      if (idx == 2) return std::unexpected(r.data_error("invalid type: unit variant, expected newtype variant"));
      out = unit(idx);
      return {};
    }
    // The object form holds the variant name as its only key. For {"Failed":"timeout"} the key
    // gives index 2 and the value becomes the error text; {"Completed":null} gives the same status
    // as the plain string "Completed".
    if (c == '{') {
      if (auto d = r.enter(); !d) return d;
      r.bump();
      const int k = r.peek();
      if (k != '"') {
        // A negative peek means the input ended, which is reported as a truncated value and not as
        // a wrong type.
        if (k < 0) return std::unexpected(r.peek_error(JsonSyntax::EofWhileParsingValue));
        return std::unexpected(r.invalid_type("variant identifier"));
      }
      auto s = r.parse_string(scratch);
      if (!s) return std::unexpected(std::move(s.error()));
      const int idx = internal::find_name(kNames, *s);
      if (idx < 0) return std::unexpected(r.data_error(unknown_variant_message(*s, kNames)));
      if (auto colon = r.parse_colon(); !colon) return colon;
      // The payload depends on the variant: Failed needs a string, the other three accept nothing
      // but null.
      if (idx == 2) {
        std::string message;
        if (auto res = JsonCodec<std::string>::read(r, message); !res) return res;
        out = SagaStepStatus::failed(std::move(message));
      } else {
        auto is_null = internal::read_null(r);
        if (!is_null) return std::unexpected(std::move(is_null.error()));
        if (!*is_null) return std::unexpected(r.invalid_type("unit variant"));
        out = unit(idx);
      }
      r.leave();
      // One pair has been read and the map must close here, as a status has exactly one variant.
      return r.end_map();
    }
    if (c < 0) return std::unexpected(r.peek_error(JsonSyntax::EofWhileParsingValue));
    return std::unexpected(r.invalid_type("enum SagaStepStatus"));
  }

  // Statuses without a message are written as plain strings, so one that was read as
  // {"Pending":null} goes out again as "Pending". Failed is the one kind that uses the object
  // form.
  static void write(JsonWriter& w, const SagaStepStatus& v) {
    if (v.kind != SagaStepStatus::Kind::Failed) {
      w.string(kNames[static_cast<std::size_t>(v.kind)]);
      return;
    }
    w.begin_object();
    w.key("Failed");
    w.string(v.error);
    w.end_object();
  }
};

// These names are the JSON keys looked for on reading. saga_steps_to_json spells out the same
// three keys itself, so a field added or renamed here must be changed there too.
template <>
struct RecordTraits<SagaStepState> {
  static constexpr std::string_view name = "SagaStepState";
  static constexpr auto fields =
      std::make_tuple(field("step_name", &SagaStepState::step_name),
                      field("compensation_action", &SagaStepState::compensation_action),
                      field("status", &SagaStepState::status));
};

}  // namespace rudivir::core

namespace rudivir::stores {

// Array order is the step order, and steps are addressed by that position, so it must survive the
// round trip. An empty list gives [], which is also the default of the steps column.
std::string saga_steps_to_json(const std::vector<SagaStepState>& steps) {
  std::string out;
  core::JsonWriter w(out);
  w.begin_array();
  for (const SagaStepState& step : steps) {
    // Written by hand: an absent compensation action is written as null here.
    w.begin_object();
    w.key("step_name");
    w.string(step.step_name);
    w.key("compensation_action");
    if (step.compensation_action) {
      w.string(*step.compensation_action);
    } else {
      w.null();
    }
    w.key("status");
    core::JsonCodec<SagaStepStatus>::write(w, step.status);
    w.end_object();
  }
  w.end_array();
  return out;
}

std::expected<std::vector<SagaStepState>, std::string> saga_steps_from_json(std::string_view json) {
  auto steps = core::record_from_json<std::vector<SagaStepState>>(json);
  if (!steps) return std::unexpected(steps.error().to_string());
  // The result of the record reader has another error type than the one returned, so the vector is
  // moved out of it and wrapped anew.
  return std::move(*steps);
}

std::string_view saga_status_text(SagaStatus status) noexcept {
  switch (status) {
    case SagaStatus::Running: return "running";
    case SagaStatus::Completed: return "completed";
    case SagaStatus::Failed: return "failed";
    case SagaStatus::Compensated: return "compensated";
  }
  // Reached only by a value outside the enumeration, such as one cast from a stray integer.
  return "running";
}

// Compares against the output of saga_status_text, so the spelling lives in one place. A new
// status must also be added to the list in this loop, or its text would be written but not
// recognised again.
std::optional<SagaStatus> parse_saga_status(std::string_view text) noexcept {
  for (SagaStatus status : {SagaStatus::Running, SagaStatus::Completed, SagaStatus::Failed, SagaStatus::Compensated}) {
    if (saga_status_text(status) == text) return status;
  }
  return std::nullopt;
}

SagaState SagaState::from_definition(SagaDefinition definition, std::string now) {
  SagaState state;
  state.saga_id = std::move(definition.saga_id);
  state.workflow_run_id = std::move(definition.workflow_run_id);
  state.status = SagaStatus::Running;
  state.steps.reserve(definition.steps.size());
  for (SagaStepDef& step : definition.steps) {
    state.steps.push_back(
        SagaStepState{std::move(step.step_name), std::move(step.compensation_action), SagaStepStatus::pending()});
  }
  // The copy has to come before the move in the next line; in the other order created_at would be
  // taken from a moved-from string.
  state.created_at = now;
  state.updated_at = std::move(now);
  return state;
}

// Compensated does not count as Completed, so the answer turns false again once a step of a
// finished saga has been undone.
bool SagaState::all_steps_completed() const noexcept {
  for (const SagaStepState& step : steps) {
    if (step.status.kind != SagaStepStatus::Kind::Completed) return false;
  }
  return true;
}

std::vector<std::pair<std::size_t, SagaStepState>> SagaState::steps_to_compensate() const {
  std::vector<std::pair<std::size_t, SagaStepState>> out;
  // The test runs before the decrement, so three steps are visited as 2, 1, 0 and an empty list
  // ends at once without wrapping the unsigned index. With step 0 Completed and undoable, step 1
  // Completed without an action and step 2 Failed, the result is step 0 alone.
  for (std::size_t i = steps.size(); i-- > 0;) {
    const SagaStepState& step = steps[i];
    if (step.status.kind == SagaStepStatus::Kind::Completed && step.compensation_action) out.emplace_back(i, step);
  }
  return out;
}

// text_ is a saga id or a message depending on the kind; the index and the count are meaningful
// for StepOutOfBounds alone.
std::string SagaStoreError::to_string() const {
  switch (kind_) {
    case Kind::NotFound: return "saga not found: " + text_;
    case Kind::StepOutOfBounds:
      return fmt::format("step index {} out of bounds for saga {} (has {} steps)", step_index_, text_, step_count_);
    case Kind::Storage: return "saga store error: " + text_;
    case Kind::Serialization: return "serialization error: " + text_;
  }
  return text_;
}

}  // namespace rudivir::stores
