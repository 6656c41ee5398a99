// The blocking express facade and its transactions on SQLite, PostgreSQL and MariaDB, and the
// record helpers they share: the same results from a plain thread and from inside a
// runtime, transactions that outlive their facade, and nothing kept from a transaction that
// was abandoned.
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/async/block_on.h"
#include "core/async/executor_host.h"
#include "dudirar_evuvozaz/classification.h"
#include "dudirar_evuvozaz/express_sync.h"
#include "dudirar_evuvozaz/identifier.h"
#include "dudirar_evuvozaz/provenance/reservoir.h"
#include "dudirar_evuvozaz/record_helpers.h"
#include "dudirar_evuvozaz/sync_runtime.h"
#include "dudirar_evuvozaz/tests/dialect_targets.h"

namespace rudivir::dudirar_evuvozaz {
namespace {

using core::Value;
using core::ValueMap;
using K = FieldType::Kind;
using testing::must;
using testing::ok;

// id, name (public), nickname (public, nullable), email (declares nothing).
ModelDefinition people(std::string table) {
  // Each step consumes the definition and returns a new one, so m must be reassigned every time.
  // The table name comes from the caller; the model name is "Person" throughout.
  auto m = must(ModelDefinition::try_new("Person", table));
  m = must(std::move(m).field("id", K::Integer, {.primary_key = true}));
  // The unique name is what the constraint test collides on, so tests that add several rows need
  // distinct names as well as distinct ids.
  m = must(std::move(m).field("name", K::Text, {.unique = true, .classification = DataClassification::Public}));
  m = must(std::move(m).field("nickname", K::Text, {.nullable = true, .classification = DataClassification::Public}));
  m = must(std::move(m).field("email", K::Text, {.nullable = true}));
  return m;
}

// Runs each test against one dialect with two ways in: facade_ is the code under test, while
// engine_ from the base suite sets up tables and acts from outside the facade's transactions.
class ExpressSync : public testing::DialectSuite {
 protected:
  void SetUp() override {
    DialectSuite::SetUp();
    // With no engine after the base set-up, facade_ stays empty. Test bodies dereference it
    // unchecked, so they must not run in that case.
    if (!engine_) return;
    person_table_ = table("people");
    // person_table_ has to be set first, because open_facade registers the model against it.
    facade_ = open_facade();
    // open_facade records failures without stopping. This fatal assertion in SetUp is what keeps
    // the test body from running on an empty facade.
    ASSERT_TRUE(facade_);
  }
  void TearDown() override {
    // Torn down in the reverse order of SetUp: the facade is gone before the base suite cleans up.
    facade_.reset();
    DialectSuite::TearDown();
  }

  // Returns nothing if the facade can't be opened. A failure to register or to create tables is
  // recorded as a test failure, but the facade is still returned.
  std::optional<ZevadevaRiduverSync> open_facade() {
    VuzuvozuConfig config;
    config.database_url = url_;
    auto f = ZevadevaRiduverSync::from_config(std::move(config), false);
    EXPECT_TRUE(f) << (f ? "" : f.error().display());
    if (!f) return std::nullopt;
    EXPECT_TRUE(f->register_model(people(person_table_)));
    auto created = f->create_tables();
    EXPECT_TRUE(created) << (created ? "" : created.error().display());
    return std::move(*f);
  }

  // Counts without going through facade_, so it also works after a test has reset the facade, and
  // it sees what was committed rather than what a transaction believes it wrote.
  std::int64_t rows() { return scalar("SELECT COUNT(*) AS n FROM " + person_table_); }

  std::string person_table_;
  std::optional<ZevadevaRiduverSync> facade_;
};

TEST_P(ExpressSync, OperationsGiveTheSameResultsFromAPlainThreadAndFromInsideARuntime) {
  core::async::ThreadPoolHost pool("xsync-test", 2);
  for (bool inside : {false, true}) {
    SCOPED_TRACE(inside ? "inside a runtime" : "plain thread");
    // Both passes share one table and the first leaves rows 1 and 2 behind. The offset gives the
    // second pass ids 101 to 103 and names such as "ann100", so neither key nor unique name
    // collides.
    const std::int64_t base = inside ? 100 : 0;
    // Runs the body directly or inside a coroutine driven by the pool. Fatal assertions in the
    // body leave only that lambda, so the loop still goes on to the other pass.
    auto run = [&](auto&& body) {
      if (!inside) return body();
      auto r = core::async::block_on(pool, sync_detail::call_inline([&] {
                                       body();
                                       return 0;
                                     }));
      ASSERT_TRUE(r);
    };
    run([&] {
      ZevadevaRiduverSync& f = *facade_;
      auto created = ok(f.create("Person", ValueMap{{"id", Value(base + 1)},
                                                    {"name", Value("ann" + std::to_string(base))},
                                                    {"email", Value("a@x.io")}}));
      EXPECT_EQ(*created.get("id"), Value(base + 1));
      auto bulk = ok(f.bulk_create("Person", {ValueMap{{"id", Value(base + 2)}, {"name", Value("bo" + std::to_string(base))}},
                                              ValueMap{{"id", Value(base + 3)}, {"name", Value("cy" + std::to_string(base))}}}));
      EXPECT_EQ(bulk.size(), 2u);
      auto read = ok(f.read("Person", Value(base + 1)));
      ASSERT_TRUE(read);
      EXPECT_EQ(*read->get("name"), Value("ann" + std::to_string(base)));
      EXPECT_NE(*read->get("email"), Value("a@x.io"));  // undeclared: masked for a caller without clearance
      // Ids 99 and 199 are never inserted. A missing row is a successful read with an empty
      // result, not an error.
      EXPECT_FALSE(ok(f.read("Person", Value(base + 99))));
      auto updated = ok(f.update("Person", Value(base + 2), ValueMap{{"nickname", Value("b")}}));
      EXPECT_EQ(*updated.get("nickname"), Value("b"));
      // The row base + 3 already exists from the bulk insert, so this takes the update side of the
      // upsert and the count below stays at 3.
      auto upserted = ok(f.upsert("Person", ValueMap{{"id", Value(base + 3)}, {"name", Value("cy" + std::to_string(base))},
                                                     {"nickname", Value("c")}}));
      EXPECT_EQ(*upserted.get("nickname"), Value("c"));
      // Restricts the queries to this pass's rows: in the second pass id >= 100 leaves out rows 1
      // and 2 of the first.
      const std::vector<FilterCondition> mine = {{"id", FilterOp::Gte, {Value(base)}}};
      EXPECT_EQ(ok(f.count("Person", mine)), 3);
      // Descending with a limit of 2 gives base + 3 and base + 2; base + 1 is cut off.
      auto listed = ok(f.list("Person", mine, "id", "DESC", 2));
      ASSERT_EQ(listed.size(), 2u);
      EXPECT_EQ(*listed[0].get("id"), Value(base + 3));
      // Deleting reports whether a row was there: true first, then false for the same id, without
      // an error. It also removes the only "c" nickname, which would otherwise make a third group
      // below.
      EXPECT_TRUE(ok(f.delete_by_id("Person", Value(base + 3))));
      EXPECT_FALSE(ok(f.delete_by_id("Person", Value(base + 3))));
      EXPECT_EQ(ok(f.count_by("Person", "nickname", mine)).size(), 2u);  // null and "b"
    });
  }
}

// The required-field contract through the facade: the caller's clearance decides, also
// when the call is offloaded to a scoped thread.
TEST_P(ExpressSync, RequiredFieldsFollowTheCallersClearance) {
  ok(facade_->create("Person", ValueMap{{"id", Value(1)}, {"name", Value("ann")}, {"email", Value("a@x.io")}}));
  // An empty clearance means no verdict was established, which differs from a low one. An empty
  // reason means the read succeeds; otherwise index is the position in required of the name that
  // is refused.
  struct Case {
    std::vector<std::string> required;
    std::optional<std::uint8_t> clearance;
    std::optional<RequiredFieldUnavailableReason> reason;
    std::uint64_t index;
  };
  // The names are checked in order and the first one refused is reported. With "id" and "nickname"
  // and no clearance the answer is index 1: the primary key passes, and the nickname was never
  // set, so it is null.
  const Case cases[] = {
      {{"email"}, 3, RequiredFieldUnavailableReason::InsufficientClearance, 0},  // undeclared counts as highest
      {{"email"}, std::nullopt, RequiredFieldUnavailableReason::ClearanceAbsent, 0},
      {{"email"}, 5, std::nullopt, 0},
      {{"id", "nickname"}, std::nullopt, RequiredFieldUnavailableReason::NullValue, 1},
      {{"id", "ghost"}, 5, RequiredFieldUnavailableReason::UnknownField, 1},
      {{}, std::nullopt, std::nullopt, 0},
  };
  core::async::ThreadPoolHost pool("xsync-req", 1);
  for (const Case& c : cases) {
    for (bool inside : {false, true}) {
      SCOPED_TRACE(std::to_string(c.required.size()) + " names, offloaded " + std::to_string(inside));
      const ClearanceVerdict verdict = c.clearance ? ClearanceVerdict::verified(*c.clearance) : ClearanceVerdict::absent();
      // Starts as a success without a row, which fails both branches of the checks below, so a
      // call that never ran can't pass unnoticed.
      std::expected<std::optional<Record>, VuzuvozuError> r = std::nullopt;
      auto call = [&] {
        // The verdict holds only while the callback runs, so the read has to happen inside it.
        // When offloaded, this whole block runs within the coroutine, and the facade must carry
        // the verdict to wherever it does the work.
        run_under_verdict(verdict, [&] { r = facade_->read_required_fields("Person", Value(1), c.required); });
      };
      if (inside) {
        ASSERT_TRUE(core::async::block_on(pool, sync_detail::call_inline([&] {
                                            call();
                                            return 0;
                                          })));
      } else {
        call();
      }
      if (c.reason) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ErrorKind::RequiredFieldUnavailable);
        // The message identifies the field by position and fingerprint, not by name: for "id" and
        // "ghost" it says request 1 with the fingerprint of "ghost".
        const std::string fp = classified_fingerprint(c.required[c.index]);
        EXPECT_EQ(r.error().display(), "required field unavailable on Person: request " + std::to_string(c.index) +
                                           " (" + fp + "), " + std::string(reason_name(*c.reason)));
      } else {
        ASSERT_TRUE(r && *r) << (r ? "no row" : r.error().display());
        // The clear text must appear exactly when clearance is 5. In the case with no required
        // names and no clearance the read succeeds too, but the email comes back masked.
        EXPECT_EQ(*(*r)->get("email") == Value("a@x.io"), c.clearance == 5);
      }
    }
  }
}

TEST_P(ExpressSync, TransactionsCommitRollBackAndLoseNothingWhenAbandoned) {
  // The same ? placeholders are used on all three dialects, PostgreSQL included, though its native
  // form is $1.
  const std::string insert = "INSERT INTO " + person_table_ + " (id, name) VALUES (?, ?)";
  {
    auto tx = ok(facade_->transaction());
    auto none = ok(tx.execute_raw_params(insert, {{Value(1), Value("kept")}}));
    EXPECT_TRUE(none.empty());  // no RETURNING: no rows
    ASSERT_TRUE(tx.commit());
    EXPECT_TRUE(tx.is_finished());
    // A finished transaction refuses the rollback instead of quietly accepting it, and the
    // committed row stays.
    EXPECT_EQ(tx.rollback().error().kind(), ErrorKind::TransactionFinished);
  }
  {
    auto tx = ok(facade_->transaction());
    ok(tx.execute_raw_params(insert, {{Value(2), Value("rolled back")}}));
    ASSERT_TRUE(tx.rollback());
  }
  {
    auto tx = ok(facade_->transaction());
    ok(tx.execute_raw_params(insert, {{Value(3), Value("abandoned")}}));
  }  // released unfinished: rolled back
  {
    // A failing statement leaves the transaction open; the rows before it go with the rollback.
    auto tx = ok(facade_->transaction());
    ok(tx.execute_raw_params(insert, {{Value(4), Value("before failure")}}));
    // Row 1 was committed by the first block, so this insert breaks the primary key. PostgreSQL
    // accepts nothing but a rollback after such an error, so the block runs no further statement.
    EXPECT_FALSE(tx.execute_raw_params(insert, {{Value(1), Value("kept")}}));
    EXPECT_FALSE(tx.is_finished());
  }
  // Only row 1 remains: 2 was rolled back, 3 abandoned, and 4 went with the transaction whose
  // later statement failed.
  EXPECT_EQ(rows(), 1);
  // Every connection came back usable: a new transaction sees only the committed row.
  auto tx = ok(facade_->transaction());
  auto seen = ok(tx.execute_raw_params("SELECT name FROM " + person_table_ + " ORDER BY id", {}));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(*seen[0].get("name"), Value("kept"));
  ASSERT_TRUE(tx.rollback());
}

// One rule for a failed commit: the error comes back, the transaction is finished, and
// nothing it wrote is kept. The commit fails on a deferred foreign key left dangling
// (SQLite, PostgreSQL) or on a session killed from another connection (MariaDB defers no
// constraint).
TEST_P(ExpressSync, FailedCommitFinishesTheTransactionAndRollsItBack) {
  const std::string parent = table("parent");
  const std::string child = table("child");
  if (dialect() != Dialect::MySql) {
    ASSERT_TRUE(engine_->execute_statement("CREATE TABLE " + parent + " (id INTEGER PRIMARY KEY)"));
    // Deferring moves the foreign key check from the insert to the commit. With an immediate check
    // the insert itself would fail and the commit path would not be reached. SQLite enforces
    // foreign keys only on connections where that is switched on.
    ASSERT_TRUE(engine_->execute_statement("CREATE TABLE " + child + " (id INTEGER PRIMARY KEY, pid INTEGER REFERENCES " +
                                           parent + "(id) DEFERRABLE INITIALLY DEFERRED)"));
  }
  auto tx = ok(facade_->transaction());
  ok(tx.execute_raw_params("INSERT INTO " + person_table_ + " (id, name) VALUES (?, ?)", {{Value(1), Value("lost")}}));
  if (dialect() == Dialect::MySql) {
    // Must run inside the transaction, since it has to return the id of the very session that is
    // about to commit. The KILL then goes through engine_, which uses another connection.
    auto session = ok(tx.execute_raw_params("SELECT CONNECTION_ID() AS cid", {}));
    ASSERT_EQ(session.size(), 1u);
    const core::Value& id = session[0].begin()->second;
    // The id may arrive as an integer or as text, so both forms are accepted before it is put into
    // the KILL statement.
    const std::string text = id.as_integer() ? std::to_string(*id.as_integer()) : std::string(*id.as_str());
    ASSERT_TRUE(engine_->execute_statement("KILL " + text));
  } else {
    // No parent 99 exists. The insert is accepted for now and the dangling reference surfaces at
    // commit.
    ok(tx.execute_raw_params("INSERT INTO " + child + " (id, pid) VALUES (?, ?)", {{Value(1), Value(99)}}));
  }
  auto committed = tx.commit();
  ASSERT_FALSE(committed);
  // The first failure must carry its real cause. TransactionFinished is kept for calls made after
  // that, as the next checks show.
  EXPECT_NE(committed.error().kind(), ErrorKind::TransactionFinished);
  EXPECT_TRUE(tx.is_finished());
  EXPECT_EQ(tx.commit().error().kind(), ErrorKind::TransactionFinished);
  EXPECT_EQ(tx.execute_raw("SELECT 1").error().kind(), ErrorKind::TransactionFinished);
  EXPECT_EQ(rows(), 0);
  // The pool lends a working connection afterwards.
  auto next = ok(facade_->transaction());
  // execute_raw returns the number of affected rows, unlike execute_raw_params, which returns the
  // rows themselves.
  EXPECT_EQ(ok(next.execute_raw("INSERT INTO " + person_table_ + " (id, name) VALUES (2, 'kept')")), 1u);
  ASSERT_TRUE(next.commit());
  EXPECT_EQ(rows(), 1);
}

// A transaction keeps the facade's runtime alive: it still works after the facade is gone.
TEST_P(ExpressSync, TransactionOutlivesItsFacade) {
  auto tx = ok(facade_->transaction());
  // The transaction has to be taken before this reset; from here on it is the only thing left
  // holding the runtime.
  facade_.reset();
  EXPECT_EQ(ok(tx.execute_raw("INSERT INTO " + person_table_ + " (id, name) VALUES (7, 'late')")), 1u);
  ASSERT_TRUE(tx.commit());
  EXPECT_EQ(rows(), 1);
}

TEST_P(ExpressSync, ClosedFacadeFailsAsTheClosedPool) {
  // Closing leaves the facade object in place, so later calls return a database error and remain
  // valid to make.
  facade_->close();
  auto r = facade_->create("Person", ValueMap{{"id", Value(1)}, {"name", Value("x")}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Database);
}

TEST_P(ExpressSync, ConstraintDetailsOfARealViolation) {
  ok(facade_->create("Person", ValueMap{{"id", Value(1)}, {"name", Value("ann")}}));
  // The ids differ, so the unique name is the only constraint that can fail here.
  auto dup = facade_->create("Person", ValueMap{{"id", Value(2)}, {"name", Value("ann")}});
  ASSERT_FALSE(dup);
  const ConstraintDetails d = constraint_details(dup.error());
  EXPECT_EQ(sqlstate_status_name(d.sqlstate_status), "reported");
  ASSERT_TRUE(d.sqlstate);
  // Only the class is compared: 23 is the integrity constraint class, and the rest varies, such as
  // 23505 on PostgreSQL and 23000 on MariaDB for a duplicate key.
  EXPECT_EQ(d.sqlstate->substr(0, 2), "23");
}

// Every TEST_P of the fixture runs once per target, so a new one has to hold on all the dialects.
INSTANTIATE_TEST_SUITE_P(Dialects, ExpressSync, ::testing::ValuesIn(testing::kTargets), testing::target_name);

TEST(ExpressSyncOpen, UnreachableDatabaseGivesTheOpenError) {
  auto f = ZevadevaRiduverSync::open("postgres://nobody@127.0.0.1:1/none", false);
  ASSERT_FALSE(f);
  EXPECT_NE(f.error().display(), "");
}

// A handle bound to a reservoir serves only callers of that reservoir: every operation,
// the transaction included, and through the facade as well.
TEST(ExpressSyncOpen, ReservoirBindingGatesEveryOperation) {
  ExpressOptions options;
  options.reservoir = "tenant-vault-1";
  auto f = ok(ZevadevaRiduverSync::open("sqlite::memory:", true, options));
  // Registering the model and creating tables succeed here with no caller reservoir set; the
  // checks below cover the data operations and the transaction.
  ASSERT_TRUE(f.register_model(people("people")));
  ASSERT_TRUE(f.create_tables());
  for (std::optional<std::string> caller : {std::optional<std::string>(), std::optional<std::string>("other")}) {
    // Ends with each iteration, so the matching caller set after the loop is not nested inside a
    // denied one.
    provenance::ScopedCallerReservoir as(caller);
    EXPECT_EQ(f.count("Person").error().kind(), ErrorKind::ReservoirDenied);
    EXPECT_EQ(f.transaction().error().kind(), ErrorKind::ReservoirDenied);
  }
  // Stays in force to the end of the test, because the transaction and its rollback need the
  // matching caller too.
  provenance::ScopedCallerReservoir as(std::string("tenant-vault-1"));
  EXPECT_EQ(ok(f.count("Person")), 0);
  auto tx = ok(f.transaction());
  ASSERT_TRUE(tx.rollback());
}

// The read cache follows the engine configuration unless the handle's options say otherwise.
TEST(ExpressSyncOpen, ReadCacheDefaultsFromTheConfiguration) {
  // An unset option defers to the configuration, while a set one wins in both directions: false
  // turns off a configured cache and true turns on one that is not configured.
  struct Case {
    bool config_on;
    std::optional<bool> option;
    bool cached;
  };
  for (const Case& c : {Case{true, std::nullopt, true}, Case{false, std::nullopt, false}, Case{true, false, false},
                        Case{false, true, true}}) {
    VuzuvozuConfig config;
    config.database_url = "sqlite::memory:";
    config.enable_query_cache = c.config_on;
    ExpressOptions options;
    options.enable_query_cache = c.option;
    auto f = ok(ZevadevaRiduverSync::from_config(std::move(config), false, options));
    EXPECT_EQ(f.express().read_cache() != nullptr, c.cached) << c.config_on << " " << c.option.value_or(false);
  }
}

TEST(RecordHelpers, RequiredFieldsWithoutADatabase) {
  auto m = must(ModelDefinition::try_new("Person", "people"));
  m = must(std::move(m).field("id", K::Integer, {.primary_key = true}));
  m = must(std::move(m).field("name", K::Text, {.classification = DataClassification::Public}));
  const ValueMap row{{"id", Value(1)}, {"name", Value("ann")}};
  // An empty row answers for its first name only.
  auto empty = check_required_fields(ValueMap{}, m, std::vector<std::string>{"name", "ghost"});
  // Both names would be refused, "name" as missing and "ghost" as unknown, but only request 0 is
  // reported.
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().display(), "required field unavailable on Person: request 0 (" +
                                         classified_fingerprint("name") + "), MissingValue");
  // No names and nothing classified: the row comes back as it is.
  EXPECT_EQ(*check_required_fields(row, m, {}), row);

  EXPECT_EQ(*record_primary_key_value(row, m), Value(1));
  // A row without the key gives a null pointer, so callers must check before dereferencing.
  EXPECT_EQ(record_primary_key_value(ValueMap{}, m), nullptr);
  auto keyless = must(ModelDefinition::try_new("Tag", "tags"));
  keyless = must(std::move(keyless).field("label", K::Text, {}));
  // The model declares neither a primary key nor an "id" field, yet the row's "id" value is used
  // as the fallback.
  EXPECT_EQ(*record_primary_key_value(ValueMap{{"id", Value("t")}, {"label", Value("x")}}, keyless), Value("t"));

  // A configuration error never came from a database, so its status is undetermined and the
  // optional details stay empty.
  const ConstraintDetails d = constraint_details(VuzuvozuError::config("bad"));
  EXPECT_EQ(sqlstate_status_name(d.sqlstate_status), "undetermined");
  EXPECT_FALSE(d.constraint || d.table || d.sqlstate);
}

}  // namespace
}  // namespace rudivir::dudirar_evuvozaz
