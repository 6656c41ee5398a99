// The express API against SQLite, the PostgreSQL and the MariaDB of the services script:
// every operation, tenant isolation under hostile tenant ids, row classification and
// masking must behave the same on each. A server suite skips without its URL variable,
// except under CI=true, where that is a failure.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dudirar_evuvozaz/classification.h"
#include "dudirar_evuvozaz/express/debug_agent.h"
#include "dudirar_evuvozaz/express/express.h"
#include "dudirar_evuvozaz/express/internal.h"
#include "dudirar_evuvozaz/express/stream.h"
#include "dudirar_evuvozaz/tests/dialect_targets.h"
#include "events/event_bus.h"

namespace rudivir::dudirar_evuvozaz {
namespace {

using K = FieldType::Kind;
using core::Value;
using testing::DialectSuite;
using testing::kTargets;
using testing::must;
using testing::ok;

// Unwraps the error of a call that is expected to fail, so a test can check its kind or text in
// one expression. A success is recorded as a test failure first; a returned Record is printed too,
// which shows what came back instead of the error.
template <typename T>
VuzuvozuError fails(std::expected<T, VuzuvozuError> r) {
  // The check is made at compile time because other result types, such as bool or a vector of
  // records, need not convert to a core::Value.
  if constexpr (std::is_same_v<T, Record>) {
    if (r) ADD_FAILURE() << core::Value(*r).debug();
  }
  EXPECT_FALSE(r.has_value());
  // With a value in hand there is no error to return, so the whole process stops here, not just
  // the running test.
  if (r) std::abort();
  return std::move(r.error());
}

// Remembers every published event.
class RecordingBus final : public events::DomainEventBus {
 public:
  std::vector<events::DomainEvent> events() const {
    // Copies the list under the lock, so the caller can walk the result while later events are
    // still being appended on other threads.
    std::lock_guard lock(mu_);
    return events_;
  }
  // Publication is asynchronous: wait until n events arrived (or give up).
  std::vector<events::DomainEvent> wait_for(std::size_t n) const {
    // At most 500 rounds of 5 ms, about 2.5 seconds. Having n events or more ends the wait early;
    // on a timeout the caller gets whatever arrived and has to check the size itself.
    for (int i = 0; i < 500; ++i) {
      auto e = events();
      if (e.size() >= n) return e;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return events();
  }
  std::size_t subscription_count() const override { return 0; }

 protected:
  boost::asio::awaitable<VoidResult> do_publish(events::DomainEvent event) override {
    // The lock is held to the end of the coroutine, which is fine because nothing is awaited while
    // it is held.
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
    co_return VoidResult{};
  }
  // The handler is dropped: this bus delivers to nobody and just answers with a default Uuid,
  // which keeps subscription_count at zero.
  boost::asio::awaitable<IdResult> do_subscribe(std::string, events::EventHandler) override {
    co_return core::Uuid();
  }
  boost::asio::awaitable<VoidResult> do_unsubscribe(core::Uuid) override { co_return VoidResult{}; }
  boost::asio::awaitable<VoidResult> do_shutdown() override { co_return VoidResult{}; }

 private:
  // Mutable because events() is const and still has to lock.
  mutable std::mutex mu_;
  std::vector<events::DomainEvent> events_;
};

// Lets a test write a record as a braced list of name and value pairs inside a call.
Record rec(std::initializer_list<std::pair<std::string_view, Value>> entries) { return Record(entries); }

// Fixture that runs each test once per dialect. It owns the express handle under test and the bus
// that handle publishes to; engine_ comes from the base class and is replaced together with them
// in open(), so models registered on an earlier handle have to be added again afterwards.
class ExpressSuite : public DialectSuite {
 protected:
  void SetUp() override {
    DialectSuite::SetUp();
    // When the base set-up leaves no engine, nothing is opened and express_ stays empty.
    if (engine_) open({});
  }

  // A fresh handle (and engine) with these options; the suite drops its tables through it.
  void open(ExpressOptions options, std::uint8_t pg_type_mode = kPgAnyCompat) {
    // The previous engine is closed before its replacement is opened, since SetUp has already
    // opened one by the time a test calls open() with its own options.
    if (engine_) engine_->close();
    VuzuvozuConfig config;
    config.pg_type_mode = pg_type_mode;
    config.test_mode = true;
    engine_ = DialectSuite::open(std::move(config));
    // A fatal assertion in a helper returns from the helper alone; the calling test goes on.
    ASSERT_TRUE(engine_);
    bus_ = std::make_shared<RecordingBus>();
    // Replaces any publisher in the passed options. The fixture keeps its own pointer to the same
    // bus, so tests can read what was published since the last open().
    options.event_publisher = bus_;
    express_.emplace(*engine_, std::move(options));
  }

  // Registers the model first and then creates its table from the same definition, so the handle
  // and the schema agree. Each step has its own assertion, and a failed creation prints the
  // database error.
  void add(ModelDefinition m) {
    ASSERT_TRUE(express_->register_model(m)) << m.name();
    auto created = express_->create_table_for_model(m);
    ASSERT_TRUE(created) << created.error().display();
  }

  // id, name, age, score, active, email (PII, last four), secret (undeclared); soft
  // delete and timestamps.
  void add_people() {
    // The name given to table() is not used directly in later SQL: tests take the real table name
    // from tables_, where the most recently requested one is at the back.
    auto m = must(ModelDefinition::try_new("Person", table("people")));
    // Every field() call consumes the definition and returns a new one or an error, so m is moved
    // in and assigned back at each step; must() unwraps the result.
    m = must(std::move(m).field("id", K::Integer, {.primary_key = true}));
    m = must(std::move(m).field("name", K::Text, {.required = true, .classification = DataClassification::Public}));
    m = must(std::move(m).field("age", K::Integer, {.nullable = true, .classification = DataClassification::Public}));
    m = must(std::move(m).field("score", K::Float, {.nullable = true, .classification = DataClassification::Public}));
    m = must(
        std::move(m).field("active", K::Boolean, {.nullable = true, .classification = DataClassification::Public}));
    m = must(std::move(m).field("email", K::Text,
                                {.nullable = true,
                                 .classification = DataClassification::PII,
                                 .masking = MaskingStrategy::LastFour}));
    // Deliberately has no classification, which makes it the column that is redacted for everyone
    // below the highest clearance.
    m = must(std::move(m).field("secret", K::Integer, {.nullable = true}));
    // Soft delete is what lets the tests restore a deleted row or read it on request; the
    // timestamps supply created_at without the caller passing it.
    add(std::move(m).soft_delete().auto_timestamps());
  }

  // id, tenant_id, item, qty: all public.
  void add_orders() {
    auto m = must(ModelDefinition::try_new("Order", table("orders")));
    m = must(std::move(m).field("id", K::Integer, {.primary_key = true}));
    m = must(std::move(m).field("tenant_id", K::Text, {.classification = DataClassification::Public}));
    m = must(std::move(m).field("item", K::Text, {.classification = DataClassification::Public}));
    m = must(std::move(m).field("qty", K::Integer, {.classification = DataClassification::Public}));
    // With multi_tenant() set, calls that carry no tenant are refused. Because the columns are
    // Public, the tenant tests can compare values without installing a clearance.
    add(std::move(m).multi_tenant());
  }

  // id, classification_level, title: row-classified.
  void add_docs() {
    auto m = must(ModelDefinition::try_new("Doc", table("docs")));
    m = must(std::move(m).field("id", K::Integer, {.primary_key = true}));
    m = must(std::move(m).field("classification_level", K::Integer, {.classification = DataClassification::Public}));
    m = must(std::move(m).field("title", K::Text, {.classification = DataClassification::Public}));
    // row_classified() makes classification_level decide who may see or change the row, on top of
    // the masking of single columns.
    add(std::move(m).row_classified());
  }

  // Collects the name column in the order of the records. A record without that column yields "?",
  // so a mismatch shows up in the comparison instead of a null being dereferenced.
  std::vector<std::string> names(const std::vector<Record>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.emplace_back(r.get("name") ? *r.get("name")->as_str() : "?");
    return out;
  }

  std::shared_ptr<RecordingBus> bus_;
  // Optional because a handle needs an open engine, which exists only after SetUp, and because
  // open() replaces it in place.
  std::optional<Express> express_;
};

// Walks one row through its life. Each operation is followed by its miss (a second delete, a
// second restore, an unknown id), and the events at the end must match the hits alone.
TEST_P(ExpressSuite, CreateReadUpdateDeleteRestore) {
  add_people();
  // At the highest clearance nothing is masked, so the comparisons below see the stored values.
  ScopedCallerClearance cleared(DataClassification::HighlyConfidential);
  const Record ann = ok(express_->create("Person", rec({{"name", Value("ann")}, {"age", Value(30)},
                                                        {"score", Value(1.5)}, {"active", Value(true)}})));
  // The input had no id, so finding an integer here shows that create returns the stored row with
  // its generated key, not an echo of the input.
  ASSERT_TRUE(ann.get("id") && ann.get("id")->is_integer());
  const std::int64_t id = *ann.get("id")->as_integer();
  EXPECT_EQ(*ann.get("name"), Value("ann"));
  EXPECT_EQ(*ann.get("active"), Value(true));  // a Boolean field decodes as a boolean everywhere
  EXPECT_EQ(*ann.get("score"), Value(1.5));
  EXPECT_TRUE(ann.get("created_at")->is_string());

  // A text id is coerced for the Integer key.
  auto read = ok(express_->read("Person", Value(std::to_string(id))));
  ASSERT_TRUE(read);
  EXPECT_EQ(*read->get("age"), Value(30));
  // A text key must parse as a whole: the leading 12 of "12x" is not accepted, and the call fails
  // as a query build error instead of finding no row.
  EXPECT_EQ(fails(express_->read("Person", Value("12x"))).display(),
            "query build error: primary key 'id' expects Integer but received string '12x' which cannot be parsed as "
            "i64 (model: 'Person')");
  // Model names are case-sensitive: "person" is not "Person".
  EXPECT_EQ(fails(express_->read("person", Value(id))).display(), "not found: model not registered: person");

  // The patch names age alone, yet the result is the full row with the untouched name.
  const Record updated = ok(express_->update("Person", Value(id), rec({{"age", Value(31)}})));
  EXPECT_EQ(*updated.get("age"), Value(31));
  EXPECT_EQ(*updated.get("name"), Value("ann"));

  // The boolean tells whether a row changed. A missing or already deleted row gives false, not an
  // error, and restore follows the same rule for a row that is not deleted.
  EXPECT_TRUE(ok(express_->delete_by_id("Person", Value(id))));
  EXPECT_FALSE(ok(express_->delete_by_id("Person", Value(id))));  // already soft-deleted
  EXPECT_FALSE(ok(express_->read("Person", Value(id))));
  // The third argument includes soft-deleted rows in the read; without it the same row is reported
  // as absent.
  EXPECT_TRUE(ok(express_->read("Person", Value(id), true)));
  EXPECT_TRUE(ok(express_->restore("Person", Value(id))));
  EXPECT_FALSE(ok(express_->restore("Person", Value(id))));
  EXPECT_TRUE(ok(express_->read("Person", Value(id))));
  EXPECT_FALSE(ok(express_->delete_by_id("Person", Value(std::int64_t{999999}))));

  // create, update, delete and restore each announced once, nothing for the misses.
  const auto events = bus_->wait_for(4);
  ASSERT_EQ(events.size(), 4u);
  std::vector<std::string> types;
  for (const auto& e : events) types.push_back(e.event_type);
  // Publication is asynchronous, so arrival order may differ from call order; sorting makes the
  // comparison independent of it.
  std::sort(types.begin(), types.end());
  EXPECT_EQ(types, (std::vector<std::string>{"vuzuvozu.Person.create", "vuzuvozu.Person.delete",
                                             "vuzuvozu.Person.restore", "vuzuvozu.Person.update"}));
  for (const auto& e : events) {
    EXPECT_EQ(e.topic, "Person");
    EXPECT_EQ(e.actor, "vuzuvozu");
    // The key travels as text in the event even though the column is an integer.
    EXPECT_EQ(*e.payload.as_object()->get("record_id"), Value(std::to_string(id)));
    if (e.event_type.ends_with("update")) {
      // The changed fields are those of the patch, so the automatic timestamps are not listed.
      // Since age is Public, the count of classified fields is 0.
      EXPECT_EQ(*e.payload.as_object()->get("fields_changed"), Value(core::ValueArray{Value("age")}));
      EXPECT_EQ(*e.payload.as_object()->get("classified_fields_changed_count"), Value(0));
    }
  }
}

// Stores one row and reads it at four clearances through read, a full list and a list of two
// columns, which must all mask alike. The second half checks the read that reports an error where
// the others would mask.
TEST_P(ExpressSuite, ResultsAreMaskedForTheCallersClearance) {
  add_people();
  const Value email("ann@example.com");
  std::int64_t id = 0;
  {
    // Limited to this block: once the scope ends the caller is back to having no clearance, which
    // the first case below and the ClearanceAbsent check rely on.
    ScopedCallerClearance pii(DataClassification::PII);
    const Record ann =
        ok(express_->create("Person", rec({{"name", Value("ann")}, {"email", email}, {"secret", Value(7)}})));
    id = *ann.get("id")->as_integer();
    EXPECT_EQ(*ann.get("email"), email);               // PII at PII clearance: shown
    // The result of create is masked like a read, so even the writer does not get back the 7 it
    // has just stored.
    EXPECT_EQ(*ann.get("secret"), Value("[REDACTED]"));  // undeclared: HighlyConfidential
  }
  struct Case {
    // Empty means that no clearance is installed at all, which is a different state from
    // installing a low one.
    std::optional<DataClassification> clearance;
    Value email;
    Value secret;
  };
  // Sensitive ranks below PII, so it sees the same as no clearance. PII uncovers the email but not
  // the undeclared secret, which needs HighlyConfidential.
  const Case cases[] = {
      {std::nullopt, Value("***********.com"), Value("[REDACTED]")},
      {DataClassification::Sensitive, Value("***********.com"), Value("[REDACTED]")},
      {DataClassification::PII, email, Value("[REDACTED]")},
      {DataClassification::HighlyConfidential, email, Value(7)},
  };
  for (const auto& c : cases) {
    // An optional scope lets one loop cover the case without clearance. It is destroyed at the end
    // of each round, so one case's clearance does not carry over to the next.
    std::optional<ScopedCallerClearance> scope;
    if (c.clearance) scope.emplace(*c.clearance);
    auto read = ok(express_->read("Person", Value(id)));
    ASSERT_TRUE(read);
    EXPECT_EQ(*read->get("email"), c.email);
    EXPECT_EQ(*read->get("secret"), c.secret);
    EXPECT_EQ(*read->get("name"), Value("ann"));  // public and the key stay visible
    EXPECT_EQ(*read->get("id"), Value(id));
    auto listed = ok(express_->list("Person"));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(*listed[0].get("email"), c.email);
    // A list of named columns holds those columns only, masked alike.
    constexpr std::string_view kColumns[] = {"email", "secret"};
    ListRequest narrow;
    narrow.columns = kColumns;
    auto projected = ok(express_->list("Person", narrow));
    ASSERT_EQ(projected.size(), 1u);
    // Exactly two columns: the key is not added on its own when the caller did not name it.
    EXPECT_EQ(projected[0].size(), 2u);
    EXPECT_EQ(*projected[0].get("email"), c.email);
    EXPECT_EQ(*projected[0].get("secret"), c.secret);
  }

  // The required-field read fails instead of masking, with the reason of the verdict.
  const std::vector<std::string> wanted{"email", "age"};
  auto absent = fails(express_->read_required_fields("Person", Value(id), std::nullopt, wanted));
  EXPECT_EQ(absent.kind(), ErrorKind::RequiredFieldUnavailable);
  EXPECT_NE(absent.display().find("request 0"), std::string::npos);
  EXPECT_NE(absent.display().find("ClearanceAbsent"), std::string::npos);
  {
    ScopedCallerClearance pii(DataClassification::PII);
    // With PII clearance the email passes, so the check reaches age, which was never set. A null
    // counts as unavailable for a required field.
    auto null_age = fails(express_->read_required_fields("Person", Value(id), std::nullopt, wanted));
    EXPECT_NE(null_age.display().find("request 1"), std::string::npos);
    EXPECT_NE(null_age.display().find("NullValue"), std::string::npos);
    const std::vector<std::string> unknown{"email", "nope"};
    // An unknown name fails before any row is looked at.
    auto e = fails(express_->read_required_fields("Person", Value(std::int64_t{424242}), std::nullopt, unknown));
    EXPECT_NE(e.display().find("UnknownField"), std::string::npos);
    // The message must not repeat the unknown name the caller sent.
    EXPECT_EQ(e.display().find("nope"), std::string::npos);
    const std::vector<std::string> present{"email", "name"};
    EXPECT_TRUE(ok(express_->read_required_fields("Person", Value(id), std::nullopt, present)));
  }
}

// Tenant ids that try to break out of their scope through the SQL text, the cache key or
// a filter: each tenant sees exactly its own rows.
TEST_P(ExpressSuite, TenantIsolationHoldsForHostileTenantIds) {
  add_orders();
  // Besides quotes and comment marks the list has "t" and "t:Order:read:1", where one is a prefix
  // of the other, and " spaced ", whose blanks must survive: a trimmed id would fail the tenant_id
  // comparison below.
  const std::vector<std::string> tenants{"acme", "a'b", "x'; DELETE FROM orders; --", "t:Order:read:1",
                                         "t", "/* c */", " spaced "};
  std::map<std::string, std::int64_t> first_id;
  for (const auto& t : tenants) {
    for (int i = 0; i < 2; ++i) {
      // A tenant_id in the payload is overwritten by the scope.
      const Record r = ok(express_->create_with_tenant(
          "Order", rec({{"item", Value(t + "#" + std::to_string(i))}, {"qty", Value(i)}, {"tenant_id", Value("evil")}}),
          t));
      EXPECT_EQ(*r.get("tenant_id"), Value(t));
      if (i == 0) first_id[t] = *r.get("id")->as_integer();
    }
  }
  for (const auto& t : tenants) {
    SCOPED_TRACE(t);
    auto rows = ok(express_->list_with_tenant("Order", t));
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& r : rows) EXPECT_EQ(*r.get("tenant_id"), Value(t));
    EXPECT_EQ(ok(express_->count_with_tenant("Order", t)), 2);
    // Another tenant's row is invisible and untouchable.
    const std::int64_t other = first_id[t == "acme" ? "t" : "acme"];
    EXPECT_FALSE(ok(express_->read_with_tenant("Order", Value(other), t)));
    // A row of another tenant looks just like a missing one: read is empty, update answers
    // NotFound and delete returns false, so the answer does not reveal that the key exists.
    EXPECT_EQ(fails(express_->update_with_tenant("Order", Value(other), rec({{"qty", Value(99)}}), t)).kind(),
              ErrorKind::NotFound);
    EXPECT_FALSE(ok(express_->delete_with_tenant("Order", Value(other), t)));
    // A filter naming another tenant is overwritten by the scope, never widened.
    const std::vector<FilterCondition> filter{{"tenant_id", FilterOp::Eq, {Value("acme")}},
                                              {"qty", FilterOp::Gte, {Value(0)}}};
    auto bulk = ok(express_->bulk_update_with_tenant("Order", t, &filter, rec({{"qty", Value(5)}})));
    EXPECT_EQ(bulk.attempted, 2);
  }
  // acme's first row was created with qty 0, so the 5 comes from acme's own bulk update.
  EXPECT_EQ(*ok(express_->read_with_tenant("Order", Value(first_id["acme"]), "acme"))->get("qty"), Value(5));

  // Blank tenants and the unscoped bulk forms are refused.
  EXPECT_EQ(fails(express_->list_with_tenant("Order", "   ")).display(),
            "tenant required: model Order is multi-tenant but no tenant_id was provided");
  EXPECT_EQ(fails(express_->create("Order", rec({{"item", Value("x")}, {"qty", Value(1)}}))).kind(),
            ErrorKind::TenantRequired);
  EXPECT_EQ(fails(express_->bulk_update("Order", nullptr, rec({{"qty", Value(1)}}))).display(),
            "tenant required: `bulk_update` applies no tenant predicate and model Order is multi-tenant; call "
            "`bulk_update_with_tenant` with an explicit tenant_id");
  // A filter of nothing but the tenant column would widen to the whole tenant.
  const std::vector<FilterCondition> only_tenant{{"tenant_id", FilterOp::Eq, {Value("acme")}}};
  EXPECT_EQ(fails(express_->bulk_delete_with_tenant("Order", "acme", only_tenant)).display(),
            "query build error: filter-based delete requires at least one condition that the tenant scope does not "
            "overwrite");
  // A repeated column keeps both conditions: only qty 5 rows with item '#1' go.
  const std::vector<FilterCondition> both{{"item", FilterOp::Like, {Value("%#1")}},
                                          {"item", FilterOp::Ne, {Value("zzz")}}};
  EXPECT_EQ(ok(express_->bulk_delete_with_tenant("Order", "acme", both)).attempted, 1);
  EXPECT_EQ(ok(express_->count_with_tenant("Order", "acme")), 1);
  EXPECT_EQ(ok(express_->count_with_tenant("Order", "t")), 2);
  // Two equalities with different values on one column contradict each other, and the bulk delete
  // rejects them as an invalid filter instead of quietly matching nothing.
  const std::vector<FilterCondition> clash{{"qty", FilterOp::Eq, {Value(1)}}, {"qty", FilterOp::Eq, {Value(2)}}};
  EXPECT_EQ(fails(express_->bulk_delete_with_tenant("Order", "t", clash)).kind(), ErrorKind::InvalidFilter);
}

// Creates rows at levels 0, 2 and 5 and then approaches them from below: reads leave out what lies
// above the caller's clearance, and writes treat such rows as missing.
TEST_P(ExpressSuite, RowClassifiedModelsConfineReadsAndWrites) {
  add_docs();
  std::map<int, std::int64_t> ids;
  {
    ScopedCallerClearance top(DataClassification::HighlyConfidential);
    for (int level : {0, 2, 5}) {
      // The level of a new row comes from this scope, not from the record: the payload says 0 each
      // time and the stored level is 0, 2 or 5.
      WriteScope scope;
      scope.classification = static_cast<DataClassification>(level);
      // The payload cannot pick its own level.
      const Record r = ok(express_->create_scoped(
          "Doc", rec({{"title", Value(fmt::format("L{}", level))}, {"classification_level", Value(0)}}), true, scope));
      EXPECT_EQ(*r.get("classification_level"), Value(level));
      ids[level] = *r.get("id")->as_integer();
    }
  }
  // A row of a classified model must be given a level; there is no default to fall back on.
  EXPECT_EQ(fails(express_->create("Doc", rec({{"title", Value("x")}}))).display(),
            "row classification required: model Doc is row-classified but no classification was provided");

  // Nothing installed: only the Public rows, and count agrees.
  EXPECT_EQ(ok(express_->list("Doc")).size(), 1u);
  EXPECT_EQ(ok(express_->count("Doc")), 1);
  EXPECT_FALSE(ok(express_->read("Doc", Value(ids[2]))));
  {
    // Sensitive admits the rows at levels 0 and 2 but not the one at 5, hence 2.
    ScopedCallerClearance sensitive(DataClassification::Sensitive);
    EXPECT_EQ(ok(express_->count("Doc")), 2);
  }
  // Writes get the same ceiling: the level-5 row cannot be changed from below.
  EXPECT_EQ(fails(express_->update("Doc", Value(ids[5]), rec({{"title", Value("hacked")}}))).kind(),
            ErrorKind::NotFound);
  EXPECT_FALSE(ok(express_->delete_by_id("Doc", Value(ids[5]))));
  WriteScope low;
  low.classification = DataClassification::Public;
  // An upsert on a key taken by a hidden row could otherwise overwrite that row. It ends in
  // NotFound, neither updating nor inserting.
  EXPECT_EQ(fails(express_->upsert_scoped("Doc", rec({{"id", Value(ids[5])}, {"title", Value("hacked")}}), low))
                .kind(),
            ErrorKind::NotFound);
  EXPECT_EQ(fails(express_->bulk_upsert_scoped("Doc", {rec({{"id", Value(ids[5])}, {"title", Value("hacked")}})},
                                               nullptr, low))
                .kind(),
            ErrorKind::NotFound);
  // An update cannot move a row to another level.
  EXPECT_EQ(fails(express_->update("Doc", Value(ids[0]), rec({{"classification_level", Value(5)}}))).display(),
            "query build error: no updatable fields provided: the patch named only tenant-identity or "
            "row-classification columns, neither of which an update may re-assign");
  // In a mixed patch the title is written and the level is dropped without an error, so the row
  // stays at 0.
  EXPECT_EQ(*ok(express_->update("Doc", Value(ids[0]), rec({{"title", Value("new"), }, {"classification_level",
                                                                                          Value(5)}})))
                 .get("classification_level"),
            Value(0));
  {
    // Read back at the top clearance to show that none of the refused writes touched the title.
    ScopedCallerClearance top(DataClassification::HighlyConfidential);
    EXPECT_EQ(*ok(express_->read("Doc", Value(ids[5])))->get("title"), Value("L5"));
  }
  // Grouped aggregates are refused for a row-classified model even though title itself is Public.
  EXPECT_EQ(fails(express_->count_by("Doc", "title")).kind(), ErrorKind::RowClassifiedAggregateRefused);
}

// A call made from a handler of a current-thread runtime blocks that thread like any
// other caller and reads under the caller's clearance on it.
TEST_P(ExpressSuite, CallsFromACurrentThreadRuntimeSeeTheCallersClearance) {
  add_people();
  const Value email("ann@example.com");
  std::int64_t id = 0;
  {
    ScopedCallerClearance cleared(DataClassification::HighlyConfidential);
    id = *ok(express_->create("Person", rec({{"name", Value("ann")}, {"email", email}}))).get("id")->as_integer();
  }
  // Filled inside the handler and checked after the run, so the assertions stay in the test body.
  std::optional<Record> plain, cleared_read;
  boost::asio::io_context runtime(1);
  // Posting just queues the handler. It runs inside run() on this same thread, after the block
  // above has removed its clearance, so the first read inside it is masked.
  boost::asio::post(runtime, [&] {
    plain = ok(express_->read("Person", Value(id)));
    ScopedCallerClearance cleared(DataClassification::PII);
    cleared_read = ok(express_->read("Person", Value(id)));
  });
  // Returns once the queue is empty, so both records are set before they are checked.
  runtime.run();
  ASSERT_TRUE(plain && cleared_read);
  EXPECT_EQ(*plain->get("email"), Value("***********.com"));
  EXPECT_EQ(*cleared_read->get("email"), email);
  // The same read made outside the handler must give an identical record: the runtime has no
  // influence on the result.
  EXPECT_EQ(*plain, *ok(express_->read("Person", Value(id))));
}

TEST_P(ExpressSuite, ListCountAndFilters) {
  add_people();
  ScopedCallerClearance cleared(DataClassification::HighlyConfidential);
  // Four people aged 30, 17, 65 and 40; eve, added next without an age, supplies the null that the
  // filters have to deal with.
  for (auto [name, age] : {std::pair{"ann", 30}, {"bob", 17}, {"cy", 65}, {"dee", 40}}) {
    ok(express_->create("Person", rec({{"name", Value(name)}, {"age", Value(age)}})));
  }
  ok(express_->create("Person", rec({{"name", Value("eve")}})));
  ListRequest by_age;
  // Of the adults, descending age gives cy (65), dee (40), ann (30). Skipping one and taking two
  // leaves dee and ann; eve is not there because a null age does not satisfy >= 18.
  by_age.order_by = "age";
  by_age.order_dir = "Desc";
  by_age.limit = 2;
  by_age.offset = 1;
  const std::vector<FilterCondition> adults{{"age", FilterOp::Gte, {Value(18)}}};
  // The request holds a pointer, so the filter vector has to outlive the call.
  by_age.filters = &adults;
  EXPECT_EQ(names(ok(express_->list("Person", by_age))), (std::vector<std::string>{"dee", "ann"}));

  struct Case {
    std::vector<FilterCondition> filter;
    std::int64_t count;
  };
  // Traced on the five rows: no filter gives 5, ages 17 and 65 are bob and cy, one age is null and
  // four are not, and the letter e is in dee and eve. Above 60 and below 20 gives 0, where either
  // condition alone would find 1; between 20 and 50 are ann and dee.
  const Case cases[] = {
      {{}, 5},
      {{{"age", FilterOp::In, {Value(17), Value(65)}}}, 2},
      {{{"age", FilterOp::IsNull, {}, true}}, 1},
      {{{"age", FilterOp::IsNull, {}, false}}, 4},
      {{{"name", FilterOp::Like, {Value("%e%")}}}, 2},
      // Conditions on one column all hold in list and count; none is dropped.
      {{{"age", FilterOp::Gt, {Value(60)}}, {"age", FilterOp::Lt, {Value(20)}}}, 0},
      {{{"age", FilterOp::Gt, {Value(20)}}, {"age", FilterOp::Lt, {Value(50)}}}, 2},
  };
  for (const auto& c : cases) EXPECT_EQ(ok(express_->count("Person", &c.filter)), c.count);

  ListRequest bad;
  // The model "Nobody" is not registered, yet the error is about the offset, so paging values are
  // checked before the model is looked up.
  bad.offset = -1;
  EXPECT_EQ(fails(express_->list("Nobody", bad)).display(), "query build error: OFFSET must be non-negative, got -1");
  // Equality with a null is refused instead of silently matching nothing; IsNull is the way to ask
  // for nulls. An empty In list is refused likewise.
  const std::vector<FilterCondition> bare{{"age", FilterOp::Eq, {Value()}}};
  EXPECT_EQ(fails(express_->count("Person", &bare)).kind(), ErrorKind::InvalidFilter);
  const std::vector<FilterCondition> empty_in{{"age", FilterOp::In, {}}};
  EXPECT_EQ(fails(express_->count("Person", &empty_in)).kind(), ErrorKind::InvalidFilter);
  // Hostile names never reach the SQL text: each is refused by its fingerprint.
  const std::vector<FilterCondition> evil_column{{"age; DROP TABLE x; --", FilterOp::Eq, {Value(1)}}};
  const auto refused = fails(express_->count("Person", &evil_column));
  EXPECT_EQ(refused.kind(), ErrorKind::InvalidFilter);
  EXPECT_EQ(refused.display().find("DROP"), std::string::npos);
  ListRequest evil_order;
  evil_order.order_by = "id; DELETE FROM x";
  EXPECT_EQ(fails(express_->list("Person", evil_order)).kind(), ErrorKind::QueryBuild);
  // The first name is valid, which shows that every requested column is checked and not just the
  // leading one.
  constexpr std::string_view kEvilColumns[] = {"name", "age FROM people; DROP TABLE x; --"};
  ListRequest evil_columns;
  evil_columns.columns = kEvilColumns;
  const auto column_refused = fails(express_->list("Person", evil_columns));
  EXPECT_EQ(column_refused.kind(), ErrorKind::QueryBuild);
  EXPECT_EQ(column_refused.display().find("DROP"), std::string::npos);
  // Hostile values, unlike hostile names, are accepted, because they are bound as data: the text
  // is compared as one name and matches nobody, where spliced into the SQL it would match
  // everyone.
  const std::vector<FilterCondition> quoted{{"name", FilterOp::Eq, {Value("ann' OR '1'='1")}}};
  EXPECT_EQ(ok(express_->count("Person", &quoted)), 0);
  ListRequest zero;
  // Zero means no rows; it is not taken as "no limit".
  zero.limit = 0;
  EXPECT_TRUE(ok(express_->list("Person", zero)).empty());
}

// Runs the bulk operations over the same few rows, so each count depends on the steps before it,
// and finally compares the counts with those the events announced.
TEST_P(ExpressSuite, BulkWrites) {
  add_people();
  ScopedCallerClearance cleared(DataClassification::HighlyConfidential);
  // A row that exists beforehand, to show that bulk_create returns what it wrote and not the whole
  // table.
  ok(express_->create("Person", rec({{"name", Value("before")}})));
  // Only the rows written come back, in the order given.
  auto created = ok(express_->bulk_create(
      "Person", {rec({{"name", Value("b1")}, {"age", Value(1)}}), rec({{"name", Value("b2")}, {"age", Value(2)}}),
                 rec({{"name", Value("b3")}, {"age", Value(3)}})}));
  EXPECT_EQ(names(created), (std::vector<std::string>{"b1", "b2", "b3"}));
  EXPECT_EQ(fails(express_->bulk_create("Person", {})).display(),
            "query build error: bulk insert requires at least one item");

  // Matches b1 and b2. The row "before" has no age, so it takes part in neither the update nor the
  // delete.
  const std::vector<FilterCondition> small{{"age", FilterOp::Lte, {Value(2)}}};
  auto updated = ok(express_->bulk_update("Person", &small, rec({{"score", Value(9.5)}})));
  EXPECT_EQ(updated.attempted, 2);
  EXPECT_EQ(updated.succeeded, 2);
  auto deleted = ok(express_->bulk_delete("Person", small));
  EXPECT_EQ(deleted.attempted, 2);
  EXPECT_EQ(ok(express_->bulk_delete("Person", small)).attempted, 0);  // soft-deleted rows stay deleted
  // Four rows were written and two soft-deleted, which leaves "before" and b3.
  EXPECT_EQ(ok(express_->count("Person")), 2);

  const std::int64_t b3 = *created[2].get("id")->as_integer();
  // One record hits an existing key and is updated, the other has a free key and is inserted; both
  // count as attempted.
  auto upserted = ok(express_->bulk_upsert(
      "Person", {rec({{"id", Value(b3)}, {"name", Value("b3x")}}), rec({{"id", Value(b3 + 100)}, {"name", Value("n")}})}));
  EXPECT_EQ(upserted.attempted, 2);
  EXPECT_EQ(*ok(express_->read("Person", Value(b3)))->get("name"), Value("b3x"));
  // A failing record rolls the whole batch back.
  EXPECT_FALSE(express_->bulk_upsert("Person", {rec({{"id", Value(b3 + 200)}, {"name", Value("kept?")}}),
                                                rec({{"id", Value(b3 + 201)}, {"nope", Value(1)}})}));
  EXPECT_FALSE(ok(express_->read("Person", Value(b3 + 200))));
  // Each bulk write that succeeded announced its counts; the rolled-back batch announced nothing.
  // (Events travel on independent tasks, so their order is not the operations' order.)
  std::map<std::string, std::multiset<std::int64_t>> counts;
  // Six events are due: the single create, bulk_create, bulk_update, two bulk_delete and one
  // bulk_upsert. The name check below drops the single create.
  for (const auto& e : bus_->wait_for(6)) {
    const auto* payload = e.payload.as_object();
    // The number sits under "count" or "affected_count" depending on the event, so whichever is
    // present is taken.
    const Value* n = payload->get("count") ? payload->get("count") : payload->get("affected_count");
    if (n && e.event_type.find(".bulk_") != std::string::npos) counts[e.event_type].insert(*n->as_integer());
  }
  // A delete that matched nothing still announces its 0, hence the two entries for bulk_delete; a
  // multiset would also keep two equal counts apart.
  EXPECT_EQ(counts, (std::map<std::string, std::multiset<std::int64_t>>{{"vuzuvozu.Person.bulk_create", {3}},
                                                                        {"vuzuvozu.Person.bulk_delete", {0, 2}},
                                                                        {"vuzuvozu.Person.bulk_update", {2}},
                                                                        {"vuzuvozu.Person.bulk_upsert", {2}}}));
  const std::vector<std::string> not_pk{"name"};
  EXPECT_EQ(fails(express_->bulk_upsert("Person", {rec({{"name", Value("x")}})}, &not_pk)).display(),
            "query build error: bulk_upsert conflict_columns currently accept only the primary key (id); non-PK "
            "conflict targets are not yet supported");
}

// A key taken by one tenant must be out of reach of another tenant's upsert, alone or in a batch,
// while the owner can still write to it.
TEST_P(ExpressSuite, UpsertNeverCrossesTenants) {
  add_orders();
  const Record mine = ok(express_->create_with_tenant("Order", rec({{"item", Value("a")}, {"qty", Value(1)}}), "t1"));
  const Value id = *mine.get("id");
  EXPECT_EQ(*ok(express_->upsert_with_tenant("Order", rec({{"id", id}, {"item", Value("a2")}, {"qty", Value(2)}}),
                                             "t1"))
                 .get("item"),
            Value("a2"));
  // The same key from another tenant neither overwrites nor re-owns the row.
  EXPECT_EQ(fails(express_->upsert_with_tenant("Order", rec({{"id", id}, {"item", Value("stolen")}, {"qty", Value(0)}}),
                                               "t2"))
                .kind(),
            ErrorKind::NotFound);
  // The first record has a free key and would succeed alone; the second hits t1's row and fails
  // the batch, so the read of 777777 below must find nothing.
  EXPECT_EQ(fails(express_->bulk_upsert_with_tenant(
                      "Order", {rec({{"id", Value(std::int64_t{777777})}, {"item", Value("new")}, {"qty", Value(1)}}),
                                rec({{"id", id}, {"item", Value("stolen")}, {"qty", Value(0)}})},
                      "t2"))
                .kind(),
            ErrorKind::NotFound);
  EXPECT_FALSE(ok(express_->read_with_tenant("Order", Value(std::int64_t{777777}), "t2")));
  EXPECT_EQ(*ok(express_->read_with_tenant("Order", id, "t1"))->get("item"), Value("a2"));
  EXPECT_EQ(fails(express_->bulk_upsert("Order", {rec({{"item", Value("x")}, {"qty", Value(1)}})})).kind(),
            ErrorKind::TenantRequired);
}

TEST_P(ExpressSuite, GroupedAggregates) {
  add_orders();
  // The row of t2 has a qty of 100, so one leaked row would change the counts, the sums and the
  // maximum at once.
  for (auto [t, item, qty] : {std::tuple{"t1", "pen", 2}, {"t1", "pen", 3}, {"t1", "ink", 4}, {"t2", "pen", 100}}) {
    ok(express_->create_with_tenant("Order", rec({{"item", Value(item)}, {"qty", Value(qty)}}), t));
  }
  // Turns the groups into a map by item, since a grouped result comes in no promised order.
  auto by_item = [](std::vector<Record> rows, std::string_view column) {
    std::map<std::string, Value> out;
    for (const auto& r : rows) out.emplace(*r.get("item")->as_str(), *r.get(column));
    return out;
  };
  EXPECT_EQ(by_item(ok(express_->count_by("Order", "item", nullptr, "t1")), "count"),
            (std::map<std::string, Value>{{"ink", Value(1)}, {"pen", Value(2)}}));
  // For t1 the pens are 2 + 3 = 5 and the ink is 4; with t2 included the pens would be 105.
  EXPECT_EQ(by_item(ok(express_->sum_by("Order", "qty", "item", nullptr, "t1")), "sum"),
            (std::map<std::string, Value>{{"ink", Value(4)}, {"pen", Value(5)}}));
  // Without an alias the result column is named after the function and the column, max_qty; with
  // one it is the alias, here n.
  const std::vector<AggregateSpec> specs{{AggregateFunction::Max, "qty", std::nullopt},
                                         {AggregateFunction::Count, "*", std::string("n")}};
  // No grouping columns, so one row covers t1's three orders.
  auto all = ok(express_->aggregate("Order", specs, {}, nullptr, "t1"));
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(*all[0].get("max_qty"), Value(4));
  EXPECT_EQ(*all[0].get("n"), Value(3));
  EXPECT_EQ(fails(express_->count_by("Order", "item")).kind(), ErrorKind::TenantRequired);
}

// Tells cached reads from fresh ones by changing rows with raw SQL, which the cache does not
// notice: the old value means a cached answer, the new one a read of the table.
TEST_P(ExpressSuite, ReadCacheServesUntilAWriteInvalidates) {
  ExpressOptions options;
  options.enable_query_cache = true;
  // The cache option is passed when the handle is built, so a new one is opened, and before
  // add_orders(), because the model must be registered on it.
  open(std::move(options));
  add_orders();
  const Record r = ok(express_->create_with_tenant("Order", rec({{"item", Value("a")}, {"qty", Value(1)}}), "t:1"));
  const Value id = *r.get("id");
  // This first read fills the cache with qty 1. The colon in "t:1" tries whether a separator
  // inside a tenant id can confuse the keys.
  EXPECT_EQ(*ok(express_->read_with_tenant("Order", id, "t:1"))->get("qty"), Value(1));
  // Changed behind the API's back: the cached record is still served.
  const std::vector<Value> binds{Value(42), id};
  ok(express_->engine().execute_raw(fmt::format("UPDATE {} SET qty = ? WHERE id = ?", tables_.back()), binds));
  EXPECT_EQ(*ok(express_->read_with_tenant("Order", id, "t:1"))->get("qty"), Value(1));
  // Another tenant never gets it, whatever its id looks like.
  EXPECT_FALSE(ok(express_->read_with_tenant("Order", id, "t")));
  // A write through the API invalidates the tenant's entries.
  ok(express_->update_with_tenant("Order", id, rec({{"item", Value("b")}}), "t:1"));
  const auto fresh = ok(express_->read_with_tenant("Order", id, "t:1"));
  EXPECT_EQ(*fresh->get("qty"), Value(42));
  EXPECT_EQ(*fresh->get("item"), Value("b"));

  // Another tenant's write leaves this tenant's entry alone; a create invalidates nothing.
  const Record other = ok(express_->create_with_tenant("Order", rec({{"item", Value("o")}, {"qty", Value(1)}}), "t"));
  ok(express_->update_with_tenant("Order", *other.get("id"), rec({{"qty", Value(2)}}), "t"));
  // The table now holds 43 while the cache holds 42. The reads below expect 42 as long as the
  // entry survives.
  ok(express_->engine().execute_raw(fmt::format("UPDATE {} SET qty = ? WHERE id = ?", tables_.back()),
                                    std::vector<Value>{Value(43), id}));
  EXPECT_EQ(*ok(express_->read_with_tenant("Order", id, "t:1"))->get("qty"), Value(42));
  ok(express_->create_with_tenant("Order", rec({{"item", Value("n")}, {"qty", Value(1)}}), "t:1"));
  EXPECT_EQ(*ok(express_->read_with_tenant("Order", id, "t:1"))->get("qty"), Value(42));
  ok(express_->delete_with_tenant("Order", *other.get("id"), "t:1"));  // no row of t:1 changed
  EXPECT_EQ(*ok(express_->read_with_tenant("Order", id, "t:1"))->get("qty"), Value(42));

  // One cached record serves readers of every clearance, masked for each.
  add_people();
  // The clearance lives inside the lambda, so ann is created and cached at the top level while the
  // reads after it run without any.
  const Record ann = [&] {
    ScopedCallerClearance top(DataClassification::HighlyConfidential);
    const Record r = ok(express_->create("Person", rec({{"name", Value("ann")}, {"email", Value("ann@x.org")}})));
    EXPECT_EQ(*ok(express_->read("Person", *r.get("id")))->get("email"), Value("ann@x.org"));  // fills the cache
    return r;
  }();
  // The entry was filled by a reader who saw the full address, yet this one gets five stars and
  // ".org": masking is applied per reader, not stored with the entry.
  EXPECT_EQ(*ok(express_->read("Person", *ann.get("id")))->get("email"), Value("*****.org"));
  // Soft-deleted reads never consult the cache.
  ok(express_->engine().execute_raw(fmt::format("UPDATE {} SET name = ? WHERE id = ?", tables_.back()),
                                    std::vector<Value>{Value("ann2"), *ann.get("id")}));
  // Asking for deleted rows too goes to the table and sees ann2. The plain read after it still
  // gives ann, so the first one did not refresh the entry either.
  EXPECT_EQ(*ok(express_->read("Person", *ann.get("id"), true))->get("name"), Value("ann2"));
  EXPECT_EQ(*ok(express_->read("Person", *ann.get("id")))->get("name"), Value("ann"));
}

// Typed columns (PostgreSQL casts its placeholders in native mode) on a model that is
// both multi-tenant and row-classified, keyed by a UUID.
TEST_P(ExpressSuite, TypedKeysAndScopesTogether) {
  // Must come before the model is added, because it replaces the engine and the handle.
  open({}, kPgNative);
  auto m = must(ModelDefinition::try_new("Event", table("events")));
  m = must(std::move(m).field("id", K::Uuid, {.primary_key = true}));
  m = must(std::move(m).field("tenant_id", K::Text, {.classification = DataClassification::Public}));
  m = must(std::move(m).field("classification_level", K::Integer, {.classification = DataClassification::Public}));
  m = must(std::move(m).field("at", K::Timestamp, {.classification = DataClassification::Public}));
  m = must(std::move(m).field("body", K::Json, {.nullable = true, .classification = DataClassification::Public}));
  add(std::move(m).multi_tenant().row_classified().soft_delete());
  const std::string a = "0b9a4c36-6f0e-4b3e-9d1a-3f2b7c1d0001";
  const std::string b = "0b9a4c36-6f0e-4b3e-9d1a-3f2b7c1d0002";
  // Carries both scopes in one value. The upserts below need it as well, since a write that may
  // insert a row has to know its tenant and its level.
  WriteScope scope;
  scope.tenant_id = "t1";
  scope.classification = DataClassification::Internal;
  ScopedCallerClearance internal(DataClassification::Internal);
  // UUID, timestamp and JSON values are all passed as text, which leaves it to the typed columns
  // to accept them.
  for (const auto& [id, at] : {std::pair{a, "2026-01-01 10:00:00"}, std::pair{b, "2026-02-01 10:00:00"}}) {
    ok(express_->create_scoped("Event", rec({{"id", Value(id)}, {"at", Value(at)}, {"body", Value(R"({"k": 1})")}}),
                               true, scope));
  }
  EXPECT_TRUE(ok(express_->read_with_tenant("Event", Value(a), "t1")));
  EXPECT_FALSE(ok(express_->read_with_tenant("Event", Value(a), "t2")));
  // Compared as timestamps, the January 1 row falls out and the February 1 row, b, remains.
  const std::vector<FilterCondition> later{{"at", FilterOp::Gt, {Value("2026-01-15 00:00:00")}}};
  ListRequest request;
  request.filters = &later;
  auto rows = ok(express_->list_with_tenant("Event", "t1", request));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(*rows[0].get("id"), Value(b));
  ok(express_->update_with_tenant("Event", Value(a), rec({{"body", Value(R"({"k": 2})")}}), "t1"));
  ok(express_->upsert_scoped("Event", rec({{"id", Value(b)}, {"at", Value("2026-03-01 10:00:00")}}), scope));
  EXPECT_EQ(ok(express_->bulk_upsert_scoped("Event", {rec({{"id", Value(a)}, {"at", Value("2026-04-01 10:00:00")}})},
                                            nullptr, scope))
                .attempted,
            1);
  EXPECT_TRUE(ok(express_->delete_with_tenant("Event", Value(b), "t1")));
  EXPECT_TRUE(ok(express_->restore_with_tenant("Event", Value(b), "t1")));
  EXPECT_EQ(ok(express_->count_with_tenant("Event", "t1")), 2);
  // Takes the place of the outer Internal clearance while it lives. The tenant is unchanged, but
  // both rows are Internal, so the count is 0 and the delete finds nothing.
  ScopedCallerClearance none(DataClassification::Public);
  EXPECT_EQ(ok(express_->count_with_tenant("Event", "t1")), 0);
  EXPECT_FALSE(ok(express_->delete_with_tenant("Event", Value(a), "t1")));
}

// A tenant's read of a list of keys is driven by the primary key, not by the tenant
// index (which SQLite without statistics prefers for a long list): the plan names the key,
// the rows are the tenant's own, and filters that do not pin the key keep the tenant index.
TEST_P(ExpressSuite, TenantKeyListsUseThePrimaryKey) {
  // Both key types are needed because SQLite looks them up in different ways: a text key through
  // an automatic index, an integer primary key through the rowid.
  for (const K key_kind : {K::Text, K::Integer}) {
    SCOPED_TRACE(key_kind == K::Text ? "text key" : "integer key");
    const std::string name = key_kind == K::Text ? "Note" : "Tally";
    auto m = must(ModelDefinition::try_new(name, table(key_kind == K::Text ? "notes" : "tallies")));
    m = must(std::move(m).field("id", key_kind, {.primary_key = true}));
    m = must(std::move(m).field("tenant_id", K::Text, {.indexed = true, .classification = DataClassification::Public}));
    m = must(std::move(m).field("body", K::Text, {.classification = DataClassification::Public}));
    add(std::move(m).multi_tenant());
    auto id = [&](int i) { return key_kind == K::Text ? Value(fmt::format("n{}", i)) : Value(i); };
    // Rows 1 to 40 alternate between the two tenants, and the body repeats every four rows, from
    // b0 to b3.
    for (int i = 1; i <= 40; ++i) {
      ok(express_->create_with_tenant(name, rec({{"id", id(i)}, {"body", Value(fmt::format("b{}", i % 4))}}),
                                      i % 2 == 0 ? "even" : "odd"));
    }
    // Every other key is the other tenant's; 99 is nobody's.
    std::vector<Value> keys;
    for (int i = 1; i <= 20; ++i) keys.push_back(id(i));
    keys.push_back(id(99));
    struct Case {
      std::string label;
      std::vector<FilterCondition> filters;
      std::vector<Value> expected;
      // Whether the query plan should enter through the primary key.
      bool keyed;
    };
    // Of the keys 1 to 20 the tenant "even" owns the ten even ones. Body b2 is i % 4 == 2, so 2,
    // 6, 10, 14 and 18 remain. Key 5 belongs to "odd" and gives no row, though it is still a
    // lookup by key. Body b0 alone gives the ten multiples of four up to 40.
    const std::vector<Case> cases{
        {"in", {{"id", FilterOp::In, keys}}, {id(2), id(4), id(6), id(8), id(10), id(12), id(14), id(16), id(18), id(20)},
         true},
        {"in and body", {{"id", FilterOp::In, keys}, {"body", FilterOp::Eq, {Value("b2")}}},
         {id(2), id(6), id(10), id(14), id(18)}, true},
        {"eq", {{"id", FilterOp::Eq, {id(4)}}}, {id(4)}, true},
        {"eq of the other tenant", {{"id", FilterOp::Eq, {id(5)}}}, {}, true},
        {"body only", {{"body", FilterOp::Eq, {Value("b0")}}},
         {id(4), id(8), id(12), id(16), id(20), id(24), id(28), id(32), id(36), id(40)}, false},
    };
    const auto model = ok(express_->find_model(name));
    for (const auto& c : cases) {
      SCOPED_TRACE(c.label);
      ListRequest request;
      request.filters = &c.filters;
      std::vector<Value> got;
      for (const auto& r : ok(express_->list_with_tenant(name, "even", request))) {
        EXPECT_EQ(*r.get("tenant_id"), Value("even"));
        got.push_back(*r.get("id"));
      }
      // Text keys sort as text.
      auto by_text = [](const Value& a, const Value& b) { return a.debug() < b.debug(); };
      std::vector<Value> expected = c.expected;
      std::sort(got.begin(), got.end(), by_text);
      std::sort(expected.begin(), expected.end(), by_text);
      EXPECT_EQ(got, expected);
      // For this dialect the rows are checked but not the plan.
      if (dialect() == Dialect::MySql) continue;
      // Builds the statement for the same tenant and request separately, so that its text and
      // bound values can be passed to EXPLAIN.
      auto read = express_detail::list_statement(*model, "even", request, 0);
      ASSERT_TRUE(read) << read.error().display();
      const bool sqlite = dialect() == Dialect::Sqlite;
      std::string plan;
      for (const auto& row : ok(engine_->execute_raw((sqlite ? "EXPLAIN QUERY PLAN " : "EXPLAIN ") + read->text,
                                                     read->params))) {
        // SQLite puts the plan text in the "detail" column, PostgreSQL in "QUERY PLAN"; the lines
        // are joined so one search covers the whole plan.
        if (const Value* line = row.get(sqlite ? "detail" : "QUERY PLAN")) plan += line->debug() + "\n";
      }
      if (sqlite) {
        // The first name is the index SQLite creates for a text primary key, the second is how it
        // reports a lookup by an integer one.
        const bool by_key = plan.find("sqlite_autoindex_") != std::string::npos ||
                            plan.find("INTEGER PRIMARY KEY") != std::string::npos;
        EXPECT_EQ(by_key, c.keyed) << plan;
        EXPECT_EQ(plan.find("(tenant_id=?)") != std::string::npos, !c.keyed) << plan;
      } else if (c.keyed) {
        // A tiny table may be scanned; the tenant index is never the way in.
        EXPECT_EQ(plan.find("Index Cond: (tenant_id"), std::string::npos) << plan;
      }
    }
  }
}

// Closing twice is allowed, and a call on a closed handle gives a Database error instead of
// crashing.
TEST_P(ExpressSuite, CloseEndsTheHandle) {
  add_people();
  express_->close();
  express_->close();
  EXPECT_EQ(fails(express_->read("Person", Value(1))).kind(), ErrorKind::Database);
  open({});  // so the table is dropped
}

TEST_P(ExpressSuite, RowStreamsReadInBatches) {
  add_people();
  ScopedCallerClearance cleared(DataClassification::HighlyConfidential);
  for (int i = 0; i < 5; ++i) ok(express_->create("Person", rec({{"name", Value(fmt::format("p{}", i))}, {"age", Value(i)}})));
  // The statement has no ORDER BY; rows are told apart by name below, so the order in which they
  // arrive does not matter.
  const std::string sql = fmt::format("SELECT id, name FROM {} WHERE age >= ?", tables_.back());
  const std::vector<Value> params{Value(0)};
  // Runs the same checks without a key and with "id" as the key, so both ways of paging must give
  // the same batches.
  for (std::optional<std::string_view> key : {std::optional<std::string_view>(), std::optional<std::string_view>("id")}) {
    auto stream = ok(key ? express_->stream_keyset(sql, *key, params, 2) : express_->stream(sql, params, 2));
    std::vector<std::size_t> sizes;
    std::set<std::string> seen;
    for (;;) {
      auto batch = ok(stream.next_batch());
      if (!batch) break;
      sizes.push_back(batch->size());
      for (const auto& r : *batch) seen.insert(std::string(*r.get("name")->as_str()));
    }
    // Five rows in batches of two give 2, 2 and 1. Together with five distinct names this shows
    // that no row was repeated or skipped.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{2, 2, 1}));
    EXPECT_EQ(seen.size(), 5u);
    // A finished stream stays finished, and closing it twice is allowed.
    EXPECT_FALSE(ok(stream.next_batch()));
    EXPECT_TRUE(stream.close());
    EXPECT_TRUE(stream.close());
  }
  // Exactly two full batches: one more statement finds nothing, then the stream ends.
  const std::vector<Value> four{Value(1)};
  auto exact = ok(RowStream::open(express_->engine().main_pool(), dialect(), sql, four, 2));
  EXPECT_EQ(ok(exact.next_batch())->size(), 2u);
  EXPECT_EQ(ok(exact.next_batch())->size(), 2u);
  EXPECT_FALSE(ok(exact.next_batch()));
  EXPECT_EQ(exact.rows_delivered(), 4u);
  EXPECT_TRUE(exact.close());
  // The batch size of 0 is out of the ordinary too, but the error reported is the one for the key
  // name.
  EXPECT_EQ(fails(RowStream::open(express_->engine().main_pool(), dialect(), sql, params, 0, "id; DROP")).kind(),
            ErrorKind::InvalidIdentifier);
  // A second statement in the caller's text is refused, never run.
  auto two = RowStream::open(express_->engine().main_pool(), dialect(),
                             fmt::format("SELECT id FROM {}; DELETE FROM {}", tables_.back(), tables_.back()), {}, 2);
  // The refusal may come on opening or on the first batch, depending on the driver, so both are
  // accepted. The count of 5 at the end shows that the DELETE did not run.
  if (two) {
    EXPECT_FALSE(two->next_batch());
  }
  EXPECT_EQ(ok(express_->count("Person")), 5);
}

// The driver's batches for callers that convert cells themselves (PostgreSQL reads the next
// batch ahead), binary cells decoded as bytes as raw statements decode them, and a keyset
// key looked up by its exact name.
TEST_P(ExpressSuite, RowStreamRowsBytesAndTheExactKeyName) {
  // Gets its name from table() although no model is involved, so that the suite drops this
  // hand-made table as well.
  const std::string t = table("blobs");
  const std::string blob = dialect() == Dialect::Postgres ? "BYTEA" : "BLOB";
  ASSERT_TRUE(engine_->execute_statement(fmt::format("CREATE TABLE {} (id INTEGER PRIMARY KEY, b {})", t, blob)));
  // Includes a zero byte and 0xff, which is not valid UTF-8, so a cell handled as text would not
  // come back equal.
  const std::vector<std::uint8_t> bytes{0x00, 0xff, 0x7f};
  for (int i = 1; i <= 5; ++i) {
    ok(engine_->execute_raw(fmt::format("INSERT INTO {} (id, b) VALUES (?, ?)", t),
                            std::vector<Value>{Value(i), Value::from_bytes(bytes)}));
  }
  const std::string sql = fmt::format("SELECT id, b FROM {} ORDER BY id", t);
  auto raw = ok(RowStream::open(*engine_, sql, {}, 2));
  std::vector<std::size_t> sizes;
  sql::Rows spent;
  for (;;) {
    // The previous batch is handed back on each call, so anything needed from it must be read
    // before. The first call passes an empty one.
    auto rows = ok(raw.next_rows(std::move(spent)));
    if (!rows) break;
    sizes.push_back(rows->size());
    spent = std::move(*rows);
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{2, 2, 1}));
  EXPECT_EQ(raw.rows_delivered(), 5u);
  EXPECT_TRUE(raw.close());

  // A batch size above the row count gives all five rows at once.
  auto decoded = ok(RowStream::open(*engine_, sql, {}, 10));
  const auto batch = ok(decoded.next_batch());
  ASSERT_TRUE(batch && batch->size() == 5);
  EXPECT_EQ(*batch->front().get("b"), Value::from_bytes(bytes));
  EXPECT_EQ(*batch->front().get("b"), *ok(engine_->execute_raw(sql, {})).front().get("b"));
  EXPECT_TRUE(decoded.close());

  if (dialect() != Dialect::Postgres) {  // PostgreSQL pages with its cursor, not by the key
    // The result column is "id" and the key is "ID". Opening succeeds, because the name is looked
    // up in the rows, and the first batch fails.
    auto keyset = ok(RowStream::open(*engine_, fmt::format("SELECT id FROM {}", t), {}, 2, "ID"));
    const auto missing = fails(keyset.next_batch());
    EXPECT_EQ(missing.kind(), ErrorKind::QueryBuild);
    // The message gives the length of the name, 2 for "ID", and not the name itself.
    EXPECT_TRUE(missing.display().starts_with("query build error: keyset stream key column (len=2+h=")) << missing.display();
    EXPECT_FALSE(ok(keyset.next_batch()));  // ended, never the same batch again
    EXPECT_TRUE(keyset.close());
  }
}

TEST_P(ExpressSuite, HealthCheckComparesModelsWithTheSchema) {
  add_people();
  auto ghost = must(ModelDefinition::try_new("Ghost", table("ghost")));
  ghost = must(std::move(ghost).field("id", K::Integer, {.primary_key = true}));
  // Registered without creating its table, which is the mismatch the report has to find.
  ASSERT_TRUE(express_->register_model(ghost));
  // A model field the table lacks.
  auto partial = must(ModelDefinition::try_new("Partial", tables_.front()));
  partial = must(std::move(partial).field("id", K::Integer, {.primary_key = true}));
  partial = must(std::move(partial).field("missing_col", K::Text));
  ASSERT_TRUE(express_->register_model(partial));
  const HealthReport report = ok(health_check(*express_));
  EXPECT_TRUE(report.connected);
  // The report follows the order of registration: Person, Ghost, Partial.
  ASSERT_EQ(report.tables.size(), 3u);
  EXPECT_TRUE(report.tables[0].exists);
  EXPECT_EQ(report.tables[0].row_count, 0);
  EXPECT_TRUE(report.tables[0].issues.empty());
  EXPECT_FALSE(report.tables[1].exists);
  // The count is absent for a missing table, which sets it apart from the 0 of an empty one.
  EXPECT_FALSE(report.tables[1].row_count);
  // The last name in tables_ is still Ghost's, because Partial reused an existing one and
  // requested none.
  EXPECT_EQ(report.tables[1].issues,
            (std::vector<std::string>{fmt::format("table '{}' for model 'Ghost' does not exist in the database",
                                                  tables_.back())}));
  EXPECT_EQ(report.tables[2].issues,
            (std::vector<std::string>{"model field 'missing_col' not found in database table"}));
}

// Runs every test above once per entry of kTargets, with the target's name in the test name.
INSTANTIATE_TEST_SUITE_P(Dialects, ExpressSuite, ::testing::ValuesIn(kTargets), testing::target_name);

}  // namespace
}  // namespace rudivir::dudirar_evuvozaz
