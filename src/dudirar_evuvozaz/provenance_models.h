// The seven tables of the retrieval provenance store, defined with the model builder and
// registered like any model, and the decoding of stored shapes that need more than a type
// check (accountability anchors, a chunk's source reference).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/value.h"
#include "dudirar_evuvozaz/error.h"
#include "dudirar_evuvozaz/model.h"

namespace rudivir::dudirar_evuvozaz {

class Vuzuvozu;

ModelDefinition derives_from_edge_model();
ModelDefinition chunk_model();
ModelDefinition embedding_model();
ModelDefinition index_entry_model();
ModelDefinition accountability_anchor_model();
ModelDefinition artifact_activation_event_model();
ModelDefinition rag_index_activation_event_model();

// The models whose names and fields are constants of the program, in registration
// order; the seventh, DerivesFromEdge, has its own fixed shape.
inline constexpr std::array<std::string_view, 6> kFieldLockedProvenanceModels = {
    "IndexEntry", "Chunk", "Embedding", "AccountabilityAnchor", "RagIndexActivationEvent", "ArtifactActivationEvent"};

// The field-locked six, then DerivesFromEdge.
std::vector<ModelDefinition> provenance_model_definitions();
// Registers them in that order; the first refusal stops it.
std::expected<void, VuzuvozuError> register_provenance_models(Vuzuvozu& engine);

// Which step of run_provenance_migration failed.
enum class ProvenanceMigrationStep : std::uint8_t { Generate, Create };
struct ProvenanceMigrationError {
  ProvenanceMigrationStep step = ProvenanceMigrationStep::Generate;
  VuzuvozuError error;
};
// Creates what the database lacks of the provenance tables: the schema migration of the
// seven models is generated and its statements run one at a time (blank ones skipped),
// stopping at the first failure. Nothing is written to the migration tracking table, which
// callers keep for their own migrations. Tables of earlier versions keyed by id alone are
// first given the key within the tenant (upgrade_key_within_tenant). When nothing differs,
// Generate fails with the generator's "no schema differences found".
std::expected<void, ProvenanceMigrationError> run_provenance_migration(Vuzuvozu& engine);

enum class AnchorOrigin : std::uint8_t { Distilled, HandAuthored };
struct DecodedAnchor {
  std::string id;
  std::string anchor;
  std::vector<std::string> chunk_refs;
  AnchorOrigin origin = AnchorOrigin::Distilled;
};
std::expected<DecodedAnchor, VuzuvozuError> decode_accountability_anchor(const core::ValueMap& row);

struct ChunkSourceRef {
  std::string source_id;
  std::string locator;
  core::Value span;
};
std::expected<ChunkSourceRef, VuzuvozuError> decode_chunk_source_ref(const core::ValueMap& row);

std::vector<std::pair<std::string, core::Value>> retrieval_span_attributes(std::string_view operation,
                                                                           std::string_view system,
                                                                           std::string_view direction,
                                                                           std::string_view index_key,
                                                                           std::int64_t result_count);

}  // namespace rudivir::dudirar_evuvozaz
