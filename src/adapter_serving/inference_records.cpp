/*
 * Checks sampling parameters, converts finish reasons to and from text, and builds new requests
 * with a fresh id and creation time. The conversions share one table indexed by the enum's numeric
 * value. Creating a request does not validate it; the engine does that before running it.
 */
#include "adapter_serving/inference_records.h"

#include <array>
#include <cmath>
#include <utility>

#include "core/float32_text.h"

namespace rudivir::adapter_serving {
namespace {

std::unexpected<EngineError> invalid(std::string detail) {
  return std::unexpected(EngineError::of(EngineErrorKind::InvalidSamplingParams, std::move(detail)));
}

struct ReasonNames {
  std::string_view text;
  std::string_view name;
};
// Row i must describe the enumerator with value i. Reordering either side would silently swap
// texts, and an enumerator without a row would index past the end.
constexpr std::array<ReasonNames, 4> kReasons{{
    {"max_tokens", "MaxTokens"},
    {"stop_sequence", "StopSequence"},
    {"end_of_sequence", "EndOfSequence"},
    {"cancelled", "Cancelled"},
}};

}  // namespace

std::expected<void, EngineError> validate_sampling_params(const SamplingParams& p) {
  const std::pair<const char*, float> finite_fields[] = {
      {"temperature", p.temperature},
      {"top_p", p.top_p},
      {"repetition_penalty", p.repetition_penalty},
      {"frequency_penalty", p.frequency_penalty},
      {"presence_penalty", p.presence_penalty},
  };
  // Finiteness comes first because the range tests would let some infinities through: an infinite
  // repetition_penalty is still >= 0. The two other penalties have no further limit.
  for (const auto& [name, value] : finite_fields) {
    if (!std::isfinite(value)) return invalid(std::string(name) + " must be finite, got " + core::display_float32(value));
  }
  // Zero is refused as well, so greedy decoding cannot be requested with temperature 0.
  if (!(p.temperature > 0.0f)) return invalid("temperature must be > 0, got " + core::display_float32(p.temperature));
  if (!(p.top_p >= 0.0f && p.top_p <= 1.0f))
    return invalid("top_p must be in [0.0, 1.0], got " + core::display_float32(p.top_p));
  if (p.top_k > kMaxTopK)
    return invalid("top_k must be <= " + std::to_string(kMaxTopK) + ", got " + std::to_string(p.top_k));
  if (p.max_tokens == 0) return invalid("max_tokens must be > 0");
  if (p.max_tokens > kMaxTokensLimit)
    return invalid("max_tokens must be <= " + std::to_string(kMaxTokensLimit) + ", got " + std::to_string(p.max_tokens));
  if (!(p.repetition_penalty >= 0.0f))
    return invalid("repetition_penalty must be >= 0.0, got " + core::display_float32(p.repetition_penalty));
  return {};
}

std::string_view finish_reason_text(InferenceFinishReason reason) noexcept {
  return kReasons[static_cast<std::size_t>(reason)].text;
}
std::string_view finish_reason_name(InferenceFinishReason reason) noexcept {
  return kReasons[static_cast<std::size_t>(reason)].name;
}
std::optional<InferenceFinishReason> parse_finish_reason(std::string_view text) noexcept {
  for (std::size_t i = 0; i < kReasons.size(); ++i) {
    // The match is exact and uses the text column only: "stop_sequence" gives index 1,
    // "StopSequence" gives nullopt.
    if (kReasons[i].text == text) return static_cast<InferenceFinishReason>(i);
  }
  return std::nullopt;
}

double duration_ms(const core::Duration& d) noexcept {
  // For 1 s and 500,000,000 ns this is (1 + 0.5) * 1000 = 1500.0; fractions of a millisecond are
  // kept.
  return (static_cast<double>(d.secs()) + static_cast<double>(d.subsec_nanos()) / 1e9) * 1000.0;
}

InferenceRequest InferenceRequest::create(std::string prompt, SamplingParams sampling) {
  InferenceRequest request;
  request.prompt = std::move(prompt);
  request.sampling = std::move(sampling);
  request.id = fresh_uuid();
  request.created_at = core::Timestamp::now();
  return request;
}

}  // namespace rudivir::adapter_serving
