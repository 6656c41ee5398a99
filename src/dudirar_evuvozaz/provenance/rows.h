// Fail-closed decoding of index entry and chunk rows. A read of many rows is all or
// nothing: the first row that does not decode ends it with that row's error.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.h"
#include "dudirar_evuvozaz/engine.h"
#include "dudirar_evuvozaz/error.h"
#include "dudirar_evuvozaz/provenance_models.h"

namespace rudivir::dudirar_evuvozaz::provenance {

enum class CoverageStatus : std::uint8_t { Distilled, FallbackChunked, BoilerplateDropped };
// Exact text only: "distilled", "fallback-chunked", "boilerplate-dropped".
std::optional<CoverageStatus> parse_coverage_status(std::string_view text) noexcept;
std::string_view coverage_status_text(CoverageStatus status) noexcept;

// A stored cascade scope: only the exact text "generic" widens; anything else stays
// scoped.
constexpr bool is_generic_scope(std::string_view stored) noexcept { return stored == "generic"; }

struct IndexEntryRecord {
  std::string id;
  std::string description;
  CoverageStatus coverage_status = CoverageStatus::Distilled;
  std::optional<std::string> framework_tag;
  std::vector<std::string> chunk_refs;
  core::Value accountability_anchors;
  std::optional<std::string> embedding_ref;
  std::string classification;
  std::string owning_level;
  std::string cascade_scope;
  std::string distill_session;
  bool generic_scope() const noexcept { return is_generic_scope(cascade_scope); }
};

struct ChunkRecord {
  std::string id;
  std::string content;
  ChunkSourceRef source_ref;
  std::string index_key;
  core::Value accountability_anchors;
  std::string sensitivity;
  std::optional<std::string> embedding_ref;
};

std::expected<IndexEntryRecord, VuzuvozuError> decode_index_entry(const RawRow& row);
std::expected<ChunkRecord, VuzuvozuError> decode_chunk(const RawRow& row);

// Every index entry / chunk of the tenant, all or nothing.
std::expected<std::vector<IndexEntryRecord>, VuzuvozuError> read_index_entries(Vuzuvozu& engine,
                                                                               std::string_view tenant);
std::expected<std::vector<ChunkRecord>, VuzuvozuError> read_chunks(Vuzuvozu& engine, std::string_view tenant);

// "IndexEntry `<id>`: unrecognized coverage_status `<text>` (fail-closed: ...)".
VuzuvozuError unrecognized_coverage_status(std::string_view id, std::string_view text);
// An IndexEntry row's coverage_status, read and parsed; `id` names the row in the refusal.
std::expected<CoverageStatus, VuzuvozuError> read_coverage_status(const RawRow& row, std::string_view id);

}  // namespace rudivir::dudirar_evuvozaz::provenance
