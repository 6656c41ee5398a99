// The generated model nodes, registered in a node registry and run inside workflows by the
// runtime, on each dialect: single-record and bulk operations, tenant isolation under
// hostile inputs, and registration.
#include <cctype>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/log.h"
#include "core/node_registry.h"
#include "core/workflow_builder.h"
#include "dudirar_evuvozaz/identifier.h"
#include "dudirar_evuvozaz/nodes/model_nodes.h"
#include "dudirar_evuvozaz/tenancy.h"
#include "dudirar_evuvozaz/tests/dialect_targets.h"
#include "runtime/runtime.h"

namespace rudivir::dudirar_evuvozaz {
namespace {

using core::Value;
using core::ValueMap;
using K = FieldType::Kind;
using testing::json;
using testing::must;

// The text must be a JSON object, since the unchecked accessor does not report any other kind.
ValueMap object(std::string_view text) { return json(text).object_unchecked(); }

// Keeps one registry and one runtime per test. A test defines its models with item_model, calls
// register_all to turn them into node types, then runs single nodes through run or ok and checks
// rows directly with scalar.
class ModelNodes : public testing::DialectSuite {
 protected:
  void SetUp() override {
    DialectSuite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The runtime gets the same registry that run builds workflows against. It is still empty here
    // and is filled by register_all later in the test.
    auto rt = runtime::Runtime::create({}, registry_);
    ASSERT_TRUE(rt.has_value());
    runtime_ = *rt;
  }

  // id, name, qty; soft delete. Multi-tenant on tenant_id when asked.
  std::shared_ptr<const ModelDefinition> item_model(std::string name, bool tenant,
                                                    std::string tenant_column = "tenant_id") {
    // The table name comes from the model name in lower case, so "Part" lives in the table that
    // tests spell as prefix_ + "part".
    std::string lower = name;
    // std::tolower takes an int that must fit an unsigned char or be EOF; a negative char would be
    // outside its range, hence the inner cast.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto m = must(ModelDefinition::try_new(name, table(lower)));
    m = must(std::move(m).field("id", K::Integer, {.primary_key = true}));
    m = must(std::move(m).field("name", K::Text, {.required = true}));
    m = must(std::move(m).field("qty", K::Integer, {.nullable = true}));
    m = must(std::move(m).field("active", K::Boolean, {.nullable = true}));
    if (tenant) {
      // The column has to be part of the model before multi_tenant_on can name it.
      m = must(std::move(m).field(tenant_column, K::Text, {}));
      m = must(std::move(m).multi_tenant_on(tenant_column));
    }
    // Deletes then only mark rows, which is why a deleted row can still be read when
    // include_deleted is set.
    m = std::move(m).soft_delete();
    EXPECT_TRUE(engine_->create_table(engine_->bind_model(m)));
    auto ok = engine_->register_model(m);
    EXPECT_TRUE(ok) << (ok ? "" : ok.error().display());
    auto out = engine_->registered_model(name);
    EXPECT_TRUE(out);
    return out;
  }

  // Registers nodes for the models the engine knows at this moment, so it must follow the model
  // definitions. One call per test is enough: a second would be refused because the type names are
  // taken.
  void register_all() {
    for (const auto& outcome : register_nodes(*engine_, *registry_)) {
      EXPECT_FALSE(outcome.error) << outcome.model << ": " << *outcome.error;
    }
  }

  // One node of that type, its inputs as configuration, the workflow inputs as given.
  std::expected<ValueMap, std::string> run(std::string_view type, ValueMap config, ValueMap workflow_inputs = {}) {
    // Builds a workflow of a single node named "n" and returns that node's outputs.
    core::WorkflowBuilder b;
    b.add_node(type, "n", std::move(config));
    auto wf = std::move(b).build(*registry_);
    // The prefix keeps errors found while building apart from those raised while running.
    if (!wf) return std::unexpected("build: " + wf.error().message());
    auto result = runtime_->execute_blocking(*wf, std::move(workflow_inputs));
    // The runtime wraps a node's error in one of its own. The inner message is preferred, so tests
    // can compare the node's exact text; the outer one serves when there is no inner message.
    if (!result) return std::unexpected(result.error().source_message().value_or(result.error().message()));
    return result->results.at("n");
  }

  // For runs expected to succeed: a failure is recorded with its message and an empty map is
  // returned. Tests that expect an error call run instead.
  ValueMap ok(std::string_view type, std::string_view config, ValueMap workflow_inputs = {}) {
    auto r = run(type, object(config), std::move(workflow_inputs));
    EXPECT_TRUE(r) << type << ": " << (r ? "" : r.error());
    return r ? std::move(*r) : ValueMap{};
  }

  // The tenant travels as a workflow input under a reserved key, separate from the node's own
  // configuration, where a caller may also write a tenant column.
  static ValueMap tenant(std::string_view id) { return ValueMap{{"__tenant_id__", Value(id)}}; }

  std::shared_ptr<core::NodeRegistry> registry_ = std::make_shared<core::NodeRegistry>();
  std::shared_ptr<runtime::Runtime> runtime_;
};

// Follows three rows, bolt, nut and washer, through the single-record nodes. Later numbers depend
// on earlier steps: bolt gets quantity 7 and nut 11, washer has none, and bolt is then deleted.
TEST_P(ModelNodes, SingleRecordOperationsInsideWorkflows) {
  item_model("Item", false);
  register_all();
  auto created = ok("CreateItem", R"({"name": "bolt", "qty": 3, "active": true})");
  ASSERT_TRUE(created.get("id") && created.get("id")->is_integer());
  const Value id = *created.get("id");
  EXPECT_EQ(*created.get("record")->as_object()->get("name"), Value("bolt"));
  EXPECT_EQ(*created.get("record")->as_object()->get("active"), Value(true));
  ok("CreateItem", R"({"name": "nut", "qty": 10})");

  // Create -> Read wired by the key output.
  core::WorkflowBuilder b;
  b.add_node("CreateItem", "make", object(R"({"name": "washer"})"));
  b.add_node("ReadItem", "get", {});
  // The key output of the first node becomes the id input of the second, so "get" needs no
  // configuration and runs after "make".
  b.connect("make", "id", "get", "id");
  auto wf = std::move(b).build(*registry_);
  ASSERT_TRUE(wf);
  auto chained = runtime_->execute_blocking(*wf, {});
  ASSERT_TRUE(chained) << chained.error().message();
  EXPECT_EQ(*chained->results.at("get").get("found"), Value(true));
  EXPECT_EQ(*chained->results.at("get").get("record")->as_object()->get("name"), Value("washer"));

  // Without a "fields" object the loose inputs beside the key are taken as the fields to change,
  // here qty.
  ValueMap by_key{{"id", id}, {"qty", Value(7)}};
  EXPECT_EQ(*run("UpdateItem", by_key)->get("updated_count"), Value(1));
  // A key alone leaves nothing to change, which is an error and not an update of zero rows.
  auto missing_fields = run("UpdateItem", ValueMap{{"id", id}});
  EXPECT_EQ(missing_fields.error(), "missing required input: fields");
  auto bad_fields = run("UpdateItem", object(R"({"filter": {"name": "nut"}, "fields": 5})"));
  EXPECT_EQ(bad_fields.error(), "node execution failed: update: 'fields' must be an object, got Integer(5)");
  // No row has id 999, yet one row is updated: when a filter is given, the filter picks the rows
  // and the id is ignored.
  EXPECT_EQ(*ok("UpdateItem", R"({"filter": {"name": "nut"}, "fields": {"qty": 11}, "id": 999})").get("updated_count"),
            Value(1));

  // Bolt with 7 and nut with 11 match, washer has no quantity. The total of 2 counts the matches,
  // while the count of 1 is what the limit let through; ascending order puts 7 first.
  auto listed = ok("ListItem", R"({"filter": {"qty": {"$gte": 7}}, "order_by": "qty", "limit": 1})");
  EXPECT_EQ(*listed.get("count"), Value(1));
  EXPECT_EQ(*listed.get("total"), Value(2));
  EXPECT_EQ(*listed.get("records")->array_unchecked()[0].as_object()->get("qty"), Value(7));
  EXPECT_NE(run("ListItem", object(R"({"limit": -1})")).error().find("LIMIT must be non-negative"), std::string::npos);

  // Here the id wins over the filter, the reverse of the update above. The reads that follow show
  // that bolt, the row with this id, is the one deleted.
  auto deleted = run("DeleteItem", ValueMap{{"id", id}, {"filter", json(R"({"name": "nut"})")}});
  EXPECT_EQ(*deleted->get("deleted_count"), Value(1));
  EXPECT_EQ(*deleted->get("soft_deleted"), Value(true));
  // The text "true" is not the boolean true, so the deleted row stays hidden; the next read passes
  // a real boolean and finds it.
  auto gone = run("ReadItem", ValueMap{{"id", id}, {"include_deleted", Value("true")}});
  EXPECT_EQ(*gone->get("found"), Value(false));
  EXPECT_EQ(*run("ReadItem", ValueMap{{"id", id}, {"include_deleted", Value(true)}})->get("found"), Value(true));
  // Three rows were created and one is marked deleted, so nut and washer remain.
  EXPECT_EQ(*ok("CountItem", "{}").get("count"), Value(2));
  EXPECT_EQ(run("DeleteItem", {}).error(), "missing required input: id or filter");

  // The key decides between insert and update: 500 is new the first time and taken the second,
  // when only the name changes.
  auto fresh = run("UpsertItem", ValueMap{{"id", Value(500)}, {"name", Value("gear")}});
  EXPECT_EQ(*fresh->get("created"), Value(true));
  auto again = run("UpsertItem", ValueMap{{"id", Value(500)}, {"name", Value("cog")}});
  EXPECT_EQ(*again->get("created"), Value(false));
  EXPECT_EQ(*again->get("record")->as_object()->get("name"), Value("cog"));
  // The position is compared, not just the presence: exactly 42 characters must come before
  // "unknown column".
  EXPECT_EQ(run("CreateItem", object(R"({"name": "x", "colour": "red"})")).error().find("unknown column"), 42u);
}

// Shows that a bulk node writes everything or nothing, and which input wins when several are
// given. The rows are p0 to p2499 with qty equal to the number, so the expected counts can be
// worked out by hand.
TEST_P(ModelNodes, BulkOperationsCommitOrRollBackWhole) {
  item_model("Part", false);
  register_all();
  core::ValueArray items;
  for (int i = 0; i < 2500; ++i) items.push_back(json(fmt::format(R"({{"name": "p{}", "qty": {}}})", i, i)));
  auto created = run("BulkCreatePart", ValueMap{{"records", Value(items)}});
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(*created->get("created_count"), Value(2500));
  // The reference points into created, which therefore has to stay alive for the key lookups
  // further down.
  const auto& records = created->get("records")->array_unchecked();
  ASSERT_EQ(records.size(), 2500u);
  EXPECT_EQ(*records.front().as_object()->get("name"), Value("p2499"));  // highest key first
  {
    core::ScopedLogCapture capture(core::LogLevel::Info);
    // An empty list is a success that writes nothing, and it logs no completion event either.
    EXPECT_EQ(*ok("BulkCreatePart", R"({"items": []})").get("created_count"), Value(0));
    EXPECT_TRUE(capture.sink().events_named("vuzuvozu.bulk.complete").empty());
    // Filters that match fewer rows than there are items are a partial failure, still a success.
    auto few = ok("BulkUpdatePart", R"({"items": [{"filter": {"name": "p7"}, "fields": {"qty": 7}},
                                                  {"filter": {"name": "nobody"}, "fields": {"qty": 1}}]})");
    EXPECT_EQ(*few.get("updated_count"), Value(1));
    const auto partial = capture.sink().events_named("vuzuvozu.bulk.partial_failure");
    ASSERT_EQ(partial.size(), 1u);
    // Two items but one updated row make a shortfall of 1. No statement failed, so there is no
    // error text to report.
    EXPECT_EQ(partial[0].field("failed"), "1");
    EXPECT_EQ(partial[0].field("first_error"), "unknown");
  }
  // "items" is looked at first, and a value that is not a list counts as missing. The usable
  // "records" beside it is not taken as a replacement.
  EXPECT_EQ(run("BulkCreatePart", object(R"({"items": 5, "records": [{"name": "a"}]})")).error(),
            "missing required input: items");

  auto partial = run("BulkUpdatePart", object(R"({"items": [
      {"filter": {"name": "p1"}, "fields": {"qty": -1}},
      {"filter": {"name": "p2"}, "fields": {"qty": -1}},
      {"filter": {"name": "p3"}}]})"));
  EXPECT_EQ(partial.error(),
            "invalid input 'items': expected object with 'fields' key, got object without 'fields'");
  // The first two items were valid, but the third lacks "fields", so neither of their changes may
  // be found in the table.
  EXPECT_EQ(scalar(fmt::format("SELECT COUNT(*) AS n FROM {} WHERE qty = -1", prefix_ + "part")), 0);
  // One item can change many rows: quantities 0 to 9 are below 10, which makes ten. The count is
  // of rows, not items.
  auto updated = ok("BulkUpdatePart", R"({"items": [{"filter": {"qty": {"$lt": 10}}, "fields": {"active": false}}]})");
  EXPECT_EQ(*updated.get("updated_count"), Value(10));

  // The list runs from highest key to lowest, so its last two entries are the first two rows
  // created.
  auto first = records.back().as_object()->get("id");
  auto second = records[records.size() - 2].as_object()->get("id");
  // The ids win over the filter. Both together would match no row, and either one would match
  // three, but exactly the two listed rows are deleted.
  ValueMap by_ids{{"ids", Value(core::ValueArray{*first, *second})}, {"filter", json(R"({"qty": 2000})")}};
  EXPECT_EQ(*run("BulkDeletePart", by_ids)->get("deleted_count"), Value(2));
  // An empty id list deletes nothing; it is not read as "no restriction".
  EXPECT_EQ(*ok("BulkDeletePart", R"({"ids": []})").get("deleted_count"), Value(0));

  // One item for each path: a key that exists is updated, a key not yet in the table is inserted
  // with that key, and an item without a key is inserted under a generated one. That gives 2
  // created and 1 updated.
  ValueMap upserts{{"items", Value(core::ValueArray{
                                 json(fmt::format(R"({{"id": {}, "name": "renamed"}})", records[5].as_object()->get("id")->integer_unchecked())),
                                 json(R"({"id": 90001, "name": "new"})"), json(R"({"name": "keyless"})")})}};
  auto up = run("BulkUpsertPart", upserts);
  ASSERT_TRUE(up) << up.error();
  EXPECT_EQ(*up->get("created_count"), Value(2));
  EXPECT_EQ(*up->get("updated_count"), Value(1));
  EXPECT_EQ(up->get("records")->array_unchecked().size(), 3u);
}

// Tenant isolation holds whatever the workflow supplies.
TEST_P(ModelNodes, TenantIsolationUnderHostileInputs) {
  item_model("Doc", true);
  register_all();
  // Holds SQL text on purpose. It must travel as a plain value, so the row created under it can be
  // found again under the same tenant.
  const std::string a = "acme:eu;DROP TABLE x; --";
  const std::string b = "beta";
  auto mine = ok("CreateDoc", R"({"name": "a1"})", tenant(a));
  // The configuration claims tenant a while the workflow runs as b. The workflow's tenant wins, as
  // the count of rows stored under 'beta' confirms below.
  auto theirs = ok("CreateDoc", R"({"name": "b1", "tenant_id": "acme:eu;DROP TABLE x; --"})", tenant(b));
  EXPECT_EQ(mine.get("record")->as_object()->get("tenant_id"), nullptr);  // the tenant column is not returned
  const Value their_id = *theirs.get("id");
  EXPECT_EQ(scalar(fmt::format("SELECT COUNT(*) AS n FROM {}doc WHERE tenant_id = 'beta'", prefix_)), 1);

  EXPECT_EQ(*ok("ListDoc", "{}", tenant(a)).get("total"), Value(1));
  // Reading, updating or deleting another tenant's row gives the same answer as a row that does
  // not exist: not found, or a count of 0, but no error.
  EXPECT_EQ(*run("ReadDoc", ValueMap{{"id", their_id}}, tenant(a))->get("found"), Value(false));
  EXPECT_EQ(*run("UpdateDoc", ValueMap{{"id", their_id}, {"name", Value("stolen")}}, tenant(a))->get("updated_count"),
            Value(0));
  EXPECT_EQ(*run("DeleteDoc", ValueMap{{"id", their_id}}, tenant(a))->get("deleted_count"), Value(0));
  EXPECT_EQ(*ok("BulkDeleteDoc", R"({"filter": {"name": "b1"}})", tenant(a)).get("deleted_count"), Value(0));
  // An upsert cannot report zero rows quietly. The key is already taken by the other tenant, so
  // reading the row back within tenant a finds nothing, and that becomes an error.
  auto upsert = run("UpsertDoc", ValueMap{{"id", their_id}, {"name", Value("stolen")}}, tenant(a));
  ASSERT_FALSE(upsert);
  EXPECT_NE(upsert.error().find("the tenant-scoped read-back matched no row"), std::string::npos) << upsert.error();
  // The first item is acceptable by itself and the second hits the other tenant's key. Row 777
  // must then be gone too, since the batch stands or falls as a whole.
  auto bulk = run("BulkUpsertDoc",
                  ValueMap{{"items", Value(core::ValueArray{json(R"({"id": 777, "name": "ok"})"),
                                                            Value(ValueMap{{"id", their_id}, {"name", Value("x")}})})}},
                  tenant(a));
  ASSERT_FALSE(bulk);
  EXPECT_NE(bulk.error().find("the conflict guard refused the write"), std::string::npos) << bulk.error();
  EXPECT_EQ(scalar(fmt::format("SELECT COUNT(*) AS n FROM {}doc WHERE id = 777", prefix_)), 0);  // rolled back
  EXPECT_EQ(scalar(fmt::format("SELECT COUNT(*) AS n FROM {}doc WHERE name = 'b1'", prefix_)), 1);

  // One refused listing: the node's configuration, the workflow inputs and a part of the expected
  // message.
  struct Hostile {
    const char* what;
    ValueMap config;
    ValueMap workflow;
    const char* error_part;
  };
  // Two cases have an empty message part, which is found in any text, so for them the test asks
  // only that the run fails. In the others the wording shows which check refused the run.
  const Hostile cases[] = {
      {"no tenant", object("{}"), {}, "unscoped node refused: `List` applies no tenant predicate and model Doc"},
      {"numeric tenant", object("{}"), ValueMap{{"__tenant_id__", Value(5)}}, "unscoped node refused"},
      {"filter names another tenant", object(R"({"filter": {"tenant_id": "beta"}})"), tenant(a),
       "conflicts with the resolved tenant scope"},
      {"filter column with a comment", object(R"({"filter": {"name\" --": "x"}})"), tenant(a), ""},
      {"order_by with a statement", object(R"({"order_by": "id; DELETE FROM x"})"), tenant(a), ""},
      {"filter widens the tenant", object(R"({"filter": {"tenant_id": {"$ne": "x"}}})"), tenant(a),
       "conflicts with the resolved tenant scope"},
      {"another tenant column", object("{}"), ValueMap{{"__tenant_id__", Value(a)}, {"__tenant_column__", Value("name")}},
       "tenant column mismatch for model 'Doc'"},
      {"bypass without authority", object(R"({"filter": {"tenant_id": "beta"}})"),
       ValueMap{{"__tenant_id__", Value(a)}, {"__tenant_bypass__", Value(true)}},
       "conflicts with the resolved tenant scope"},
  };
  for (const auto& c : cases) {
    auto r = run("ListDoc", c.config, c.workflow);
    ASSERT_FALSE(r) << c.what;
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.what << ": " << r.error();
  }
  // An unusable column name falls back to the default, which this model uses.
  auto fallback = run("ListDoc", {}, ValueMap{{"__tenant_id__", Value(a)}, {"__tenant_column__", Value("x; --")}});
  // Exactly the one row of tenant a: the scope stayed in force although the column name was
  // unusable.
  EXPECT_EQ(*fallback->get("total"), Value(1));

}

// Reads of a row-classified model see only the rows at or below the caller's clearance
// (none installed: Public); writes that cannot carry a classification are refused.
TEST_P(ModelNodes, RowClassifiedModels) {
  auto m = must(ModelDefinition::try_new("Secret", table("secret")));
  m = must(std::move(m).field("id", K::Integer, {.primary_key = true}));
  m = must(std::move(m).field("name", K::Text, {}));
  // Holds each row's level as a number; row_classified below marks the model so that reads compare
  // it with the caller's clearance.
  m = must(std::move(m).field("classification_level", K::Integer, {}));
  m = std::move(m).row_classified();
  ASSERT_TRUE(engine_->create_table(engine_->bind_model(m)));
  ASSERT_TRUE(engine_->register_model(m));
  register_all();
  // Rows go in by raw SQL because the create nodes refuse this model, as the loop further down
  // checks. Level 0 is visible without an installed clearance, level 3 is not.
  for (auto [name, level] : {std::pair{"open", 0}, {"closed", 3}}) {
    ASSERT_TRUE(engine_->execute_raw(fmt::format("INSERT INTO {} (name, classification_level) VALUES ('{}', {})",
                                                 prefix_ + "secret", name, level),
                                     {}));
  }
  EXPECT_EQ(*ok("CountSecret", "{}").get("count"), Value(1));
  auto listed = ok("ListSecret", "{}");
  // The total leaves out the hidden row as well, so a caller does not learn from it that more rows
  // exist.
  EXPECT_EQ(*listed.get("total"), Value(1));
  EXPECT_EQ(*listed.get("records")->array_unchecked()[0].as_object()->get("name"), Value("open"));
  for (const char* type : {"CreateSecret", "BulkCreateSecret", "UpsertSecret"}) {
    // One configuration serves all three node types: it holds a name and key for the single-record
    // nodes and a list for the bulk one.
    auto r = run(type, object(R"({"name": "x", "items": [{"name": "x"}], "id": 99})"));
    ASSERT_FALSE(r) << type;
    EXPECT_NE(r.error().find("row classification required: model Secret is row-classified"), std::string::npos)
        << r.error();
  }
  // Raw SQL sees both rows whatever their level, so 2 means that none of the refused writes left a
  // row behind.
  EXPECT_EQ(scalar(fmt::format("SELECT COUNT(*) AS n FROM {}secret", prefix_)), 2);
}

// Text keys the caller supplies, and PostgreSQL's native column types.
TEST_P(ModelNodes, UuidKeysAndNativeTypes) {
  VuzuvozuConfig config;
  config.pg_type_mode = kPgNative;
  // Replaces the fixture's engine with one that uses the native type mode. The new one must be
  // open before the old one is closed, and the swap has to come before the table is created and
  // the nodes are registered.
  auto native = open(std::move(config));
  ASSERT_TRUE(native);
  engine_->close();
  engine_ = std::move(native);
  auto m = must(ModelDefinition::try_new("Ticket", table("ticket")));
  m = must(std::move(m).field("id", K::Uuid, {.primary_key = true}));
  m = must(std::move(m).field("meta", K::Json, {.nullable = true}));
  m = must(std::move(m).field("opened", K::Timestamp, {.nullable = true}));
  ASSERT_TRUE(engine_->create_table(engine_->bind_model(m)));
  ASSERT_TRUE(engine_->register_model(m));
  register_all();
  const std::string id = "7d444840-9dc0-11d1-b245-5ffdce74fad2";
  // The key is supplied by the caller, so it must come back unchanged in the output instead of a
  // generated one.
  auto created = run("CreateTicket", ValueMap{{"id", Value(id)}, {"meta", json(R"({"a": [1, 2]})")},
                                             {"opened", Value("2026-01-02 03:04:05")}});
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(*created->get("id"), Value(id));
  auto read = run("ReadTicket", ValueMap{{"id", Value(id)}});
  ASSERT_TRUE(read) << read.error();
  const auto& record = *read->get("record")->as_object();
  EXPECT_EQ(*record.get("id"), Value(id));
  // The JSON value comes back as a structure equal to the one sent, not as its text, whatever
  // column type the dialect stores it in.
  EXPECT_EQ(*record.get("meta"), json(R"({"a": [1, 2]})"));
  auto updated = run("UpdateTicket", ValueMap{{"id", Value(id)}, {"meta", json("{}")}});
  ASSERT_TRUE(updated) << updated.error();
  EXPECT_EQ(*updated->get("updated_count"), Value(1));
  EXPECT_EQ(*run("BulkDeleteTicket", ValueMap{{"ids", Value(core::ValueArray{Value(id)})}})->get("deleted_count"),
            Value(1));
}

// A model scoped on a column of its own name: runs that name no column, or an unusable
// one, scope on it; a run naming another column is refused.
TEST_P(ModelNodes, ScopesOnTheModelsOwnTenantColumn) {
  // Scopes on org_id where the other tests use tenant_id, which shows the column is taken from the
  // model and not fixed.
  item_model("Memo", true, "org_id");
  register_all();
  ok("CreateMemo", R"({"name": "m1"})", tenant("o1"));
  ok("CreateMemo", R"({"name": "m2"})", tenant("o2"));
  EXPECT_EQ(*ok("CountMemo", "{}", tenant("o1")).get("count"), Value(1));
  // "x-y" fails the identifier rule and is treated as if no column had been named, so the model's
  // own org_id applies and one row is counted.
  auto junk = run("CountMemo", {}, ValueMap{{"__tenant_id__", Value("o1")}, {"__tenant_column__", Value("x-y")}});
  EXPECT_EQ(*junk->get("count"), Value(1));
  auto own = run("CountMemo", {}, ValueMap{{"__tenant_id__", Value("o2")}, {"__tenant_column__", Value("org_id")}});
  EXPECT_EQ(*own->get("count"), Value(1));
  // This name is a valid identifier, so it counts as a real request for another column and is
  // refused, even though it is the usual default.
  auto other = run("CountMemo", {}, ValueMap{{"__tenant_id__", Value("o1")}, {"__tenant_column__", Value("tenant_id")}});
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().find("tenant column mismatch for model 'Memo'"), std::string::npos) << other.error();
}

INSTANTIATE_TEST_SUITE_P(Dialects, ModelNodes, ::testing::ValuesIn(testing::kTargets), testing::target_name);

// Looks at registration alone: one SQLite database in memory, a registry of its own and no
// runtime, so nothing here runs once per dialect.
class NodeRegistration : public ::testing::Test {
 protected:
  void SetUp() override {
    VuzuvozuConfig config;
    config.database_url = "sqlite::memory:";
    // Neither entry names a model that the tests add. They are there to provoke the warning about
    // policy entries without effect.
    config.classification_policy[{"Usr", "email"}] = PolicyEntry{};
    config.classification_policy[{"Ghost", "x"}] = PolicyEntry{};
    auto engine = Vuzuvozu::connect(std::move(config));
    ASSERT_TRUE(engine) << engine.error().display();
    engine_.emplace(std::move(*engine));
  }
  void TearDown() override {
    // The engine is missing when SetUp stopped at its assertion, so closing has to be conditional.
    if (engine_) engine_->close();
  }
  // Adds a model with a key of the given type and one plain timestamp field. Only the model is
  // registered with the engine; no table is created, as registering nodes needs none.
  void add(std::string name, FieldType key) {
    auto m = must(ModelDefinition::try_new(name, name + "_t"));
    m = must(std::move(m).field("id", key, {.primary_key = true}));
    m = must(std::move(m).field("created", K::Timestamp, {}));
    m = std::move(m).auto_timestamps();
    ASSERT_TRUE(engine_->register_model(std::move(m)));
  }
  std::optional<Vuzuvozu> engine_;
  core::NodeRegistry registry_;
};

// Each model brings one node type per operation. Checks the names, metadata and inputs of those
// types, then registers again to show that taken names are refused.
TEST_F(NodeRegistration, ElevenTypesPerModelAllOrNone) {
  add("User", K::Uuid);
  add("Order", K::Integer);
  core::ScopedLogCapture capture(core::LogLevel::Warn);
  const auto outcomes = register_nodes(*engine_, registry_);
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_FALSE(outcomes[0].error);
  // The policy names "Usr" (one letter short of "User") and "Ghost" (nothing close).
  const auto inert = capture.sink().events();
  ASSERT_FALSE(inert.empty());
  EXPECT_TRUE(inert[0].event.starts_with("vuzuvozu.classification.policy_entry_inert"));
  // Both policy entries are counted. The message gives fingerprints instead of the configured
  // names, and adds a suggestion only where a registered model is close.
  EXPECT_EQ(inert[0].field("unmatched_entries"), "2");
  EXPECT_EQ(inert[0].field("unmatched_models"),
            classified_fingerprint("Ghost") + ", " + classified_fingerprint("Usr") + " (did you mean User?)");
  const char* expected[] = {"CreateUser",     "ReadUser",       "UpdateUser",     "DeleteUser",
                            "ListUser",       "UpsertUser",     "CountUser",      "BulkCreateUser",
                            "BulkUpdateUser", "BulkDeleteUser", "BulkUpsertUser"};
  // The expected names are in the order of kNodeOperations, because the index picks the operation;
  // a new operation needs its name at the same place.
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(model_node_metadata(*engine_->registered_model("User"), kNodeOperations[i]).type_name, expected[i]);
    EXPECT_TRUE(registry_.get(expected[i])) << expected[i];
  }
  const auto* read = registry_.get("ReadUser");
  EXPECT_EQ(read->description, "Read a single User by primary key");
  EXPECT_EQ(read->category, "vuzuvozu");
  EXPECT_EQ(read->version, "0.1.0");
  EXPECT_EQ(read->author, "Rudivir Authors");
  EXPECT_EQ(read->tags, (std::vector<std::string>{"vuzuvozu", "database", "crud"}));
  EXPECT_EQ(read->inputs[0].param_type, core::ParamType(core::ParamType::Kind::String));  // a Uuid key
  EXPECT_TRUE(read->inputs[0].required);
  EXPECT_EQ(registry_.get("CreateUser")->inputs.size(), 1u);  // only "created": the rest is managed
  // An upsert takes the key as well as "created", since the key decides whether a row is inserted
  // or updated.
  EXPECT_EQ(registry_.get("UpsertUser")->inputs.size(), 2u);
  // Bulk types carry "bulk" in the place where single-record types have "crud".
  EXPECT_EQ(registry_.get("BulkDeleteOrder")->tags[2], "bulk");
  EXPECT_EQ(registry_.get("ReadOrder")->inputs[0].param_type, core::ParamType(core::ParamType::Kind::Integer));

  // Twice: every model refused, naming its first type.
  const auto again = register_nodes(*engine_, registry_);
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0].error, "node registration failed for model 'User': node type 'CreateUser' is already registered");
  EXPECT_EQ(again[1].error, "node registration failed for model 'Order': node type 'CreateOrder' is already registered");
}

// A single taken name must keep all of a model's types out, while other models are not affected.
TEST_F(NodeRegistration, PreexistingTypeRefusesTheWholeModel) {
  add("User", K::Integer);
  add("Order", K::Integer);
  core::NodeRegistry scratch;
  // Registering into an empty registry works, so the refusal further down comes from the foreign
  // type and not from the model.
  ASSERT_TRUE(register_model_nodes(scratch, engine_->registered_model("User"), *engine_));
  // Move one foreign "CountUser" factory into the registry under test.
  class Foreign final : public core::NodeFactory {
   public:
    // The test does not build a node from this factory; it only has to satisfy the interface and
    // occupy the name.
    std::expected<std::unique_ptr<core::Node>, core::NodeError> create(ValueMap) const override {
      return std::unexpected(core::NodeError::internal("unused"));
    }
    const core::NodeMetadata& metadata() const noexcept override { return md_; }
    core::NodeMetadata md_{.type_name = "CountUser"};
  };
  ASSERT_TRUE(registry_.register_factory(std::make_unique<Foreign>()));
  const auto outcomes = register_nodes(*engine_, registry_);
  EXPECT_EQ(outcomes[0].error, "node registration failed for model 'User': node type 'CountUser' is already registered");
  // CreateUser comes before CountUser in the order of operations and was free, yet it is absent,
  // so no part of the model was registered.
  EXPECT_FALSE(registry_.get("CreateUser"));
  EXPECT_FALSE(outcomes[1].error);
  EXPECT_TRUE(registry_.get("CreateOrder"));
}

// Reads the reserved workflow keys without an engine: which values give a tenant, which column
// names are usable, and that a request to bypass isolation has no effect.
TEST(TenantInputs, ReservedKeysAndBypass) {
  EXPECT_FALSE(tenant_context_from_inputs(ValueMap{{"__tenant_id__", Value(5)}}));
  // A column name may have up to 63 characters; at 64 it is unusable and the default takes over.
  // Both strings must outlive the table below, which keeps a pointer into the first.
  const std::string long63(63, 'c'), long64(64, 'c');
  struct Case {
    Value column;
    const char* expected;
  };
  const Case cases[] = {{Value(long63), long63.c_str()}, {Value(long64), "tenant_id"}, {Value("a-b"), "tenant_id"},
                        {Value("a b"), "tenant_id"},     {Value(7), "tenant_id"},    {Value("org"), "org"}};
  for (const auto& c : cases) {
    auto ctx = tenant_context_from_inputs(ValueMap{{"__tenant_id__", Value("t")}, {"__tenant_column__", c.column}});
    ASSERT_TRUE(ctx);
    EXPECT_EQ(ctx->column, c.expected);
  }
  // The text "true" does not set the flag; only the boolean is a candidate.
  auto bypass = tenant_context_from_inputs(ValueMap{{"__tenant_id__", Value("t")}, {"__tenant_bypass__", Value("true")}});
  EXPECT_FALSE(bypass->bypass);
  TenantContext ctx{"t", "tenant_id", true};
  EXPECT_FALSE(authorize_tenant_bypass(ctx));  // never granted: isolation stays in force
}

}  // namespace
}  // namespace rudivir::dudirar_evuvozaz

namespace rudivir::dudirar_evuvozaz {
namespace {

// Covers three engine duties apart from nodes: refusing models that collide with a derived one,
// looking up a field's classification, and marking a model whose schema change failed.
TEST_F(NodeRegistration, DerivedModelsPoisonAndClassificationLookup) {
  engine_->add_derived_model("Summary", "summaries");
  auto shadow = must(ModelDefinition::try_new("Summary", "other"));
  shadow = must(std::move(shadow).field("id", K::Integer, {.primary_key = true}));
  EXPECT_EQ(engine_->register_model(shadow).error().display(),
            "model definition error: model 'Summary' would shadow the registered derived model of the same name; give "
            "it a distinct name");
  // The model name is new, but its table differs from the derived one only in case. Table names
  // are compared without regard to case, while the message repeats the spelling given.
  auto same_table = must(ModelDefinition::try_new("Digest", "SUMMARIES"));
  same_table = must(std::move(same_table).field("id", K::Integer, {.primary_key = true}));
  EXPECT_EQ(engine_->register_model(same_table).error().display(),
            "model definition error: model 'Digest' would use table 'SUMMARIES', already used by derived model "
            "'Summary'; a refresh DROPs and re-creates that table");

  auto m = must(ModelDefinition::try_new("Card", "cards"));
  m = must(std::move(m).field("id", K::Integer, {.primary_key = true}));
  m = must(std::move(m).field("pan", K::Text, {.classification = DataClassification::PII}));
  m = must(std::move(m).field("label", K::Text, {}));
  ASSERT_TRUE(engine_->register_model(m));
  EXPECT_EQ(engine_->field_classification("Card", "pan"), DataClassification::PII);
  // A field without a classification, an unknown field and an unknown model all give the same
  // empty answer, so callers cannot tell them apart from this result.
  EXPECT_FALSE(engine_->field_classification("Card", "label"));
  EXPECT_FALSE(engine_->field_classification("Card", "missing"));
  EXPECT_FALSE(engine_->field_classification("Nobody", "pan"));

  EXPECT_FALSE(engine_->is_schema_poisoned("Card"));
  engine_->mark_schema_poisoned("Card");
  EXPECT_TRUE(engine_->is_schema_poisoned("Card"));
  const auto inner = VuzuvozuError::ddl_failed("boom", "CREATE TABLE cards (");
  const auto wrapped = auto_migrate_error("Card", inner);
  // The wrapper adds the model name and repeats the inner message, prefix included. The statement
  // is not part of the text; it is carried along and read with ddl_sql().
  EXPECT_EQ(wrapped.display(), "DDL failed: auto_migrate failed for model 'Card': DDL failed: boom");
  EXPECT_EQ(wrapped.ddl_sql(), "CREATE TABLE cards (");
  // An inner error that is not about DDL has no statement to pass on, so the result is empty.
  EXPECT_FALSE(auto_migrate_error("Card", VuzuvozuError::config("x")).ddl_sql());
}

}  // namespace
}  // namespace rudivir::dudirar_evuvozaz
