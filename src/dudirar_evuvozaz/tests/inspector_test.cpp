// Schema inspection and its cache on each dialect.
#include <string>

#include <gtest/gtest.h>

#include "dudirar_evuvozaz/identifier.h"
#include "dudirar_evuvozaz/inspector.h"
#include "dudirar_evuvozaz/tests/dialect_targets.h"

namespace rudivir::dudirar_evuvozaz {
namespace {

using core::Value;
using K = FieldType::Kind;
using testing::must;

class Inspector : public testing::DialectSuite {
 protected:
  // Makes a table with a primary key, a unique column and an indexed nullable column, adds three
  // rows and returns the name to inspect. The tests below rely on these exact numbers: three
  // columns, three rows, one plain index.
  std::string people() {
    const std::string name = table("people");
    auto m = must(ModelDefinition::try_new("Person", name));
    m = must(std::move(m).field("id", K::Integer, {.primary_key = true}));
    m = must(std::move(m).field("email", K::Text, {.unique = true}));
    m = must(std::move(m).field("name", K::Text, {.nullable = true, .indexed = true}));
    EXPECT_TRUE(engine_->create_table(engine_->bind_model(m)));
    for (int i = 0; i < 3; ++i) {
      // The id is left out, so the database assigns it. The emails e0, e1 and e2 must differ
      // because the column is unique, while the repeated name 'n' would be refused if the index on
      // name were unique too.
      EXPECT_TRUE(engine_->execute_raw(fmt::format("INSERT INTO {} (email, name) VALUES ('e{}', 'n')", name, i), {}));
    }
    return name;
  }
};

TEST_P(Inspector, TablesColumnsIndexesCountsAndSamples) {
  const std::string name = people();
  auto tables = inspector_tables(*engine_);
  ASSERT_TRUE(tables) << tables.error().display();
  EXPECT_NE(std::find(tables->begin(), tables->end(), name), tables->end());

  auto info = inspector_table_info(*engine_, name);
  ASSERT_TRUE(info) << info.error().display();
  ASSERT_EQ(info->columns.size(), 3u);
  EXPECT_EQ(info->columns[0].name, "id");
  EXPECT_TRUE(info->columns[0].is_primary_key);
  EXPECT_FALSE(info->columns[1].is_nullable);
  EXPECT_FALSE(info->columns[1].is_primary_key);
  EXPECT_TRUE(info->columns[2].is_nullable);
  EXPECT_EQ(info->row_count, 3);
  // The limit of 2 cuts the sample below the 3 rows present.
  EXPECT_EQ(inspector_sample(*engine_, name, 2)->size(), 2u);

  auto indexes = inspector_indexes(*engine_, name);
  ASSERT_TRUE(indexes) << indexes.error().display();
  bool unique_email = false, plain_name = false;
  for (const auto& i : *indexes) {
    EXPECT_EQ(i.table, name);
    // Columns are compared as a whole list, so an index that covers email together with another
    // column would not count.
    if (i.columns == std::vector<std::string>{"email"} && i.is_unique) unique_email = true;
    if (i.columns == std::vector<std::string>{"name"} && !i.is_unique) plain_name = true;
  }
  EXPECT_EQ(unique_email, dialect() != Dialect::Sqlite);  // SQLite's own autoindexes are skipped
  EXPECT_TRUE(plain_name);

  // A reserved word as a table name works once quoted.
  const std::string reserved = "order";
  // Listed in tables_ before the CREATE and removed after the explicit DROP, so an ASSERT that
  // returns early in between leaves the name on the list.
  tables_.push_back(reserved);
  ASSERT_TRUE(engine_->execute_statement("CREATE TABLE " + quote_identifier(reserved, dialect()) + " (id INTEGER)"));
  auto order = inspector_table_info(*engine_, reserved);
  ASSERT_TRUE(order) << order.error().display();
  EXPECT_EQ(order->row_count, 0);
  (void)engine_->execute_statement("DROP TABLE " + quote_identifier(reserved, dialect()));
  tables_.pop_back();

  const std::string hostile = "people; DROP TABLE x";
  // Both entry points must refuse the name with the same message, which carries its fingerprint
  // instead of its text.
  for (auto r : {inspector_table_info(*engine_, hostile).error(), inspector_row_count(*engine_, hostile).error()}) {
    EXPECT_EQ(r.display(), "configuration error: invalid table name for inspection (" + classified_fingerprint(hostile) + ")");
  }
  // This name passes the identifier rule, so the lookup itself has to report that there are no
  // columns.
  EXPECT_EQ(inspector_table_info(*engine_, prefix_ + "absent").error().display(),
            "not found: table " + prefix_ + "absent does not exist or has no columns");
}

TEST_P(Inspector, CacheServesFreshEntriesAndRefetchesStaleOnes) {
  const std::string name = people();
  // Two caches watch the same table. The default one keeps serving its entry until told otherwise;
  // with a lifetime of zero an entry is stale by the next read.
  SchemaCache forever;
  SchemaCache expiring = SchemaCache::with_ttl(std::chrono::nanoseconds(0));
  ASSERT_EQ(get_columns(forever, *engine_, name)->size(), 3u);
  ASSERT_EQ(get_columns(expiring, *engine_, name)->size(), 3u);
  ASSERT_TRUE(engine_->execute_statement("ALTER TABLE " + name + " ADD COLUMN extra INTEGER"));
  // After the ALTER the database has 4 columns. The first cache still answers 3 from its entry,
  // the second refetches and answers 4, and the first catches up only once the table's entry is
  // invalidated.
  EXPECT_EQ(get_columns(forever, *engine_, name)->size(), 3u);
  EXPECT_EQ(get_columns(expiring, *engine_, name)->size(), 4u);
  forever.invalidate_table(name);
  EXPECT_EQ(get_columns(forever, *engine_, name)->size(), 4u);
  EXPECT_FALSE(get_indexes(forever, *engine_, name)->empty());
  EXPECT_TRUE(get_tables(forever, *engine_));

  const std::string later = prefix_ + "later";
  EXPECT_EQ(get_columns(forever, *engine_, later).error().kind(), ErrorKind::NotFound);
  tables_.push_back(later);
  ASSERT_TRUE(engine_->execute_statement("CREATE TABLE " + later + " (id INTEGER)"));
  EXPECT_EQ(get_columns(forever, *engine_, later)->size(), 1u);  // the failure was not cached
  forever.invalidate();
  // Takes no engine, so it can only look in the cache; an empty result shows that invalidate()
  // removed this table's entry as well.
  EXPECT_FALSE(forever.columns(name));
}

INSTANTIATE_TEST_SUITE_P(Dialects, Inspector, ::testing::ValuesIn(testing::kTargets), testing::target_name);

TEST(IndexDefinition, ColumnsBetweenTheFirstParentheses) {
  // A list without a closing parenthesis yields no columns at all, not the part read so far. Blank
  // pieces are dropped and the others trimmed, so "( a ,, b )" gives a and b.
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"CREATE INDEX i ON public.t USING btree (email, created_at)", {"email", "created_at"}},
      {"CREATE UNIQUE INDEX u ON t (a)", {"a"}},
      {"CREATE INDEX i ON t USING btree", {}},
      {"CREATE INDEX i ON t (a, , b", {}},
      {"CREATE INDEX i ON t ( a ,, b )", {"a", "b"}},
  };
  for (const auto& [definition, columns] : cases) EXPECT_EQ(parse_index_columns(definition), columns) << definition;
}

}  // namespace
}  // namespace rudivir::dudirar_evuvozaz
