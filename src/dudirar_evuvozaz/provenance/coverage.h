// Coverage of approved knowledge by the retrieval index, per source and for the corpus, the
// two read-only accountability sweeps over anchors, and the annotated report a
// non-programmer reads. A span is covered when some chunk over it belongs to a distilled or
// fallback-chunked entry, boilerplate when its best chunk was dropped as boilerplate (left
// out of the measure), and uncovered when no chunk over it is indexed. "No data" is never
// shown as full coverage.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/value.h"
#include "dudirar_evuvozaz/engine.h"
#include "dudirar_evuvozaz/error.h"
#include "dudirar_evuvozaz/provenance/rows.h"
#include "dudirar_evuvozaz/provenance_models.h"

namespace rudivir::dudirar_evuvozaz::provenance {

// True while the anchor's text still resolves against the current source tree.
using AnchorResolver = std::function<bool(std::string_view anchor)>;

// --- sweeps ---

std::expected<std::vector<DecodedAnchor>, VuzuvozuError> list_accountability_anchors(Vuzuvozu& engine,
                                                                                     std::string_view tenant);
// Anchors with chunk refs whose reference no longer resolves; the resolver is asked once per
// anchor that has chunk refs, and about no other.
std::vector<DecodedAnchor> select_orphaned_anchors(const std::vector<DecodedAnchor>& anchors,
                                                   const AnchorResolver& resolver);
// Anchors without chunk refs that are not hand-authored.
std::vector<DecodedAnchor> select_unbacked_anchors(const std::vector<DecodedAnchor>& anchors);
std::expected<std::vector<DecodedAnchor>, VuzuvozuError> sweep_orphaned_chunks(Vuzuvozu& engine,
                                                                               std::string_view tenant,
                                                                               const AnchorResolver& resolver);
std::expected<std::vector<DecodedAnchor>, VuzuvozuError> sweep_unbacked_anchors(Vuzuvozu& engine,
                                                                                std::string_view tenant);

// --- measurement ---

struct ChunkSpanRef {
  std::string index_key;
  ChunkSourceRef source;
};

using IndexStatusMap = std::unordered_map<std::string, CoverageStatus>;

struct UncoveredSpan {
  std::string source_id;
  std::string locator;
  core::Value span;
};

struct SourceCoverage {
  std::string source_id;
  std::string scope_label;
  std::vector<UncoveredSpan> uncovered;
  std::uint64_t covered_span_count = 0;
  std::uint64_t boilerplate_span_count = 0;

  std::uint64_t measured() const noexcept { return covered_span_count + uncovered.size(); }
  std::optional<double> coverage() const noexcept;
  bool has_data() const noexcept { return measured() > 0; }
  bool has_gaps() const noexcept { return !uncovered.empty(); }
};

struct CorpusCoverage {
  std::string scope_label;
  std::vector<SourceCoverage> sources;
  std::vector<DecodedAnchor> orphaned;
  std::vector<DecodedAnchor> unbacked;
  bool is_clean() const noexcept { return orphaned.empty() && unbacked.empty(); }
};

std::expected<std::vector<ChunkSpanRef>, VuzuvozuError> list_chunk_spans(Vuzuvozu& engine, std::string_view tenant);
std::expected<IndexStatusMap, VuzuvozuError> index_status_map(Vuzuvozu& engine, std::string_view tenant);
SourceCoverage measure_source_coverage(std::string_view source_id, std::string_view scope_label,
                                       const std::vector<ChunkSpanRef>& chunks, const IndexStatusMap& statuses);
std::expected<SourceCoverage, VuzuvozuError> compute_source_coverage(Vuzuvozu& engine, std::string_view tenant,
                                                                     std::string_view source_id,
                                                                     std::string_view scope_label);
std::expected<CorpusCoverage, VuzuvozuError> compute_corpus_coverage(Vuzuvozu& engine, std::string_view tenant,
                                                                     std::string_view scope_label,
                                                                     const AnchorResolver& resolver);

// --- annotated report ---

enum class CoverageBand : std::uint8_t { FullyCovered, PartiallyCovered, NotCovered, NoData };
std::string_view coverage_band_text(CoverageBand band) noexcept;

struct IndexDescriptionSource {
  std::string id;
  std::string description;
  CoverageStatus coverage_status = CoverageStatus::Distilled;
  std::optional<std::string> framework_tag;
  std::uint64_t backing_chunk_count = 0;
};
std::expected<IndexDescriptionSource, VuzuvozuError> read_index_description(const RawRow& row);

struct AnnotatedUncoveredSpan {
  std::string source_id;
  std::string locator;
  std::string span_display;
};
struct AnnotatedSource {
  std::string source_id;
  std::optional<double> coverage;
  CoverageBand band = CoverageBand::NoData;
  std::string annotation;
  std::uint64_t covered_span_count = 0;
  std::uint64_t boilerplate_span_count = 0;
  std::vector<AnnotatedUncoveredSpan> uncovered;
};
struct IndexDescription {
  std::string index_key;
  std::string description;
  std::string coverage_status;
  std::string status_annotation;
  std::optional<std::string> framework_tag;
  std::uint64_t backing_chunk_count = 0;
};
struct AnnotatedAnchor {
  std::string anchor_id;
  std::string anchor;
  std::string annotation;
};
struct Completeness {
  std::uint64_t sources_represented = 0;
  std::uint64_t sources_with_gaps = 0;
  std::vector<AnnotatedAnchor> unbacked_anchors;
  std::vector<AnnotatedAnchor> orphaned_anchors;
  bool is_complete = true;
};
struct AnnotatedCoverageReport {
  std::string scope_label;
  std::optional<double> corpus_coverage;
  CoverageBand corpus_band = CoverageBand::NoData;
  std::string corpus_annotation;
  std::uint64_t total_covered_spans = 0;
  std::uint64_t total_boilerplate_spans = 0;
  std::uint64_t total_uncovered_spans = 0;
  std::vector<AnnotatedSource> sources;
  std::vector<IndexDescription> index_descriptions;
  Completeness completeness;

  // Keys in the report's fixed order at every level.
  std::string to_json() const;
};

AnnotatedCoverageReport annotate_corpus_coverage(const CorpusCoverage& corpus,
                                                 const std::vector<IndexDescriptionSource>& index_entries);
std::expected<AnnotatedCoverageReport, VuzuvozuError> render_corpus_coverage(Vuzuvozu& engine, std::string_view tenant,
                                                                             std::string_view scope_label,
                                                                             const AnchorResolver& resolver);

}  // namespace rudivir::dudirar_evuvozaz::provenance
