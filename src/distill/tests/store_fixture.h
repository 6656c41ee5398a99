// The store fixture of the distiller's tests: a SQLite file or a PostgreSQL schema per
// test with the provenance models registered, and deterministic distillers over it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/json.h"
#include "distill/distiller.h"
#include "dudirar_evuvozaz/provenance_models.h"
#include "morvel/llm/distill.h"
#include "test_support/sql_test_database.h"
#include "zelk/engine.h"
#include "zelk/org_definition.h"

namespace rudivir::distill::store_test {

namespace dz = dudirar_evuvozaz;
using test_support::SqlTarget;

// Builds a minimal organisation, one department whose single role is also its head, and adapts its
// engine to the interface that the confirm ledger takes.
inline std::shared_ptr<const LedgerGovernance> zelk_governance() {
  zelk::RoleConfig head;
  head.id = "head";
  head.name = "Head";
  auto engine = zelk::ZelkGovernanceEngine::create(zelk::OrgDefinition{"o", "Org", {{"d", "Dept", "head", {}, {head}, {}}}});
  return zelk_ledger_governance(*engine);
}

// One document reply: clusters of (description, anchor, spans).
inline std::string reply(std::vector<std::tuple<std::string, std::string, std::vector<std::pair<int, int>>>> clusters) {
  // For example, one cluster (`A`, `B`, {{0, 5}}) gives
  // {"clusters":[{"description":"A","anchor":"B","chunks":[{"start":0,"end":5}]}]}. An empty list
  // gives an empty clusters array.
  std::string out = R"({"clusters":[)";
  for (std::size_t i = 0; i < clusters.size(); ++i) {
    const auto& [d, a, spans] = clusters[i];
    if (i) out += ',';
    // Both strings go through the JSON writer, so a test may use quotes or backslashes in them.
    out += R"({"description":)" + core::to_json(core::Value(d)) + R"(,"anchor":)" + core::to_json(core::Value(a)) +
           R"(,"chunks":[)";
    for (std::size_t j = 0; j < spans.size(); ++j) {
      if (j) out += ',';
      // Doubled braces are fmt's escape for a literal brace; the single pairs are the
      // placeholders.
      out += fmt::format(R"({{"start":{},"end":{}}})", spans[j].first, spans[j].second);
    }
    out += "]}";
  }
  return out + "]}";
}

// The text is eleven ASCII characters, so byte and character offsets agree when a test picks spans
// over it.
inline const SourceDoc kGuide{"guide.md", "docs/guide.md", "Hello world"};

// SetUp opens the database first and then a store on its URL; make, row and count all rely on that
// store. Each test runs once per SQL target it is instantiated with.
class DistillStoreTest : public ::testing::TestWithParam<SqlTarget> {
 protected:
  void SetUp() override {
    db_ = test_support::TestDatabase::open(GetParam(), {.open_pool = false});
    // Returning here leaves the store empty. gtest skips the test body but still runs TearDown,
    // which is why TearDown checks the store before closing it.
    if (!db_) return test_support::skip_unavailable("PostgreSQL");
    store_ = open_store();
    ASSERT_TRUE(store_);
  }

  // A store handle on the test's database, the provenance models registered and migrated.
  std::optional<dz::Express> open_store() {
    auto store = dz::Express::connect(db_->url(), true);
    EXPECT_TRUE(store) << store.error().display();
    if (!store) return std::nullopt;
    // Any model that fails to register ends the attempt, so a caller gets either a store with all
    // the models or nothing.
    for (auto& model : dz::provenance_model_definitions()) {
      auto ok = store->register_model(std::move(model));
      EXPECT_TRUE(ok) << ok.error().display();
      if (!ok) return std::nullopt;
    }
    return std::move(*store);
  }
  void TearDown() override {
    if (store_) store_->close();
  }

  // The mock is handed back next to the distiller so that a test can still reach it after
  // composition.
  struct Built {
    std::shared_ptr<morvel::MockLlmProvider> mock;
    std::shared_ptr<GovernedDistiller> distiller;
  };

  // A deterministic distiller: the mock answers the pass; the embedding client has no
  // credentials.
  Built make(std::vector<std::string> replies, DistillerOptions options = default_options(),
             std::shared_ptr<const morvel::LlmClient> embed_client = nullptr,
             morvel::EmbedRequest embed = {}) {
    auto mock = std::make_shared<morvel::MockLlmProvider>();
    for (auto& r : replies) mock->add_response(std::move(r));
    PassContext pass{std::make_shared<morvel::LlmClient>(morvel::LlmClient::with_mock(mock)), "mock-distill"};
    // The tenant and space given here are used again for the read side and the composition below,
    // so that what is written can be found by later reads.
    auto write = make_write_side(*store_, pass, tenant, space);
    EXPECT_TRUE(write);
    if (!embed_client) embed_client = std::make_shared<morvel::LlmClient>();
    ReadSide read{std::move(embed_client), space, std::move(embed)};
    // Each call creates its own ledger, so two distillers built by one test share the store but
    // not the ledger object.
    auto ledger = std::make_shared<ConfirmLedger>(*governance::Address::parse("D1-R1"), zelk_governance());
    auto composed = GovernedDistiller::compose(std::move(*write), std::move(read), ledger, tenant, std::move(options));
    EXPECT_TRUE(composed) << composed.error().fmt();
    return {mock, *composed};
  }

  static DistillerOptions default_options() {
    DistillerOptions o;
    o.distill_session = "s";
    o.clearance = {ClassificationLevel::TopSecret};
    return o;
  }

  // Empty means either no such row or a failed read; only the failed read also records a test
  // failure.
  std::optional<core::ValueMap> row(std::string_view model, std::string_view id) {
    auto r = store_->read_with_tenant(model, core::Value(id), tenant);
    EXPECT_TRUE(r) << r.error().display();
    return r ? *r : std::nullopt;
  }
  // A failed count returns -1, which no real count can equal, so the caller's comparison fails
  // too.
  std::int64_t count(std::string_view model) {
    auto n = store_->count_with_tenant(model, tenant);
    EXPECT_TRUE(n) << n.error().display();
    return n ? *n : -1;
  }

  // The tenant and space are read at call time, so a test that changes them affects only later
  // calls.
  std::string tenant = "acme";
  std::string space = "distill-v1";
  // Declared before the store so that it is destroyed after it.
  std::shared_ptr<test_support::TestDatabase> db_;
  std::optional<dz::Express> store_;
};

}  // namespace rudivir::distill::store_test
