// The values that generation passes between callers, the engine and a model backend:
// sampling parameters and their validation, model load parameters and description, the
// request, the response with its timing, the streamed token and the finish reason.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapter_serving/adapter_id.h"
#include "adapter_serving/engine_error.h"
#include "core/duration.h"
#include "core/timestamp.h"
#include "core/uuid.h"

namespace rudivir::adapter_serving {

struct SamplingParams {
  float temperature = 0.7f;
  float top_p = 0.9f;
  std::uint32_t top_k = 40;
  std::uint32_t max_tokens = 256;
  float repetition_penalty = 1.1f;
  float frequency_penalty = 0.0f;
  float presence_penalty = 0.0f;
  std::uint32_t seed = 0;
  std::vector<std::string> stop_sequences;
};

inline constexpr std::uint32_t kMaxTopK = 2147483647;
inline constexpr std::uint32_t kMaxTokensLimit = 1048576;

// The seven rules in order, the first failure as InvalidSamplingParams: finiteness of
// temperature, top_p, repetition_penalty, frequency_penalty, presence_penalty; temperature
// > 0; top_p in [0, 1]; top_k <= 2147483647; max_tokens > 0; max_tokens <= 1048576;
// repetition_penalty >= 0. Values are shown as the shortest single-precision decimals.
std::expected<void, EngineError> validate_sampling_params(const SamplingParams& params);

// Handed to the backend unchanged; what each value means is the backend's.
struct ModelParams {
  std::uint32_t context_length = 0;
  std::uint32_t gpu_layers = 0;
  std::uint32_t threads = 0;
  bool use_mmap = true;
  bool use_mlock = false;
  std::uint32_t batch_size = 512;
  std::uint32_t seed = 0;
};

// The backend's description of the loaded model.
struct ModelInfo {
  std::string name;
  std::string format;
  std::string path;
  std::string quantization;  // backend-defined
  std::uint64_t parameter_count = 0;
  std::uint32_t context_length = 0;
  std::uint32_t vocabulary_size = 0;  // backend-defined
};

enum class InferenceFinishReason : std::uint8_t { MaxTokens, StopSequence, EndOfSequence, Cancelled };
// "max_tokens", "stop_sequence", "end_of_sequence", "cancelled".
std::string_view finish_reason_text(InferenceFinishReason reason) noexcept;
// "MaxTokens", "StopSequence", "EndOfSequence", "Cancelled".
std::string_view finish_reason_name(InferenceFinishReason reason) noexcept;
std::optional<InferenceFinishReason> parse_finish_reason(std::string_view text) noexcept;

struct InferenceTiming {
  core::Duration prompt_eval;
  core::Duration generation;
  core::Duration total;
  double tokens_per_second = 0.0;
};

// A duration in milliseconds: (seconds + nanoseconds / 1e9) x 1000.
double duration_ms(const core::Duration& d) noexcept;

struct InferenceResponse {
  std::string text;
  InferenceTiming timing;
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  InferenceFinishReason finish_reason = InferenceFinishReason::EndOfSequence;
};

struct StreamToken {
  std::uint32_t index = 0;
  std::string text;
  std::uint32_t token_id = 0;
  std::optional<double> logprob;
  bool is_final = false;
  std::optional<InferenceFinishReason> finish_reason;
};

struct InferenceRequest {
  std::string prompt;
  SamplingParams sampling;
  std::vector<AdapterId> adapters;
  core::Uuid id;
  core::Timestamp created_at;

  // A fresh id and the current time.
  static InferenceRequest create(std::string prompt, SamplingParams sampling = {});
};

}  // namespace rudivir::adapter_serving
