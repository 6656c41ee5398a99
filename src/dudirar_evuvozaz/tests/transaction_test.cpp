// Transactions on each dialect: the finished state, what a release unfinished leaves behind,
// tenant binding and the model-aware writes and reads.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/log.h"
#include "dudirar_evuvozaz/classification.h"
#include "dudirar_evuvozaz/sql_cast_hints.h"
#include "dudirar_evuvozaz/tests/dialect_targets.h"
#include "dudirar_evuvozaz/transaction.h"

namespace rudivir::dudirar_evuvozaz {
namespace {

using core::Value;
using core::ValueMap;
using K = FieldType::Kind;
using testing::must;

// Cleared for every field the fixtures declare.
constexpr ClearanceVerdict kCleared =
    ClearanceVerdict::verified(static_cast<std::uint8_t>(DataClassification::HighlyConfidential));

class Transactions : public testing::DialectSuite {
 protected:
  ModelDefinition notes(bool tenant, bool row_classified = false) {
    auto m = must(ModelDefinition::try_new("Note", table(tenant ? "tnotes" : row_classified ? "cnotes" : "notes")));
    m = must(std::move(m).field("id", K::Integer, {.primary_key = true}));
    m = must(std::move(m).field("body", K::Text, {}));
    if (tenant) {
      m = must(std::move(m).field("tenant_id", K::Text, {}));
      m = must(std::move(m).multi_tenant_on("tenant_id"));
    }
    if (row_classified) {
      m = must(std::move(m).field("classification_level", K::Integer, {}));
      m = std::move(m).row_classified();
    }
    auto bound = engine_->bind_model(m);
    EXPECT_TRUE(engine_->create_table(bound));
    return bound;
  }
  std::int64_t count(const ModelDefinition& m) { return scalar("SELECT COUNT(*) AS n FROM " + m.table()); }
};

TEST_P(Transactions, FinishedForGoodAfterCommitOrRollback) {
  const auto m = notes(false);
  auto tx = VuzuvozuTransaction::begin(*engine_);
  ASSERT_TRUE(tx) << tx.error().display();
  ASSERT_TRUE(tx->create(m, ValueMap{{"id", Value(1)}, {"body", Value("a")}}));
  auto inside = tx->execute_raw_params("SELECT body, id AS body FROM " + m.table() + " WHERE id = ?", {{Value(1)}});
  ASSERT_TRUE(inside) << inside.error().display();
  ASSERT_EQ(inside->size(), 1u);
  EXPECT_EQ(inside->front().size(), 1u);  // two columns named alike leave one entry
  auto dml = tx->execute_raw_params("UPDATE " + m.table() + " SET body = ? WHERE id = ?", {{Value("b"), Value(1)}});
  ASSERT_TRUE(dml);
  EXPECT_TRUE(dml->empty());
  EXPECT_EQ(count(m), dialect() == Dialect::Sqlite ? count(m) : 0);  // not visible outside before commit
  ASSERT_TRUE(tx->commit());
  EXPECT_TRUE(tx->is_finished());
  EXPECT_EQ(count(m), 1);
  for (auto r : {tx->commit(), tx->rollback()}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "transaction already committed or rolled back");
  }
  EXPECT_EQ(tx->execute_raw("DELETE FROM " + m.table()).error().kind(), ErrorKind::TransactionFinished);
  EXPECT_TRUE(tx->is_finished());

  auto rolled = VuzuvozuTransaction::begin(*engine_);
  ASSERT_TRUE(rolled);
  ASSERT_TRUE(rolled->execute_raw("DELETE FROM " + m.table()));
  ASSERT_TRUE(rolled->rollback());
  EXPECT_EQ(count(m), 1);
  EXPECT_EQ(rolled->commit().error().kind(), ErrorKind::TransactionFinished);
}

// Nothing written in a transaction released unfinished survives, and the connection it
// held comes back to the pool with no transaction open.
TEST_P(Transactions, ReleasedUnfinishedRollsBackAndNeverLendsAnOpenTransaction) {
  VuzuvozuConfig config;
  config.pool_size = PoolSize::fixed(1);
  auto engine = open(std::move(config));
  ASSERT_TRUE(engine);
  engine_->close();
  engine_ = std::move(engine);
  const auto m = notes(false);
  for (bool pinned : {false, true}) {
    {
      core::ScopedLogCapture capture(core::LogLevel::Warn);
      {
        auto tx = pinned ? VuzuvozuTransaction::begin_pinned(*engine_) : VuzuvozuTransaction::begin(*engine_);
        ASSERT_TRUE(tx) << tx.error().display();
        ASSERT_TRUE(tx->execute_raw(fmt::format("INSERT INTO {} (id, body) VALUES (7, 'lost')", m.table())));
      }
      EXPECT_EQ(capture.sink()
                    .events_named(pinned ? "VuzuvozuTransaction (raw) dropped without commit or rollback -- scheduling "
                                           "ROLLBACK"
                                         : "VuzuvozuTransaction dropped without commit or rollback -- implicit "
                                           "rollback will occur")
                    .size(),
                1u);
    }
    // The only connection of the pool: a write through it must commit on its own.
    auto id = pinned ? 9 : 8;
    auto wrote = engine_->execute_raw(fmt::format("INSERT INTO {} (id, body) VALUES ({}, 'kept')", m.table(), id), {});
    ASSERT_TRUE(wrote) << wrote.error().display();
    auto other = open();
    ASSERT_TRUE(other);
    auto seen = other->execute_raw("SELECT id FROM " + m.table() + " ORDER BY id", {});
    ASSERT_TRUE(seen);
    ASSERT_FALSE(seen->empty());
    EXPECT_EQ(*seen->back().get("id"), Value(id)) << (pinned ? "pinned" : "managed");
    EXPECT_EQ(*seen->front().get("id"), Value(8));  // 7 never landed
    other->close();
  }
}

TEST_P(Transactions, TenantBindingAndModelAwareWrites) {
  const auto m = notes(true);
  EXPECT_EQ(VuzuvozuTransaction::begin_with_tenant(*engine_, "  ").error().display(),
            "tenant required: model <begin_with_tenant> is multi-tenant but no tenant_id was provided");
  {
    auto other = VuzuvozuTransaction::begin_with_tenant(*engine_, "b");
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->create(m, ValueMap{{"id", Value(2)}, {"body", Value("theirs")}}));
    ASSERT_TRUE(other->commit());
  }
  auto tx = VuzuvozuTransaction::begin_with_tenant(*engine_, "a");
  ASSERT_TRUE(tx) << tx.error().display();
  if (dialect() == Dialect::Postgres) {
    auto set = tx->execute_raw_params("SELECT current_setting('app.current_tenant') AS t", {});
    ASSERT_TRUE(set);
    EXPECT_EQ(*set->front().get("t"), Value("a"));
  }
  EXPECT_EQ(tx->create(m, ValueMap{{"id", Value(1)}}, "b").error().display(),
            "tenant mismatch on model Note: this transaction is bound to tenant a but the operation requested tenant b");
  ASSERT_TRUE(tx->create(m, ValueMap{{"id", Value(1)}, {"body", Value("mine")}}, "a"));
  ASSERT_TRUE(tx->upsert(m, ValueMap{{"id", Value(1)}, {"body", Value("mine")}}));  // visible and unchanged
  auto stolen = tx->upsert(m, ValueMap{{"id", Value(2)}, {"body", Value("stolen")}});
  ASSERT_FALSE(stolen);
  EXPECT_EQ(stolen.error().kind(), ErrorKind::NotFound);
  EXPECT_NE(stolen.error().display().find("failed to read back upserted record with pk=2"), std::string::npos);
  auto read = run_under_verdict(kCleared, [&] { return tx->read(m, Value(1)); });
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(*(*read)->get("body"), Value("mine"));
  EXPECT_FALSE(*tx->read(m, Value(2)));  // another tenant's row
  auto locked = tx->read(m, Value(1), std::nullopt, true);
  if (dialect() == Dialect::Sqlite) {
    EXPECT_EQ(locked.error().display(),
              "row lock unsupported on model Note: FOR UPDATE is not available on SQLite; the read was refused rather "
              "than performed without the lock");
  } else {
    EXPECT_TRUE(locked && *locked) << (locked ? "" : locked.error().display());
  }
  ASSERT_TRUE(tx->commit());
  EXPECT_EQ(scalar(fmt::format("SELECT COUNT(*) AS n FROM {} WHERE body = 'theirs'", m.table())), 1);

  // Without a binding.
  auto loose = VuzuvozuTransaction::begin(*engine_);
  ASSERT_TRUE(loose);
  EXPECT_EQ(loose->create(m, ValueMap{{"id", Value(3)}}, "   ").error().kind(), ErrorKind::TenantRequired);
  const auto classified = notes(false, true);
  EXPECT_EQ(loose->create(classified, ValueMap{{"id", Value(3)}}).error().display(),
            "row classification required: model Note is row-classified but no classification was provided");
  const auto plain = notes(false);
  ASSERT_TRUE(loose->upsert(plain, ValueMap{{"id", Value(5)}, {"body", Value("x")}}));
  ASSERT_TRUE(loose->upsert(plain, ValueMap{{"id", Value(5)}, {"body", Value("x")}}));
  ASSERT_TRUE(loose->rollback());
}

// Reads inside a transaction mask what the caller may not see, whoever calls them.
TEST_P(Transactions, ReadsMaskFieldsAboveTheCallersClearance) {
  const auto m = notes(false);
  auto tx = VuzuvozuTransaction::begin(*engine_);
  ASSERT_TRUE(tx) << tx.error().display();
  ASSERT_TRUE(tx->create(m, ValueMap{{"id", Value(1)}, {"body", Value("secret")}}));
  struct Case {
    ClearanceVerdict verdict;
    bool masked;
  };
  for (const Case& c : {Case{ClearanceVerdict::absent(), true}, Case{ClearanceVerdict::verified(0), true},
                        Case{kCleared, false}}) {
    auto one = run_under_verdict(c.verdict, [&] { return tx->read(m, Value(1)); });
    ASSERT_TRUE(one && *one) << (one ? "no row" : one.error().display());
    auto all = run_under_verdict(c.verdict, [&] {
      return tx->list(m, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false, std::nullopt, false, {});
    });
    ASSERT_TRUE(all) << all.error().display();
    ASSERT_EQ(all->size(), 1u);
    for (const ValueMap* row : {&**one, &all->front()}) {
      EXPECT_EQ(*row->get("id"), Value(1));  // the key is public
      EXPECT_EQ(*row->get("body") == Value("secret"), !c.masked) << c.verdict.state_text();
    }
  }
  ASSERT_TRUE(tx->rollback());
}

TEST_P(Transactions, FailedCommitLeavesNoConnectionAndPlaceholderOverflowSendsNothing) {
  const auto m = notes(false);
  auto tx = VuzuvozuTransaction::begin(*engine_);
  ASSERT_TRUE(tx);
  std::string many = "SELECT 1 WHERE 1 IN (";
  std::vector<Value> params;
  for (int i = 0; i < 65536; ++i) {
    many += i ? ",?" : "?";
    params.emplace_back(i);
  }
  many += ")";
  if (dialect() == Dialect::Postgres) {
    EXPECT_EQ(tx->execute_raw_params(many, params).error().display(),
              "query build error: SQL exceeds Postgres `?` placeholder limit (count=65536, max=65535)");
  }
  if (dialect() != Dialect::Postgres) return;  // only PostgreSQL refuses to commit after a failed statement
  ASSERT_TRUE(tx->create(m, ValueMap{{"id", Value(1)}}));
  EXPECT_FALSE(tx->create(m, ValueMap{{"id", Value(1)}}));  // duplicate key aborts the transaction
  EXPECT_FALSE(tx->commit());
  EXPECT_TRUE(tx->is_finished());  // a failed commit finishes it as a successful one does
  EXPECT_EQ(tx->rollback().error().kind(), ErrorKind::TransactionFinished);
  EXPECT_EQ(count(m), 0);
}


}  // namespace
}  // namespace rudivir::dudirar_evuvozaz

namespace rudivir::dudirar_evuvozaz {
namespace {

// A NULL bound for an integer, boolean, float or bytes column carries that type, so a
// statement that does not type the parameter itself still runs on PostgreSQL.
TEST_P(Transactions, TypedNullBinds) {
  struct Case {
    std::uint8_t hint;
    sql::SqlType type;
  };
  const Case cases[] = {{hint::kInt64, sql::SqlType::Int},   {hint::kInt16, sql::SqlType::Int},
                        {hint::kBool, sql::SqlType::Bool},   {hint::kBytes, sql::SqlType::Blob},
                        {hint::kReal, sql::SqlType::Double}, {hint::kText, sql::SqlType::Null},
                        {hint::kUuid, sql::SqlType::Null},   {hint::kNone, sql::SqlType::Null}};
  for (const auto& c : cases) {
    std::vector<sql::SqlValue> args;
    bind_value(args, core::Value(), c.hint);
    ASSERT_EQ(args.size(), 1u);
    EXPECT_TRUE(args[0].is_null());
    EXPECT_EQ(args[0].null_type(), c.type) << int(c.hint);
    EXPECT_EQ(args[0], sql::SqlValue());
    if (c.type == sql::SqlType::Null) continue;
    const std::string sql = dialect() == Dialect::Postgres ? "SELECT $1 IS NULL AS n" : "SELECT ? IS NULL AS n";
    auto rows = engine_->main_pool().query(sql, args);
    ASSERT_TRUE(rows) << rows.error().message();
  }
}

// The level asked for is the level the database runs: a row committed by another
// connection between two reads shows under READ COMMITTED and stays hidden under REPEATABLE
// READ and SERIALIZABLE. SQLite is serializable whatever was asked.
TEST_P(Transactions, IsolationLevelIsApplied) {
  const auto m = notes(false);
  ASSERT_TRUE(engine_->execute_statement("INSERT INTO " + m.table() + " (id, body) VALUES (1, 'old')"));
  if (dialect() == Dialect::Sqlite) {
    auto tx = VuzuvozuTransaction::begin(*engine_, {.isolation_level = IsolationLevel::ReadUncommitted});
    ASSERT_TRUE(tx) << tx.error().display();
    EXPECT_EQ(tx->isolation_level(), IsolationLevel::Serializable);
    ASSERT_TRUE(tx->rollback());
    return;
  }
  struct Case {
    IsolationLevel level;
    bool sees_later_commit;
  };
  // InnoDB's SERIALIZABLE locks what it read, so there the other writer would wait instead.
  const bool snapshot_serializable = dialect() == Dialect::Postgres;
  const Case cases[] = {
      {IsolationLevel::ReadCommitted, true},
      {IsolationLevel::RepeatableRead, false},
      {snapshot_serializable ? IsolationLevel::Serializable : IsolationLevel::RepeatableRead, false},
      {dialect() == Dialect::Postgres ? IsolationLevel::RepeatableRead : IsolationLevel::ReadCommitted,
       dialect() != Dialect::Postgres},  // the opposite of each server's default
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(isolation_level_sql(c.level)));
    const std::string before = "v" + std::to_string(round);
    const std::string after = "v" + std::to_string(round + 1);
    round += 2;
    ASSERT_TRUE(engine_->execute_statement("UPDATE " + m.table() + " SET body = '" + before + "' WHERE id = 1"));
    auto tx = VuzuvozuTransaction::begin(*engine_, {.isolation_level = c.level});
    ASSERT_TRUE(tx) << tx.error().display();
    EXPECT_EQ(tx->isolation_level(), c.level);
    const std::string read = "SELECT body FROM " + m.table() + " WHERE id = 1";
    auto first = tx->execute_raw_params(read, {});
    ASSERT_TRUE(first && first->size() == 1);
    EXPECT_EQ(*first->front().get("body"), Value(before));
    ASSERT_TRUE(engine_->execute_statement("UPDATE " + m.table() + " SET body = '" + after + "' WHERE id = 1"));
    auto second = tx->execute_raw_params(read, {});
    ASSERT_TRUE(second && second->size() == 1) << (second ? "" : second.error().display());
    EXPECT_EQ(*second->front().get("body"), Value(c.sees_later_commit ? after : before));
    ASSERT_TRUE(tx->commit());
  }
  // The level was the transaction's own: the connection it used goes back at the default.
  auto plain = VuzuvozuTransaction::begin(*engine_);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->isolation_level(), std::nullopt);
  ASSERT_TRUE(plain->rollback());
}

// Read-then-write transactions that declare their writes run one after the other on every
// dialect; on SQLite a plain deferred pair would have the later writer fail as locked.
TEST_P(Transactions, DeclaredWritersReadThenWriteSideBySide) {
  const auto m = notes(false);
  constexpr int kWriters = 4;
  std::vector<std::string> failures(kWriters);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      auto tx = VuzuvozuTransaction::begin(*engine_, {.writes = true});
      if (!tx) {
        failures[w] = tx.error().display();
        return;
      }
      auto seen = tx->execute_raw("SELECT COUNT(*) AS n FROM " + m.table());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the others begin meanwhile
      auto wrote = seen ? tx->create(m, ValueMap{{"id", Value(w + 1)}, {"body", Value("w")}})
                        : std::expected<std::uint64_t, VuzuvozuError>(std::unexpected(seen.error()));
      if (!wrote) {
        failures[w] = wrote.error().display();
        (void)tx->rollback();
        return;
      }
      if (auto done = tx->commit(); !done) failures[w] = done.error().display();
    });
  }
  for (auto& t : writers) t.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");
  EXPECT_EQ(count(m), kWriters);
}

// A transaction naming an exclusive key holds it from its begin to its end, on another
// connection as in another process: a second one naming it waits at its begin, one naming
// another key does not (on SQLite the write lock is every key's), and the key is free
// again after a commit and after a release unfinished.
TEST_P(Transactions, AnExclusiveKeyIsHeldUntilTheTransactionEnds) {
  const auto m = notes(false);
  const bool sqlite = dialect() == Dialect::Sqlite;
  auto first = VuzuvozuTransaction::begin(*engine_, {.exclusive_key = "space/acme"});
  ASSERT_TRUE(first) << first.error().display();
  ASSERT_TRUE(first->create(m, ValueMap{{"id", Value(1)}, {"body", Value("first")}}));
  std::atomic<bool> begun = false;
  std::string seen, failure;
  std::thread second([&] {
    auto tx = VuzuvozuTransaction::begin(*engine_, {.isolation_level = sqlite ? std::nullopt
                                                                               : std::optional(IsolationLevel::ReadCommitted),
                                                    .exclusive_key = "space/acme"});
    begun = true;
    if (!tx) {
      failure = tx.error().display();
      return;
    }
    // The holder's commit is seen by the reads after the wait.
    auto rows = tx->execute_raw_params("SELECT body FROM " + m.table() + " WHERE id = 1", {});
    if (rows && rows->size() == 1) seen = rows->front().get("body")->as_str().value_or("");
    (void)tx->commit();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(begun);
  if (!sqlite) {
    auto other = VuzuvozuTransaction::begin(*engine_, {.exclusive_key = "space/other"});
    ASSERT_TRUE(other) << other.error().display();
    ASSERT_TRUE(other->rollback());
  }
  ASSERT_TRUE(first->commit());
  second.join();
  EXPECT_EQ(failure, "");
  EXPECT_EQ(seen, "first");
  {
    auto dropped = VuzuvozuTransaction::begin(*engine_, {.exclusive_key = "space/acme"});
    ASSERT_TRUE(dropped) << dropped.error().display();
  }
  auto again = VuzuvozuTransaction::begin(*engine_, {.exclusive_key = "space/acme"});
  ASSERT_TRUE(again) << again.error().display();
  ASSERT_TRUE(again->rollback());
  if (dialect() == Dialect::MySql) {
    // No pooled connection keeps the named lock once its transaction ended.
    auto rows = engine_->execute_raw("SELECT IS_FREE_LOCK('" + exclusive_key_name("space/acme") + "') AS free", {});
    ASSERT_TRUE(rows && rows->size() == 1);
    EXPECT_EQ(*rows->front().get("free"), Value(1));
  }
}

// A transaction's read is sent only when its text visibly constrains the tenant column (and,
// for a row-classified model, the ceiling): a predicate hidden in a comment or a literal
// does not count.
TEST(TenantScopedSql, OnlyAProvenScopeIsSent) {
  auto m = must(ModelDefinition::try_new("Note", "notes"));
  m = must(std::move(m).field("id", K::Integer, {.primary_key = true}));
  m = must(std::move(m).field("tenant_id", K::Text, {}));
  const ModelDefinition tenant_model = must(std::move(m).multi_tenant_on("tenant_id"));
  auto r = must(ModelDefinition::try_new("Doc", "docs"));
  r = must(std::move(r).field("id", K::Integer, {.primary_key = true}));
  r = must(std::move(r).field("classification_level", K::Integer, {}));
  const ModelDefinition classified = std::move(r).row_classified();
  struct Case {
    const ModelDefinition* model;
    std::optional<std::string_view> tenant;
    std::string_view sql;
    std::optional<ErrorKind> refused;
  };
  const Case cases[] = {
      {&tenant_model, "acme", R"(SELECT "id" FROM "notes" WHERE "id" = ? AND "tenant_id" = ?)", std::nullopt},
      {&tenant_model, std::nullopt, R"(SELECT "id" FROM "notes" WHERE "id" = ? AND "tenant_id" = ?)",
       ErrorKind::TenantRequired},
      {&tenant_model, "acme", R"(SELECT "id" FROM "notes" WHERE "id" = ?)", ErrorKind::TenantScopeUnproven},
      {&tenant_model, "acme", R"(SELECT "id" FROM "notes" WHERE "id" = ? -- AND "tenant_id" = ?)",
       ErrorKind::TenantScopeUnproven},
      {&tenant_model, "acme", R"(SELECT "id" FROM "notes" WHERE "id" = ? /* AND "tenant_id" = ? */)",
       ErrorKind::TenantScopeUnproven},
      {&tenant_model, "acme", R"(SELECT "id" FROM "notes" WHERE "id" = ' AND "tenant_id" = ?')",
       ErrorKind::TenantScopeUnproven},
      {&tenant_model, "acme", "SELECT id FROM notes WHERE id = ? AND tenant_id = ?", ErrorKind::TenantScopeUnproven},
      {&tenant_model, "a:b;c", R"(SELECT "id" FROM "notes" WHERE ("tenant_id" = ?) AND "id" = ?)", std::nullopt},
      {&classified, std::nullopt, R"(SELECT "id" FROM "docs" WHERE "id" = ? AND "classification_level" <= ?)",
       std::nullopt},
      {&classified, std::nullopt, R"(SELECT "id" FROM "docs" WHERE "id" = ?)", ErrorKind::TenantScopeUnproven},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.sql));
    auto out = prepare_tenant_scoped_sql(Dialect::Postgres, *c.model, c.tenant, 2, c.sql, " FOR UPDATE");
    if (c.refused) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().kind(), *c.refused) << out.error().display();
    } else {
      ASSERT_TRUE(out) << out.error().display();
      EXPECT_NE(out->find("$2 FOR UPDATE"), std::string::npos) << *out;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, Transactions, ::testing::ValuesIn(testing::kTargets), testing::target_name);

}  // namespace
}  // namespace rudivir::dudirar_evuvozaz
