// The process-wide record of executed, failed and compensated saga steps, keyed
// "saga_id:step_id". The step node writes it when it runs or compensates a step; the
// coordinator adds a step it is about to compensate when the step has no record yet.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/sharded_map.h"
#include "core/value.h"

namespace rudivir::nodes::transaction {

enum class SagaStepEntryStatus : std::uint8_t { Completed, Failed, Compensated };

struct SagaStepEntry {
  std::string step_id;
  std::string saga_id;
  core::Value compensate_action;
  std::optional<core::Value> result;
  std::uint64_t execution_time_ms = 0;
  SagaStepEntryStatus status = SagaStepEntryStatus::Completed;
};

using SagaStepRegistry = core::ShardedMap<std::string, SagaStepEntry>;

SagaStepRegistry& saga_step_registry();

// "saga_id:step_id".
std::string saga_step_key(std::string_view saga_id, std::string_view step_id);

// The text of the descriptor's "type" member when it is a non-empty object holding one,
// otherwise "custom".
std::string descriptor_type(const core::Value& descriptor);

}  // namespace rudivir::nodes::transaction
