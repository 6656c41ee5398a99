/*
 * Defines the tables behind provenance data, decodes two of their stored shapes, and brings a
 * database up to the current definitions. Each model function lists its columns and passes them to
 * `build`, which adds the settings the tables share. provenance_model_definitions gathers the
 * models, and both registration and migration work from that one list. The decoders accept a JSON
 * column either as text or as an already decoded value, and return an error for anything they do
 * not recognize. Migration changes keys first and generates the remaining statements afterwards.
 */
#include "dudirar_evuvozaz/provenance_models.h"

#include <fmt/format.h>

#include "core/json.h"
#include "dudirar_evuvozaz/engine.h"
#include "dudirar_evuvozaz/migration.h"
#include "utf8/utf8.h"

namespace rudivir::dudirar_evuvozaz {
namespace {

using K = FieldType::Kind;

// Bits that are combined per column: `kReq | kIdx` is 1 | 4 = 5, a required and indexed column.
enum Flags : unsigned { kReq = 1, kNull = 2, kIdx = 4, kPk = 8 };

struct Column {
  std::string_view name;
  FieldType type;
  unsigned flags;
};

// Multi-tenant on "tenant_id", automatic timestamps, every column Public: nothing in these
// tables falls under the fail-closed default.
ModelDefinition build(std::string_view name, std::string_view table, std::initializer_list<Column> columns) {
  auto m = *ModelDefinition::try_new(std::string(name), std::string(table));
  auto add = [&](const Column& c) {
    FieldOptions o;
    o.primary_key = c.flags & kPk;
    // A primary key counts as required without being marked so. A column with only kPk has flags
    // 8, and 8 & (1 | 8) is nonzero, so `required` becomes true while `nullable` and `indexed`
    // stay false.
    o.required = c.flags & (kReq | kPk);
    o.nullable = c.flags & kNull;
    o.indexed = c.flags & kIdx;
    o.classification = DataClassification::Public;
    o.masking = MaskingStrategy::None;
    // `field` consumes the definition and hands back the extended one, so it is moved out and
    // assigned again for each column, in list order.
    m = *std::move(m).field(std::string(c.name), c.type, std::move(o));
  };
  for (const auto& c : columns) add(c);
  // Added here for the whole set, after the listed columns, so the model functions must not list
  // `tenant_id` themselves.
  add({"tenant_id", K::Text, kReq | kIdx});
  return std::move(m).multi_tenant().auto_timestamps().exact_text_columns();
}

// Ids come from source ids and anchor texts, or are the caller's own (an edge's, an index
// activation's), and tenants choose them independently: each tenant has its own key space.
ModelDefinition keyed_per_tenant(ModelDefinition m) { return *std::move(m).key_within_tenant(); }

// Produces the same text as found_text in the provenance store; keep the two in step so that
// errors read alike.
std::string rendering(const core::Value* v) { return v ? "Some(" + v->debug() + ")" : "None"; }

VuzuvozuError build_error(std::string text) { return VuzuvozuError::query_build(std::move(text)); }

}  // namespace

ModelDefinition derives_from_edge_model() {
  return keyed_per_tenant(build("DerivesFromEdge", "rag_derives_from_edges",
                                {{"id", K::Text, kPk},
                                 {"artifact", K::Text, kReq | kIdx},
                                 {"endpoint", K::Text, kReq | kIdx},
                                 {"emitted_by", K::Text, kNull}}));
}

// decode_chunk and decode_chunk_source_ref fetch these columns by literal name, so a renamed
// column or a changed kind has to be carried over to them.
ModelDefinition chunk_model() {
  return keyed_per_tenant(build("Chunk", "rag_chunks",
                                {{"id", K::Text, kPk},
                                 {"content", K::Text, kReq},
                                 {"source_ref", K::Json, kReq},
                                 {"index_key", K::Text, kReq | kIdx},
                                 {"accountability_anchors", K::Json, kReq},
                                 {"sensitivity", K::Text, kReq},
                                 {"embedding_ref", K::Text, kNull}}));
}

ModelDefinition embedding_model() {
  return keyed_per_tenant(build("Embedding", "rag_embeddings",
                                {{"id", K::Text, kPk},
                                 {"vector", FieldType::vector(0), kReq},
                                 {"target_kind", K::Text, kReq},
                                 {"target_id", K::Text, kReq | kIdx},
                                 {"model", K::Text, kReq},
                                 {"space", K::Text, kReq}}));
}

// decode_index_entry reads these names back. The two nullable columns, `embedding_ref` and
// `framework_tag`, are the ones it reads as optional; making another column nullable here would
// have the decoder refuse rows that hold a null in it.
ModelDefinition index_entry_model() {
  return keyed_per_tenant(build("IndexEntry", "rag_index_entries",
                                {{"id", K::Text, kPk},
                                 {"description", K::Text, kReq},
                                 {"chunk_refs", K::Json, kReq},
                                 {"accountability_anchors", K::Json, kReq},
                                 {"embedding_ref", K::Text, kNull},
                                 {"coverage_status", K::Text, kReq},
                                 {"classification", K::Text, kReq},
                                 {"owning_level", K::Text, kReq},
                                 {"cascade_scope", K::Text, kReq},
                                 {"distill_session", K::Text, kReq},
                                 {"framework_tag", K::Text, kNull}}));
}

// The column types do not limit `origin` to known words or `chunk_refs` to strings;
// decode_accountability_anchor enforces both when a row is read.
ModelDefinition accountability_anchor_model() {
  return keyed_per_tenant(build("AccountabilityAnchor", "rag_accountability_anchors",
                                {{"id", K::Text, kPk},
                                 {"anchor", K::Text, kReq | kIdx},
                                 {"chunk_refs", K::Json, kReq},
                                 {"origin", K::Text, kReq}}));
}

ModelDefinition artifact_activation_event_model() {
  auto m = build("ArtifactActivationEvent", "rag_artifact_activation_events",
                 {{"id", K::Uuid, kPk},
                  {"artifact_type", K::Text, kReq},
                  {"artifact_id", K::Text, kReq},
                  {"agent_id", K::Text, kNull},
                  {"session_id", K::Text, kReq | kIdx},
                  {"timestamp", K::Timestamp, kReq},
                  {"activation_schema_version", K::Integer, kReq},
                  {"event_type", K::Text, kReq},
                  {"lifecycle_moment", K::Text, kReq},
                  {"observation_tier", K::Text, kReq},
                  {"producer", K::Text, kReq},
                  {"source_file", K::Text, kReq | kIdx},
                  {"source_line", K::Integer, kReq}});
  // One activation line of one source file is stored once per tenant.
  return *std::move(m).unique_constraint({"tenant_id", "source_file", "source_line"});
}

// `incorporated` is nullable, so a row can hold true, false or no answer, and readers have to tell
// the last from false.
ModelDefinition rag_index_activation_event_model() {
  return keyed_per_tenant(build("RagIndexActivationEvent", "rag_index_activation_events",
                                {{"id", K::Uuid, kPk},
                                 {"index_key", K::Text, kReq | kIdx},
                                 {"agent_id", K::Text, kReq},
                                 {"session_id", K::Text, kReq | kIdx},
                                 {"timestamp", K::Timestamp, kReq},
                                 {"incorporated", K::Boolean, kNull}}));
}

// The definitions are built afresh on each call and returned by value, so a caller may move from
// them. A model added here reaches registration, table creation and migration together.
std::vector<ModelDefinition> provenance_model_definitions() {
  std::vector<ModelDefinition> out;
  out.push_back(index_entry_model());
  out.push_back(chunk_model());
  out.push_back(embedding_model());
  out.push_back(accountability_anchor_model());
  out.push_back(rag_index_activation_event_model());
  out.push_back(artifact_activation_event_model());
  out.push_back(derives_from_edge_model());
  return out;
}

std::expected<void, VuzuvozuError> register_provenance_models(Vuzuvozu& engine) {
  // Hands over each model without asking whether the engine already has it, unlike
  // create_provenance_tables, which skips those. A refusal ends the loop and leaves the earlier
  // models registered.
  for (auto& m : provenance_model_definitions()) {
    if (auto ok = engine.register_model(std::move(m)); !ok) return ok;
  }
  return {};
}

std::expected<DecodedAnchor, VuzuvozuError> decode_accountability_anchor(const core::ValueMap& row) {
  DecodedAnchor out;
  // The id is read outside the `text_column` helper because the helper's message quotes `out.id`,
  // which must be filled by then.
  const core::Value* id = row.get("id");
  if (!id || !id->is_string()) {
    return std::unexpected(
        build_error("AccountabilityAnchor row: column `id` expected a string, got " + rendering(id)));
  }
  out.id = std::string(*id->as_str());
  auto text_column = [&](std::string_view column) -> std::expected<std::string, VuzuvozuError> {
    const core::Value* v = row.get(column);
    if (!v || !v->is_string()) {
      return std::unexpected(build_error(fmt::format("AccountabilityAnchor `{}`: column `{}` expected a string, got {}",
                                                     out.id, column, rendering(v))));
    }
    return std::string(*v->as_str());
  };
  auto anchor = text_column("anchor");
  if (!anchor) return std::unexpected(std::move(anchor.error()));
  out.anchor = std::move(*anchor);
  const core::Value* refs = row.get("chunk_refs");
  const core::ValueArray* items = refs ? refs->as_array() : nullptr;
  // Declared outside the branch because `items` may point into it until the end of the copy loop.
  // For an already decoded column `items` points into the row instead.
  core::Value parsed;
  if (refs && refs->is_string()) {
    auto json = core::read_json_value(*refs->as_str());
    // The text must parse, be an array and hold only strings. `["a", 1]` is refused because the
    // second element turns `strings` false, while `[]` passes and gives an empty list.
    bool strings = json && json->is_array();
    if (strings) {
      for (const auto& e : *json->as_array()) strings = strings && e.is_string();
    }
    if (!strings) {
      // A parse failure reports the parser's message; text that parsed but has the wrong shape
      // reports the fixed wording.
      return std::unexpected(build_error(fmt::format("AccountabilityAnchor `{}`: chunk_refs is not a JSON string array: {}",
                                                     out.id, json ? "expected an array of strings" : json.error().message)));
    }
    parsed = std::move(*json);
    items = parsed.as_array();
  } else if (!items) {
    // Covers a missing column, a null and any other decoded kind that is not an array.
    return std::unexpected(build_error(
        fmt::format("AccountabilityAnchor `{}`: chunk_refs expected a JSON array, got {}", out.id, rendering(refs))));
  }
  for (const auto& e : *items) {
    // Can only fail for a column that arrived already decoded, since the text branch has checked
    // its elements.
    if (!e.is_string()) {
      return std::unexpected(build_error(
          fmt::format("AccountabilityAnchor `{}`: chunk_refs element expected a string, got {}", out.id, e.debug())));
    }
    out.chunk_refs.emplace_back(*e.as_str());
  }
  auto origin = text_column("origin");
  if (!origin) return std::unexpected(std::move(origin.error()));
  // The spelling must match exactly. Any other text is an error, so an unknown origin cannot pass
  // as one of the two known ones.
  if (*origin == "distilled") {
    out.origin = AnchorOrigin::Distilled;
  } else if (*origin == "hand-authored") {
    out.origin = AnchorOrigin::HandAuthored;
  } else {
    return std::unexpected(build_error(fmt::format(
        "AccountabilityAnchor `{}`: unrecognized origin `{}` (fail-closed: unknown origin is NOT unbacked-sweep-exempt)",
        out.id, *origin)));
  }
  return out;
}

std::expected<ChunkSourceRef, VuzuvozuError> decode_chunk_source_ref(const core::ValueMap& row) {
  const core::Value* raw = row.get("source_ref");
  // Owns the parsed text while `object` points into it, so it has to live as long as the field
  // reads below.
  core::Value parsed;
  const core::ValueMap* object = raw ? raw->as_object() : nullptr;
  if (raw && raw->is_string()) {
    auto json = core::read_json_value(*raw->as_str());
    if (!json) {
      return std::unexpected(build_error("Chunk: `source_ref` is not a JSON object literal: " + json.error().message));
    }
    // Valid JSON of another kind, such as `[]` or `3`, is refused here with its own message, apart
    // from text that does not parse at all.
    if (!json->is_object()) {
      return std::unexpected(build_error("Chunk `source_ref`: expected a JSON object, got " + json->debug()));
    }
    parsed = std::move(*json);
    object = parsed.as_object();
  } else if (!object) {
    return std::unexpected(build_error("Chunk: column `source_ref` expected a JSON object, got " + rendering(raw)));
  }
  ChunkSourceRef out;
  // Both fields must be present as strings, though they may be empty. The conditional at the end
  // of the body picks the member to fill, so a third name in this list would be written to
  // `locator`.
  for (std::string_view field : {std::string_view("source_id"), std::string_view("locator")}) {
    const core::Value* v = object->get(field);
    if (!v || !v->is_string()) {
      return std::unexpected(
          build_error(fmt::format("Chunk `source_ref`: field `{}` expected a string, got {}", field, rendering(v))));
    }
    (field == "source_id" ? out.source_id : out.locator) = std::string(*v->as_str());
  }
  const core::Value* span = object->get("span");
  // Only presence is checked. The span is copied with whatever JSON kind it has, so its readers
  // must check the shape.
  if (!span || span->is_null()) return std::unexpected(build_error("Chunk `source_ref`: field `span` is required and non-null"));
  out.span = *span;
  return out;
}

std::vector<std::pair<std::string, core::Value>> retrieval_span_attributes(std::string_view operation,
                                                                           std::string_view system,
                                                                           std::string_view direction,
                                                                           std::string_view index_key,
                                                                           std::int64_t result_count) {
  // Attributes come out in this fixed order, with the count as an integer and the others as text.
  // A zero count is still included.
  return {{"gen_ai.operation.name", core::Value(operation)},
          {"gen_ai.system", core::Value(system)},
          {"rag.retrieval.direction", core::Value(direction)},
          {"rag.index_key", core::Value(index_key)},
          {"rag.result_count", core::Value(result_count)}};
}

std::expected<void, ProvenanceMigrationError> run_provenance_migration(Vuzuvozu& engine) {
  // Pairs an error with the step it came from, so the caller can tell a failure to work out the
  // migration from a failure to change the database.
  auto fail = [](ProvenanceMigrationStep step, VuzuvozuError error) {
    return std::unexpected(ProvenanceMigrationError{step, std::move(error)});
  };
  // Tables of earlier versions, keyed by id alone, get the key within the tenant first.
  bool upgraded = false;
  // Keeps the engine-bound definitions for the schema comparison further down; the generator is
  // given unbound ones.
  std::vector<ModelDefinition> bound;
  for (const auto& model : provenance_model_definitions()) {
    bound.push_back(engine.bind_model(model));
    // Yields whether this table was changed. One true result is enough to set `upgraded`, and
    // later tables that needed nothing do not clear it.
    auto done = upgrade_key_within_tenant(engine, bound.back());
    if (!done) return fail(ProvenanceMigrationStep::Create, std::move(done.error()));
    upgraded = upgraded || *done;
  }
  auto manager = MigrationManager::create();
  if (!manager) return fail(ProvenanceMigrationStep::Generate, std::move(manager.error()));
  auto migration = manager->generate_migration(provenance_model_definitions(), engine);
  if (!migration) {
    // Nothing else differed: the key was the whole migration.
    if (upgraded) {
      // A generator error becomes success only if a key was upgraded in this run and a new
      // comparison finds no difference left. If no key changed, the comparison fails or
      // differences remain, the generator's own error is returned.
      if (auto diff = compute_schema_diff(bound, engine); diff && diff->empty()) return {};
    }
    return fail(ProvenanceMigrationStep::Generate, std::move(migration.error()));
  }
  // Statements run one at a time in the generated order, and the first failure ends the run.
  // Nothing here reverts the statements or key upgrades that came before it.
  for (const std::string& statement : migration->up_sql) {
    const std::string_view trimmed = utf8::trim_white_space(statement);
    // A blank statement is skipped and not sent to the engine.
    if (trimmed.empty()) continue;
    if (auto done = engine.execute_statement(trimmed); !done) {
      return fail(ProvenanceMigrationStep::Create, std::move(done.error()));
    }
  }
  return {};
}

}  // namespace rudivir::dudirar_evuvozaz
