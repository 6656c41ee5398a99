/*
 * Checks the provenance model definitions, the SQL and migration made from them, and the decoding
 * of stored rows. The database tests use SQLite, in memory or in a temporary file, and only
 * inspect generated text for PostgreSQL and MySQL. Models must be registered on an engine before
 * the migration runs, because it compares them with the tables it finds. The decoding tests need
 * no database: they turn JSON into a row and compare the full error text, so a reworded message
 * fails here.
 */
#include "dudirar_evuvozaz/provenance_models.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/json.h"
#include "dudirar_evuvozaz/engine.h"
#include "dudirar_evuvozaz/query.h"
#include "dudirar_evuvozaz/tests/provenance/earlier_key_tables.h"

namespace rudivir::dudirar_evuvozaz {
namespace {

using core::Value;

// Out of line: inlined, the map's move trips a false free-nonheap warning in GCC 12.
[[gnu::noinline]] core::ValueMap row(std::string_view json) {
  auto map = core::read_json_value_map(json);
  return map ? std::move(*map) : core::ValueMap();
}

TEST(ProvenanceModelsTest, DefinitionsAreValidPublicAndTenanted) {
  const auto models = provenance_model_definitions();
  ASSERT_EQ(models.size(), 7u);
  // The order is part of the check: definitions are compared with these names by position.
  const std::vector<std::string> names = {"IndexEntry", "Chunk", "Embedding", "AccountabilityAnchor",
                                          "RagIndexActivationEvent", "ArtifactActivationEvent", "DerivesFromEdge"};
  for (std::size_t i = 0; i < models.size(); ++i) {
    const auto& m = models[i];
    EXPECT_EQ(m.name(), names[i]);
    EXPECT_TRUE(m.validate()) << m.name();
    EXPECT_TRUE(m.is_multi_tenant());
    EXPECT_TRUE(m.has_auto_timestamps());
    // The timestamps come after the declared fields. The raw inserts further down list their
    // values by position and end with tenant and both timestamps, so they depend on this.
    EXPECT_EQ(m.fields().back().name, "updated_at");
    for (const auto& f : m.fields()) {
      EXPECT_EQ(m.effective_classification(f), DataClassification::Public) << m.name() << "." << f.name;
    }
  }
  // This key lets a drain recognise a line it has already stored; with the tenant in it, two
  // tenants can drain files of the same name.
  EXPECT_EQ(artifact_activation_event_model().unique_constraints().front(),
            (std::vector<std::string>{"tenant_id", "source_file", "source_line"}));

  VuzuvozuConfig config;
  config.database_url = "sqlite::memory:";
  auto engine = Vuzuvozu::connect(config);
  ASSERT_TRUE(engine);
  ASSERT_TRUE(register_provenance_models(*engine));
  // Validation does not show that a database accepts the generated SQL, so every table is really
  // created once.
  for (const auto& m : engine->registered_models()) ASSERT_TRUE(engine->create_table(*m)) << m->name();
  engine->close();
}

// A SQLite file in a directory of its own, the provenance models registered.
std::optional<Vuzuvozu> registered_store_file(const std::filesystem::path& dir) {
  // SQLite creates a missing database file but not the directory around it.
  std::filesystem::create_directories(dir);
  VuzuvozuConfig config;
  config.database_url = "sqlite://" + (dir / "p.db").string();
  auto engine = Vuzuvozu::connect(config);
  EXPECT_TRUE(engine) << engine.error().display();
  if (!engine) return std::nullopt;
  auto registered = register_provenance_models(*engine);
  EXPECT_TRUE(registered) << registered.error().display();
  if (!registered) return std::nullopt;
  return std::move(*engine);
}

// The provenance tables come from their generated migration, which is not recorded; run
// again there is nothing to generate.
TEST(ProvenanceModelsTest, MigrationRunsUnrecorded) {
  const auto dir = std::filesystem::temp_directory_path() / ("rudivir-prov-" + std::to_string(::getpid()));
  auto engine = registered_store_file(dir);
  ASSERT_TRUE(engine);
  auto created = run_provenance_migration(*engine);
  ASSERT_TRUE(created) << created.error().error.display();
  for (const auto& m : provenance_model_definitions()) {
    // The count itself does not matter; the query succeeds only if the table exists.
    auto rows = engine->execute_raw("SELECT COUNT(*) AS n FROM " + m.table(), {});
    EXPECT_TRUE(rows) << m.name();
  }
  auto tracked = engine->execute_raw("SELECT name FROM sqlite_master WHERE name = '_rudivir_migrations'", {});
  ASSERT_TRUE(tracked);
  EXPECT_TRUE(tracked->empty());  // nothing recorded, not even the tracking table
  auto again = run_provenance_migration(*engine);
  ASSERT_FALSE(again);
  // A schema that is already up to date comes back as an error from the generating step, not as
  // success. A caller that runs the migration at each start has to tell this case from a real
  // failure.
  EXPECT_EQ(again.error().step, ProvenanceMigrationStep::Generate);
  EXPECT_NE(again.error().error.display().find("no schema differences found"), std::string::npos)
      << again.error().error.display();
  // The database is closed before its directory is removed, so no open handle is left on the
  // deleted file.
  engine->close();
  std::filesystem::remove_all(dir);
}

// Row ids come from source ids and anchor texts, or from the caller (edges, index
// activations), so tenants choose them: every model but the drained artifact activations,
// whose ids the drain draws, is keyed by the pair (tenant, id), in the tables and in upserts.
TEST(ProvenanceModelsTest, CallerChosenIdsAreKeyedWithinTheTenant) {
  for (const auto& m : provenance_model_definitions()) {
    const bool keyed = m.name() != "ArtifactActivationEvent";
    ASSERT_EQ(m.is_key_within_tenant(), keyed) << m.name();
    if (!keyed) continue;
    // The pair is the last constraint of the model, and its unique index is likewise the last
    // statement of the generated SQL checked below.
    EXPECT_EQ(m.unique_constraints().back(), (std::vector<std::string>{"id", "tenant_id"})) << m.name();
    auto lite = build_create_table_sql(m.apply_dialect({.dialect = Dialect::Sqlite}));
    ASSERT_TRUE(lite);
    // The id is an ordinary required column here. A primary key on it alone would still stop a
    // second tenant from using the same id, whatever the index on the pair allows.
    EXPECT_TRUE(lite->front().find(R"("id" TEXT NOT NULL, )") != std::string::npos) << lite->front();
    EXPECT_EQ(lite->front().find("PRIMARY KEY"), std::string::npos) << lite->front();
    EXPECT_EQ(lite->back(), fmt::format(R"(CREATE UNIQUE INDEX IF NOT EXISTS "uq_{0}_id_tenant_id" ON "{0}" )"
                                        R"(("id", "tenant_id"))",
                                        m.table()));
  }
  const auto embedding = embedding_model();
  const Value record = *core::read_json_value(
      R"({"id": "e", "vector": "[1]", "target_kind": "chunk", "target_id": "c", "model": "m", "space": "s",
          "tenant_id": "acme"})");
  auto pg = build_upsert_sql(embedding.apply_dialect({.dialect = Dialect::Postgres}), record, "tenant_id");
  ASSERT_TRUE(pg) << pg.error().display();
  // PostgreSQL needs a conflict target that matches a unique index exactly, so the upsert has to
  // name both columns.
  EXPECT_NE(pg->sql.find(R"(ON CONFLICT("id", "tenant_id") DO UPDATE SET )"), std::string::npos) << pg->sql;
  auto my = build_upsert_sql(embedding.apply_dialect({.dialect = Dialect::MySql}), record, "tenant_id");
  ASSERT_TRUE(my) << my.error().display();
  EXPECT_NE(my->sql.find("ON DUPLICATE KEY UPDATE "), std::string::npos) << my->sql;
  // MySQL's upsert names no target and reacts to whichever unique key is hit. With a primary key
  // on id alone, one tenant's upsert would update another tenant's row, so the table must not have
  // one.
  auto my_ddl = build_create_table_sql(embedding.apply_dialect({.dialect = Dialect::MySql}));
  ASSERT_TRUE(my_ddl);
  EXPECT_EQ(my_ddl->front().find("PRIMARY KEY"), std::string::npos) << my_ddl->front();

  // A model without a tenant has no second column for the pair, so asking for the key is refused
  // while the model is being defined.
  auto untenanted = ModelDefinition::try_new("Plain", "plain");
  ASSERT_TRUE(untenanted);
  auto keyed = std::move(*untenanted).field("id", FieldType::Kind::Text, {.primary_key = true});
  ASSERT_TRUE(keyed);
  auto refused = std::move(*keyed).key_within_tenant();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::ModelDefinition);
}

// A store file of an earlier version, its tables keyed by id alone, holding rows:
// the migration gives them the pair as key, every row reads back unchanged, and then a
// second tenant can use the same ids while one tenant still cannot use an id twice.
TEST(ProvenanceModelsTest, MigrationUpgradesTheKeyOfAnEarlierStore) {
  const auto dir = std::filesystem::temp_directory_path() / ("rudivir-prov-old-" + std::to_string(::getpid()));
  auto engine = registered_store_file(dir);
  ASSERT_TRUE(engine);
  // The current tables are made first and then turned into the earlier form, which gives the
  // second migration a difference to work on.
  ASSERT_TRUE(run_provenance_migration(*engine));
  testing::make_earlier_key_tables(*engine);
  // Values go by column position and stop before tenant, created and updated, which each insert
  // adds itself. The drained activation events are not listed, since that model is not keyed by
  // the pair.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"rag_index_entries",
       R"('handbook.md::cluster::0', 'Refunds', '["c"]', '["§ Refunds"]', NULL, 'distilled', 'public', 'build', 'scoped', 's', NULL)"},
      {"rag_chunks", R"('handbook.md::distilled::0::0', 'text', '{}', 'handbook.md::cluster::0', '[]', 'public', NULL)"},
      {"rag_embeddings", R"('emb::s::chunk::c', '[1,0]', 'chunk', 'c', 'm', 's')"},
      {"rag_accountability_anchors", R"('§ Refunds', '§ Refunds', '["c"]', 'distilled')"},
      {"rag_derives_from_edges", R"('e1', 'docs/out.md#summary', 'src/a.py#load', 'step-1')"},
      {"rag_index_activation_events",
       R"('0b9f6c1e-5d2a-4c4e-9f1a-2b3c4d5e6f70', 'handbook.md::cluster::0', 'agent', 's', '2026-01-01T00:00:00Z', 1)"},
  };
  auto dump = [&](const std::string& table) {
    // The fixed order makes two dumps comparable row by row, even if the migration stores the rows
    // in another order.
    auto r = engine->execute_raw("SELECT * FROM " + table + " ORDER BY tenant_id, id", {});
    EXPECT_TRUE(r) << r.error().display();
    return r ? std::move(*r) : std::vector<RawRow>{};
  };
  std::vector<std::vector<RawRow>> before;
  for (const auto& [table, values] : rows) {
    auto inserted = engine->execute_statement("INSERT INTO " + table + " VALUES (" + values +
                                              ", 'acme', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')");
    ASSERT_TRUE(inserted) << table << ": " << inserted.error().display();
    before.push_back(dump(table));
  }
  auto created = run_provenance_migration(*engine);
  ASSERT_TRUE(created) << created.error().error.display();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& [table, values] = rows[i];
    // Compared before the inserts below add another tenant's row to the same table.
    EXPECT_EQ(dump(table), before[i]) << table;
    // SQLite gives columns outside the primary key a pk of 0, so a count of zero means the old key
    // on id is gone.
    auto key = engine->execute_raw("SELECT COUNT(*) AS n FROM pragma_table_info('" + table + "') WHERE pk > 0", {});
    ASSERT_TRUE(key);
    EXPECT_EQ(*key->front().get("n"), Value(0)) << table;
    // Repeats the stored values under a given tenant, so the id clashes each time: the new tenant
    // must be accepted and the one that already holds the row refused.
    auto insert = [&](std::string_view tenant) {
      return engine->execute_statement("INSERT INTO " + table + " VALUES (" + values + ", '" + std::string(tenant) +
                                        "', '', '')");
    };
    EXPECT_TRUE(insert("globex")) << table;
    auto twice = insert("acme");
    ASSERT_FALSE(twice) << table;
    EXPECT_NE(twice.error().display().find("UNIQUE constraint failed"), std::string::npos) << twice.error().display();
  }
  // Upgraded once: nothing is left to do.
  auto again = run_provenance_migration(*engine);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().error.display().find("no schema differences found"), std::string::npos);
  engine->close();
  std::filesystem::remove_all(dir);
}

TEST(ProvenanceModelsTest, AnchorDecoding) {
  // The references are stored as JSON text inside a string; the cases below also pass real arrays,
  // and the decoder takes both forms.
  auto ok = decode_accountability_anchor(row(R"({"id": "a1", "anchor": "x", "chunk_refs": "[\"c1\",\"c2\"]",
                                                 "origin": "hand-authored"})"));
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(ok->chunk_refs, (std::vector<std::string>{"c1", "c2"}));
  EXPECT_EQ(ok->origin, AnchorOrigin::HandAuthored);
  const std::string q = "query build error: ";
  // Columns are checked in the order id, anchor, references, origin, and each case is valid up to
  // the one it tests. Without an id the message can only say row; after that it names the anchor
  // by its id.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"anchor": "x"})", q + "AccountabilityAnchor row: column `id` expected a string, got None"},
      {R"({"id": "a1", "anchor": 5})",
       q + "AccountabilityAnchor `a1`: column `anchor` expected a string, got Some(Integer(5))"},
      {R"({"id": "a1", "anchor": "x", "chunk_refs": [1], "origin": "distilled"})",
       q + "AccountabilityAnchor `a1`: chunk_refs element expected a string, got Integer(1)"},
      {R"({"id": "a1", "anchor": "x", "chunk_refs": 7, "origin": "distilled"})",
       q + "AccountabilityAnchor `a1`: chunk_refs expected a JSON array, got Some(Integer(7))"},
      {R"({"id": "a1", "anchor": "x", "chunk_refs": [], "origin": "Distilled"})",
       q + "AccountabilityAnchor `a1`: unrecognized origin `Distilled` (fail-closed: unknown origin is NOT "
           "unbacked-sweep-exempt)"},
  };
  for (const auto& [json, message] : cases) {
    auto r = decode_accountability_anchor(row(json));
    ASSERT_FALSE(r) << json;
    EXPECT_EQ(r.error().display(), message);
  }
  // As text the array is parsed in one go, so a number in it fails with a parse error and not with
  // the message for a single element. Only the start is compared, because the rest is the parser's
  // wording.
  auto not_strings = decode_accountability_anchor(row(R"({"id": "a1", "anchor": "x", "chunk_refs": "[1]"})"));
  ASSERT_FALSE(not_strings);
  EXPECT_TRUE(not_strings.error().display().starts_with(q + "AccountabilityAnchor `a1`: chunk_refs is not a JSON "
                                                            "string array: "));
}

TEST(ProvenanceModelsTest, SourceRefDecoding) {
  // The span may be any JSON value except null, here an array; the first refusal below covers
  // null.
  auto ok = decode_chunk_source_ref(row(R"({"source_ref": "{\"source_id\": \"s\", \"locator\": \"l\", \"span\": [1, 2]}"})"));
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(ok->source_id, "s");
  EXPECT_TRUE(ok->span.is_array());
  const std::string q = "query build error: ";
  EXPECT_EQ(decode_chunk_source_ref(row(R"({"source_ref": {"source_id": "s", "locator": "l", "span": null}})"))
                .error()
                .display(),
            q + "Chunk `source_ref`: field `span` is required and non-null");
  // The locator and span are missing as well, but the first field that fails is the one reported.
  EXPECT_EQ(decode_chunk_source_ref(row(R"({"source_ref": {"source_id": 1}})")).error().display(),
            q + "Chunk `source_ref`: field `source_id` expected a string, got Some(Integer(1))");
  // The text is valid JSON of the wrong kind, so the message shows the decoded value.
  EXPECT_EQ(decode_chunk_source_ref(row(R"({"source_ref": "[1]"})")).error().display(),
            q + "Chunk `source_ref`: expected a JSON object, got Array([Integer(1)])");
  EXPECT_EQ(decode_chunk_source_ref(row(R"({})")).error().display(),
            q + "Chunk: column `source_ref` expected a JSON object, got None");
  // The result count comes last and stays an integer rather than text.
  const auto attrs = retrieval_span_attributes("retrieve", "rudivir", "forward", "k", 3);
  ASSERT_EQ(attrs.size(), 5u);
  EXPECT_EQ(attrs[4].first, "rag.result_count");
  EXPECT_EQ(attrs[4].second, Value(3));
}

}  // namespace
}  // namespace rudivir::dudirar_evuvozaz
