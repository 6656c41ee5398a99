// The write road of the governed distiller on a SQLite file and on the PostgreSQL of the
// services script (a schema per test): distill entry and staging, durable landing, the
// confirm paths and the read-back of what landed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <set>
#include <thread>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/async/block_on.h"
#include "core/async/blocking_pool.h"
#include "core/json.h"
#include "distill/distiller.h"
#include "distill/read_back.h"
#include "distill/tests/store_fixture.h"
#include "dudirar_evuvozaz/tests/provenance/earlier_key_tables.h"
#include "dudirar_evuvozaz/provenance_models.h"
#include "http/tests/queued_server.h"
#include "morvel/llm/distill.h"
#include "test_support/run.h"
#include "test_support/sql_test_database.h"
#include "zelk/engine.h"
#include "zelk/org_definition.h"

namespace rudivir::distill {
namespace {

namespace dz = dudirar_evuvozaz;
using test_support::run;
using test_support::SqlTarget;
using L = ClassificationLevel;

using namespace store_test;
using DistillerStore = DistillStoreTest;

TEST_P(DistillerStore, DistillNumbersAndStagesIngests) {
  auto b = make({"garbage", reply({{"Greeting", "§ Intro", {{0, 5}}}}), reply({{"Bad", "kp://x", {{0, 5}}}}),
                 reply({{"Bad", "guide.md:12", {{0, 5}}}}), reply({{"Bad", "", {{0, 5}}}}),
                 reply({{"World", "§ Intro", {{6, 11}}}})});
  auto& d = *b.distiller;
  // A failed pass uses no number.
  auto failed = run(d.distill({kGuide}, {}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().fmt(), "distillation pass failed: LLM response contained no JSON object");
  auto first = run(d.distill({kGuide}, {}));
  ASSERT_TRUE(first) << first.error().fmt();
  EXPECT_EQ(d.staged_ingest_ids(), (std::vector<std::string>{"s::ingest::0"}));
  // Refused anchors use their number and stage nothing.
  auto mesh = run(d.distill({kGuide}, {}));
  ASSERT_FALSE(mesh);
  EXPECT_TRUE(mesh.error().fmt().starts_with("distillation pass failed: accountability anchor `kp://x`: ")) << mesh.error().fmt();
  auto line = run(d.distill({kGuide}, {}));
  ASSERT_FALSE(line);
  EXPECT_TRUE(line.error().fmt().find("is a bare line number") != std::string::npos) << line.error().fmt();
  auto empty = run(d.distill({kGuide}, {}));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().fmt(), "distillation pass failed: accountability anchor ``: derives_from anchor is empty");
  auto next = run(d.distill({kGuide}, {}));
  ASSERT_TRUE(next);
  EXPECT_EQ(d.staged_ingest_ids(), (std::vector<std::string>{"s::ingest::0", "s::ingest::4"}));
  EXPECT_EQ(d.take_landing_plan("s::ingest::2").error().fmt(),
            "confirm-ledger: unknown ingest 's::ingest::2' (never staged)");
  // Staging writes no row.
  EXPECT_EQ(count("IndexEntry"), 0);
}

TEST_P(DistillerStore, PlanCarriesLabelsAndContent) {
  const SourceDoc two{"b.md", "", "Second doc"};
  auto plain = make({reply({{"Greeting", "§ Intro", {{0, 5}}}, {"World", "§ Intro", {{6, 11}}}}), reply({})});
  ASSERT_TRUE(run(plain.distiller->distill({kGuide}, {})));
  auto plan = *plain.distiller->take_landing_plan("s::ingest::0");
  ASSERT_EQ(plan.chunks.size(), 2u);
  EXPECT_EQ(plan.chunks[0].content, "Hello");
  EXPECT_EQ(plan.chunks[1].content, "world");
  EXPECT_EQ(plan.chunks[1].index_key, "guide.md::cluster::1");
  for (const auto& c : plan.chunks) EXPECT_EQ(c.sensitivity, "top_secret");
  ASSERT_EQ(plan.index_entries.size(), 2u);
  EXPECT_EQ(plan.index_entries[0].cascade_scope, "scoped");
  EXPECT_EQ(plan.index_entries[0].classification, "top_secret");
  EXPECT_EQ(plan.index_entries[0].owning_level, "build");
  // Two clusters naming one anchor: one anchor write with the chunks of both.
  ASSERT_EQ(plan.anchors.size(), 1u);
  EXPECT_EQ(plan.anchors[0].chunk_refs, (std::vector<std::string>{"guide.md::distilled::0::0", "guide.md::distilled::1::0"}));
  EXPECT_EQ(plan.tenant, "acme");
  // An outcome without clusters is still staged, with an empty plan.
  ASSERT_TRUE(run(plain.distiller->distill({kGuide}, {})));
  auto bare = *plain.distiller->take_landing_plan("s::ingest::1");
  EXPECT_TRUE(bare.index_entries.empty() && bare.chunks.empty() && bare.anchors.empty());

  auto options = default_options();
  options.chunk_sensitivity_label = "confidential";
  options.subtree_label = "restricted";
  options.cascade_scope = "Generic";
  options.owning_level = OwningLevel::Use;
  options.framework_tag = "fw";
  options.clearance = {L::Confidential, L::Secret};
  auto labelled = make({reply({{"Greeting", "§ Intro", {{0, 5}}}}), reply({{"Second", "b.md::Second", {{0, 6}}}})}, options);
  ASSERT_TRUE(run(labelled.distiller->distill({kGuide, two}, {})));
  auto lp = *labelled.distiller->take_landing_plan("s::ingest::0");
  EXPECT_EQ(lp.chunks[0].sensitivity, "confidential");
  EXPECT_EQ(lp.chunks[1].content, "Second");
  EXPECT_EQ(lp.index_entries[0].cascade_scope, "scoped");
  EXPECT_EQ(lp.index_entries[0].classification, "restricted");
  EXPECT_EQ(lp.index_entries[0].owning_level, "use");
  EXPECT_EQ(lp.index_entries[0].framework_tag, "fw");

  // A caller cleared below the content cannot stage.
  auto low = default_options();
  low.clearance = {L::Public};
  auto refused = make({reply({{"Greeting", "§ Intro", {{0, 5}}}})}, low);
  auto out = run(refused.distiller->distill({kGuide}, {}));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), DistillError::Kind::ClearanceNotSatisfied);
  EXPECT_TRUE(refused.distiller->staged_ingest_ids().empty());
}

TEST_P(DistillerStore, ChunksOfSameSourceIdDocumentsComeFromTheirOwnDocument) {
  // Two documents share a source id: the ids collide and the contents differ.
  const SourceDoc a{"same.md", "a", "AAAAA"}, b{"same.md", "b", "BBBBB"};
  auto built = make({reply({{"A", "§ A", {{0, 5}}}}), reply({{"B", "§ A", {{0, 5}}}})});
  ASSERT_TRUE(run(built.distiller->distill({a, b}, {})));
  auto plan = *built.distiller->take_landing_plan("s::ingest::0");
  ASSERT_EQ(plan.chunks.size(), 2u);
  EXPECT_EQ(plan.chunks[0].content, "AAAAA");
  EXPECT_EQ(plan.chunks[1].content, "BBBBB");
  auto landed = run(built.distiller->confirm_with_embeddings("s::ingest::0", "alice", {}));
  ASSERT_FALSE(landed);
  EXPECT_TRUE(landed.error().fmt().starts_with("distillation pass failed: IndexEntry row 'same.md::cluster::0' already exists"))
      << landed.error().fmt();
  EXPECT_EQ(count("Chunk"), 0);
}

TEST_P(DistillerStore, LandingIsOneTransactionAndRepeatable) {
  auto b = make({reply({{"Greeting", "§ Intro", {{0, 5}}}, {"World", "§ Intro", {{6, 11}}}}), reply({})});
  auto& d = *b.distiller;
  ASSERT_TRUE(run(d.distill({kGuide}, {})));
  ASSERT_TRUE(run(d.distill({kGuide}, {})));
  auto report = run(d.confirm_with_embeddings("s::ingest::0", "alice", {}));
  ASSERT_TRUE(report) << report.error().fmt();
  EXPECT_EQ(*report, (DurableLandingReport{2, 2, 1, 0, 0}));
  EXPECT_EQ(landing_report_json(*report),
            R"({"index_entries":2,"chunks":2,"anchors":1,"description_embeddings":0,"chunk_embeddings":0})");
  EXPECT_EQ(count("IndexEntry"), 2);
  EXPECT_EQ(count("Chunk"), 2);
  auto chunk = row("Chunk", "guide.md::distilled::1::0");
  ASSERT_TRUE(chunk);
  EXPECT_EQ(*chunk->get("content"), core::Value("world"));
  EXPECT_EQ(*chunk->get("index_key"), core::Value("guide.md::cluster::1"));
  // Confirmed ids stay listed; a second confirm writes nothing and keeps one entry.
  EXPECT_EQ(d.staged_ingest_ids().size(), 2u);
  auto again = run(d.confirm_with_embeddings("s::ingest::0", "bob", {}));
  ASSERT_TRUE(again) << again.error().fmt();
  EXPECT_EQ(*again, *report);
  EXPECT_EQ(d.ledger_entry_count(), 1u);
  EXPECT_EQ(d.ledger_entry("s::ingest::0")->confirmed_by, "alice");
  // The empty plan commits with zero counts.
  auto empty = run(d.confirm_with_embeddings("s::ingest::1", "alice", {}));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, DurableLandingReport{});
  EXPECT_EQ(run(d.confirm_with_embeddings("nope", "alice", {})).error().kind(), DistillError::Kind::UnknownIngest);
  EXPECT_EQ(run(d.confirm_with_embeddings("s::ingest::1", "   ", {})).error().kind(),
            DistillError::Kind::PrincipalRefused);

  // The views of what landed.
  auto views = run(load_index_entries(*store_, "acme", {"guide.md::cluster::1", "missing", "guide.md::cluster::1"}));
  ASSERT_TRUE(views) << views.error().fmt();
  ASSERT_EQ(views->size(), 2u);
  EXPECT_EQ((*views)[0].description, "World");
  EXPECT_EQ((*views)[0].chunk_refs, (std::vector<std::string>{"guide.md::distilled::1::0"}));
  EXPECT_EQ((*views)[0].classification, L::TopSecret);
  EXPECT_TRUE((*views)[0].cascade_scoped);
  EXPECT_EQ((*views)[0].owning_level, OwningLevel::Build);
  EXPECT_EQ(run(load_index_entries(*store_, "", {"x"})).error().kind(), DistillError::Kind::TenantScopeRequired);
}

TEST_P(DistillerStore, ConflictsAndAnchorMerges) {
  auto ledger = std::make_shared<ConfirmLedger>(*governance::Address::parse("D1-R1"), zelk_governance());
  auto stage = [&](const std::string& id) {
    StageRequest r;
    r.ingest_id = id;
    r.who = L::TopSecret;
    ASSERT_TRUE(ledger->stage(std::move(r)));
  };
  ASSERT_TRUE(store_->create_with_tenant("AccountabilityAnchor",
                                         {{"id", core::Value("§ A")}, {"anchor", core::Value("§ A")},
                                          {"chunk_refs", core::Value(R"(["c2","c1"])")}, {"origin", core::Value("distilled")}},
                                         "acme"));
  ASSERT_TRUE(store_->create_with_tenant("AccountabilityAnchor",
                                         {{"id", core::Value("§ B")}, {"anchor", core::Value("§ B")},
                                          {"chunk_refs", core::Value("not json")}, {"origin", core::Value("distilled")}},
                                         "acme"));
  LandingPlan merge;
  merge.ingest_id = "m";
  merge.tenant = "acme";
  merge.anchors.push_back(AnchorWrite{"§ A", "§ A", {"c3", "c1"}, AnchorOrigin::Distilled});
  stage("m");
  auto merged = run(land_durable_writes(ledger, "alice", merge, *store_));
  ASSERT_TRUE(merged) << merged.error().display();
  auto anchor = row("AccountabilityAnchor", "§ A");
  ASSERT_TRUE(anchor);
  auto refs = read_text_list(*anchor, "AccountabilityAnchor", "chunk_refs");
  ASSERT_TRUE(refs) << refs.error();
  EXPECT_EQ(*refs, (std::vector<std::string>{"c1", "c2", "c3"}));

  LandingPlan broken = merge;
  broken.ingest_id = "b";
  broken.anchors[0].id = broken.anchors[0].anchor = "§ B";
  stage("b");
  auto json = run(land_durable_writes(ledger, "alice", broken, *store_));
  ASSERT_FALSE(json);
  EXPECT_TRUE(json.error().display().starts_with("JSON column serialization failed: ")) << json.error().display();

  // An index entry present with another description refuses the whole landing.
  ASSERT_TRUE(store_->create_with_tenant("IndexEntry",
                                         {{"id", core::Value("e2")}, {"description", core::Value("old")},
                                          {"chunk_refs", core::Value("[]")}, {"accountability_anchors", core::Value("[]")},
                                          {"coverage_status", core::Value("distilled")}, {"classification", core::Value("public")},
                                          {"owning_level", core::Value("build")}, {"cascade_scope", core::Value("scoped")},
                                          {"distill_session", core::Value("s")}},
                                         "acme"));
  LandingPlan conflict;
  conflict.ingest_id = "c";
  conflict.tenant = "acme";
  for (const char* id : {"e1", "e2"}) {
    IndexEntryWrite e;
    e.id = id;
    e.description = "new";
    e.coverage_status = "distilled";
    e.classification = "public";
    e.owning_level = "build";
    e.cascade_scope = "scoped";
    e.distill_session = "s";
    conflict.index_entries.push_back(e);
  }
  stage("c");
  auto refused = run(land_durable_writes(ledger, "alice", conflict, *store_));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), StoreWriteError::Kind::RowConflict);
  EXPECT_TRUE(refused.error().display().starts_with("IndexEntry row 'e2' already exists")) << refused.error().display();
  EXPECT_FALSE(row("IndexEntry", "e1"));  // rolled back

  LandingPlan blank;
  blank.ingest_id = "t";
  blank.tenant = " \t";
  stage("t");
  auto tenant = run(land_durable_writes(ledger, "alice", blank, *store_));
  ASSERT_FALSE(tenant);
  EXPECT_EQ(fold_store_write_error(tenant.error()).kind(), DistillError::Kind::TenantScopeRequired);
}

TEST_P(DistillerStore, ConfirmWithEmbeddingsPersistsAndRepeats) {
  auto b = make({reply({{"Greeting", "§ Intro", {{0, 5}}}})});
  auto& d = *b.distiller;
  ASSERT_TRUE(run(d.distill({kGuide}, {})));
  std::vector<EmbeddingWrite> writes{{"guide.md::cluster::0", false, {0.5, 1}}, {"guide.md::distilled::0::0", true, {1, 0}}};
  auto report = run(d.confirm_with_embeddings("s::ingest::0", "alice", writes));
  ASSERT_TRUE(report) << report.error().fmt();
  EXPECT_EQ(*report, (DurableLandingReport{1, 1, 1, 1, 1}));
  auto emb = row("Embedding", "emb::distill-v1::chunk::guide.md::distilled::0::0");
  ASSERT_TRUE(emb);
  EXPECT_EQ(*emb->get("model"), core::Value("distill-v1"));  // no embedding model: the space
  EXPECT_EQ(*emb->get("vector"), core::Value("[1,0]"));
  EXPECT_EQ(*row("Chunk", "guide.md::distilled::0::0")->get("embedding_ref"),
            core::Value("emb::distill-v1::chunk::guide.md::distilled::0::0"));
  // A repeated confirm upserts the same embeddings and keeps one ledger entry.
  auto again = run(d.confirm_with_embeddings("s::ingest::0", "alice", writes));
  ASSERT_TRUE(again) << again.error().fmt();
  EXPECT_EQ(*again, *report);
  EXPECT_EQ(d.ledger_entry_count(), 1u);
  EXPECT_EQ(count("Embedding"), 2);
  // A target without a row: the confirm fails and its Embedding row is rolled back.
  auto missing = run(d.confirm_with_embeddings("s::ingest::0", "alice", {{"nobody", true, {1, 0}}}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().fmt(),
            "distillation pass failed: embedding store write error: not found: record not found after update in "
            "model Chunk");
  EXPECT_FALSE(row("Embedding", "emb::distill-v1::chunk::nobody"));
  EXPECT_EQ(count("Embedding"), 2);
  auto nan =
      run(d.confirm_with_embeddings("s::ingest::0", "alice", {{"guide.md::cluster::0", false, {1, std::nan("")}}}));
  ASSERT_FALSE(nan);
  // Refused with the other vector checks, before the ledger step.
  EXPECT_EQ(nan.error().kind(), DistillError::Kind::InvalidEmbedding);
  EXPECT_EQ(nan.error().fmt(),
            "invalid embedding: description 'guide.md::cluster::0' has a non-finite element at index 1 (NaN); "
            "vectors require finite values");
  // A vector of another length than the space's is refused before the ledger and the
  // landing: the rows stay as the first confirm left them.
  auto wide = run(d.confirm_with_embeddings("s::ingest::0", "alice", {{"guide.md::distilled::0::0", true, {1, 0, 0}}}));
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().kind(), DistillError::Kind::InvalidEmbedding);
  EXPECT_EQ(wide.error().fmt(),
            "invalid embedding: chunk 'guide.md::distilled::0::0' has 3 elements, expected 2 (the length of the "
            "vectors already in space 'distill-v1')");
  EXPECT_EQ(*row("Embedding", "emb::distill-v1::chunk::guide.md::distilled::0::0")->get("vector"),
            core::Value("[1,0]"));
}

TEST_P(DistillerStore, DeterministicConfirmFailsAfterLandingNamingTheCredential) {
  auto b = make({reply({{"Greeting", "§ Intro", {{0, 5}}}})}, default_options(), nullptr,
                morvel::distill_embed_request("text-embedding-3-small", true, std::string("sk-withheld"), std::nullopt,
                                              morvel::LlmProvider::OpenAi));
  auto& d = *b.distiller;
  ASSERT_TRUE(run(d.distill({kGuide}, {})));
  auto out = run(d.confirm("s::ingest::0", "alice"));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().fmt(), "distillation pass failed: embedding call failed: missing API key for provider: OpenAI");
  EXPECT_EQ(out.error().fmt().find("sk-withheld"), std::string::npos);
  // The rows landed before the model call.
  EXPECT_EQ(count("Chunk"), 1);
  EXPECT_EQ(d.ledger_entry_count(), 1u);
}

TEST_P(DistillerStore, LiveConfirmSendsOneRequestOfEveryText) {
  using http::testing::ServerReply;
  http::testing::QueuedServer server({});
  ::setenv(morvel::kBaseUrlOverridesEnv.data(), ("openai=" + server.url("") + "/v1").c_str(), 1);
  auto client = morvel::live_distill_client(true, std::string("sk-embed-secret"), morvel::LlmProvider::OpenAi, std::nullopt);
  ASSERT_TRUE(client) << client.error();
  client->max_retries = 0;
  auto embed = morvel::distill_embed_request("text-embedding-test", false, std::string("sk-embed-secret"), std::nullopt,
                                             morvel::LlmProvider::OpenAi);
  auto b = make({reply({{"Desc one", "§ A", {{0, 5}}}, {"Desc two", "§ B", {{6, 8}, {8, 11}}}}),
                 reply({{"Again", "§ A", {{0, 5}}}})},
                default_options(), std::make_shared<morvel::LlmClient>(std::move(*client)), embed);
  auto& d = *b.distiller;
  ASSERT_TRUE(run(d.distill({kGuide}, {})));
  ASSERT_TRUE(run(d.distill({SourceDoc{"other.md", "", "Other text"}}, {})));

  server.answer({ServerReply{200, {{"Content-Type", "application/json"}},
                             R"({"data":[{"index":0,"embedding":[1,0]},{"index":1,"embedding":[0,1]},)"
                             R"({"index":2,"embedding":[1,1]},{"index":3,"embedding":[2,1]}]})"}});
  auto short_reply = run(d.confirm("s::ingest::0", "alice"));
  ASSERT_FALSE(short_reply);
  EXPECT_EQ(short_reply.error().fmt(),
            "distillation pass failed: embedding provider returned 4 vectors for 5 texts; persist refused fail-closed "
            "(vector\u2192target alignment ambiguous)");
  EXPECT_EQ(count("Embedding"), 0);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/embeddings");
  auto body = core::read_json_value_map(requests[0].body);
  ASSERT_TRUE(body) << requests[0].body;
  EXPECT_EQ(core::to_json(*body->get("input")), R"(["Desc one","Desc two","Hello","wo","rld"])");
  EXPECT_EQ(*body->get("model"), core::Value("text-embedding-test"));

  server.answer({ServerReply{200, {{"Content-Type", "application/json"}},
                             R"({"data":[{"index":0,"embedding":[1,0]},{"index":1,"embedding":[0,1]},)"
                             R"({"index":2,"embedding":[1,1]},{"index":3,"embedding":[2,1]},{"index":4,"embedding":[3,1]}]})"}});
  auto report = run(d.confirm("s::ingest::0", "alice"));
  ASSERT_TRUE(report) << report.error().fmt();
  EXPECT_EQ(*report, (DurableLandingReport{2, 3, 2, 2, 3}));
  EXPECT_EQ(*row("Embedding", "emb::distill-v1::description::guide.md::cluster::1")->get("model"),
            core::Value("text-embedding-test"));
  EXPECT_EQ(d.ledger_entry_count(), 1u);

  server.answer({ServerReply{401, {{"Content-Type", "application/json"}}, R"({"error":{"message":"no sk-embed-secret"}})"}});
  auto failed = run(d.confirm("s::ingest::1", "alice"));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().fmt().starts_with("distillation pass failed: embedding call failed: ")) << failed.error().fmt();
  EXPECT_EQ(failed.error().fmt().find("sk-embed-secret"), std::string::npos) << failed.error().fmt();
  ::unsetenv(morvel::kBaseUrlOverridesEnv.data());
}

TEST_P(DistillerStore, ConcurrentDistillsAndConfirms) {
  std::vector<std::string> replies(8, reply({{"Greeting", "§ Intro", {{0, 5}}}}));
  auto b = make(replies);
  auto& d = *b.distiller;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (run(d.distill({kGuide}, {}))) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  threads.clear();
  EXPECT_EQ(ok.load(), 8);
  auto ids = d.staged_ingest_ids();
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 8u);

  std::atomic<int> landed{0};
  std::mutex failures_mutex;
  std::vector<std::string> failures;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto out = run(d.confirm_with_embeddings("s::ingest::0", "alice", {}));
      if (out) {
        ++landed;
        EXPECT_EQ(*out, (DurableLandingReport{1, 1, 1, 0, 0}));
      } else {
        std::lock_guard lock(failures_mutex);
        failures.push_back(out.error().fmt());
      }
    });
  }
  for (auto& t : threads) t.join();
  // Side by side they land as one after the other would: every confirm succeeds.
  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_EQ(landed.load(), 8);
  EXPECT_EQ(d.ledger_entry_count(), 1u);
  auto later = run(d.confirm_with_embeddings("s::ingest::0", "alice", {}));
  ASSERT_TRUE(later) << later.error().fmt();
  EXPECT_EQ(count("IndexEntry"), 1);
}

// Row ids come from the source id and the anchor text: two tenants distilling the same
// handbook.md under the same anchor each land, embed and read their own rows, and neither
// confirm answers differently for the other's rows.
TEST_P(DistillerStore, TwoTenantsLandTheSameDocument) {
  const SourceDoc handbook{"handbook.md", "docs/handbook.md", "Refunds within thirty days"};
  const std::vector<EmbeddingWrite> writes{{"handbook.md::cluster::0", false, {1, 0}},
                                           {"handbook.md::distilled::0::0", true, {0, 1}}};
  std::vector<std::pair<std::string, Built>> tenants;
  for (const char* t : {"acme", "globex"}) {
    tenant = t;
    tenants.emplace_back(t, make({reply({{fmt::format("Refunds of {}", t), "§ Refunds", {{0, 7}}}})}));
  }
  for (auto& [t, b] : tenants) {
    ASSERT_TRUE(run(b.distiller->distill({handbook}, {})));
    auto report = run(b.distiller->confirm_with_embeddings("s::ingest::0", "alice", writes));
    ASSERT_TRUE(report) << t << ": " << report.error().fmt();
    EXPECT_EQ(*report, (DurableLandingReport{1, 1, 1, 1, 1})) << t;
  }
  for (auto& [t, b] : tenants) {
    tenant = t;
    EXPECT_EQ(count("IndexEntry"), 1) << t;
    EXPECT_EQ(count("Chunk"), 1) << t;
    EXPECT_EQ(count("AccountabilityAnchor"), 1) << t;
    EXPECT_EQ(count("Embedding"), 2) << t;
    auto entry = row("IndexEntry", "handbook.md::cluster::0");
    ASSERT_TRUE(entry) << t;
    EXPECT_EQ(*entry->get("description"), core::Value(fmt::format("Refunds of {}", t)));
    EXPECT_EQ(*entry->get("embedding_ref"), core::Value("emb::distill-v1::description::handbook.md::cluster::0"));
    auto anchor = row("AccountabilityAnchor", "§ Refunds");
    ASSERT_TRUE(anchor) << t;
    EXPECT_EQ(read_text_list(*anchor, "AccountabilityAnchor", "chunk_refs"),
              (std::vector<std::string>{"handbook.md::distilled::0::0"}));
    auto views = run(load_index_entries(*store_, t, {"handbook.md::cluster::0"}));
    ASSERT_TRUE(views && views->size() == 1) << t;
    EXPECT_EQ((*views)[0].description, fmt::format("Refunds of {}", t));
    // A repeated confirm verifies against the tenant's own rows.
    auto again = run(b.distiller->confirm_with_embeddings("s::ingest::0", "bob", writes));
    ASSERT_TRUE(again) << t << ": " << again.error().fmt();
    EXPECT_EQ(*again, (DurableLandingReport{1, 1, 1, 1, 1}));
  }
}

// A store whose four tables an earlier version made, keyed by id alone, with rows it
// wrote: opened now, its key becomes (tenant, id), every row reads back unchanged, and a
// second tenant lands the same document.
TEST_P(DistillerStore, AnEarlierStoreOpensUnchangedAndTakesASecondTenant) {
  dz::testing::make_earlier_key_tables(store_->engine());
  auto acme = make({reply({{"Greeting", "§ Intro", {{0, 5}}}})});
  ASSERT_TRUE(run(acme.distiller->distill({kGuide}, {})));
  auto landed = run(acme.distiller->confirm_with_embeddings("s::ingest::0", "alice", {}));
  ASSERT_TRUE(landed) << landed.error().fmt();
  ASSERT_TRUE(store_->create_with_tenant("Embedding",
                                         {{"id", core::Value("emb::distill-v1::chunk::guide.md::distilled::0::0")},
                                          {"vector", core::Value("[1,0]")}, {"target_kind", core::Value("chunk")},
                                          {"target_id", core::Value("guide.md::distilled::0::0")},
                                          {"model", core::Value("distill-v1")}, {"space", core::Value("distill-v1")}},
                                         "acme"));
  const std::vector<std::string> tables = {"rag_index_entries", "rag_chunks", "rag_embeddings",
                                           "rag_accountability_anchors"};
  auto dump = [&](dz::Express& store) {
    std::vector<std::vector<dz::RawRow>> out;
    for (const auto& table : tables) {
      auto rows = store.engine().execute_raw("SELECT * FROM " + table + " ORDER BY tenant_id, id", {});
      EXPECT_TRUE(rows) << rows.error().display();
      out.push_back(rows ? std::move(*rows) : std::vector<dz::RawRow>{});
    }
    return out;
  };
  const auto before = dump(*store_);
  acme = {};
  store_->close();
  store_ = open_store();
  ASSERT_TRUE(store_);
  EXPECT_EQ(dump(*store_), before);

  tenant = "globex";
  auto globex = make({reply({{"Greeting", "§ Intro", {{0, 5}}}})});
  ASSERT_TRUE(run(globex.distiller->distill({kGuide}, {})));
  auto second = run(globex.distiller->confirm_with_embeddings(
      "s::ingest::0", "alice",
      {{"guide.md::cluster::0", false, {1, 0}}, {"guide.md::distilled::0::0", true, {0, 1}}}));
  ASSERT_TRUE(second) << second.error().fmt();
  EXPECT_EQ(*second, (DurableLandingReport{1, 1, 1, 1, 1}));
  EXPECT_EQ(count("Embedding"), 2);
  tenant = "acme";
  EXPECT_EQ(count("IndexEntry"), 1);
  EXPECT_EQ(count("Embedding"), 1);
  // Within one tenant an id is still one row.
  auto twice = store_->create_with_tenant("AccountabilityAnchor",
                                          {{"id", core::Value("§ Intro")}, {"anchor", core::Value("§ Intro")},
                                           {"chunk_refs", core::Value("[]")}, {"origin", core::Value("distilled")}},
                                          "acme");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().constraint_kind(), dz::ConstraintKind::Unique) << twice.error().display();
}

// A store double: a trigger that refuses the writes `condition` matches on one table, until
// the test takes it away (the cause of the failure gone).
class RefusingTrigger {
 public:
  RefusingTrigger(SqlTarget target, dz::Express& store, std::string table, std::string_view event,
                  std::string_view condition)
      : target_(target), store_(store), table_(std::move(table)) {
    std::vector<std::string> statements;
    if (target == SqlTarget::Sqlite) {
      statements.push_back(fmt::format(
          "CREATE TRIGGER rudivir_refuse BEFORE {} ON {} WHEN {} BEGIN SELECT RAISE(ABORT, 'store double refused'); END",
          event, table_, condition));
    } else {
      statements.push_back(fmt::format(
          "CREATE FUNCTION rudivir_refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF {} THEN RAISE EXCEPTION "
          "'store double refused'; END IF; RETURN NEW; END $$",
          condition));
      statements.push_back(fmt::format(
          "CREATE TRIGGER rudivir_refuse BEFORE {} ON {} FOR EACH ROW EXECUTE FUNCTION rudivir_refuse()", event, table_));
    }
    for (const auto& statement : statements) {
      auto made = store_.engine().execute_statement(statement);
      EXPECT_TRUE(made) << statement << ": " << made.error().display();
    }
  }
  void remove() {
    const bool sqlite = target_ == SqlTarget::Sqlite;
    auto dropped = store_.engine().execute_statement(sqlite ? "DROP TRIGGER rudivir_refuse"
                                                            : "DROP TRIGGER rudivir_refuse ON " + table_);
    EXPECT_TRUE(dropped) << dropped.error().display();
    if (!sqlite) {
      EXPECT_TRUE(store_.engine().execute_statement("DROP FUNCTION rudivir_refuse()"));
    }
  }

 private:
  SqlTarget target_;
  dz::Express& store_;
  std::string table_;
};

// A confirm whose row landing fails keeps its ledger entry and lands nothing; once the
// cause is gone the next confirm lands every row and persists the embeddings.
TEST_P(DistillerStore, ARowLandingThatFailedFinishesOnTheNextConfirm) {
  auto b = make({reply({{"Greeting", "§ Intro", {{0, 5}}}, {"World", "§ Intro", {{6, 11}}}})});
  auto& d = *b.distiller;
  ASSERT_TRUE(run(d.distill({kGuide}, {})));
  RefusingTrigger refuse(GetParam(), *store_, "rag_chunks", "INSERT", "NEW.content = 'world'");
  auto failed = run(d.confirm_with_embeddings("s::ingest::0", "alice", {}));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().fmt().starts_with("distillation pass failed: store write error: ")) << failed.error().fmt();
  EXPECT_EQ(d.ledger_entry_count(), 1u);
  EXPECT_EQ(count("IndexEntry"), 0);
  EXPECT_EQ(count("Chunk"), 0);
  refuse.remove();
  const std::vector<EmbeddingWrite> writes{{"guide.md::cluster::0", false, {1, 0}},
                                           {"guide.md::cluster::1", false, {0, 1}},
                                           {"guide.md::distilled::0::0", true, {1, 1}},
                                           {"guide.md::distilled::1::0", true, {2, 1}}};
  auto done = run(d.confirm_with_embeddings("s::ingest::0", "bob", writes));
  ASSERT_TRUE(done) << done.error().fmt();
  EXPECT_EQ(*done, (DurableLandingReport{2, 2, 1, 2, 2}));
  EXPECT_EQ(count("Chunk"), 2);
  EXPECT_EQ(count("Embedding"), 4);
  EXPECT_EQ(d.ledger_entry_count(), 1u);
  EXPECT_EQ(d.ledger_entry("s::ingest::0")->confirmed_by, "alice");
}

// An embedding step that fails part-way, at the Embedding row or at the pointer to it:
// every vector of the confirm is rolled back (the rows stay landed), and the next confirm
// persists them all.
TEST_P(DistillerStore, AnEmbeddingStepThatFailsPartWayKeepsNoneOfItsVectors) {
  struct Case {
    const char* table;
    const char* event;
    const char* condition;
  };
  const Case cases[] = {
      {"rag_embeddings", "INSERT", "NEW.target_kind = 'chunk'"},
      {"rag_chunks", "UPDATE", "NEW.embedding_ref IS NOT NULL"},
  };
  const std::vector<EmbeddingWrite> writes{{"guide.md::cluster::0", false, {0.5, 1}},
                                           {"guide.md::distilled::0::0", true, {1, 0}}};
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    tenant = fmt::format("tenant-{}", i++);
    auto b = make({reply({{"Greeting", "§ Intro", {{0, 5}}}})});
    auto& d = *b.distiller;
    ASSERT_TRUE(run(d.distill({kGuide}, {})));
    RefusingTrigger refuse(GetParam(), *store_, c.table, c.event, c.condition);
    auto failed = run(d.confirm_with_embeddings("s::ingest::0", "alice", writes));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().fmt().starts_with("distillation pass failed: embedding store write error: "))
        << failed.error().fmt();
    EXPECT_EQ(count("Chunk"), 1);
    EXPECT_EQ(count("Embedding"), 0);
    EXPECT_TRUE(row("IndexEntry", "guide.md::cluster::0")->get("embedding_ref")->is_null());
    EXPECT_TRUE(row("Chunk", "guide.md::distilled::0::0")->get("embedding_ref")->is_null());
    refuse.remove();
    auto done = run(d.confirm_with_embeddings("s::ingest::0", "alice", writes));
    ASSERT_TRUE(done) << done.error().fmt();
    EXPECT_EQ(*done, (DurableLandingReport{1, 1, 1, 1, 1}));
    EXPECT_EQ(count("Embedding"), 2);
    EXPECT_EQ(*row("Chunk", "guide.md::distilled::0::0")->get("embedding_ref"),
              core::Value("emb::distill-v1::chunk::guide.md::distilled::0::0"));
    EXPECT_EQ(*row("Embedding", "emb::distill-v1::description::guide.md::cluster::0")->get("vector"),
              core::Value("[0.5,1]"));
    EXPECT_EQ(d.ledger_entry_count(), 1u);
  }
}

// The server process of a connection in PostgreSQL (0 elsewhere).
template <typename Tx>
std::int64_t backend_pid(SqlTarget target, Tx& tx) {
  if (target != SqlTarget::Postgres) return 0;
  auto rows = tx.execute_raw_params("SELECT pg_backend_pid() AS pid", {});
  EXPECT_TRUE(rows) << rows.error().display();
  return rows ? rows->front().get("pid")->integer_unchecked() : 0;
}

// Waits until `n` statements of other connections wait, directly or in a queue,
// for a lock that the connection of `holder` (a backend pid) holds, on PostgreSQL; on SQLite, whose
// writers wait at their start, a while. Tests of other schemas share the server,
// so waits they cause are not counted.
void wait_until_blocked(SqlTarget target, const std::string& url, std::int64_t holder, std::int64_t n) {
  if (target != SqlTarget::Postgres) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return;
  }
  auto watch = dz::Express::connect(url, false);
  ASSERT_TRUE(watch) << watch.error().display();
  // Waiting behind the holder directly, or behind one that waits for it (the
  // second of two row-lock waiters queues behind the first).
  const std::string query = fmt::format(
      "WITH RECURSIVE behind(pid) AS (SELECT pid FROM pg_stat_activity WHERE {} = ANY(pg_blocking_pids(pid)) "
      "UNION SELECT a.pid FROM pg_stat_activity a JOIN behind b ON b.pid = ANY(pg_blocking_pids(a.pid))) "
      "SELECT count(*) AS n FROM behind",
      holder);
  std::int64_t waiting = 0;
  for (int tries = 0; tries < 3000 && waiting < n; ++tries) {
    auto tx = watch->transaction();
    ASSERT_TRUE(tx) << tx.error().display();
    auto rows = tx->execute_raw_params(query, {});
    ASSERT_TRUE(rows) << rows.error().display();
    waiting = rows->front().get("n")->integer_unchecked();
    (void)tx->rollback();
    if (waiting < n) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(waiting, n);
  watch->close();
}

// Two confirms of one ingest that both read the rows as absent before either writes: held
// at their first insert by a lock on the table (on SQLite, at their start by the write
// lock), then let go together. The later insert meets the earlier one's committed key; the
// landing runs again, verifies the rows and succeeds, as it would have after the other.
TEST_P(DistillerStore, ConfirmsThatRaceToTheSameRowsBothLand) {
  auto b = make({reply({{"Greeting", "§ Intro", {{0, 5}}}, {"World", "§ Intro", {{6, 11}}}})});
  auto& d = *b.distiller;
  ASSERT_TRUE(run(d.distill({kGuide}, {})));
  const std::vector<EmbeddingWrite> writes{{"guide.md::cluster::0", false, {1, 0}},
                                           {"guide.md::distilled::1::0", true, {0, 1}}};
  auto hold = store_->transaction({.writes = true});
  ASSERT_TRUE(hold) << hold.error().display();
  const std::int64_t holder = backend_pid(GetParam(), *hold);
  const bool postgres = GetParam() == SqlTarget::Postgres;
  if (postgres) {
    auto locked = hold->execute_raw("LOCK TABLE rag_index_entries IN EXCLUSIVE MODE");
    ASSERT_TRUE(locked) << locked.error().display();
  }
  std::vector<std::expected<DurableLandingReport, DistillError>> out(2, std::unexpected(DistillError::unknown_ingest("")));
  std::vector<std::thread> threads;
  // Without vectors: confirms with vectors into one space take their turns in the process
  // (from the length check to the persist), so only these two land at once.
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] { out[i] = run(d.confirm_with_embeddings("s::ingest::0", "alice", {})); });
  }
  // Both wait for the table lock, having read their rows as absent.
  wait_until_blocked(GetParam(), db_->url(), holder, 2);
  ASSERT_TRUE(hold->rollback());
  for (auto& t : threads) t.join();
  // Each gets what a confirm after the other gets.
  auto sequential = run(d.confirm_with_embeddings("s::ingest::0", "alice", {}));
  ASSERT_TRUE(sequential) << sequential.error().fmt();
  EXPECT_EQ(*sequential, (DurableLandingReport{2, 2, 1, 0, 0}));
  for (const auto& r : out) {
    ASSERT_TRUE(r) << r.error().fmt();
    EXPECT_EQ(*r, *sequential);
  }
  auto embedded = run(d.confirm_with_embeddings("s::ingest::0", "alice", writes));
  ASSERT_TRUE(embedded) << embedded.error().fmt();
  EXPECT_EQ(*embedded, (DurableLandingReport{2, 2, 1, 1, 1}));
  EXPECT_EQ(count("Embedding"), 2);
  EXPECT_EQ(d.ledger_entry_count(), 1u);
  EXPECT_EQ(count("IndexEntry"), 2);
  EXPECT_EQ(count("Chunk"), 2);
  EXPECT_EQ(count("AccountabilityAnchor"), 1);
}

// Vectors of another length landed in the space (as by another process) after a confirm's
// length check found it empty and before its vectors are written: the confirm waits at its
// landing behind a held lock while the other vectors land. It reads the length again in
// the transaction that writes its vectors and is refused; none of its vectors land.
TEST_P(DistillerStore, AConfirmChecksTheLengthAgainWhereItWritesItsVectors) {
  auto b = make({reply({{"Greeting", "§ Intro", {{0, 5}}}})});
  auto& d = *b.distiller;
  ASSERT_TRUE(run(d.distill({kGuide}, {})));
  auto hold = store_->transaction({.writes = true});
  ASSERT_TRUE(hold) << hold.error().display();
  const std::int64_t holder = backend_pid(GetParam(), *hold);
  if (GetParam() == SqlTarget::Postgres) {
    auto locked = hold->execute_raw("LOCK TABLE rag_index_entries IN EXCLUSIVE MODE");
    ASSERT_TRUE(locked) << locked.error().display();
  }
  std::expected<DurableLandingReport, DistillError> out = std::unexpected(DistillError::unknown_ingest(""));
  std::thread confirm([&] {
    out = run(d.confirm_with_embeddings("s::ingest::0", "alice",
                                        {{"guide.md::cluster::0", false, {1, 0}}, {"guide.md::distilled::0::0", true, {0, 1}}}));
  });
  wait_until_blocked(GetParam(), db_->url(), holder, 1);
  auto embedding = store_->find_model("Embedding");
  ASSERT_TRUE(embedding);
  auto other = dz::embedding_record("distill-v1", "other", {"elsewhere", true, {1, 0, 0}});
  ASSERT_TRUE(other);
  auto made = hold->create(**embedding, std::move(other->second), tenant);
  ASSERT_TRUE(made) << made.error().display();
  ASSERT_TRUE(hold->commit());
  confirm.join();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), DistillError::Kind::InvalidEmbedding);
  EXPECT_EQ(out.error().fmt(),
            "invalid embedding: description 'guide.md::cluster::0' has 2 elements, expected 3 (the length of the "
            "vectors already in space 'distill-v1')");
  // The rows landed behind the ledger; only the other vector is in the space.
  EXPECT_EQ(d.ledger_entry_count(), 1u);
  EXPECT_EQ(count("Chunk"), 1);
  EXPECT_EQ(count("Embedding"), 1);
  EXPECT_TRUE(row("IndexEntry", "guide.md::cluster::0")->get("embedding_ref")->is_null());
  // Confirmed again with vectors of the space's length, they land.
  auto again = run(d.confirm_with_embeddings(
      "s::ingest::0", "alice", {{"guide.md::cluster::0", false, {1, 0, 0}}, {"guide.md::distilled::0::0", true, {0, 1, 0}}}));
  ASSERT_TRUE(again) << again.error().fmt();
  EXPECT_EQ(*again, (DurableLandingReport{1, 1, 1, 1, 1}));
  EXPECT_EQ(count("Embedding"), 3);
}

// A confirm waiting for the space another confirm of the process holds is suspended: it
// keeps no thread of the shared blocking pool, which the holder and every other store
// call of the process may need to finish.
TEST_P(DistillerStore, AConfirmWaitingForTheSpaceHoldsNoPoolThread) {
  auto b = make({reply({{"Greeting", "§ Intro", {{0, 5}}}})});
  auto& d = *b.distiller;
  ASSERT_TRUE(run(d.distill({kGuide}, {})));
  const std::vector<EmbeddingWrite> writes{{"guide.md::cluster::0", false, {1, 0}},
                                           {"guide.md::distilled::0::0", true, {0, 1}}};
  auto hold = store_->transaction({.writes = true});
  ASSERT_TRUE(hold) << hold.error().display();
  const std::int64_t holder = backend_pid(GetParam(), *hold);
  if (GetParam() == SqlTarget::Postgres) {
    auto locked = hold->execute_raw("LOCK TABLE rag_index_entries IN EXCLUSIVE MODE");
    ASSERT_TRUE(locked) << locked.error().display();
  }
  std::expected<DurableLandingReport, DistillError> first = std::unexpected(DistillError::unknown_ingest(""));
  std::expected<DurableLandingReport, DistillError> second = std::unexpected(DistillError::unknown_ingest(""));
  // The first holds the space, stopped at its landing; driven on its own thread, it runs
  // its store calls there.
  std::thread holding([&] {
    auto done = core::async::drive_here(d.confirm_with_embeddings("s::ingest::0", "alice", writes));
    ASSERT_TRUE(done) << done.error().message();
    first = std::move(*done);
  });
  wait_until_blocked(GetParam(), db_->url(), holder, 1);
  // The second is awaited on an event loop, as a server's handler would.
  boost::asio::io_context io;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { second = co_await d.confirm_with_embeddings("s::ingest::0", "alice", writes); },
      boost::asio::detached);
  std::thread waiting([&] { io.run(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(core::async::BlockingPool::shared().wait_idle(std::chrono::milliseconds(500)));
  ASSERT_TRUE(hold->rollback());
  holding.join();
  waiting.join();
  ASSERT_TRUE(first) << first.error().fmt();
  ASSERT_TRUE(second) << second.error().fmt();
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(count("Embedding"), 2);
}

// Two landings that merge into one stored anchor at once: the anchor row is held locked,
// both landings start, and once let go each merge keeps the other's chunk ids.
TEST_P(DistillerStore, SimultaneousAnchorMergesKeepEveryChunk) {
  auto ledger = std::make_shared<ConfirmLedger>(*governance::Address::parse("D1-R1"), zelk_governance());
  ASSERT_TRUE(store_->create_with_tenant("AccountabilityAnchor",
                                         {{"id", core::Value("§ A")}, {"anchor", core::Value("§ A")},
                                          {"chunk_refs", core::Value(R"(["c1"])")}, {"origin", core::Value("distilled")}},
                                         "acme"));
  std::vector<LandingPlan> plans;
  for (const char* chunk : {"c2", "c3"}) {
    LandingPlan plan;
    plan.ingest_id = chunk;
    plan.tenant = "acme";
    plan.anchors.push_back(AnchorWrite{"§ A", "§ A", {chunk}, AnchorOrigin::Distilled});
    StageRequest r;
    r.ingest_id = chunk;
    r.who = L::TopSecret;
    ASSERT_TRUE(ledger->stage(std::move(r)));
    plans.push_back(std::move(plan));
  }
  auto model = store_->find_model("AccountabilityAnchor");
  ASSERT_TRUE(model);
  auto hold = store_->transaction({.writes = true});
  ASSERT_TRUE(hold) << hold.error().display();
  const std::int64_t holder = backend_pid(GetParam(), *hold);
  if (GetParam() == SqlTarget::Postgres) {
    auto locked = hold->read(**model, core::Value("§ A"), "acme", true);
    ASSERT_TRUE(locked && *locked) << (locked ? "absent" : locked.error().display());
  }
  std::vector<std::optional<std::string>> failures(2);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      auto landed = run(land_durable_writes(ledger, "alice", plans[i], *store_));
      if (!landed) failures[i] = landed.error().display();
    });
  }
  wait_until_blocked(GetParam(), db_->url(), holder, 2);
  ASSERT_TRUE(hold->rollback());
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, (std::vector<std::optional<std::string>>(2)));
  auto anchor = row("AccountabilityAnchor", "§ A");
  ASSERT_TRUE(anchor);
  auto refs = read_text_list(*anchor, "AccountabilityAnchor", "chunk_refs");
  ASSERT_TRUE(refs) << refs.error();
  EXPECT_EQ(*refs, (std::vector<std::string>{"c1", "c2", "c3"}));
}

INSTANTIATE_TEST_SUITE_P(Databases, DistillerStore, ::testing::Values(SqlTarget::Sqlite, SqlTarget::Postgres),
                         test_support::sql_target_name);

}  // namespace
}  // namespace rudivir::distill
