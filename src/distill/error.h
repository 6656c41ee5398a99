// The error of every distillation operation (pass, ledger, store writes, retrieval,
// evaluation), each kind with its fixed message, and the classification levels the
// subsystem gates on.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/clearance.h"

namespace rudivir::distill {

// Public < Restricted < Confidential < Secret < TopSecret, compared by rank.
using ClassificationLevel = zelk::ClassificationLevel;
// "public" ... "top_secret".
std::string_view level_text(ClassificationLevel level) noexcept;

// A stored level text, matched exactly ("public" ... "top_secret"); anything else is
// none, which callers turn into TopSecret.
std::optional<ClassificationLevel> parse_classification_level(std::string_view text) noexcept;

// The caller's clearance labels, lower-cased (full Unicode) and matched against the five
// level texts and "topsecret", in list order; the first label that matches none refuses
// the list with "unknown classification level: '<label as written>' (expected ...)".
std::expected<std::vector<ClassificationLevel>, std::string> parse_clearance_levels(
    const std::vector<std::string>& labels);
// The lowest level of the list; Public for an empty list.
ClassificationLevel effective_clearance(const std::vector<ClassificationLevel>& levels) noexcept;

class DistillError {
 public:
  enum class Kind : std::uint8_t {
    Pass,
    FallbackChunkerConfig,
    Retrieval,
    TenantScopeRequired,
    ReservoirAccessDenied,
    AnchorUnresolved,
    IllegibleDescription,
    ClearanceNotSatisfied,
    UnknownIngest,
    PrincipalRefused,
    GovernanceVerification,
    EngineRetrieverMismatch,
    GroundednessJudge,
    RankingEvalFailed,
    LlmJudgeFailed,
    ArtifactActivationCapture,
    ProbeSeeding,
    ProbeExpectation,
    // A caller's embedding vector that would leave the space unrankable.
    InvalidEmbedding,
  };

  DistillError(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}

  static DistillError pass(std::string text) { return {Kind::Pass, std::move(text)}; }
  static DistillError retrieval(std::string text) { return {Kind::Retrieval, std::move(text)}; }
  static DistillError tenant_scope_required() { return {Kind::TenantScopeRequired}; }
  static DistillError reservoir_access_denied() { return {Kind::ReservoirAccessDenied}; }
  static DistillError illegible_description() { return {Kind::IllegibleDescription}; }
  static DistillError clearance_not_satisfied() { return {Kind::ClearanceNotSatisfied}; }
  static DistillError unknown_ingest(std::string ingest_id) { return {Kind::UnknownIngest, std::move(ingest_id)}; }
  static DistillError principal_refused(std::string reason) { return {Kind::PrincipalRefused, std::move(reason)}; }
  static DistillError invalid_embedding(std::string text) { return {Kind::InvalidEmbedding, std::move(text)}; }
  static DistillError governance_verification(std::string text) {
    return {Kind::GovernanceVerification, std::move(text)};
  }
  // `what` is "tenant" or "space".
  static DistillError engine_retriever_mismatch(std::string what) {
    return {Kind::EngineRetrieverMismatch, std::move(what)};
  }

  Kind kind() const noexcept { return kind_; }
  // The payload: the inner text, ingest id, reason or mismatch word; empty for kinds
  // without one.
  const std::string& text() const noexcept { return text_; }

  // The fixed message of the kind with its payload.
  std::string fmt() const;
  std::string to_string() const { return fmt(); }
  std::string message() const { return fmt(); }

  friend bool operator==(const DistillError&, const DistillError&) = default;

 private:
  Kind kind_;
  std::string text_;
};

}  // namespace rudivir::distill
