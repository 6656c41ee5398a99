/*
 * Builds reasoning traces from loose arguments, checks them against fixed limits, and hashes,
 * signs and verifies them. Signing and verifying both go through reasoning_content_hash, so they
 * cover identical bytes for an identical trace. Neither runs validate_reasoning_trace, which is a
 * separate step for traces not built here.
 */
#include "qorv/reasoning.h"

#include <fmt/format.h>

#include <cmath>

#include "core/float_format.h"
#include "qorv/canonical.h"

namespace rudivir::qorv {

std::expected<ReasoningTrace, QorvError> make_reasoning_trace(ReasoningTraceArgs args) {
  const double confidence = args.confidence.value_or(0.5);
  // Written as a negated range test so that NaN, which fails every comparison, is refused too. It
  // must precede the cast below, which relies on a value from 0 to 1.
  if (!(confidence >= 0.0 && confidence <= 1.0))
    return std::unexpected(QorvError::invalid_reasoning(
        fmt::format("confidence {} out of range; must be in [0.0, 1.0]", core::display_float(confidence))));
  ReasoningTrace trace;
  trace.decision = std::move(args.decision);
  trace.rationale = std::move(args.rationale);
  trace.confidentiality = args.confidentiality;
  trace.alternatives_considered = std::move(args.alternatives);
  trace.evidence = std::move(args.evidence);
  trace.methodology = std::move(args.methodology);
  // Stores basis points: 0.87654 becomes 8765.4 and rounds to 8765, and the default 0.5 gives
  // 5000.
  trace.confidence_bps = static_cast<std::uint16_t>(std::round(confidence * 10000.0));
  trace.timestamp = args.timestamp.value_or(core::Timestamp::now());
  if (auto ok = validate_reasoning_trace(trace); !ok) return std::unexpected(std::move(ok.error()));
  return trace;
}

// The first failed check decides the error. The cheap checks run before the trace is serialized to
// measure it; exactly 10240 bytes still passes.
std::expected<void, QorvError> validate_reasoning_trace(const ReasoningTrace& t) {
  auto refuse = [](std::string text) { return std::unexpected(QorvError::invalid_reasoning(std::move(text))); };
  if (t.decision.empty()) return refuse("decision must not be empty");
  if (t.rationale.empty()) return refuse("rationale must not be empty");
  if (t.confidence_bps > 10000) return refuse(fmt::format("confidence_bps {} exceeds maximum 10000", t.confidence_bps));
  // The limits 50, 100 and 10KB are written out in the messages, so they must change along with
  // the constants.
  if (t.alternatives_considered.size() > kMaxReasoningAlternatives)
    return refuse(fmt::format("too many alternatives: {} (max 50)", t.alternatives_considered.size()));
  if (t.evidence.size() > kMaxReasoningEvidence)
    return refuse(fmt::format("too many evidence references: {} (max 100)", t.evidence.size()));
  const std::string form = core::record_to_json(t);
  if (form.size() > kMaxReasoningBytes)
    return refuse(fmt::format("serialized size {} bytes exceeds 10KB limit", form.size()));
  return {};
}

std::expected<Hash32, QorvError> reasoning_content_hash(const ReasoningTrace& trace) {
  auto form = json_form(trace);
  if (!form) return std::unexpected(std::move(form.error()));
  return checked_digest(*form);
}

std::expected<Signature64, QorvError> sign_reasoning_trace(const ReasoningTrace& trace, const KeyPair& keys) {
  auto hash = reasoning_content_hash(trace);
  if (!hash) return std::unexpected(std::move(hash.error()));
  return sign(keys, reasoning_signed_bytes(*hash));
}

// A trace that cannot be hashed fails before the signature is examined, so an error does not
// always concern the signature.
std::expected<void, QorvError> verify_reasoning_trace(const ReasoningTrace& trace, const Hash32& public_key,
                                                      const Signature64& signature) {
  auto hash = reasoning_content_hash(trace);
  if (!hash) return std::unexpected(std::move(hash.error()));
  return verify_signature(signature, public_key, reasoning_signed_bytes(*hash));
}

}  // namespace rudivir::qorv
