// Migrations on each dialect (generate, apply, list, status, roll back; a failing statement
// on PostgreSQL and SQLite leaves schema and tracking table as they were), and the texts
// of version, description, checksum and type normalisation.
#include <string>

#include <gtest/gtest.h>

#include "dudirar_evuvozaz/migration.h"
#include "dudirar_evuvozaz/tests/dialect_targets.h"

namespace rudivir::dudirar_evuvozaz {
namespace {

using core::Value;
using K = FieldType::Kind;
using testing::must;

class Migrations : public testing::DialectSuite {
 protected:
  // Prepares the two table names and a manager bound to the tracking table. No table is made here;
  // the tests get them through the manager.
  void SetUp() override {
    DialectSuite::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function only, so it has to be
    // checked here before its results are used.
    if (IsSkipped() || HasFatalFailure()) return;
    tracking_ = table("migrations");
    widgets_ = table("widgets");
    auto manager = MigrationManager::create(tracking_);
    ASSERT_TRUE(manager);
    manager_.emplace(std::move(*manager));
  }

  // The same model in two versions. Generating from the second against a database that holds the
  // first yields exactly one added column, colour.
  ModelDefinition widget(bool with_colour) {
    auto m = must(ModelDefinition::try_new("Widget", widgets_));
    m = must(std::move(m).field("id", K::Integer, {.primary_key = true}));
    m = must(std::move(m).field("name", K::Text, {.indexed = true}));
    m = must(std::move(m).field("note", K::Text, {.nullable = true}));
    m = must(std::move(m).field("active", K::Boolean, {}));
    if (with_colour) m = must(std::move(m).field("colour", K::Text, {}));
    return m;
  }

  // Tells a failed introspection from an absent table: the outer result holds the error, the inner
  // optional is empty when there is no such table. A failure is recorded and then counts as
  // absent.
  bool table_exists(const std::string& name) {
    auto live = introspect_table(*engine_, name);
    EXPECT_TRUE(live) << live.error().display();
    return live && live->has_value();
  }

  std::string widgets_;
  std::string tracking_;
  std::optional<MigrationManager> manager_;
};

// Walks one table through its life: create it, find nothing left to do, add a column, list both
// migrations, then undo them newest first. Each step depends on the database state left by the one
// before.
TEST_P(Migrations, GenerateApplyListStatusRollBack) {
  auto first = manager_->generate_migration({widget(false)}, *engine_);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_TRUE(first->version.ends_with("_create_" + widgets_)) << first->version;
  EXPECT_EQ(first->description, "1 new table(s)");
  ASSERT_EQ(first->up_sql.size(), 2u);  // the table and the index on name
  EXPECT_TRUE(first->up_sql[1].starts_with("CREATE INDEX IF NOT EXISTS"));
  EXPECT_EQ(first->checksum, migration_checksum(first->up_sql));
  ASSERT_TRUE(manager_->apply(*first, *engine_));
  // The version is looked up among the applied ones, so a repeat is refused instead of running the
  // statements again.
  EXPECT_EQ(manager_->apply(*first, *engine_).error().display(),
            "migration failed: migration version " + first->version + " has already been applied");

  auto status = manager_->status({widget(false)}, *engine_);
  ASSERT_TRUE(status) << status.error().display();
  EXPECT_EQ(status->applied_count, 1u);
  EXPECT_EQ(status->last_applied_version, first->version);
  EXPECT_FALSE(status->has_pending) << status->pending_count;
  // Finding no difference is reported as an error, not as an empty migration, so callers cannot
  // apply one that does nothing.
  EXPECT_EQ(manager_->generate_migration({widget(false)}, *engine_).error().display(),
            "migration failed: no schema differences found \u2014 nothing to migrate");

  auto second = manager_->generate_migration({widget(true)}, *engine_);
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_TRUE(second->version.ends_with("_add_colour_" + widgets_));
  ASSERT_EQ(second->up_sql.size(), 1u);
  // The column is NOT NULL, so it needs a default for rows that give no value. The insert below
  // omits colour and must end up with the empty string.
  EXPECT_NE(second->up_sql[0].find("NOT NULL DEFAULT ''"), std::string::npos) << second->up_sql[0];
  ASSERT_TRUE(manager_->apply(*second, *engine_));
  ASSERT_TRUE(engine_->execute_raw(fmt::format("INSERT INTO {} (name, active) VALUES ('w', true)", widgets_), {}));
  EXPECT_EQ(scalar(fmt::format("SELECT COUNT(*) AS n FROM {} WHERE colour = ''", widgets_)), 1);

  auto applied = manager_->list_applied(*engine_);
  ASSERT_TRUE(applied);
  ASSERT_EQ(applied->size(), 2u);
  // Versions sort by their time first; within one second by their text.
  const bool first_sorts_first = first->version < second->version;
  // If both versions fall in the same second the text after the time decides, and "_add_colour_"
  // sorts before "_create_". The second migration is then listed first, so the positions are
  // worked out instead of assumed.
  const Migration& listed_first = (*applied)[first_sorts_first ? 0 : 1];
  const Migration& listed_second = (*applied)[first_sorts_first ? 1 : 0];
  EXPECT_EQ(listed_first.up_sql, first->up_sql);
  EXPECT_EQ(listed_second.down_sql, second->down_sql);
  EXPECT_TRUE(listed_second.applied_at);

  ASSERT_TRUE(manager_->rollback(second->version, *engine_));
  auto live = introspect_table(*engine_, widgets_);
  ASSERT_TRUE(live && *live);
  // The columns id, name, note and active remain; only colour went with the second migration.
  EXPECT_EQ((*live)->size(), 4u);
  ASSERT_TRUE(manager_->rollback(first->version, *engine_));
  EXPECT_FALSE(table_exists(widgets_));
  // The first rollback also removed the tracking row, so the same version is now unknown.
  EXPECT_EQ(manager_->rollback(first->version, *engine_).error().display(),
            "migration failed: migration version " + first->version + " not found in tracking table");
}

TEST_P(Migrations, FailingStatementLeavesSchemaAndTrackingTableAlone) {
  const std::string made = table("made");
  // The first statement would succeed, the second is cut short and fails, and the third must not
  // hide that failure. The checksum starts empty and is computed from the statements just below.
  Migration m{"20260101_000000_bad", "1 new table(s)",
              {fmt::format("CREATE TABLE {} (id INTEGER)", made), "CREATE TABLE broken (", "SELECT 1"},
              {}, "", std::nullopt};
  m.checksum = migration_checksum(m.up_sql);
  auto r = manager_->apply(m, *engine_);
  ASSERT_FALSE(r);
  // Only the start is compared, because the text after the last colon comes from the database and
  // differs by dialect.
  EXPECT_TRUE(r.error().display().starts_with(
      "migration failed: failed to apply migration 20260101_000000_bad at statement CREATE TABLE broken (: "))
      << r.error().display();
  // MariaDB commits each DDL statement by itself; the others undo the whole migration.
  EXPECT_EQ(table_exists(made), dialect() == Dialect::MySql);
  auto applied = manager_->list_applied(*engine_);
  ASSERT_TRUE(applied);
  EXPECT_TRUE(applied->empty());

  // A tracking row whose time does not parse lists without one.
  ASSERT_TRUE(engine_->execute_raw(fmt::format("INSERT INTO {} (version, description, checksum, up_sql, down_sql, "
                                               "applied_at) VALUES ('v1', 'd', 'c', 'a\n---\n \n---\nb', '', 'noon')",
                                               tracking_),
                                   {}));
  applied = manager_->list_applied(*engine_);
  ASSERT_TRUE(applied);
  ASSERT_EQ(applied->size(), 1u);
  EXPECT_FALSE(applied->front().applied_at);
  // The stored text is split at lines holding "---". That gives "a", a piece with one blank, and
  // "b"; the blank piece is dropped. An empty text gives an empty list, not a list with one empty
  // statement.
  EXPECT_EQ(applied->front().up_sql, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(applied->front().down_sql.empty());
}

INSTANTIATE_TEST_SUITE_P(Dialects, Migrations, ::testing::ValuesIn(testing::kTargets), testing::target_name);

TEST(MigrationTexts, VersionDescriptionChecksumAndTypes) {
  SchemaDiff diff;
  diff.new_tables = {"orders"};
  FieldDef note;
  note.name = "note";
  diff.added_columns.push_back({"users", note});
  const core::Timestamp noon{1767268800, 0};  // 2026-01-01T12:00:00Z
  // The id is the time as date and clock digits, then one part for each kind of change, joined by
  // "_and_". An empty diff still gets a readable ending, as the next check shows.
  EXPECT_EQ(migration_version_id(diff, noon), "20260101_120000_create_orders_and_add_note_users");
  EXPECT_EQ(migration_version_id(SchemaDiff{}, noon), "20260101_120000_schema_change");
  EXPECT_EQ(migration_description(diff), "1 new table(s), 1 new column(s)");
  EXPECT_EQ(migration_description(SchemaDiff{}), "no changes");
  EXPECT_EQ(migration_checksum({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(migration_checksum({"a", "b"}), migration_checksum({"a", "b"}));
  // Statement boundaries count: two statements "a" and "b" must not hash like the single statement
  // "ab".
  EXPECT_NE(migration_checksum({"a", "b"}), migration_checksum({"ab"}));
  // Names are trimmed, put in lower case and mapped from short alias to long form, so that a
  // declared type and the one a database reports compare equal. A type without an alias, such as
  // varchar(20), keeps its length.
  const std::pair<const char*, const char*> types[] = {
      {"  TIMESTAMPTZ ", "timestamp with time zone"}, {"int8", "bigint"},   {"BOOL", "boolean"},
      {"float8", "double precision"},                 {" VARCHAR(20)", "varchar(20)"},
      {"timestamp", "timestamp without time zone"}};
  for (const auto& [in, out] : types) EXPECT_EQ(normalize_sql_type(in), out) << in;

  // One column has the right type, one the wrong type and one is missing. The two failures must
  // read differently, and the type error shows the value found.
  core::ValueMap row{{"version", Value("v")}, {"checksum", Value(5)}};
  EXPECT_EQ(tracking_row_string(row, "version").value(), "v");
  EXPECT_EQ(tracking_row_string(row, "checksum").error().display(),
            "migration failed: expected string for column checksum, got Integer(5)");
  EXPECT_EQ(tracking_row_string(row, "up_sql").error().display(),
            "migration failed: missing column up_sql in migration tracking table row");

  // Added NOT NULL columns get their type's default; names pass the identifier rule.
  ModelDefinition users = must(ModelDefinition::try_new("User", "users"));
  SchemaDiff adds;
  adds.table_type_modes["users"] = true;
  // Spelling out std::pair for the first element fixes the type for the list, so the others can be
  // plain braces.
  for (auto [name, kind] : {std::pair{"flag", K::Boolean}, {"seen", K::Timestamp}, {"ref", K::Uuid}}) {
    FieldDef f;
    f.name = name;
    f.field_type = kind;
    adds.added_columns.push_back({"users", f});
  }
  auto pg = build_migration_sql(adds, Dialect::Postgres, {users});
  ASSERT_TRUE(pg);
  // Statements come out in the order of added_columns, so index 0 here belongs to "flag", and the
  // down statement at index 0 drops that same column.
  EXPECT_EQ(pg->up[0], R"(ALTER TABLE "users" ADD COLUMN "flag" BOOLEAN NOT NULL DEFAULT false)");
  EXPECT_EQ(pg->up[1], R"(ALTER TABLE "users" ADD COLUMN "seen" TIMESTAMPTZ NOT NULL DEFAULT now())");
  EXPECT_EQ(pg->up[2],
            R"(ALTER TABLE "users" ADD COLUMN "ref" UUID NOT NULL DEFAULT '00000000-0000-0000-0000-000000000000')");
  EXPECT_EQ(pg->down[0], R"(ALTER TABLE "users" DROP COLUMN "flag")");
  // One bad name among three columns fails the whole build; no partial list of statements comes
  // back.
  adds.added_columns[0].field.name = "bad-name";
  EXPECT_EQ(build_migration_sql(adds, Dialect::MySql, {users}).error().kind(), ErrorKind::InvalidIdentifier);
  // No engine is passed, so the tracking table's name is checked before any database is involved.
  EXPECT_EQ(MigrationManager::create("t; DROP TABLE x").error().kind(), ErrorKind::InvalidIdentifier);
}

}  // namespace
}  // namespace rudivir::dudirar_evuvozaz
