// One suite against SQLite, the PostgreSQL and the MariaDB of the services script:
// built statements and raw statements must behave the same on each. A server suite
// skips without its URL variable, except under CI=true, where that is a failure.
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "core/json.h"
#include "core/log.h"
#include "dudirar_evuvozaz/engine.h"
#include "dudirar_evuvozaz/identifier.h"
#include "dudirar_evuvozaz/query.h"
#include "dudirar_evuvozaz/tests/dialect_targets.h"

namespace rudivir::dudirar_evuvozaz {
namespace {

using K = FieldType::Kind;
using core::Value;

using testing::json;
using testing::kTargets;
using testing::must;

class EngineSuite : public testing::DialectSuite {
 protected:
  // id, name (required), age, score, active, tags (json), deleted_at; timestamps.
  ModelDefinition people_model() {
    auto m = must(ModelDefinition::try_new("Person", table("people")));
    m = must(std::move(m).field("id", K::Integer, {.primary_key = true}));
    m = must(std::move(m).field("name", K::Text, {.required = true, .indexed = true}));
    m = must(std::move(m).field("age", K::Integer, {.nullable = true}));
    m = must(std::move(m).field("score", K::Float, {.nullable = true}));
    m = must(std::move(m).field("active", K::Boolean, {.nullable = true}));
    m = must(std::move(m).field("tags", K::Json, {.nullable = true}));
    m = std::move(m).soft_delete().auto_timestamps();
    auto bound = engine_->bind_model(m);
    auto created = engine_->create_table(bound);
    EXPECT_TRUE(created) << (created ? "" : created.error().display());
    return bound;
  }

  std::int64_t insert(const ModelDefinition& m, const Value& record) {
    auto st = build_insert_sql(m, record);
    EXPECT_TRUE(st) << st.error().display();
    auto r = engine_->run(*st);
    EXPECT_TRUE(r) << r.error().display();
    auto rows = engine_->execute_raw(fmt::format("SELECT MAX(id) AS id FROM {}", m.table()), {});
    EXPECT_TRUE(rows && rows->size() == 1);
    return *(*rows)[0].get("id")->as_integer();
  }

  std::vector<RawRow> list(const ModelDefinition& m, std::string_view filter, bool include_deleted = false) {
    Value f = json(filter);
    auto st = build_list_sql(m, &f, "id", std::nullopt, 100, 0, include_deleted);
    EXPECT_TRUE(st) << st.error().display();
    auto rows = engine_->fetch(*st);
    EXPECT_TRUE(rows) << rows.error().display();
    return rows ? std::move(*rows) : std::vector<RawRow>{};
  }

};

TEST_P(EngineSuite, BuiltStatementsRoundTrip) {
  const auto m = people_model();
  const std::int64_t ann = insert(m, json(R"({"name": "ann", "age": 30, "score": 1.5, "active": true,
                                              "tags": {"k": "v\"q"}})"));
  const std::int64_t bob = insert(m, json(R"({"name": "bob", "age": 17})"));
  insert(m, json(R"({"name": "cy", "age": 65})"));

  auto by_key = build_read_by_pk_sql(m, Value(ann), false);
  auto rows = engine_->fetch(*by_key);
  ASSERT_TRUE(rows) << rows.error().display();
  ASSERT_EQ(rows->size(), 1u);
  const RawRow& row = (*rows)[0];
  EXPECT_EQ(*row.get("name"), Value("ann"));
  EXPECT_EQ(*row.get("age"), Value(30));
  EXPECT_EQ(*row.get("score"), Value(1.5));
  // Booleans come back as the column type stores them.
  const Value active = *row.get("active");
  EXPECT_TRUE(active == Value(true) || active == Value(1)) << active.debug();
  EXPECT_EQ(json(*row.get("tags")->as_str()), json(R"({"k": "v\"q"})"));
  EXPECT_TRUE(row.get("deleted_at")->is_null());
  EXPECT_TRUE(row.get("created_at")->is_string());

  struct Case {
    std::string filter;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {R"({"age": {"$gte": 18, "$lt": 65}})", {"ann"}},
      {R"({"age": {"$in": []}})", {}},
      {R"({"age": {"$in": [17, 65]}})", {"bob", "cy"}},
      {R"({"name": {"$like": "%y"}})", {"cy"}},
      {R"({"score": {"$null": true}})", {"bob", "cy"}},
      {R"({"name": {"$ne": "ann"}, "age": {"$lte": 17}})", {"bob"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> names;
    for (const auto& r : list(m, c.filter)) names.emplace_back(*r.get("name")->as_str());
    EXPECT_EQ(names, c.names) << c.filter;
  }

  // Update by key, then soft delete, restore and hard delete counts.
  auto pred = update_tenant_predicate(m, "id", Value(bob), std::nullopt);
  auto guard = check_update_tenant_consistency(m, pred.tenant_column);
  ASSERT_TRUE(guard);
  auto upd = build_update_sql(m, &pred.filter, json(R"({"age": 18})"), *guard);
  ASSERT_TRUE(upd);
  EXPECT_EQ(*engine_->run(*upd), 1u);
  EXPECT_EQ(list(m, R"({"age": 18})").size(), 1u);

  auto del = build_delete_sql(m, Value(bob));
  ASSERT_TRUE(del->soft);
  EXPECT_EQ(*engine_->run(*del), 1u);
  EXPECT_EQ(*engine_->run(*del), 0u);  // already deleted
  EXPECT_EQ(list(m, "null").size(), 2u);
  EXPECT_EQ(list(m, "null", true).size(), 3u);
  auto restore = build_restore_sql(m, Value(bob));
  EXPECT_EQ(*engine_->run(*restore), 1u);
  auto count = build_count_sql(m, nullptr, false);
  auto counted = engine_->fetch(*count);
  ASSERT_TRUE(counted);
  EXPECT_EQ(*(*counted)[0].get("count"), Value(3));

  auto bulk = build_bulk_insert_sql(m, {json(R"({"name": "d1"})"), json(R"({"name": "d2", "age": 1})")});
  ASSERT_TRUE(bulk);
  EXPECT_EQ(*engine_->run(*bulk), 2u);
  Value gone = json(R"({"name": {"$in": ["d1", "d2"]}})");
  auto by_filter = build_delete_by_filter_sql(m, &gone);
  EXPECT_EQ(*engine_->run(*by_filter), 2u);
  auto agg = build_aggregate_sql(m, {{AggregateFunction::Count, "*", {}}, {AggregateFunction::Sum, "age", {}}}, {},
                                 nullptr);
  auto sums = engine_->fetch(*agg);
  ASSERT_TRUE(sums) << sums.error().display();
  EXPECT_EQ(*(*sums)[0].get("count_star"), Value(3));
  EXPECT_EQ(*(*sums)[0].get("sum_age"), Value(30 + 18 + 65));
}

TEST_P(EngineSuite, GuardedUpsertNeverCrossesTenants) {
  auto m = must(ModelDefinition::try_new("Acct", table("accts")));
  m = must(std::move(m).field("id", K::Integer, {.primary_key = true}));
  m = must(std::move(m).field("org_id", K::Text));
  m = must(std::move(m).field("name", K::Text));
  m = must(std::move(m).multi_tenant_on("org_id"));
  m = engine_->bind_model(std::move(m).auto_timestamps());
  ASSERT_TRUE(engine_->create_table(m));
  auto upsert = [&](std::string_view tenant, std::string_view name) {
    core::ValueMap rec;
    rec.insert("id", Value(1));
    rec.insert("name", Value(name));
    Value record(std::move(rec));
    auto guard = check_upsert_tenant_consistency(m, inject_tenant_value(m, record, tenant));
    EXPECT_TRUE(guard);
    auto st = build_upsert_sql(m, record, *guard);
    EXPECT_TRUE(st) << st.error().display();
    auto r = engine_->run(*st);
    EXPECT_TRUE(r) << r.error().display();
  };
  auto read = [&](std::string_view tenant) {
    auto st = append_tenant_predicate(m, *build_read_by_pk_sql(m, Value(1), true), tenant);
    return *engine_->fetch(*st);
  };
  upsert("a", "first");
  upsert("b", "stolen");  // same key, other tenant: nothing changes
  ASSERT_EQ(read("a").size(), 1u);
  EXPECT_EQ(*read("a")[0].get("name"), Value("first"));
  EXPECT_TRUE(read("b").empty());
  upsert("a", "second");
  EXPECT_EQ(*read("a")[0].get("name"), Value("second"));
}

TEST_P(EngineSuite, HostileValuesAreStoredNotRun) {
  const auto m = people_model();
  const std::vector<std::string> values = {
      "x'); DROP TABLE " + m.table() + "; --", "\" OR 1=1 --", "/* ? */ ?", "$1 $2", "back\\slash'quote",
      "`tick`; DELETE FROM " + m.table(), std::string(200, 'z')};
  for (const auto& v : values) {
    core::ValueMap rec;
    rec.insert("name", Value(v));
    const std::int64_t id = insert(m, Value(std::move(rec)));
    auto st = build_read_by_pk_sql(m, Value(id), false);
    auto rows = engine_->fetch(*st);
    ASSERT_TRUE(rows && rows->size() == 1) << v;
    EXPECT_EQ(*(*rows)[0].get("name"), Value(v));
    core::ValueMap filter;
    filter.insert("name", Value(v));
    Value f(std::move(filter));
    auto listed = build_list_sql(m, &f, std::nullopt, std::nullopt, 10, 0, false);
    EXPECT_EQ(engine_->fetch(*listed)->size(), 1u) << v;
  }
  EXPECT_EQ(list(m, "null").size(), values.size());

  // A NUL byte is kept where the database can store it and refused where it cannot;
  // it never cuts a statement short.
  core::ValueMap nul;
  nul.insert("name", Value(std::string_view("a\0; DELETE", 10)));
  auto st = build_insert_sql(m, Value(std::move(nul)));
  auto r = engine_->run(*st);
  if (dialect() == Dialect::Postgres) {
    ASSERT_FALSE(r);
    EXPECT_EQ(list(m, "null").size(), values.size());
  } else {
    ASSERT_TRUE(r) << r.error().display();
    Value f = json(R"({"name": {"$like": "a%"}})");
    auto found = list(m, R"({"name": {"$like": "a%"}})");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].get("name")->as_str()->size(), 10u);
  }
}

TEST_P(EngineSuite, RawExecutionTranslatesBindsAndTypes) {
  const std::string t = table("raw");
  ASSERT_TRUE(engine_->execute_statement(fmt::format("CREATE TABLE {} (id INTEGER, note TEXT)", t)));
  // A write runs exactly once and reports its count.
  EXPECT_EQ(*engine_->execute_raw_params_affected(fmt::format("INSERT INTO {} (id, note) VALUES (?, ?), (?, ?)", t),
                                                  std::vector<Value>{Value(1), Value("a?"), Value(2), Value("b")}),
            2u);
  auto inserted = engine_->execute_raw(fmt::format("INSERT INTO {} (id, note) VALUES (?, ?)", t),
                                       std::vector<Value>{Value(3), Value("c")});
  ASSERT_TRUE(inserted) << inserted.error().display();
  auto rows = engine_->execute_raw(
      fmt::format("SELECT id, note, '?' AS q FROM {} WHERE id >= ? /* ? */ ORDER BY id", t), std::vector<Value>{Value(2)});
  ASSERT_TRUE(rows) << rows.error().display();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(*(*rows)[0].get("id"), Value(2));
  EXPECT_EQ(*(*rows)[0].get("q"), Value("?"));
  auto all = engine_->execute_lightweight(fmt::format("SELECT COUNT(*) AS n FROM {}", t), {});
  ASSERT_TRUE(all);
  EXPECT_EQ(*(*all)[0].get("n"), Value(3));

  if (dialect() == Dialect::Postgres) {
    // A type the client has no native form for reads as its text.
    auto interval = engine_->execute_raw("SELECT INTERVAL '1 day' AS d, ?::int4 + 1 AS n", std::vector<Value>{Value(2.9)});
    ASSERT_TRUE(interval) << interval.error().display();
    EXPECT_EQ(*(*interval)[0].get("d"), Value("1 day"));
    EXPECT_EQ(*(*interval)[0].get("n"), Value(3));  // 2.9 bound as int4 truncates to 2
  }
  // Text after the first statement is refused and nothing runs.
  auto tail = engine_->execute_raw(fmt::format("SELECT 1; DELETE FROM {}", t), {});
  EXPECT_FALSE(tail);
  EXPECT_EQ(*(*engine_->execute_raw(fmt::format("SELECT COUNT(*) AS n FROM {}", t), {}))[0].get("n"), Value(3));

  // Errors: constraint violations are classified, others stay database errors.
  const std::string u = table("uniq");
  ASSERT_TRUE(engine_->execute_statement(fmt::format("CREATE TABLE {} (k INTEGER PRIMARY KEY)", u)));
  ASSERT_TRUE(engine_->execute_raw_params_affected(fmt::format("INSERT INTO {} (k) VALUES (?)", u),
                                                   std::vector<Value>{Value(1)}));
  auto dup = engine_->execute_raw_params_affected(fmt::format("INSERT INTO {} (k) VALUES (?)", u),
                                                  std::vector<Value>{Value(1)});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().kind(), ErrorKind::ConstraintViolation);
  EXPECT_EQ(dup.error().display().starts_with(dialect() == Dialect::MySql ? "constraint violation (other): "
                                                                         : "constraint violation (unique): "),
            true)
      << dup.error().display();
  auto bad = engine_->execute_raw("SELECT * FROM no_such_table_here", {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::Database);
  EXPECT_TRUE(bad.error().display().starts_with("database error: "));
}

TEST_P(EngineSuite, DdlBatchGoesOnPastAFailure) {
  const std::string a = table("ddl_a"), b = table("ddl_b");
  const std::vector<std::string> batch = {fmt::format("CREATE TABLE {} (x INTEGER)", a), "CREATE TABLE (",
                                          fmt::format("CREATE TABLE {} (x INTEGER)", b)};
  auto outcomes = engine_->execute_ddl_batch(batch);
  ASSERT_TRUE(outcomes);
  ASSERT_EQ(outcomes->size(), 3u);
  EXPECT_TRUE((*outcomes)[0].succeeded);
  EXPECT_FALSE((*outcomes)[1].succeeded);
  EXPECT_TRUE((*outcomes)[1].error.has_value());
  EXPECT_TRUE((*outcomes)[2].succeeded);
  EXPECT_TRUE(engine_->execute_raw(fmt::format("SELECT x FROM {}", b), {}));
  // Creating a model's table twice is harmless.
  const auto m = people_model();
  EXPECT_TRUE(engine_->create_table(m));
}

TEST_P(EngineSuite, ReleasedConnectionNeverCarriesATransaction) {
  const std::string t = table("tx");
  ASSERT_TRUE(engine_->execute_statement(fmt::format("CREATE TABLE {} (x INTEGER)", t)));
  {
    auto conn = engine_->acquire_pool_connection();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->execute_batch("BEGIN"));
    ASSERT_TRUE(conn->execute(fmt::format("INSERT INTO {} (x) VALUES (1)", t)));
  }  // released while the transaction is open
  auto rows = engine_->execute_raw(fmt::format("SELECT COUNT(*) AS n FROM {}", t), {});
  ASSERT_TRUE(rows);
  EXPECT_EQ(*(*rows)[0].get("n"), Value(0));
}

TEST_P(EngineSuite, OpenRefusals) {
  VuzuvozuConfig zero;
  zero.database_url = url_;
  zero.pool_size = PoolSize::fixed(0);
  auto r = Vuzuvozu::connect(zero);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::PoolConfigError);
  EXPECT_EQ(r.error().display(), "pool configuration error: pool size must be at least 1");

  VuzuvozuConfig inverted;
  inverted.database_url = url_;
  inverted.pool_size = PoolSize::fixed(2);
  inverted.min_connections = 3;
  r = Vuzuvozu::connect(inverted);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::PoolConfigError);
  EXPECT_EQ(r.error().display(), "pool configuration error: min_connections (3) must not exceed the pool maximum (2)");
}

INSTANTIATE_TEST_SUITE_P(Dialects, EngineSuite, ::testing::ValuesIn(kTargets),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EngineOpenTest, UrlAndStorageRefusals) {
  struct Case {
    std::string url;
    std::uint32_t min_connections;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"ftp://x", 1,
       "configuration error: unrecognized database URL scheme. Expected postgres://, postgresql://, mysql://, "
       "mariadb://, or sqlite:"},
      {"sqlite::memory:", 2,
       "pool configuration error: connection-private SQLite storage requires min_connections <= 1"},
      {"postgres://u:s3cret@127.0.0.1:1/db?sslmode=verify_full", 1,
       "configuration error: invalid postgres sslmode: expected one of [\"disable\", \"allow\", \"prefer\", "
       "\"require\", \"verify-ca\", \"verify-full\"], got `verify_full`"},
  };
  for (const auto& c : cases) {
    VuzuvozuConfig config;
    config.database_url = c.url;
    config.min_connections = c.min_connections;
    auto r = Vuzuvozu::connect(config);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().display(), c.message);
  }
  VuzuvozuConfig unreachable_config;
  unreachable_config.database_url = "postgres://u:s3cret@127.0.0.1:1/db";
  auto unreachable = Vuzuvozu::connect(unreachable_config);
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().display().starts_with("configuration error: failed to create primary connection "
                                                        "pool: "));
  EXPECT_EQ(unreachable.error().display().find("s3cret"), std::string::npos);

  VuzuvozuConfig memory_config;
  memory_config.database_url = "sqlite::memory:";
  auto memory = Vuzuvozu::connect(memory_config);
  ASSERT_TRUE(memory) << memory.error().display();
  EXPECT_EQ(memory->main_pool().options().max_connections, 1u);
  EXPECT_EQ(memory->main_pool().options().idle_timeout.count(), 0);
  EXPECT_FALSE(memory->has_lightweight_pool());
  memory->close();
}

}  // namespace
}  // namespace rudivir::dudirar_evuvozaz

namespace rudivir::dudirar_evuvozaz {
namespace {

TEST_P(EngineSuite, ServerCapacityAndSessionTls) {
  auto capacity = engine_->read_server_max_connections();
  ASSERT_TRUE(capacity) << capacity.error().display();
  if (dialect() == Dialect::Sqlite) EXPECT_EQ(*capacity, 5u);
  else EXPECT_GT(*capacity, 0u);
  EXPECT_GE(*engine_->resolve_pool_size(PoolSize::automatic()), 2u);
  EXPECT_EQ(*engine_->resolve_pool_size(PoolSize::fixed(7)), 7u);
  if (dialect() != Dialect::MySql) return;
  // The test server speaks plain text: the check says so, and does not refuse.
  core::ScopedLogCapture capture(core::LogLevel::Info);
  verify_mysql_session_tls(engine_->main_pool(), "primary");
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].event.starts_with("mysql.connection.tls.plaintext: the MySQL session is NOT encrypted"));
  EXPECT_EQ(events[0].field("role"), "primary");
  EXPECT_EQ(events[0].field("tls"), "false");
}

TEST(EngineHelpersTest, ExactCollationByServerVersion) {
  using C = ExactCollation;
  const std::vector<std::pair<std::string, C>> cases = {
      {"10.11.19-MariaDB-0+deb12u1", C::NopadBin}, {"5.5.5-10.3.39-MariaDB", C::NopadBin},
      {"8.0.17", C::Bin0900}, {"8.0.35-0ubuntu0.22.04.1", C::Bin0900}, {"8.4.0", C::Bin0900}, {"9.1.0", C::Bin0900},
      {"8.0.16", C::Bin}, {"5.7.44-log", C::Bin}, {"", C::Bin}, {"eight", C::Bin}, {"8.0", C::Bin},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(static_cast<int>(exact_collation_for_version(text)), static_cast<int>(expected)) << text;
  }
}

TEST(EngineHelpersTest, CapacityTextAndBulkOutcomes) {
  const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases = {
      {" 100 ", 100u}, {"+120", 120u}, {"-5", std::nullopt}, {"", std::nullopt}, {"12a", std::nullopt},
      {"4294967296", std::nullopt}, {"4294967295", 4294967295u}, {"0", 0u},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_server_capacity(text), expected) << text;

  core::ScopedLogCapture capture(core::LogLevel::Info);
  std::string long_error(255, 'e');
  long_error += "\xc3\xa9tail";  // a two-byte character at position 256
  auto r = bulk_result_event("bulk_create", "User", 10, 7, 3, long_error);
  ASSERT_TRUE(r.first_error);
  EXPECT_EQ(*r.first_error, std::string(255, 'e') + "\xc3\xa9");
  auto events = capture.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event, "vuzuvozu.bulk.complete");
  EXPECT_EQ(events[1].event, "vuzuvozu.bulk.partial_failure");
  EXPECT_EQ(events[1].field("failed"), "3");

  auto redacted = bulk_result_event("bulk_upsert", "User", 1, 0, 1,
                                    "Duplicate entry 'ann@example.com' for key 'email'");
  EXPECT_EQ(redacted.first_error->find("ann@example.com"), std::string::npos) << *redacted.first_error;
  auto quiet = bulk_result_event("bulk_delete", "User", 0, 0, 0, "ignored");
  EXPECT_EQ(capture.events().size(), 5u);  // the last one logged only its completion
  EXPECT_EQ(*quiet.first_error, "ignored");
}

}  // namespace
}  // namespace rudivir::dudirar_evuvozaz

namespace rudivir::dudirar_evuvozaz {
namespace {

Vuzuvozu memory_engine(VuzuvozuConfig config = {}) {
  config.database_url = "sqlite::memory:";
  auto engine = Vuzuvozu::connect(std::move(config));
  EXPECT_TRUE(engine) << engine.error().display();
  return std::move(*engine);
}

ModelDefinition tenant_docs() {
  auto m = must(ModelDefinition::try_new("Doc", "docs"));
  m = must(std::move(m).field("id", K::Integer, {.primary_key = true}));
  m = must(std::move(m).field("tenant_id", K::Text, {.required = true}));
  m = must(std::move(m).field("title", K::Text, {.required = true}));
  return std::move(m).multi_tenant();
}

TEST(RegistrationTest, PolicyChecksAndRegisteredModels) {
  VuzuvozuConfig config;
  config.classification_policy[{"Doc", "nope"}] = {DataClassification::Public, true};
  auto engine = memory_engine(config);
  auto refused = engine.register_model(tenant_docs());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::DeploymentClassificationUnknownField);
  EXPECT_EQ(refused.error().display().find("nope"), std::string::npos);

  VuzuvozuConfig lowering;
  lowering.classification_policy[{"Doc", "title"}] = {DataClassification::Internal, false};
  auto engine2 = memory_engine(lowering);
  auto lowered = engine2.register_model(tenant_docs());
  ASSERT_FALSE(lowered);
  EXPECT_EQ(lowered.error().kind(), ErrorKind::DeploymentClassificationLowered);
  EXPECT_NE(lowered.error().display().find("from HighlyConfidential to Internal"), std::string::npos);

  auto bad = must(ModelDefinition::try_new("Bad", "bad"));
  EXPECT_EQ(engine2.register_model(bad).error().kind(), ErrorKind::ModelDefinition);
  auto engine3 = memory_engine();
  ASSERT_TRUE(engine3.register_model(tenant_docs()));
  EXPECT_TRUE(engine3.registered_model("Doc"));
  EXPECT_FALSE(engine3.registered_model("doc"));
  EXPECT_EQ(engine3.registered_models().size(), 1u);
}

TEST(RegistrationTest, ExplainAndDryRun) {
  auto engine = memory_engine();
  ASSERT_TRUE(engine.register_model(tenant_docs()));
  core::ValueMap data;
  data.insert("id", Value(3));
  data.insert("title", Value("abc"));
  auto select = explain_query(engine, "Doc", "read", &data, "t1");
  ASSERT_TRUE(select) << select.error().display();
  EXPECT_EQ(select->sql, R"(SELECT "id", "tenant_id", "title" FROM "docs" WHERE "id" = ? AND "tenant_id" = ?)");
  EXPECT_EQ(select->params, (std::vector<std::string>{"3", "'t1'"}));
  EXPECT_EQ(explain_query(engine, "Doc", "select", nullptr, "t1")->params.front(), "NULL");
  auto insert = explain_query(engine, "Doc", "create", &data, "t1");
  ASSERT_TRUE(insert);
  EXPECT_EQ(insert->sql, R"(INSERT INTO "docs" ("id", "tenant_id", "title") VALUES (?, ?, ?))");
  auto update = explain_query(engine, "Doc", "update", &data, "t1");
  ASSERT_TRUE(update) << update.error().display();
  EXPECT_EQ(update->sql, R"(UPDATE "docs" SET "title" = ? WHERE "id" = ? AND "tenant_id" = ?)");
  EXPECT_EQ(explain_query(engine, "Doc", "delete", &data, "t1")->sql,
            R"(DELETE FROM "docs" WHERE "id" = ? AND "tenant_id" = ?)");

  EXPECT_EQ(explain_query(engine, "Doc", "SELECT", &data, "t1").error().display(),
            "configuration error: unknown operation 'SELECT': valid operations are 'insert', 'select', 'update', "
            "'delete'");
  EXPECT_EQ(explain_query(engine, "Nope", "read", &data, "t1").error().display(),
            "configuration error: model 'Nope' is not registered with this Vuzuvozu instance");
  EXPECT_EQ(explain_query(engine, "Doc", "read", &data, "   ").error().kind(), ErrorKind::TenantRequired);

  core::ValueMap odd;
  odd.insert("zzz", Value(1));
  auto dry = dry_run(engine, "Doc", "insert", &odd, "t1");
  ASSERT_TRUE(dry);
  EXPECT_FALSE(dry->valid);
  EXPECT_EQ(dry->warnings.size(), 3u);
  EXPECT_EQ(dry->warnings[0], "unknown field 'zzz' not in model 'Doc'");
  EXPECT_EQ(dry->warnings[1], "required field 'title' is missing");
  EXPECT_TRUE(dry->warnings[2].starts_with("query build failed: query build error: unknown column in insert fields"));
  auto no_tenant = dry_run(engine, "Doc", "read", &data, std::nullopt);
  ASSERT_TRUE(no_tenant);
  EXPECT_EQ(no_tenant->warnings.back(),
            "query build failed: tenant required: model Doc is multi-tenant but no tenant_id was provided");
  EXPECT_TRUE(dry_run(engine, "Doc", "read", &data, "t1")->valid);
  EXPECT_FALSE(dry_run(engine, "Nope", "read", &data, "t1"));
}

}  // namespace
}  // namespace rudivir::dudirar_evuvozaz

namespace rudivir::dudirar_evuvozaz {
namespace {

TEST(RegistrationTest, ModelRulesReachTheEnginesValidation) {
  auto engine = memory_engine();
  auto m = must(ModelDefinition::try_new("Evt", "evts"));
  m = must(std::move(m).field("id", K::Integer, {.primary_key = true}));
  m = must(std::move(m).field("title", K::Text, {.classification = DataClassification::Public}));
  m = must(std::move(m).field("secret", K::Text));
  m = must(std::move(m).field("start", K::Integer, {.classification = DataClassification::Public}));
  m = must(std::move(m).field("end", K::Integer, {.classification = DataClassification::Public}));
  m = std::move(m)
          .validation_rule("title", ValidationRule::min_length(3))
          .validation_rule("secret", ValidationRule::pattern("^s"))
          .cross_field_rule({"start", "end", CrossFieldRule::Comparison::Lt, "start before end"});
  ASSERT_TRUE(engine.register_model(m));
  EXPECT_EQ(engine.validation_layer().rule_count("Evt"), 3u);
  const auto bound = engine.registered_model("Evt");
  core::ValueMap record;
  record.insert("title", Value("ab"));
  record.insert("secret", Value("hunter2"));
  record.insert("start", Value(5));
  record.insert("end", Value(1));
  auto r = engine.validate_record(*bound, record);
  ASSERT_FALSE(r);
  ASSERT_EQ(r.error().kind(), ErrorKind::ValidationFailed);
  const std::string shown = r.error().display();
  EXPECT_NE(shown.find("field 'title': value length 2 is less than minimum 3 (min_length) [value: ab]"),
            std::string::npos)
      << shown;
  EXPECT_NE(shown.find("field '<classified>': <classified string> failed pattern validation (pattern)"),
            std::string::npos)
      << shown;
  EXPECT_EQ(shown.find("hunter2"), std::string::npos) << shown;
  EXPECT_EQ(r.error().validation_errors()->classified_field_count, 1u);
  record.insert("title", Value("abc"));
  record.insert("secret", Value("s1"));
  record.insert("end", Value(9));
  EXPECT_TRUE(engine.validate_record(*bound, record));
}

}  // namespace
}  // namespace rudivir::dudirar_evuvozaz

namespace rudivir::dudirar_evuvozaz {
namespace {

TEST_P(EngineSuite, CredentialRefreshRotatesNewConnections) {
  if (dialect() == Dialect::Sqlite) GTEST_SKIP() << "SQLite has no credentials";
  int calls = 0;
  std::string answer = url_;
  bool fail = false;
  VuzuvozuConfig config;
  config.database_url = "postgres://ignored/for-the-provider";  // the provider's DSN is what connects
  if (dialect() == Dialect::MySql) config.database_url = "mysql://ignored/x";
  config.mysql_ssl_policy = MysqlSslPolicy::AllowPlaintext;
  config.credential_provider = [&]() -> std::expected<std::optional<SecretText>, std::string> {
    ++calls;
    if (fail) return std::unexpected(std::string("vault sealed: token s3cret"));
    return std::optional<SecretText>(SecretText(answer));
  };
  auto engine = Vuzuvozu::connect(config);
  ASSERT_TRUE(engine) << engine.error().display();
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(engine->execute_raw("SELECT 1 AS one", {}));

  core::ScopedLogCapture capture(core::LogLevel::Debug);
  const auto opened = engine->main_pool().stats().connections_opened;
  EXPECT_TRUE(engine->refresh_credentials());
  ASSERT_TRUE(engine->execute_raw("SELECT 1 AS one", {}));
  EXPECT_EQ(engine->main_pool().stats().connections_opened, opened + 1);  // a connection with the new options

  fail = true;
  EXPECT_TRUE(engine->refresh_credentials());
  fail = false;
  answer = "not a url";
  EXPECT_TRUE(engine->refresh_credentials());
  ASSERT_TRUE(engine->execute_raw("SELECT 1 AS one", {}));  // previous credentials kept
  std::vector<std::string> events;
  for (const auto& e : capture.events()) {
    if (e.target == "dudirar_evuvozaz::connection") events.push_back(e.event);
  }
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[0], "vuzuvozu.credentials.refreshed: pool credentials rotated");
  EXPECT_EQ(events[1],
            "vuzuvozu.credentials.refresh_failed: provider returned an error (redacted); retaining previous "
            "credentials");
  EXPECT_TRUE(events[2].starts_with("vuzuvozu.credentials.refresh_failed: configuration error: credential provider "
                                    "returned an unusable connection DSN"));
  for (const auto& e : events) EXPECT_EQ(e.find("s3cret"), std::string::npos);
  engine->close();
  EXPECT_FALSE(engine->refresh_credentials());
}

}  // namespace
}  // namespace rudivir::dudirar_evuvozaz

namespace rudivir::dudirar_evuvozaz {
namespace {

TEST_P(EngineSuite, ReplicaProbesRunUntilClose) {
  if (dialect() == Dialect::Sqlite) GTEST_SKIP() << "SQLite has no replica";
  VuzuvozuConfig config;
  config.database_url = url_;
  config.replica_url = url_;
  config.replica_probe_interval = std::chrono::milliseconds(10);
  auto engine = Vuzuvozu::connect(config);
  ASSERT_TRUE(engine) << engine.error().display();
  ASSERT_TRUE(engine->replica_healthy());
  sql::Pool& replica = engine->read_pool();
  ASSERT_NE(&replica, &engine->main_pool());
  // Each probe borrows a replica connection.
  const auto before = replica.stats().acquires;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (replica.stats().acquires < before + 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GE(replica.stats().acquires, before + 3);
  engine->close();
  const auto after_close = replica.stats().acquires;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(replica.stats().acquires, after_close);
  EXPECT_TRUE(engine->replica_healthy());  // the flag keeps its last value
}

TEST_P(EngineSuite, ReplicaPoolAndHealthFlag) {
  if (dialect() == Dialect::Sqlite) {
    VuzuvozuConfig config;
    config.database_url = url_;
    config.replica_url = "sqlite::memory:";
    core::ScopedLogCapture capture(core::LogLevel::Warn);
    auto engine = Vuzuvozu::connect(config);
    ASSERT_TRUE(engine);
    EXPECT_FALSE(engine->has_replica_pool());
    EXPECT_EQ(capture.events().at(0).event, "Replica URL is SQLite \u2014 ignoring (SQLite has no replication)");
    engine->close();
    return;
  }
  // The same server serves as its own replica.
  VuzuvozuConfig config;
  config.database_url = url_;
  config.replica_url = url_;
  core::ScopedLogCapture capture(core::LogLevel::Info);
  auto engine = Vuzuvozu::connect(config);
  ASSERT_TRUE(engine) << engine.error().display();
  ASSERT_TRUE(engine->has_replica_pool());
  EXPECT_TRUE(engine->replica_healthy());
  EXPECT_NE(&engine->read_pool(), &engine->main_pool());
  EXPECT_TRUE(engine->probe_replica());
  bool connected = false;
  for (const auto& e : capture.events()) connected = connected || e.event == "Read replica connected and healthy";
  EXPECT_TRUE(connected);
  engine->close();
  EXPECT_FALSE(engine->probe_replica());

  // An unreachable replica leaves reads on the main pool.
  VuzuvozuConfig broken;
  broken.database_url = url_;
  broken.replica_url = dialect() == Dialect::Postgres ? "postgres://u:pw@127.0.0.1:1/x"
                                                      : "mysql://u:pw@127.0.0.1:1/x?ssl-mode=disabled";
  broken.connect_timeout_secs = 2;
  auto fallback = Vuzuvozu::connect(broken);
  ASSERT_TRUE(fallback) << fallback.error().display();
  EXPECT_FALSE(fallback->has_replica_pool());
  EXPECT_EQ(&fallback->read_pool(), &fallback->main_pool());
  fallback->close();
}

}  // namespace
}  // namespace rudivir::dudirar_evuvozaz

namespace rudivir::dudirar_evuvozaz {
namespace {

TEST(BlockingExecutionTest, EventsNameTheStatementByFingerprintOnly) {
  EXPECT_TRUE(sql_fingerprint("select * from t").starts_with("sql=SELECT+len=15+h="));
  EXPECT_EQ(sql_fingerprint("select * from t").size(), std::string("sql=SELECT+len=15+h=").size() + 8);
  EXPECT_TRUE(sql_fingerprint("  \n").starts_with("sql=<empty>+len=3+h="));
  auto engine = memory_engine();
  core::ScopedLogCapture capture(core::LogLevel::Debug);
  const std::vector<Value> values = {Value("secret-value")};
  auto rows = engine.execute_raw_blocking("SELECT ? AS v", values);
  ASSERT_TRUE(rows);
  EXPECT_FALSE(engine.execute_lightweight_blocking("SELECT * FROM missing_table", {}));
  std::vector<core::OwnedLogEvent> events;
  for (auto& e : capture.events()) {
    if (e.target == "dudirar_evuvozaz::connection") events.push_back(e);
  }
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].event, "vuzuvozu.execute_raw_blocking.start");
  EXPECT_EQ(events[1].event, "vuzuvozu.execute_raw_blocking.ok");
  EXPECT_EQ(events[1].field("rows_returned"), "1");
  EXPECT_EQ(events[1].field("sql_fingerprint"), sql_fingerprint("SELECT ? AS v"));
  EXPECT_EQ(events[3].event, "vuzuvozu.execute_lightweight_blocking.error");
  EXPECT_EQ(events[3].level, core::LogLevel::Error);
  for (const auto& e : events) {
    for (const auto& f : e.fields) {
      if (const auto* text = std::get_if<std::string>(&f.value)) {
        EXPECT_EQ(text->find("secret-value"), std::string::npos);
      }
    }
  }
}

}  // namespace
}  // namespace rudivir::dudirar_evuvozaz

namespace rudivir::dudirar_evuvozaz {
namespace {

TEST_P(EngineSuite, SessionChangesNeverReachTheNextBorrower) {
  if (dialect() == Dialect::Sqlite) GTEST_SKIP() << "no session settings to observe";
  VuzuvozuConfig config;
  config.database_url = url_;
  config.pool_size = PoolSize::fixed(1);
  config.enable_lightweight_pool = false;
  auto engine = Vuzuvozu::connect(config);
  ASSERT_TRUE(engine) << engine.error().display();
  const bool pg = dialect() == Dialect::Postgres;
  // Text that is not a builder's statement is reset after use, whichever entry point ran it.
  ASSERT_TRUE(engine->run(Statement{pg ? "SET application_name = 'leak'" : "SET @leak = 'leak'", {}}));
  auto rows = engine->fetch(Statement{pg ? "SELECT current_setting('application_name') AS v" : "SELECT @leak AS v", {}});
  ASSERT_TRUE(rows) << rows.error().display();
  EXPECT_NE((*rows)[0].get("v")->as_str().value_or(""), "leak");
  engine->close();
}

}  // namespace
}  // namespace rudivir::dudirar_evuvozaz
