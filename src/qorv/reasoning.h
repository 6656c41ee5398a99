// Reasoning traces: construction rules and limits, the content hash that records bind,
// and the protocol signature over it.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/timestamp.h"
#include "qorv/field_forms.h"
#include "qorv/keys.h"
#include "qorv/qorv_error.h"
#include "qorv/reasoning_trace.h"

namespace rudivir::qorv {

inline constexpr std::size_t kMaxReasoningAlternatives = 50;
inline constexpr std::size_t kMaxReasoningEvidence = 100;
inline constexpr std::size_t kMaxReasoningBytes = 10'240;

struct ReasoningTraceArgs {
  std::string decision;
  std::string rationale;
  std::optional<double> confidence;  // 0.5 when absent
  ConfidentialityLevel confidentiality = ConfidentialityLevel::Restricted;
  std::vector<std::string> alternatives;
  std::vector<EvidenceReference> evidence;
  std::optional<std::string> methodology;
  std::optional<core::Timestamp> timestamp;  // now when absent
};

// A validated trace; InvalidReasoning otherwise.
std::expected<ReasoningTrace, QorvError> make_reasoning_trace(ReasoningTraceArgs args);
std::expected<void, QorvError> validate_reasoning_trace(const ReasoningTrace& trace);
// SHA-256 of the canonical JSON form, after the digest limits.
std::expected<Hash32, QorvError> reasoning_content_hash(const ReasoningTrace& trace);
// Ed25519 over the reasoning tag and the content hash.
std::expected<Signature64, QorvError> sign_reasoning_trace(const ReasoningTrace& trace, const KeyPair& keys);
std::expected<void, QorvError> verify_reasoning_trace(const ReasoningTrace& trace, const Hash32& public_key,
                                                      const Signature64& signature);

}  // namespace rudivir::qorv
