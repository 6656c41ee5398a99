// Which declared knowledge did agents actually read, and did it reach the answer: distinct
// agents per index key or artifact, bucketed by a threshold, and the joined report that also
// names what was declared but never activated, the incorporation judgement of each index
// and a fixed sentence per row. Every reader fails closed: a row of the wrong shape ends the
// whole operation.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dudirar_evuvozaz/engine.h"
#include "dudirar_evuvozaz/error.h"

namespace rudivir::dudirar_evuvozaz::provenance {

enum class ActivationBucket : std::uint8_t { NotActivated, ActivatedUnattributed, OneAgent, Some, Many };
enum class IncorporationState : std::uint8_t { Incorporated, RetrievedNotIncorporated, RetrievedUnjudged, NotRetrieved };
enum class ObservationTier : std::uint8_t { Observed, Availability, SelfReported };

std::string_view activation_bucket_text(ActivationBucket bucket) noexcept;
std::string_view incorporation_text(IncorporationState state) noexcept;
std::string_view observation_tier_text(ObservationTier tier) noexcept;
// Exact text only: "observed", "availability", "self-reported"; nothing is coerced.
std::optional<ObservationTier> parse_observation_tier(std::string_view text) noexcept;
// 0 unattributed, 1 one agent, above the threshold many, otherwise some.
ActivationBucket bucket_for(std::uint64_t distinct_agents, std::uint64_t threshold) noexcept;

struct ActivationOverlap {
  std::string key;
  std::uint64_t distinct_agent_count = 0;
  ActivationBucket bucket = ActivationBucket::ActivatedUnattributed;
};

struct IndexActivationRow {
  std::string index_key;
  std::string description;
  std::optional<std::string> framework_tag;
  std::uint64_t distinct_agent_count = 0;
  ActivationBucket bucket = ActivationBucket::NotActivated;
  IncorporationState incorporation = IncorporationState::NotRetrieved;
  std::string annotation;
};

struct ArtifactActivationRow {
  std::string artifact_id;
  std::string artifact_type;
  ObservationTier observation_tier = ObservationTier::Observed;
  std::uint64_t distinct_agent_count = 0;
  ActivationBucket bucket = ActivationBucket::ActivatedUnattributed;
  std::string annotation;
};

struct UndeclaredIndexActivation {
  std::string index_key;
  std::uint64_t distinct_agent_count = 0;
  ActivationBucket bucket = ActivationBucket::ActivatedUnattributed;
  IncorporationState incorporation = IncorporationState::NotRetrieved;
  std::string annotation;
};

struct ActivationRenderReport {
  std::string scope_label;
  std::uint64_t threshold = 0;
  std::vector<IndexActivationRow> indexes;
  std::vector<ArtifactActivationRow> artifacts;
  std::uint64_t indexes_not_activated = 0;
  std::uint64_t indexes_activated_unattributed = 0;
  std::vector<UndeclaredIndexActivation> undeclared_index_activations;

  std::string to_json() const;
};

std::string overlaps_to_json(const std::vector<ActivationOverlap>& overlaps);

std::expected<std::vector<ActivationOverlap>, VuzuvozuError> aggregate_activation_overlap(
    Vuzuvozu& engine, std::string_view tenant, std::string_view model, std::string_view key_column,
    std::uint64_t threshold);
std::expected<std::vector<ActivationOverlap>, VuzuvozuError> aggregate_index_activation_overlap(
    Vuzuvozu& engine, std::string_view tenant, std::uint64_t threshold);
std::expected<std::vector<ActivationOverlap>, VuzuvozuError> aggregate_artifact_activation_overlap(
    Vuzuvozu& engine, std::string_view tenant, std::uint64_t threshold);

std::expected<ActivationRenderReport, VuzuvozuError> render_activation_report(Vuzuvozu& engine,
                                                                              std::string_view tenant,
                                                                              std::string_view scope_label,
                                                                              std::uint64_t threshold);

// Row readers of the activation models.
std::expected<std::optional<std::string>, VuzuvozuError> read_agent_id(const RawRow& row, std::string_view model);
// True or false (also 1 and 0), none when unjudged.
std::expected<std::optional<bool>, VuzuvozuError> read_incorporated(const RawRow& row, std::string_view index_key);

}  // namespace rudivir::dudirar_evuvozaz::provenance
