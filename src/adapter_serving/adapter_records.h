// The adapter registry's records: the training method that produced an adapter, its
// runtime description (AdapterInfo) and its provenance (AdapterMetadata).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapter_serving/adapter_id.h"
#include "core/timestamp.h"

namespace rudivir::adapter_serving {

enum class TrainingMethod : std::uint8_t { LoRA, QLoRA, PromptTuning, PrefixTuning, FullFineTune, IA3, AdaLoRA, Other };

// Exactly the text names ("lora", "qlora", "prompt_tuning", "prefix_tuning",
// "full_fine_tune", "ia3", "adalora", "other"); else "unknown training method: {}".
std::expected<TrainingMethod, std::string> parse_training_method(std::string_view text);
// "LoRA", "QLoRA", "Prompt Tuning", "Prefix Tuning", "Full Fine-Tune", "IA3", "AdaLoRA",
// "Other".
std::string_view training_method_display(TrainingMethod method) noexcept;

struct AdapterInfo {
  AdapterId id;
  std::string name;
  std::string path;
  float scale = 1.0f;  // 0 disabled, 1 full strength
  core::Timestamp loaded_at;
};

struct AdapterMetadata {
  std::string name;
  std::uint32_t rank = 16;
  float alpha = 32.0f;
  std::string base_model;
  std::string path;
  TrainingMethod method = TrainingMethod::LoRA;
  core::Timestamp created_at = core::Timestamp::now();
  // Lower-case hexadecimal SHA-256 of the adapter file; empty when none was supplied.
  std::string expected_checksum;
  // Provenance no operation fills or reads yet: the training dataset and run, the target
  // modules and tags, and the number of training steps.
  std::optional<std::string> dataset;
  std::optional<std::string> training_run;
  std::vector<std::string> target_modules;
  std::vector<std::string> tags;
  std::uint64_t training_steps = 0;
};

}  // namespace rudivir::adapter_serving
