/*
 * Measures how much approved knowledge reached the index by joining two reads of the engine: the
 * chunks with their source spans, and the index entries with their status. Chunks over one span
 * are merged, the spans are counted per source, and the counts become a ratio, a band and a
 * sentence. The measuring, selecting and annotating functions work on data already loaded, while
 * the list, sweep, compute and render functions fetch it and hand on the first error they meet.
 * The full path is render_corpus_coverage: compute the corpus, read the entry descriptions,
 * annotate, log. The caller then turns the report into text with to_json.
 */
#include "dudirar_evuvozaz/provenance/coverage.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/float_format.h"
#include "core/json.h"
#include "core/json_writer.h"
#include "core/log.h"
#include "core/value_display.h"
#include "dudirar_evuvozaz/provenance/store.h"

namespace rudivir::dudirar_evuvozaz::provenance {
namespace {

// Ordered: a lower state wins when chunks share a span.
enum class SpanState : std::uint8_t { Covered, Boilerplate, Uncovered };

// A key without an entry counts as a gap, not as an error. Among the known statuses only
// BoilerplateDropped is set apart, so a status added to the enum later would count as covered
// until this line names it.
SpanState state_of(const IndexStatusMap& statuses, const std::string& index_key) {
  const auto it = statuses.find(index_key);
  if (it == statuses.end()) return SpanState::Uncovered;
  return it->second == CoverageStatus::BoilerplateDropped ? SpanState::Boilerplate : SpanState::Covered;
}

// A text span is shown as its bare characters; a span of another kind goes through the display
// formatter with the display form for floats.
std::string span_display(const core::Value& span) {
  if (const auto text = span.as_str()) return std::string(*text);
  std::string out;
  core::append_value_display(out, span, &core::append_display_float);
  return out;
}

// Rounds to the nearest whole number, halves away from zero. A ratio near an end can therefore
// read as that end: 299 of 300 gives 100 and 1 of 300 gives 0, although both are partial. For this
// reason the band is never chosen from this number.
long long percent(double ratio) { return std::llround(ratio * 100.0); }

// The switch has no default, which lets a compiler warn when an enum member has no sentence. A
// value outside the enum falls through to the empty view.
std::string_view status_annotation(CoverageStatus status) {
  switch (status) {
    case CoverageStatus::Distilled:
      return "Semantically distilled into a retrievable cluster (approved knowledge got in).";
    case CoverageStatus::FallbackChunked:
      return "Bulk-chunked rather than distilled, but still retrievable in the index.";
    case CoverageStatus::BoilerplateDropped:
      return "Dropped as boilerplate — legitimately excluded from the coverage denominator, not a gap.";
  }
  return {};
}

// Both anchor sentences are copied into the report as they stand, without fmt, so braces put into
// them would be shown literally.
constexpr std::string_view kUnbackedSentence =
    "This shipped spec/artifact clause claims RAG support but has ZERO backing chunks — its knowledge never reached "
    "the index.";
constexpr std::string_view kOrphanedSentence =
    "This anchor's spec/artifact reference no longer resolves against the tree — its backing chunks are now "
    "orphaned.";

// The coverage is empty exactly when the band is NoData, so a reader can test either one.
struct Banded {
  std::optional<double> coverage;
  CoverageBand band;
  std::string annotation;
};

// The sentences of one level (a source or the corpus); the partial and not-covered ones
// take the gap count, the partial one the rounded percentage first.
struct BandTexts {
  // The tables below fill these four fields by position, so reordering the names would swap
  // sentences without a compile error. The sentence for no coverage has one placeholder, the
  // partial one has two, and the other two texts are never formatted.
  std::string_view no_data, full, none, partial;
};

constexpr BandTexts kSourceTexts{
    "No approved-knowledge span was measured for this source (it ingested nothing, or only boilerplate) — shown as "
    "'no data', not a green 1.0.",
    "All approved knowledge from this source reached the index (an honest 1.0; boilerplate is excluded, not counted "
    "against it).",
    "None of this source's approved knowledge reached the index; {} area(s) were genuinely missed.",
    "{}% of this source's approved knowledge reached the index; {} area(s) were genuinely missed."};

constexpr BandTexts kCorpusTexts{
    "The corpus has no measurable approved-knowledge span (nothing ingested, or only boilerplate) — 'no data', not a "
    "green 1.0.",
    "Every approved source got all of its knowledge into the index (an honest 1.0 across the corpus; boilerplate "
    "excluded).",
    "None of the corpus's approved knowledge reached the index; {} area(s) were genuinely missed.",
    "{}% of the corpus's approved knowledge reached the index; {} area(s) across all sources were genuinely missed."};

// The band follows the exact ratio; the percentage is rounded for the sentence only.
Banded band(std::uint64_t covered, std::uint64_t gaps, const BandTexts& texts) {
  // Boilerplate spans are not passed in, so they can neither raise nor lower the ratio.
  const std::uint64_t measured = covered + gaps;
  // Has to come before the division: 0 / 0 would give NaN, which fails both comparisons below and
  // would end up in the partial band.
  if (measured == 0) return {std::nullopt, CoverageBand::NoData, std::string(texts.no_data)};
  const double c = static_cast<double>(covered) / static_cast<double>(measured);
  // With no gaps the two operands are equal and the quotient is exactly 1, so no tolerance is
  // needed. For 3 covered and 1 missed the ratio is 0.75, which falls through to the partial
  // sentence with 75 and 1.
  if (c >= 1) return {c, CoverageBand::FullyCovered, std::string(texts.full)};
  // The runtime wrapper is needed because the text arrives as a variable, so fmt can't check it at
  // compile time. A text asking for more arguments than are passed here would throw when the
  // report is built.
  if (c <= 0) return {c, CoverageBand::NotCovered, fmt::format(fmt::runtime(texts.none), gaps)};
  return {c, CoverageBand::PartiallyCovered, fmt::format(fmt::runtime(texts.partial), percent(c), gaps)};
}

// An absent value is written as null rather than left out, so the key that the caller has just
// written still gets its value.
void write_optional_text(core::JsonWriter& w, const std::optional<std::string>& text) {
  if (text) {
    w.string(*text);
  } else {
    w.null();
  }
}

void write_optional_number(core::JsonWriter& w, std::optional<double> number) {
  if (number) {
    w.f64(*number);
  } else {
    w.null();
  }
}

// Shared by the unbacked and the orphaned list, which keeps the two in the same shape; an empty
// list is written as an empty array.
void write_anchors(core::JsonWriter& w, const std::vector<AnnotatedAnchor>& anchors) {
  w.begin_array();
  for (const auto& a : anchors) {
    w.begin_object();
    w.key("anchor_id");
    w.string(a.anchor_id);
    w.key("anchor");
    w.string(a.anchor);
    w.key("annotation");
    w.string(a.annotation);
    w.end_object();
  }
  w.end_array();
}

}  // namespace

// --- sweeps ---

std::expected<std::vector<DecodedAnchor>, VuzuvozuError> list_accountability_anchors(Vuzuvozu& engine,
                                                                                     std::string_view tenant) {
  return decode_tenant_rows(engine, "AccountabilityAnchor", tenant, decode_accountability_anchor);
}

std::vector<DecodedAnchor> select_orphaned_anchors(const std::vector<DecodedAnchor>& anchors,
                                                   const AnchorResolver& resolver) {
  std::vector<DecodedAnchor> out;
  for (const auto& a : anchors) {
    // An anchor skipped here can be picked by select_unbacked_anchors, which takes none that has
    // refs. The two results are therefore disjoint.
    if (a.chunk_refs.empty()) continue;  // nothing that could be orphaned
    if (!resolver(a.anchor)) out.push_back(a);
  }
  return out;
}

// No resolver is involved: an anchor is unbacked by its stored refs and origin alone, whether or
// not its text still resolves.
std::vector<DecodedAnchor> select_unbacked_anchors(const std::vector<DecodedAnchor>& anchors) {
  std::vector<DecodedAnchor> out;
  for (const auto& a : anchors) {
    if (a.chunk_refs.empty() && a.origin != AnchorOrigin::HandAuthored) {
      // The entry is built anew instead of copied. Its refs are empty by the test above, and its
      // origin reads Distilled whichever origin other than HandAuthored the row had, so callers
      // can't tell those origins apart from the result.
      out.push_back(DecodedAnchor{a.id, a.anchor, {}, AnchorOrigin::Distilled});
    }
  }
  return out;
}

std::expected<std::vector<DecodedAnchor>, VuzuvozuError> sweep_orphaned_chunks(Vuzuvozu& engine,
                                                                               std::string_view tenant,
                                                                               const AnchorResolver& resolver) {
  // Fetches the anchors for this one check. compute_corpus_coverage instead loads them once and
  // runs both selections on the same list.
  auto anchors = list_accountability_anchors(engine, tenant);
  if (!anchors) return std::unexpected(std::move(anchors.error()));
  return select_orphaned_anchors(*anchors, resolver);
}

std::expected<std::vector<DecodedAnchor>, VuzuvozuError> sweep_unbacked_anchors(Vuzuvozu& engine,
                                                                                std::string_view tenant) {
  auto anchors = list_accountability_anchors(engine, tenant);
  if (!anchors) return std::unexpected(std::move(anchors.error()));
  return select_unbacked_anchors(*anchors);
}

// --- measurement ---

std::optional<double> SourceCoverage::coverage() const noexcept {
  // The same ratio that band computes from the two counts. A source with nothing but boilerplate
  // has a measure of 0 and returns no value, not 0 or 1.
  const std::uint64_t m = measured();
  if (m == 0) return std::nullopt;
  return static_cast<double>(covered_span_count) / static_cast<double>(m);
}

std::expected<std::vector<ChunkSpanRef>, VuzuvozuError> list_chunk_spans(Vuzuvozu& engine, std::string_view tenant) {
  // The lambda spells out its return type because its branches return an unexpected and a
  // ChunkSpanRef, from which no common type could be deduced.
  return decode_tenant_rows(engine, "Chunk", tenant, [](const RawRow& row) -> std::expected<ChunkSpanRef, VuzuvozuError> {
    auto key = read_text_column(row, "Chunk", "index_key");
    if (!key) return std::unexpected(std::move(key.error()));
    auto source = decode_chunk_source_ref(row);
    if (!source) return std::unexpected(std::move(source.error()));
    return ChunkSpanRef{std::move(*key), std::move(*source)};
  });
}

// Loads the lookup table for state_of. One unreadable id or status fails the whole map: leaving
// the row out would make its chunks look like gaps.
std::expected<IndexStatusMap, VuzuvozuError> index_status_map(Vuzuvozu& engine, std::string_view tenant) {
  auto rows = list_tenant_rows(engine, "IndexEntry", tenant);
  if (!rows) return std::unexpected(std::move(rows.error()));
  IndexStatusMap out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    auto id = read_text_column(row, "IndexEntry", "id");
    if (!id) return std::unexpected(std::move(id.error()));
    // The id is lent to the status reader here and moved into the map two lines later, so this
    // order has to stay.
    auto status = read_coverage_status(row, *id);
    if (!status) return std::unexpected(std::move(status.error()));
    // Should an id come twice, the later row's status replaces the earlier one.
    out.insert_or_assign(std::move(*id), *status);
  }
  return out;
}

// Two chunks share a span when both locator and span value are equal, and the lowest SpanState
// among them wins. For one span with three chunks, unindexed, boilerplate and distilled, the entry
// goes from Uncovered to Boilerplate to Covered and is counted once. A source id that no chunk
// carries yields zero counts and no gaps.
SourceCoverage measure_source_coverage(std::string_view source_id, std::string_view scope_label,
                                       const std::vector<ChunkSpanRef>& chunks, const IndexStatusMap& statuses) {
  struct Entry {
    // Points into the caller's chunk list, which is not changed during the call; the strings and
    // values are copied only for spans that end up uncovered.
    const ChunkSourceRef* span;
    SpanState state;
  };
  std::vector<Entry> entries;
  for (const auto& chunk : chunks) {
    if (chunk.source.source_id != source_id) continue;
    const SpanState state = state_of(statuses, chunk.index_key);
    Entry* same = nullptr;
    // A linear search over the distinct spans found so far, so the cost grows with chunks times
    // spans of the source. It keeps the entries in order of first appearance, which is also the
    // order of the uncovered list.
    for (auto& e : entries) {
      if (e.span->locator == chunk.source.locator && e.span->span == chunk.source.span) {
        same = &e;
        break;
      }
    }
    if (!same) {
      entries.push_back({&chunk.source, state});
    } else if (state < same->state) {
      // A state is only ever lowered, so the outcome doesn't depend on the order in which the
      // chunks arrive.
      same->state = state;
    }
  }
  SourceCoverage out;
  out.source_id = std::string(source_id);
  out.scope_label = std::string(scope_label);
  for (const auto& e : entries) {
    switch (e.state) {
      case SpanState::Covered: ++out.covered_span_count; break;
      case SpanState::Boilerplate: ++out.boilerplate_span_count; break;
      case SpanState::Uncovered:
        out.uncovered.push_back(UncoveredSpan{e.span->source_id, e.span->locator, e.span->span});
        break;
    }
  }
  return out;
}

namespace {

// What every measurement reads: the tenant's chunk spans and each index key's status.
struct SpanInputs {
  std::vector<ChunkSpanRef> chunks;
  IndexStatusMap statuses;
};

std::expected<SpanInputs, VuzuvozuError> load_span_inputs(Vuzuvozu& engine, std::string_view tenant) {
  auto chunks = list_chunk_spans(engine, tenant);
  if (!chunks) return std::unexpected(std::move(chunks.error()));
  auto statuses = index_status_map(engine, tenant);
  if (!statuses) return std::unexpected(std::move(statuses.error()));
  return SpanInputs{std::move(*chunks), std::move(*statuses)};
}

}  // namespace

// Loads the whole tenant's chunks and statuses even for one source; the filter by source id
// happens in measure_source_coverage.
std::expected<SourceCoverage, VuzuvozuError> compute_source_coverage(Vuzuvozu& engine, std::string_view tenant,
                                                                     std::string_view source_id,
                                                                     std::string_view scope_label) {
  auto in = load_span_inputs(engine, tenant);
  if (!in) return std::unexpected(std::move(in.error()));
  return measure_source_coverage(source_id, scope_label, in->chunks, in->statuses);
}

std::expected<CorpusCoverage, VuzuvozuError> compute_corpus_coverage(Vuzuvozu& engine, std::string_view tenant,
                                                                     std::string_view scope_label,
                                                                     const AnchorResolver& resolver) {
  auto in = load_span_inputs(engine, tenant);
  if (!in) return std::unexpected(std::move(in.error()));
  // These views point at strings inside the loaded chunks, so the chunk list must stay alive and
  // unmoved until the loop over the ids is done.
  std::vector<std::string_view> source_ids;
  for (const auto& c : in->chunks) {
    // Sources are found through their chunks, in order of first appearance. A source without a
    // chunk isn't listed at all, rather than listed as having no data.
    if (std::find(source_ids.begin(), source_ids.end(), c.source.source_id) == source_ids.end()) {
      source_ids.push_back(c.source.source_id);
    }
  }
  CorpusCoverage out;
  out.scope_label = std::string(scope_label);
  out.sources.reserve(source_ids.size());
  for (const auto id : source_ids) {
    out.sources.push_back(measure_source_coverage(id, scope_label, in->chunks, in->statuses));
  }
  // Read after the measurement; if it fails, the finished source results are dropped with it and
  // the caller gets the error alone.
  auto anchors = list_accountability_anchors(engine, tenant);
  if (!anchors) return std::unexpected(std::move(anchors.error()));
  out.orphaned = select_orphaned_anchors(*anchors, resolver);
  out.unbacked = select_unbacked_anchors(*anchors);
  return out;
}

// --- annotated report ---

std::string_view coverage_band_text(CoverageBand band) noexcept {
  // These words are the band values in the JSON report, so changing one changes the output for its
  // readers.
  switch (band) {
    case CoverageBand::FullyCovered: return "fully-covered";
    case CoverageBand::PartiallyCovered: return "partially-covered";
    case CoverageBand::NotCovered: return "not-covered";
    case CoverageBand::NoData: return "no-data";
  }
  return {};
}

// Turns one row into report input and stops at the first column that can't be read. The id comes
// first because the status reader and the chunk_refs messages take it to name the entry.
std::expected<IndexDescriptionSource, VuzuvozuError> read_index_description(const RawRow& row) {
  IndexDescriptionSource out;
  auto id = read_text_column(row, "IndexEntry", "id");
  if (!id) return std::unexpected(std::move(id.error()));
  out.id = std::move(*id);
  auto description = read_text_column(row, "IndexEntry", "description");
  if (!description) return std::unexpected(std::move(description.error()));
  out.description = std::move(*description);
  auto status = read_coverage_status(row, out.id);
  if (!status) return std::unexpected(std::move(status.error()));
  out.coverage_status = *status;
  auto tag = read_nullable_text_column(row, "IndexEntry", "framework_tag");
  if (!tag) return std::unexpected(std::move(tag.error()));
  out.framework_tag = std::move(*tag);
  const core::Value* refs = row.get("chunk_refs");
  // The refs may arrive as an array value or as text holding JSON. Only their number is kept, so
  // the elements are not checked: the text ["a","b"] gives 2 and [] gives 0. A missing column or
  // another kind of value is an error, not a count of 0.
  if (refs && refs->is_array()) {
    out.backing_chunk_count = refs->as_array()->size();
  } else if (refs && refs->is_string()) {
    auto parsed = core::read_json_value(*refs->as_str());
    // Covers two failures: text that doesn't parse, which reports the parser's message, and valid
    // JSON of another shape such as {}, which gets the fixed wording.
    if (!parsed || !parsed->is_array()) {
      return std::unexpected(VuzuvozuError::query_build(
          fmt::format("IndexEntry `{}`: chunk_refs is not a JSON array: {}", out.id,
                      parsed ? "invalid type: expected a sequence" : parsed.error().to_string())));
    }
    out.backing_chunk_count = parsed->as_array()->size();
  } else {
    return std::unexpected(VuzuvozuError::query_build(
        fmt::format("IndexEntry `{}`: chunk_refs expected a JSON array, got {}", out.id, found_text(refs))));
  }
  return out;
}

// Pure assembly without engine access: source rows and totals first, then the corpus band that
// needs the finished totals, then the entries and anchors, and last the verdict.
AnnotatedCoverageReport annotate_corpus_coverage(const CorpusCoverage& corpus,
                                                 const std::vector<IndexDescriptionSource>& index_entries) {
  AnnotatedCoverageReport r;
  r.scope_label = corpus.scope_label;
  r.sources.reserve(corpus.sources.size());
  for (const auto& s : corpus.sources) {
    auto banded = band(s.covered_span_count, s.uncovered.size(), kSourceTexts);
    // Filled by position in the field order of AnnotatedSource. Only the annotation is moved out
    // of the banded result; the gaps start empty and are added below with their spans as text.
    AnnotatedSource a{s.source_id, banded.coverage, banded.band, std::move(banded.annotation),
                      s.covered_span_count, s.boilerplate_span_count, {}};
    a.uncovered.reserve(s.uncovered.size());
    for (const auto& u : s.uncovered) a.uncovered.push_back({u.source_id, u.locator, span_display(u.span)});
    r.total_covered_spans += s.covered_span_count;
    r.total_boilerplate_spans += s.boilerplate_span_count;
    r.total_uncovered_spans += s.uncovered.size();
    if (s.has_gaps()) ++r.completeness.sources_with_gaps;
    r.sources.push_back(std::move(a));
  }
  // The corpus ratio comes from the summed spans, not from averaging the sources. With 9 of 10
  // spans covered in one source and 0 of 2 in another it is 9 / 12 = 0.75, while the average of
  // the two ratios would be 0.45.
  auto corpus_banded = band(r.total_covered_spans, r.total_uncovered_spans, kCorpusTexts);
  r.corpus_coverage = corpus_banded.coverage;
  r.corpus_band = corpus_banded.band;
  r.corpus_annotation = std::move(corpus_banded.annotation);
  r.index_descriptions.reserve(index_entries.size());
  for (const auto& e : index_entries) {
    r.index_descriptions.push_back({e.id, e.description, std::string(coverage_status_text(e.coverage_status)),
                                    std::string(status_annotation(e.coverage_status)), e.framework_tag,
                                    e.backing_chunk_count});
  }
  auto& c = r.completeness;
  c.sources_represented = corpus.sources.size();
  for (const auto& a : corpus.unbacked) c.unbacked_anchors.push_back({a.id, a.anchor, std::string(kUnbackedSentence)});
  for (const auto& a : corpus.orphaned) c.orphaned_anchors.push_back({a.id, a.anchor, std::string(kOrphanedSentence)});
  // Judges gaps and anchors, not the amount of data. Sources with only boilerplate don't stand in
  // the way, and a corpus with no sources and no anchors is complete while its band is NoData.
  c.is_complete = c.sources_with_gaps == 0 && c.unbacked_anchors.empty() && c.orphaned_anchors.empty();
  return r;
}

// Key order is simply the order of the calls, and nothing is derived from the struct. A field
// added to the report stays out of the JSON until it is written here too.
std::string AnnotatedCoverageReport::to_json() const {
  std::string out;
  core::JsonWriter w(out);
  w.begin_object();
  w.key("scope_label");
  w.string(scope_label);
  w.key("corpus_coverage");
  // Null when nothing was measured, which a reader can tell apart from the number 0 of a corpus
  // that has only gaps.
  write_optional_number(w, corpus_coverage);
  w.key("corpus_band");
  w.string(coverage_band_text(corpus_band));
  w.key("corpus_annotation");
  w.string(corpus_annotation);
  w.key("total_covered_spans");
  w.u64(total_covered_spans);
  w.key("total_boilerplate_spans");
  w.u64(total_boilerplate_spans);
  w.key("total_uncovered_spans");
  w.u64(total_uncovered_spans);
  w.key("sources");
  w.begin_array();
  for (const auto& s : sources) {
    w.begin_object();
    w.key("source_id");
    w.string(s.source_id);
    w.key("coverage");
    write_optional_number(w, s.coverage);
    w.key("band");
    w.string(coverage_band_text(s.band));
    w.key("annotation");
    w.string(s.annotation);
    w.key("covered_span_count");
    w.u64(s.covered_span_count);
    w.key("boilerplate_span_count");
    w.u64(s.boilerplate_span_count);
    w.key("uncovered");
    w.begin_array();
    for (const auto& u : s.uncovered) {
      w.begin_object();
      w.key("source_id");
      w.string(u.source_id);
      w.key("locator");
      w.string(u.locator);
      w.key("span_display");
      w.string(u.span_display);
      w.end_object();
    }
    w.end_array();
    w.end_object();
  }
  w.end_array();
  w.key("index_descriptions");
  w.begin_array();
  for (const auto& d : index_descriptions) {
    w.begin_object();
    w.key("index_key");
    w.string(d.index_key);
    w.key("description");
    w.string(d.description);
    w.key("coverage_status");
    w.string(d.coverage_status);
    w.key("status_annotation");
    w.string(d.status_annotation);
    w.key("framework_tag");
    write_optional_text(w, d.framework_tag);
    w.key("backing_chunk_count");
    w.u64(d.backing_chunk_count);
    w.end_object();
  }
  w.end_array();
  w.key("completeness");
  w.begin_object();
  w.key("sources_represented");
  w.u64(completeness.sources_represented);
  w.key("sources_with_gaps");
  w.u64(completeness.sources_with_gaps);
  w.key("unbacked_anchors");
  write_anchors(w, completeness.unbacked_anchors);
  w.key("orphaned_anchors");
  write_anchors(w, completeness.orphaned_anchors);
  w.key("is_complete");
  w.boolean(completeness.is_complete);
  w.end_object();
  w.end_object();
  return out;
}

std::expected<AnnotatedCoverageReport, VuzuvozuError> render_corpus_coverage(Vuzuvozu& engine, std::string_view tenant,
                                                                             std::string_view scope_label,
                                                                             const AnchorResolver& resolver) {
  auto corpus = compute_corpus_coverage(engine, tenant, scope_label, resolver);
  if (!corpus) return std::unexpected(std::move(corpus.error()));
  // The compute step has already read these entries for their statuses; this second read fetches
  // the descriptions. One row that can't be decoded fails the report as a whole.
  auto entries = decode_tenant_rows(engine, "IndexEntry", tenant, read_index_description);
  if (!entries) return std::unexpected(std::move(entries.error()));
  auto report = annotate_corpus_coverage(*corpus, *entries);
  core::log_event(core::LogLevel::Debug, "dudirar_evuvozaz::rag_provenance::coverage_render",
                  "rendered annotated coverage report",
                  {{"scope_label", report.scope_label},
                   {"sources", report.sources.size()},
                   {"index_descriptions", report.index_descriptions.size()},
                   {"sources_with_gaps", report.completeness.sources_with_gaps},
                   {"unbacked", report.completeness.unbacked_anchors.size()},
                   {"orphaned", report.completeness.orphaned_anchors.size()},
                   {"is_complete", report.completeness.is_complete}});
  return report;
}

}  // namespace rudivir::dudirar_evuvozaz::provenance
