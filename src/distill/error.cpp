/*
 * Turns classification levels to and from text and gives each error kind its message. Stored
 * labels are parsed strictly and yield nothing when unknown, while the caller's clearance labels
 * go through a more lenient reader and one bad label refuses the whole list. The parsed list is
 * then reduced to a single level for gating. The error message is built on demand from the kind
 * and its payload, so errors can be compared without formatting.
 */
#include "distill/error.h"

#include <algorithm>

#include <fmt/format.h>

namespace rudivir::distill {

std::string_view level_text(ClassificationLevel level) noexcept { return zelk::classification_text(level); }

std::optional<ClassificationLevel> parse_classification_level(std::string_view text) noexcept {
  for (auto level : {ClassificationLevel::Public, ClassificationLevel::Restricted, ClassificationLevel::Confidential,
                     ClassificationLevel::Secret, ClassificationLevel::TopSecret}) {
    // Comparing with level_text makes this its exact inverse, so a new level must be added to the
    // list above or its stored text will not be recognized.
    if (text == level_text(level)) return level;
  }
  return std::nullopt;
}

std::expected<std::vector<ClassificationLevel>, std::string> parse_clearance_levels(
    const std::vector<std::string>& labels) {
  std::vector<ClassificationLevel> out;
  out.reserve(labels.size());
  for (const auto& label : labels) {
    // zelk's reader lower-cases and takes the same six spellings.
    auto level = zelk::parse_classification_level(label);
    if (!level) {
      return std::unexpected(fmt::format(
          "unknown classification level: '{}' (expected public/restricted/confidential/secret/top_secret)", label));
    }
    out.push_back(*level);
  }
  return out;
}

ClassificationLevel effective_clearance(const std::vector<ClassificationLevel>& levels) noexcept {
  // Public is the least privileged level, so a caller with no labels gets the least access. The
  // early return also keeps min_element from yielding an end iterator that must not be
  // dereferenced.
  if (levels.empty()) return ClassificationLevel::Public;
  // For Secret and Restricted the result is Restricted.
  return *std::min_element(levels.begin(), levels.end());
}

std::string DistillError::fmt() const {
  switch (kind_) {
    case Kind::Pass: return "distillation pass failed: " + text_;
    case Kind::FallbackChunkerConfig: return "invalid fallback-chunker configuration: " + text_;
    case Kind::Retrieval: return "retrieval failed: " + text_;
    case Kind::TenantScopeRequired:
      return "tenant scope required for retrieval (fail-closed): tenant must be non-empty";
    case Kind::ReservoirAccessDenied:
      return "reservoir access denied (fail-closed): the caller's trust boundary does not match the engine's "
             "reservoir";
    case Kind::AnchorUnresolved: return "accountability anchor does not grep-resolve: " + text_;
    case Kind::IllegibleDescription: return "cluster description failed the plain-language legibility gate";
    case Kind::ClearanceNotSatisfied: return "confirm-ledger refused durable write: clearance not satisfied";
    // The leading :: is required: inside this member function plain fmt names the function itself,
    // not the formatting library's namespace.
    case Kind::UnknownIngest: return ::fmt::format("confirm-ledger: unknown ingest '{}' (never staged)", text_);
    case Kind::PrincipalRefused: return "confirm-ledger refused: the confirming principal " + text_;
    case Kind::GovernanceVerification: return "governance verification failed (fail-closed): " + text_;
    case Kind::EngineRetrieverMismatch:
      // {0} repeats the single payload word, so "tenant" fills all three places.
      return ::fmt::format(
          "engine/retriever {0} mismatch: the composed engine's write-side {0} does not match the retriever's "
          "read-side {0} (fail-closed \u2014 reconcile them at construction)",
          text_);
    case Kind::GroundednessJudge: return "groundedness judge failed to produce a verdict: " + text_;
    case Kind::RankingEvalFailed: return "ranking-metrics eval failed: " + text_;
    case Kind::LlmJudgeFailed: return "llm judge failed to produce a verdict: " + text_;
    case Kind::ArtifactActivationCapture: return "artifact-activation capture failed: " + text_;
    case Kind::ProbeSeeding: return "starter-probe seeding failed: " + text_;
    case Kind::ProbeExpectation: return "probe-expectation scoring failed: " + text_;
    case Kind::InvalidEmbedding: return "invalid embedding: " + text_;
  }
  // Each declared kind returns inside the switch, so this line serves only a value outside the
  // enumeration.
  return text_;
}

}  // namespace rudivir::distill
