/*
 * Turns raw IndexEntry and Chunk rows into typed records. The list readers hand a row decoder to
 * decode_tenant_rows, which fetches the tenant's rows and calls it on them one at a time. A
 * decoder pulls out its columns in a fixed sequence and returns at the first one that is missing
 * or of the wrong kind, so a record is either complete or not returned. Text goes through the
 * store's column readers, JSON through json_column, and the coverage status through a closed list
 * of spellings.
 */
#include "dudirar_evuvozaz/provenance/rows.h"

#include <fmt/format.h>

#include "core/json.h"
#include "dudirar_evuvozaz/provenance/store.h"

namespace rudivir::dudirar_evuvozaz::provenance {
namespace {

// Evaluates the expression once, then either returns its error from the enclosing function or
// declares `var` with the moved value. It expands to several statements, so it needs a braced
// block around it, and it also takes the name `var_r` in that scope.
#define PROV_TRY(var, expr)                                      \
  auto var##_r = (expr);                                         \
  if (!var##_r) return std::unexpected(std::move(var##_r.error())); \
  auto var = std::move(*var##_r)

// A JSON column as stored: parsed text, or the value the driver already decoded.
std::expected<core::Value, VuzuvozuError> json_column(const RawRow& row, std::string_view model, std::string_view id,
                                                      std::string_view column) {
  const core::Value* v = row.get(column);
  if (v && v->is_string()) {
    auto parsed = core::read_json_value(*v->as_str());
    if (!parsed) {
      return std::unexpected(VuzuvozuError::query_build(
          fmt::format("{} `{}`: {} is not valid JSON: {}", model, id, column, parsed.error().to_string())));
    }
    return std::move(*parsed);
  }
  // Only a missing or null column is refused here. Stored text that reads `null` takes the branch
  // above and comes back as a parsed JSON null, so callers that need a certain shape must check it
  // themselves.
  if (!v || v->is_null()) {
    return std::unexpected(VuzuvozuError::query_build(
        fmt::format("{} `{}`: column `{}` expected JSON, got {}", model, id, column, found_text(v))));
  }
  return *v;
}

}  // namespace

std::optional<CoverageStatus> parse_coverage_status(std::string_view text) noexcept {
  if (text == "distilled") return CoverageStatus::Distilled;
  if (text == "fallback-chunked") return CoverageStatus::FallbackChunked;
  if (text == "boilerplate-dropped") return CoverageStatus::BoilerplateDropped;
  return std::nullopt;
}

std::string_view coverage_status_text(CoverageStatus status) noexcept {
  switch (status) {
    case CoverageStatus::Distilled: return "distilled";
    case CoverageStatus::FallbackChunked: return "fallback-chunked";
    case CoverageStatus::BoilerplateDropped: return "boilerplate-dropped";
  }
  // Reached only by a value outside the enumerators, for instance one made by a cast; the result
  // is then an empty view.
  return {};
}

VuzuvozuError unrecognized_coverage_status(std::string_view id, std::string_view text) {
  return VuzuvozuError::query_build(fmt::format(
      "IndexEntry `{}`: unrecognized coverage_status `{}` (fail-closed: unknown status is NOT silently coerced)", id,
      text));
}

std::expected<CoverageStatus, VuzuvozuError> read_coverage_status(const RawRow& row, std::string_view id) {
  PROV_TRY(text, read_text_column(row, "IndexEntry", "coverage_status"));
  auto status = parse_coverage_status(text);
  // An unknown spelling is an error and not a default, so `Distilled` is refused just as
  // `distilled` is accepted. A new status has to be added to both the parser and
  // coverage_status_text.
  if (!status) return std::unexpected(unrecognized_coverage_status(id, text));
  return *status;
}

std::expected<IndexEntryRecord, VuzuvozuError> decode_index_entry(const RawRow& row) {
  constexpr std::string_view kModel = "IndexEntry";
  IndexEntryRecord out;
  // The id is decoded first because the coverage and JSON errors below name the row by it.
  PROV_TRY(id, read_text_column(row, kModel, "id"));
  out.id = std::move(id);
  PROV_TRY(description, read_text_column(row, kModel, "description"));
  out.description = std::move(description);
  PROV_TRY(status, read_coverage_status(row, out.id));
  out.coverage_status = status;
  PROV_TRY(tag, read_nullable_text_column(row, kModel, "framework_tag"));
  out.framework_tag = std::move(tag);
  PROV_TRY(refs, json_column(row, kModel, out.id, "chunk_refs"));
  // Points into `refs`, which has to stay alive and unchanged until the loop below has copied the
  // strings.
  const core::ValueArray* items = refs.as_array();
  if (!items) {
    return std::unexpected(VuzuvozuError::query_build(
        fmt::format("IndexEntry `{}`: chunk_refs expected a JSON array, got {}", out.id, refs.debug())));
  }
  for (const auto& e : *items) {
    if (!e.is_string()) {
      return std::unexpected(VuzuvozuError::query_build(
          fmt::format("IndexEntry `{}`: chunk_refs element expected a string, got {}", out.id, e.debug())));
    }
    out.chunk_refs.emplace_back(*e.as_str());
  }
  // No shape is checked for the anchors: whatever JSON value json_column yields is stored in the
  // record, unlike chunk_refs, which must be an array of strings.
  PROV_TRY(anchors, json_column(row, kModel, out.id, "accountability_anchors"));
  out.accountability_anchors = std::move(anchors);
  PROV_TRY(embedding, read_nullable_text_column(row, kModel, "embedding_ref"));
  out.embedding_ref = std::move(embedding);
  // These four required text columns differ only in name and destination. Each pair holds a
  // pointer into `out`, so the assignment in the body fills the record itself.
  for (auto [column, target] : {std::pair{"classification", &out.classification},
                                std::pair{"owning_level", &out.owning_level},
                                std::pair{"cascade_scope", &out.cascade_scope},
                                std::pair{"distill_session", &out.distill_session}}) {
    PROV_TRY(text, read_text_column(row, kModel, column));
    *target = std::move(text);
  }
  return out;
}

std::expected<ChunkRecord, VuzuvozuError> decode_chunk(const RawRow& row) {
  constexpr std::string_view kModel = "Chunk";
  ChunkRecord out;
  PROV_TRY(index_key, read_text_column(row, kModel, "index_key"));
  out.index_key = std::move(index_key);
  PROV_TRY(id, read_text_column(row, kModel, "id"));
  out.id = std::move(id);
  PROV_TRY(content, read_text_column(row, kModel, "content"));
  out.content = std::move(content);
  // Errors from this call describe `source_ref` but carry no chunk id, while the anchors error
  // below does, which is why the id is read before it.
  PROV_TRY(source_ref, decode_chunk_source_ref(row));
  out.source_ref = std::move(source_ref);
  PROV_TRY(anchors, json_column(row, kModel, out.id, "accountability_anchors"));
  out.accountability_anchors = std::move(anchors);
  PROV_TRY(sensitivity, read_text_column(row, kModel, "sensitivity"));
  out.sensitivity = std::move(sensitivity);
  PROV_TRY(embedding, read_nullable_text_column(row, kModel, "embedding_ref"));
  out.embedding_ref = std::move(embedding);
  return out;
}

std::expected<std::vector<IndexEntryRecord>, VuzuvozuError> read_index_entries(Vuzuvozu& engine,
                                                                               std::string_view tenant) {
  return decode_tenant_rows(engine, "IndexEntry", tenant, decode_index_entry);
}

std::expected<std::vector<ChunkRecord>, VuzuvozuError> read_chunks(Vuzuvozu& engine, std::string_view tenant) {
  return decode_tenant_rows(engine, "Chunk", tenant, decode_chunk);
}

#undef PROV_TRY

}  // namespace rudivir::dudirar_evuvozaz::provenance
