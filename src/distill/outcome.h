// What one distillation produces: the chunks cut from the documents, the plain-language
// description of every cluster, the accountability anchors and the coverage counters,
// with their JSON form (keys in field order, enumerations as their labels). Also the cut
// of a model reply down to its JSON object, which every model reply goes through before
// it is parsed strictly.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/record.h"
#include "dudirar_evuvozaz/provenance/rows.h"
#include "dudirar_evuvozaz/provenance_models.h"

namespace rudivir::distill {

// "distilled", "fallback-chunked", "boilerplate-dropped": the labels the stored rows use.
using CoverageStatus = dudirar_evuvozaz::provenance::CoverageStatus;
// "distilled", "hand-authored".
using AnchorOrigin = dudirar_evuvozaz::AnchorOrigin;
std::string_view coverage_label(CoverageStatus status) noexcept;
// The same two texts stand in the EnumTraits table for AnchorOrigin below; a label changed in one
// place must be changed in both.
std::string_view origin_label(AnchorOrigin origin) noexcept;

// Equality takes in the origin, so one anchor text with two origins makes two different values.
// The default is Distilled: whoever builds a hand-authored anchor must mark it as such.
struct AnchorRef {
  std::string anchor;
  AnchorOrigin origin = AnchorOrigin::Distilled;
  friend bool operator==(const AnchorRef&, const AnchorRef&) = default;
};

struct ArtifactRef {
  std::string path;
  AnchorRef anchor;
  friend bool operator==(const ArtifactRef&, const ArtifactRef&) = default;
};

struct SpecRef {
  std::string path;
  std::string heading;
  friend bool operator==(const SpecRef&, const SpecRef&) = default;
};

// Half-open byte range [start, end) of a document's content.
struct SourceSpan {
  // With start 10 and end 25 the span covers bytes 10 to 24, 15 in all; equal values, as in the
  // default, mean an empty span. Offsets count bytes, so a non-ASCII character in UTF-8 takes up
  // more than one.
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend bool operator==(const SourceSpan&, const SourceSpan&) = default;
};

struct SourceRef {
  std::string source_id;
  std::string locator;
  SourceSpan span;
  friend bool operator==(const SourceRef&, const SourceRef&) = default;
};

struct DistilledChunk {
  std::string chunk_id;
  SourceRef source_ref;
  // Distilled unless set: code that builds a chunk with another status must store it explicitly,
  // or the chunk is labelled "distilled".
  CoverageStatus coverage_status = CoverageStatus::Distilled;
  std::vector<AnchorRef> anchors;
  friend bool operator==(const DistilledChunk&, const DistilledChunk&) = default;
};

struct ClusterDescription {
  std::string cluster_id;
  std::string description;
  CoverageStatus coverage_status = CoverageStatus::Distilled;
  // Ids, not pointers, so a description can be copied or stored apart from its chunks. Equality
  // compares them in order: {a, b} and {b, a} differ.
  std::vector<std::string> chunk_refs;
  friend bool operator==(const ClusterDescription&, const ClusterDescription&) = default;
};

// The counters have different units: the first two count clusters, the last counts spans, so their
// sum is not a number of clusters.
struct DistillCoverage {
  std::uint64_t distilled_clusters = 0;
  std::uint64_t fallback_chunked_clusters = 0;
  std::uint64_t boilerplate_dropped_spans = 0;
  friend bool operator==(const DistillCoverage&, const DistillCoverage&) = default;
};

// AnchorRef values sit here in three places: in the artifacts, in the chunks and in the outcome's
// own list. The type does not keep them in step, so a changed origin has to be changed wherever
// that anchor occurs.
struct DistillOutcome {
  std::vector<ArtifactRef> artifacts;
  std::vector<SpecRef> specs;
  std::vector<DistilledChunk> chunks;
  std::vector<ClusterDescription> descriptions;
  std::vector<AnchorRef> anchors;
  DistillCoverage coverage;
  friend bool operator==(const DistillOutcome&, const DistillOutcome&) = default;
};

// The compact JSON object of the outcome (six keys, none ever omitted).
std::string outcome_json(const DistillOutcome& outcome);
// Reads by the same field tables as outcome_json writes by, so both directions share one list of
// keys and labels; text that cannot be read as an outcome comes back as a JsonError.
std::expected<DistillOutcome, core::JsonError> outcome_from_json(std::string_view text);

// The text from the first "{" to the last "}" inclusive; none when there is no "{" or
// no "}" at or after it.
std::optional<std::string_view> extract_json_object(std::string_view reply) noexcept;

}  // namespace rudivir::distill

// The specialisations from here on stand outside rudivir::distill because a template may be
// specialised only in a namespace that encloses it. They belong in this header so that code
// converting these types sees them before the template is used.
template <>
struct rudivir::core::EnumTraits<rudivir::distill::CoverageStatus> {
  static constexpr std::string_view name = "CoverageStatus";
  // An enumerator added to CoverageStatus needs its pair here. The texts have to equal those
  // coverage_label takes from the provenance code, or JSON and labels would disagree.
  static constexpr std::array variants{
      std::pair{rudivir::distill::CoverageStatus::Distilled, std::string_view("distilled")},
      std::pair{rudivir::distill::CoverageStatus::FallbackChunked, std::string_view("fallback-chunked")},
      std::pair{rudivir::distill::CoverageStatus::BoilerplateDropped, std::string_view("boilerplate-dropped")}};
};

template <>
struct rudivir::core::EnumTraits<rudivir::distill::AnchorOrigin> {
  static constexpr std::string_view name = "AnchorOrigin";
  static constexpr std::array variants{
      std::pair{rudivir::distill::AnchorOrigin::Distilled, std::string_view("distilled")},
      std::pair{rudivir::distill::AnchorOrigin::HandAuthored, std::string_view("hand-authored")}};
};

template <>
struct rudivir::core::RecordTraits<rudivir::distill::AnchorRef> {
  using T = rudivir::distill::AnchorRef;
  static constexpr std::string_view name = "AnchorRef";
  // Tuple order is the key order of the JSON: anchor, then origin. A member left out of the tuple
  // would still count in operator==, so two unequal values could have the same JSON.
  static constexpr auto fields = std::make_tuple(field("anchor", &T::anchor), field("origin", &T::origin));
};

template <>
struct rudivir::core::RecordTraits<rudivir::distill::ArtifactRef> {
  using T = rudivir::distill::ArtifactRef;
  static constexpr std::string_view name = "ArtifactRef";
  // The anchor is itself a record, so the key "anchor" occurs at two depths: the outer one holds
  // an object, the inner one the text.
  static constexpr auto fields = std::make_tuple(field("path", &T::path), field("anchor", &T::anchor));
};

template <>
struct rudivir::core::RecordTraits<rudivir::distill::SpecRef> {
  using T = rudivir::distill::SpecRef;
  static constexpr std::string_view name = "SpecRef";
  static constexpr auto fields = std::make_tuple(field("path", &T::path), field("heading", &T::heading));
};

template <>
struct rudivir::core::RecordTraits<rudivir::distill::SourceSpan> {
  using T = rudivir::distill::SourceSpan;
  static constexpr std::string_view name = "SourceSpan";
  static constexpr auto fields = std::make_tuple(field("start", &T::start), field("end", &T::end));
};

template <>
struct rudivir::core::RecordTraits<rudivir::distill::SourceRef> {
  using T = rudivir::distill::SourceRef;
  static constexpr std::string_view name = "SourceRef";
  // The span nests as an object, for example
  // {"source_id":"s","locator":"l","span":{"start":10,"end":25}}.
  static constexpr auto fields =
      std::make_tuple(field("source_id", &T::source_id), field("locator", &T::locator), field("span", &T::span));
};

template <>
struct rudivir::core::RecordTraits<rudivir::distill::DistilledChunk> {
  using T = rudivir::distill::DistilledChunk;
  static constexpr std::string_view name = "DistilledChunk";
  static constexpr auto fields =
      std::make_tuple(field("chunk_id", &T::chunk_id), field("source_ref", &T::source_ref),
                      field("coverage_status", &T::coverage_status), field("anchors", &T::anchors));
};

template <>
struct rudivir::core::RecordTraits<rudivir::distill::ClusterDescription> {
  using T = rudivir::distill::ClusterDescription;
  static constexpr std::string_view name = "ClusterDescription";
  static constexpr auto fields =
      std::make_tuple(field("cluster_id", &T::cluster_id), field("description", &T::description),
                      field("coverage_status", &T::coverage_status), field("chunk_refs", &T::chunk_refs));
};

template <>
struct rudivir::core::RecordTraits<rudivir::distill::DistillCoverage> {
  using T = rudivir::distill::DistillCoverage;
  static constexpr std::string_view name = "DistillCoverage";
  static constexpr auto fields = std::make_tuple(field("distilled_clusters", &T::distilled_clusters),
                                                 field("fallback_chunked_clusters", &T::fallback_chunked_clusters),
                                                 field("boilerplate_dropped_spans", &T::boilerplate_dropped_spans));
};

template <>
struct rudivir::core::RecordTraits<rudivir::distill::DistillOutcome> {
  using T = rudivir::distill::DistillOutcome;
  static constexpr std::string_view name = "DistillOutcome";
  // These are the top-level keys; after a rename here, JSON written earlier no longer matches the
  // table.
  static constexpr auto fields =
      std::make_tuple(field("artifacts", &T::artifacts), field("specs", &T::specs), field("chunks", &T::chunks),
                      field("descriptions", &T::descriptions), field("anchors", &T::anchors),
                      field("coverage", &T::coverage));
};
