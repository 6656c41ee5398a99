/*
 * Converts training methods from their text names and to their display names through one table
 * indexed by the enum's ordinal.
 */
#include "adapter_serving/adapter_records.h"

#include <array>

namespace rudivir::adapter_serving {
namespace {

struct MethodNames {
  std::string_view text;
  std::string_view display;
};
// Row order must match TrainingMethod, because parsing casts the row number to the enum and
// display indexes by it: "ia3" in row 5 becomes IA3, whose ordinal is 5. A new method needs a row
// at its own ordinal.
constexpr std::array<MethodNames, 8> kMethods{{
    {"lora", "LoRA"},
    {"qlora", "QLoRA"},
    {"prompt_tuning", "Prompt Tuning"},
    {"prefix_tuning", "Prefix Tuning"},
    {"full_fine_tune", "Full Fine-Tune"},
    {"ia3", "IA3"},
    {"adalora", "AdaLoRA"},
    {"other", "Other"},
}};

}  // namespace

std::expected<TrainingMethod, std::string> parse_training_method(std::string_view text) {
  for (std::size_t i = 0; i < kMethods.size(); ++i) {
    if (kMethods[i].text == text) return static_cast<TrainingMethod>(i);
  }
  return std::unexpected("unknown training method: " + std::string(text));
}

std::string_view training_method_display(TrainingMethod method) noexcept {
  return kMethods[static_cast<std::size_t>(method)].display;
}

}  // namespace rudivir::adapter_serving
