// The read road on a SQLite file and on PostgreSQL: rows are landed by confirms, then
// retrieved description-first and hydrated under the caller's clearance installed on the
// thread. Hand-written rows appear only where a confirm cannot write them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/ranges.h>

#include "distill/distiller.h"
#include "distill/retrieve.h"
#include "distill/tests/store_fixture.h"
#include "dudirar_evuvozaz/caller_clearance.h"
#include "dudirar_evuvozaz/sync_runtime.h"
#include "http/tests/queued_server.h"
#include "test_support/run.h"

namespace rudivir::distill {
namespace {

using namespace store_test;
using dz::ScopedThreadClearance;
using core::Value;
using Vec = std::vector<double>;

// Runs the operation on the calling thread, as the Python bridge does, so the clearance
// installed on this thread is the one the operation reads. A runtime outlives the thread
// that drove it (a blocking job may still be letting go of its executor), so threads
// borrow runtimes from a list that lives until the process exits.
class RuntimeLease {
 public:
  // Reuses a runtime given back by a finished thread, and builds a new one when none is idle. The
  // lock covers both lists, because several test threads can take their first lease at once.
  RuntimeLease() {
    std::lock_guard lock(mutex());
    if (!idle().empty()) {
      runtime_ = idle().back();
      idle().pop_back();
      return;
    }
    auto built = dz::OwningRuntime::build();
    EXPECT_TRUE(built);
    // `all()` owns the runtime and the lease keeps a plain pointer. Growing the vector moves the
    // owning pointers but not the runtimes, so pointers already lent stay valid.
    runtime_ = all().emplace_back(std::move(*built)).get();
  }
  // Runs at thread exit, since the lease is `thread_local` in `here`. It gives the runtime back
  // for the next thread and does not destroy it.
  ~RuntimeLease() {
    std::lock_guard lock(mutex());
    idle().push_back(runtime_);
  }
  dz::OwningRuntime& runtime() { return *runtime_; }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  // Allocated once and never deleted, so no runtime is torn down during static destruction, when a
  // blocking job might still hold its executor.
  static std::vector<std::unique_ptr<dz::OwningRuntime>>& all() {
    static auto* runtimes = new std::vector<std::unique_ptr<dz::OwningRuntime>>();
    return *runtimes;
  }
  // Borrowed pointers only; ownership stays with `all()`. A runtime in this list is not in use by
  // any lease.
  static std::vector<dz::OwningRuntime*>& idle() {
    static std::vector<dz::OwningRuntime*> list;
    return list;
  }
  dz::OwningRuntime* runtime_ = nullptr;
};

// Blocks the calling thread until the operation is done. The `thread_local` belongs to each
// instantiation, so a thread holds one runtime per result type `T`, and keeps it across calls
// until it exits.
template <typename T>
T here(boost::asio::awaitable<T> op) {
  thread_local RuntimeLease lease;
  return lease.runtime().drive(std::move(op));
}

// Gives the subtree and its chunks the same sensitivity. Leaving `scope` empty stores no cascade
// scope, which later reads treat as scoped. The session "s" is the prefix of the ingest ids, as in
// `s::ingest::0`.
DistillerOptions labelled(std::string level, OwningLevel owner = OwningLevel::Build,
                          std::optional<std::string> scope = std::nullopt) {
  DistillerOptions o;
  o.distill_session = "s";
  o.clearance = {ClassificationLevel::TopSecret};
  o.subtree_label = level;
  o.chunk_sensitivity_label = level;
  o.owning_level = owner;
  o.cascade_scope = std::move(scope);
  return o;
}

// Keeps the ranking order, so a test that compares this list directly also checks the order.
std::vector<std::string> ids(const RetrieveResult& r) {
  std::vector<std::string> out;
  for (const auto& c : r.ranked) out.push_back(c.chunk_id);
  return out;
}
// For tests where many scores tie and just the set of visible chunks matters.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}
std::vector<std::string> hydrated_ids(const std::vector<HydratedChunk>& h) {
  std::vector<std::string> out;
  for (const auto& c : h) out.push_back(c.chunk_id);
  return out;
}

class Retrieval : public DistillStoreTest {
 protected:
  // Distils one document of one cluster per reply and lands it with the given vectors.
  std::shared_ptr<GovernedDistiller> land(std::vector<std::string> replies, SourceDoc doc, DistillerOptions options,
                                          std::vector<EmbeddingWrite> writes) {
    // Distilling merely stages the ingest; confirming writes the rows. `back()` is the ingest
    // staged last, which is the one from the line above.
    auto built = make(std::move(replies), std::move(options));
    auto out = here(built.distiller->distill({std::move(doc)}, {}));
    EXPECT_TRUE(out) << out.error().fmt();
    auto report = here(built.distiller->confirm_with_embeddings(built.distiller->staged_ingest_ids().back(), "alice",
                                                               std::move(writes)));
    EXPECT_TRUE(report) << report.error().fmt();
    return built.distiller;
  }
  // Writes straight to the store, past the distiller's own checks, to create states a confirm
  // would refuse. It uses the fixture's current `tenant`, so a test that changes the tenant must
  // restore it before patching.
  void patch(std::string_view model, std::string_view id, core::ValueMap columns) {
    auto r = store_->update_with_tenant(model, Value(id), std::move(columns), tenant);
    ASSERT_TRUE(r) << r.error().display();
  }
  void insert(std::string_view model, core::ValueMap row) {
    auto r = store_->create_with_tenant(model, std::move(row), tenant);
    ASSERT_TRUE(r) << r.error().display();
  }
  // An index entry a confirm would never write, with its description embedding.
  void insert_entry(const std::string& key, const std::string& chunk_refs, const char* owning, const char* scope,
                    Vec description) {
    // The entry is classified public, so whatever hides it in a test must be its owner and scope
    // or the sensitivity of the chunks it lists.
    insert("IndexEntry", {{"id", Value(key)}, {"description", Value("hand")}, {"chunk_refs", Value(chunk_refs)},
                          {"accountability_anchors", Value("[]")}, {"coverage_status", Value("distilled")},
                          {"classification", Value("public")}, {"owning_level", Value(owning)},
                          {"cascade_scope", Value(scope)}, {"distill_session", Value("s")}});
    // Vectors are stored as bracketed text, so {0, 1} becomes "[0,1]". `target_id` is the entry's
    // key, which is how a ranked description leads back to its entry.
    const std::string literal = fmt::format("[{}]", fmt::join(description, ","));
    insert("Embedding", {{"id", Value("emb::hand::" + key)}, {"vector", Value(literal)},
                         {"target_kind", Value("description")}, {"target_id", Value(key)},
                         {"model", Value("m")}, {"space", Value(space)}});
  }
  static morvel::QueryEmbedding q(Vec v, std::string s = "distill-v1") { return {std::move(v), std::move(s)}; }
};

const SourceDoc kAlpha{"a.md", "", "Alpha beta gamma delta"};
// Byte spans into `kAlpha`: "Alpha" [0, 5), "beta" [6, 10), "gamma" [11, 16) and "delta" [17, 22).
// That gives three clusters holding two, one and one chunks.
std::string alpha_reply() {
  return reply({{"Alpha and beta", "§ A", {{0, 5}, {6, 10}}}, {"Gamma", "§ B", {{11, 16}}}, {"Delta", "§ C", {{17, 22}}}});
}

TEST_P(Retrieval, RanksDescriptionsThenChunksStably) {
  // For the query (1, 0, 0) the descriptions score 1, about 0.994 and 0, so a limit of 2 keeps
  // clusters 0 and 1. The chunk of cluster 2 would score a perfect 1, but it is never considered
  // because its cluster was cut first.
  auto d = land({alpha_reply()}, kAlpha, labelled("public"),
                {{"a.md::cluster::0", false, {1, 0, 0}},
                 {"a.md::cluster::1", false, {0.9, 0.1, 0}},
                 {"a.md::cluster::2", false, {0, 0, 1}},
                 {"a.md::distilled::0::0", true, {0, 0, 0}},
                 {"a.md::distilled::0::1", true, {1, 1, 0}},
                 {"a.md::distilled::1::0", true, {1, 1, 0}},
                 {"a.md::distilled::2::0", true, {1, 0, 0}}});
  auto two = here(d->retrieve_ranked(q({1, 0, 0}), 2));
  ASSERT_TRUE(two) << two.error().fmt();
  // Equal scores keep the cluster rank; the zero vector scores 0; the third cluster is cut.
  EXPECT_EQ(ids(*two), (std::vector<std::string>{"a.md::distilled::0::1", "a.md::distilled::1::0", "a.md::distilled::0::0"}));
  // The cosine of (1, 0, 0) and (1, 1, 0) is 1 / sqrt(2), about 0.707. The zero vector has no
  // direction, and it must score 0 and not produce a NaN that would upset the sort.
  EXPECT_DOUBLE_EQ(two->ranked[0].score, std::sqrt(0.5));
  EXPECT_EQ(two->ranked[0].score, two->ranked[1].score);
  EXPECT_EQ(two->ranked[2].score, 0.0);
  EXPECT_EQ(two->ranked[0].anchor, (AnchorRef{"§ A", AnchorOrigin::Distilled}));
  EXPECT_EQ(two->ranked[1].anchor.anchor, "§ B");
  EXPECT_EQ(two->ranked[0].description, "Alpha and beta");
  EXPECT_EQ(two->ranked[1].description, "Gamma");
  EXPECT_EQ(two->ranked[0].coverage_status, CoverageStatus::Distilled);
  EXPECT_EQ(*here(d->retrieve_ranked(q({1, 0, 0}), 2, true)), *two);  // no rerank stage

  // The limit counts clusters, not chunks: 10 admits the third cluster, whose chunk now leads with
  // a score of 1, and the four embedded chunks are returned.
  auto all = here(d->retrieve_ranked(q({1, 0, 0}), 10));
  ASSERT_TRUE(all);
  EXPECT_EQ(ids(*all).front(), "a.md::distilled::2::0");
  EXPECT_EQ(all->ranked.size(), 4u);

  // A limit of zero is a valid request with an empty answer. The next check shows that the query
  // vector is still validated then, so an empty vector fails even at limit 0.
  EXPECT_EQ(retrieve_result_json(*here(d->retrieve_ranked(q({1, 0, 0}), 0))), R"({"ranked":[]})");
  EXPECT_EQ(here(d->retrieve_ranked(q({}), 0)).error().fmt(),
            "retrieval failed: description ranking failed: vector query is malformed: query vector must not be empty");
  // Vectors from different spaces cannot be compared. A query from an unknown space finds no
  // candidates, which is an empty success and not an error.
  auto other = here(d->retrieve_ranked(q({1, 0, 0}, "another-space"), 10));
  ASSERT_TRUE(other) << other.error().fmt();
  EXPECT_TRUE(other->ranked.empty());

  // A chunk vector of another dimension (which a confirm refuses, so it is written by
  // hand) stops the fine ranking.
  auto short_vec = land({reply({{"Short", "§ S", {{0, 3}}}})}, {"s.md", "", "abcdef"}, labelled("public"),
                        {{"s.md::cluster::0", false, {0, -1, 0}}, {"s.md::distilled::0::0", true, {1, 0, 0}}});
  // The query (0, -1, 0) matches the description of `s.md` best, so with a limit of 1 its chunk is
  // the sole fine-rank candidate, index 0. The patch cuts that chunk's vector to two dimensions
  // while the query keeps three.
  patch("Embedding", "emb::distill-v1::chunk::s.md::distilled::0::0", {{"vector", Value("[1,0]")}});
  EXPECT_EQ(here(short_vec->retrieve_ranked(q({0, -1, 0}), 1)).error().fmt(),
            "retrieval failed: chunk fine-rank failed: embedding dimension mismatch at candidate 0: query dim 3 != "
            "candidate dim 2");
}

// Five clusters of one chunk each, landed at different levels and owning levels; all
// descriptions and chunks point the same way.
class RetrievalGates : public Retrieval {
 protected:
  void SetUp() override {
    Retrieval::SetUp();
    // The base `SetUp` may leave the test without a store. Landing rows would then dereference a
    // null pointer.
    if (!store_) return;
    // Lands one cluster with the chunks "Text" [0, 4) and "more" [5, 9). Only the first chunk gets
    // a vector, so the second can be hydrated by id but never shows up in a ranking.
    auto one = [&](const char* source, DistillerOptions options, Vec description = {1, 0}) {
      const std::string s(source);
      return land({reply({{std::string("About ") + source, "§ " + s, {{0, 4}, {5, 9}}}})}, {s, "", "Text more"},
                  std::move(options), {{s + "::cluster::0", false, description}, {s + "::distilled::0::0", true, {1, 0}}});
    };
    // This distiller does the reading in the tests. It belongs to the Build owning level, and the
    // other sources are judged from that position.
    reader_ = one("p.md", labelled("public"));
    one("s.md", labelled("secret"));
    // The default options supply the labels here; the tests below see this source from rank 4
    // upwards.
    one("t.md", make_default());
    // The same public label and the same foreign owner twice. Without a scope the cluster stays
    // with its owner and is hidden from the reader; "generic" opens the next one to other owning
    // levels.
    one("o.md", labelled("public", OwningLevel::Use));
    one("g.md", labelled("public", OwningLevel::Use, "generic"));
  }
  static DistillerOptions make_default() { return default_options(); }
  // An empty rank installs no clearance at all, which is a different case from installing a low
  // one. The cell is declared first so that it is still in place while `here` runs on this thread.
  // The "<error>" entry keeps a failed read from passing as an empty result.
  std::vector<std::string> visible(std::optional<std::uint8_t> rank, std::size_t top_k = 10, Vec query = {1, 0}) {
    std::optional<ScopedThreadClearance> cell;
    if (rank) cell.emplace(*rank);
    auto r = here(reader_->retrieve_ranked(q(std::move(query)), top_k));
    EXPECT_TRUE(r) << r.error().fmt();
    return r ? sorted(ids(*r)) : std::vector<std::string>{"<error>"};
  }
  // Unlike `visible`, this does not sort, because hydration promises the order of the request.
  std::vector<std::string> hydrated(std::optional<std::uint8_t> rank, std::vector<std::string> chunk_ids) {
    std::optional<ScopedThreadClearance> cell;
    if (rank) cell.emplace(*rank);
    auto r = here(reader_->hydrate_content(std::move(chunk_ids)));
    EXPECT_TRUE(r) << r.error().fmt();
    return r ? hydrated_ids(*r) : std::vector<std::string>{"<error>"};
  }
  std::shared_ptr<GovernedDistiller> reader_;
};

// The embedded chunk of each source, so a test can name what should be visible with a letter.
const std::string P = "p.md::distilled::0::0", S = "s.md::distilled::0::0", T = "t.md::distilled::0::0",
                  O = "o.md::distilled::0::0", G = "g.md::distilled::0::0";

TEST_P(RetrievalGates, ClearanceScopeAndEmbeddingGateEveryChunk) {
  // No cell and the no-clearance value read as Public; the second chunk of every cluster
  // has no embedding and is dropped; the scoped cluster of another owning level is hidden.
  EXPECT_EQ(visible(std::nullopt), (std::vector<std::string>{G, P}));
  EXPECT_EQ(visible(dz::kNoClearance), (std::vector<std::string>{G, P}));
  EXPECT_EQ(visible(2), (std::vector<std::string>{G, P}));
  // Rank 3 is the first to reach the secret chunk and rank 4 the TopSecret one; rank 5 adds
  // nothing more. `O` is missing at each rank, because clearance does not lift the owner check.
  EXPECT_EQ(visible(3), (std::vector<std::string>{G, P, S}));
  EXPECT_EQ(visible(4), (std::vector<std::string>{G, P, S, T}));
  EXPECT_EQ(visible(5), (std::vector<std::string>{G, P, S, T}));

  // An unknown sensitivity is TopSecret.
  patch("Chunk", P, {{"sensitivity", Value("internal")}});
  // The patched chunk vanishes at rank 3, although its cluster is still public. The chunk's own
  // sensitivity is checked too.
  EXPECT_EQ(visible(3), (std::vector<std::string>{G, S}));
  EXPECT_EQ(visible(4), (std::vector<std::string>{G, P, S, T}));

  // A description without an index entry (ranked first on the tie by its id) is skipped
  // and the later clusters still count.
  insert("Embedding", {{"id", Value("emb::0ghost")}, {"vector", Value("[1,0]")}, {"target_kind", Value("description")},
                       {"target_id", Value("ghost::cluster::0")}, {"model", Value("m")}, {"space", Value(space)}});
  // There are now six descriptions, so a limit of 6 leaves room for the five real clusters beside
  // the ghost.
  EXPECT_EQ(visible(4, 6), (std::vector<std::string>{G, P, S, T}));
  // The gate runs after the cut: the best cluster is TopSecret and takes the only place.
  insert_entry("best::cluster::0", R"([")" + T + R"("])", "build", "scoped", {0, 1});
  // The query (0, 1) matches only this new description; the others are at right angles and score
  // 0. Under-cleared callers get an empty answer and not the next best cluster.
  EXPECT_TRUE(visible(std::nullopt, 1, {0, 1}).empty());
  EXPECT_EQ(visible(4, 1, {0, 1}), (std::vector<std::string>{T}));

  // Listed also by a scoped cluster of another owning level, the generic chunk is hidden;
  // an unknown owning level matches nothing.
  insert_entry("h::cluster::0", R"([")" + G + R"("])", "platform", "scoped", {1, 0});
  insert_entry("u::cluster::0", R"([")" + S + R"("])", "Build", "scoped", {1, 0});
  // `G` is lost to the "platform" entry and `S` to the entry owned by "Build", whose capital
  // letter makes the owner unknown. `T` stays, since the "build" entry that also lists it matches
  // the reader. Nine descriptions fit in the limit of 10, so none of this comes from the cut.
  EXPECT_EQ(visible(5), (std::vector<std::string>{P, T}));
}

TEST_P(RetrievalGates, AnchorsResolveOrFailTheRetrieval) {
  // A chunk's anchors are tried in order and the first that resolves is used. If none does, the
  // error names the first one, or the chunk id when the list is empty. The last row must pass over
  // two dead anchors to reach the third.
  const struct {
    const char* anchors;
    const char* message;  // null: resolves to "§ p.md"
  } cases[] = {
      {R"(["kp://mesh/x","a.md:12"])", "accountability anchor does not grep-resolve: kp://mesh/x"},
      {R"(["§ Missing"])", "accountability anchor does not grep-resolve: § Missing"},
      {"[]", "accountability anchor does not grep-resolve: <no anchor on chunk 'p.md::distilled::0::0'>"},
      {R"(["kp://mesh/x","§ Missing","§ p.md"])", nullptr},
  };
  // No clearance is installed in this loop, so the reader counts as Public and sees just `P` and
  // `G`. One bad anchor on `P` fails the whole retrieval, `G` included.
  for (const auto& c : cases) {
    patch("Chunk", P, {{"accountability_anchors", Value(c.anchors)}});
    auto r = here(reader_->retrieve_ranked(q({1, 0}), 10));
    if (c.message) {
      ASSERT_FALSE(r) << c.anchors;
      EXPECT_EQ(r.error().kind(), DistillError::Kind::AnchorUnresolved);
      EXPECT_EQ(r.error().fmt(), c.message);
      // Under-cleared, the same chunk is dropped without a trace.
      patch("Chunk", P, {{"sensitivity", Value("secret")}});
      // The sensitivity gate has to run before anchors are resolved. In the other order, the error
      // would tell an under-cleared caller that the chunk exists.
      auto hidden = here(reader_->retrieve_ranked(q({1, 0}), 10));
      ASSERT_TRUE(hidden) << hidden.error().fmt();
      EXPECT_EQ(ids(*hidden), (std::vector<std::string>{G}));
      // Restores the label; otherwise the next case would find `P` hidden and its anchor would
      // never be tried.
      patch("Chunk", P, {{"sensitivity", Value("public")}});
    } else {
      ASSERT_TRUE(r) << r.error().fmt();
      auto p = std::find_if(r->ranked.begin(), r->ranked.end(), [](const RankedChunk& c) { return c.chunk_id == P; });
      ASSERT_NE(p, r->ranked.end());
      EXPECT_EQ(p->anchor.anchor, "§ p.md");
    }
  }
  // `P` still has the list from the last case. With an unreadable origin its third anchor no
  // longer resolves, and the message falls back to the first one in the list.
  patch("AccountabilityAnchor", "§ p.md", {{"origin", Value("other")}});
  EXPECT_EQ(here(reader_->retrieve_ranked(q({1, 0}), 10)).error().fmt(),
            "accountability anchor does not grep-resolve: kp://mesh/x");
  // This origin is a known one, so the anchor resolves again and the stored origin is passed on to
  // the ranked chunk.
  patch("AccountabilityAnchor", "§ p.md", {{"origin", Value("hand-authored")}});
  auto hand = here(reader_->retrieve_ranked(q({1, 0}), 10));
  ASSERT_TRUE(hand) << hand.error().fmt();
  for (const auto& c : hand->ranked) {
    if (c.chunk_id == P) {
      EXPECT_EQ(c.anchor.origin, AnchorOrigin::HandAuthored);
    }
  }
}

TEST_P(RetrievalGates, HydrationReappliesTheGatePerId) {
  EXPECT_TRUE(hydrated(5, {}).empty());
  // Seven ids give three results: `P` twice, because repeats are kept, and `G`. Hidden and unknown
  // ids are left out in the same silent way, so a caller cannot tell one from the other.
  EXPECT_EQ(hydrated(std::nullopt, {P, S, T, O, G, "nope", P}), (std::vector<std::string>{P, G, P}));
  EXPECT_EQ(hydrated(3, {T, S}), (std::vector<std::string>{S}));
  // `T` comes before `S` because it was asked for first; the ids would sort the other way round.
  EXPECT_EQ(hydrated(4, {T, S}), (std::vector<std::string>{T, S}));
  {
    // Long requests are read in several statements; request order and repeats still hold.
    std::vector<std::string> many;
    // Builds 1203 ids, of which three exist. They are placed near the start, in the middle and
    // near the end, so an answer put together in read order or without repeats would show.
    for (int i = 0; i < 1200; ++i) {
      if (i == 3 || i == 1199) many.push_back(P);
      if (i == 700) many.push_back(G);
      many.push_back("absent-" + std::to_string(i));
    }
    EXPECT_EQ(hydrated(std::nullopt, many), (std::vector<std::string>{P, G, P}));
  }
  // Neither an embedding nor an anchor is needed; the content is the chunk's own.
  {
    ScopedThreadClearance top(4);
    // The chunk "more" has no vector, so no ranking returns it, yet its content can be read by id.
    auto contents = here(reader_->hydrate_content({"p.md::distilled::0::1", P}));
    ASSERT_TRUE(contents) << contents.error().fmt();
    EXPECT_EQ(*contents, (std::vector<HydratedChunk>{{"p.md::distilled::0::1", "more"}, {P, "Text"}}));
  }
  // The chunk's own cluster decides: listed by a hidden cluster, it still hydrates.
  insert_entry("h::cluster::0", R"([")" + G + R"("])", "platform", "scoped", {1, 0});
  // Retrieval hides `G` in this same situation, because there any foreign scoped cluster listing
  // the chunk blocks it. Hydration follows the chunk's own `index_key`, which still points to its
  // generic cluster.
  EXPECT_EQ(hydrated(std::nullopt, {G}), (std::vector<std::string>{G}));
  // A missing cluster or an unknown owning level on a scoped one hides it from everyone.
  patch("Chunk", S, {{"index_key", Value("nope::cluster")}});
  // `P` belonged to the reader until now. "Build" is not a known owning level, so the scoped
  // cluster matches nobody.
  patch("IndexEntry", "p.md::cluster::0", {{"owning_level", Value("Build")}});
  EXPECT_TRUE(hydrated(5, {S, P}).empty());
  // Another tenant finds nothing.
  tenant = "globex";
  // Made after `tenant` was changed, so it reads as the other tenant. It has no replies because it
  // never distils anything.
  auto stranger = make({}, labelled("public"));
  {
    ScopedThreadClearance top(5);
    // Even with the highest rank the ids from the first tenant are simply not found; there is no
    // error that would confirm they exist.
    auto none = here(stranger.distiller->hydrate_content({G, T}));
    ASSERT_TRUE(none) << none.error().fmt();
    EXPECT_TRUE(none->empty());
  }
  // `patch` below writes under the current tenant, so the original one must be back before it is
  // called.
  tenant = "acme";
  // A cluster that does not decode fails the whole call.
  patch("IndexEntry", "t.md::cluster::0", {{"coverage_status", Value("Distilled")}});
  // `G` on its own would hydrate, but the damaged cluster of `T` makes the call fail as a whole,
  // so the caller does not get a partial answer that looks complete.
  ScopedThreadClearance top(5);
  EXPECT_EQ(here(reader_->hydrate_content({G, T})).error().fmt(),
            "retrieval failed: IndexEntry.coverage_status: unrecognized value 'Distilled'");
}

TEST_P(Retrieval, StoreFailuresMapToTheirKinds) {
  // Spaces and tabs count as no tenant. The empty id list below is refused as well, so the tenant
  // check comes before any shortcut for empty input.
  ReadScope blank{*store_, " \t", OwningLevel::Build};
  EXPECT_EQ(here(retrieve_ranked(blank, q({1}), 1, false)).error().kind(), DistillError::Kind::TenantScopeRequired);
  EXPECT_EQ(here(hydrate_content(blank, {"x"})).error().kind(), DistillError::Kind::TenantScopeRequired);
  EXPECT_EQ(here(hydrate_content(blank, {})).error().kind(), DistillError::Kind::TenantScopeRequired);

  dz::ExpressOptions bound;
  // Binds this connection to a reservoir. The models are registered on it, so the refusal below is
  // about the reservoir and not about an unknown model.
  bound.reservoir = "reservoir-a";
  auto guarded = dz::Express::connect(db_->url(), false, std::move(bound));
  ASSERT_TRUE(guarded) << guarded.error().display();
  for (auto& model : dz::provenance_model_definitions()) ASSERT_TRUE(guarded->register_model(std::move(model)));
  ReadScope denied{*guarded, "acme", OwningLevel::Build};
  EXPECT_EQ(here(retrieve_ranked(denied, q({1}), 1, false)).error().kind(), DistillError::Kind::ReservoirAccessDenied);
  EXPECT_EQ(here(hydrate_content(denied, {"x"})).error().kind(), DistillError::Kind::ReservoirAccessDenied);
  guarded->close();

  // The same database without registered models. The tenant is valid and no reservoir is bound, so
  // what remains is an ordinary store error under the general retrieval kind.
  auto bare = dz::Express::connect(db_->url(), false);
  ASSERT_TRUE(bare);
  ReadScope unregistered{*bare, "acme", OwningLevel::Build};
  auto failed = here(retrieve_ranked(unregistered, q({1}), 1, false));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), DistillError::Kind::Retrieval);
  EXPECT_TRUE(failed.error().fmt().starts_with("retrieval failed: store read error: ")) << failed.error().fmt();
  bare->close();

}

TEST_P(Retrieval, LiveQueryIsEmbeddedOnceDeterministicOneNeverLeaves) {
  using http::testing::ServerReply;
  // Starts with nothing queued. The first part of the test expects no request at all, and later
  // parts queue one reply just before each live call.
  http::testing::QueuedServer server({});
  ::setenv(morvel::kBaseUrlOverridesEnv.data(), ("openai=" + server.url("") + "/v1").c_str(), 1);
  // The `true` asks for the deterministic mode. A key is passed in, yet the failure says it is
  // missing: the request drops the key in this mode, and the call stops before any traffic.
  auto withheld = make({}, default_options(), nullptr,
                       morvel::distill_embed_request("text-embedding-3-small", true, std::string("sk-withheld"),
                                                     std::nullopt, morvel::LlmProvider::OpenAi));
  auto out = here(withheld.distiller->retrieve("what is alpha", 3));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().fmt(),
            "retrieval failed: query embedding failed: embedding call failed: missing API key for provider: OpenAI");
  EXPECT_TRUE(server.requests().empty());

  auto client = morvel::live_distill_client(true, std::string("sk-embed-secret"), morvel::LlmProvider::OpenAi, std::nullopt);
  ASSERT_TRUE(client) << client.error();
  // With retries on, one failed call could send several requests, and the single queued reply
  // would not be enough.
  client->max_retries = 0;
  auto embed = morvel::distill_embed_request("text-embedding-test", false, std::string("sk-embed-secret"), std::nullopt,
                                             morvel::LlmProvider::OpenAi);
  // The reply list serves the distillation, while the live client is there for embedding the
  // query. That is why the server later counts one request and not two.
  auto live = make({alpha_reply()}, labelled("public"), std::make_shared<morvel::LlmClient>(std::move(*client)), embed);
  ASSERT_TRUE(here(live.distiller->distill({kAlpha}, {})));
  // Only the "Gamma" cluster and its chunk get vectors, so exactly one chunk can be found although
  // three clusters were landed.
  ASSERT_TRUE(here(live.distiller->confirm_with_embeddings(
      "s::ingest::0", "alice", {{"a.md::cluster::1", false, {0, 1}}, {"a.md::distilled::1::0", true, {0, 1}}})));

  server.answer({ServerReply{200, {{"Content-Type", "application/json"}}, R"({"data":[{"index":0,"embedding":[0,2]}]})"}});
  auto found = here(live.distiller->retrieve("what is gamma", 3));
  ASSERT_TRUE(found) << found.error().fmt();
  // Ranking with the vector the server returned must give the same answer. `retrieve_ranked` takes
  // a finished vector and sends nothing, so the request count below stays at 1.
  EXPECT_EQ(*found, *here(live.distiller->retrieve_ranked(q({0, 2}), 3)));
  EXPECT_EQ(ids(*found), (std::vector<std::string>{"a.md::distilled::1::0"}));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/embeddings");
  auto body = core::read_json_value_map(requests[0].body);
  ASSERT_TRUE(body) << requests[0].body;
  // The text goes out as a list of one, unchanged.
  EXPECT_EQ(core::to_json(*body->get("input")), R"(["what is gamma"])");

  // A successful response without a vector must be an error. Treated as an empty vector, it could
  // not be compared with anything.
  server.answer({ServerReply{200, {{"Content-Type", "application/json"}}, R"({"data":[]})"}});
  EXPECT_EQ(here(live.distiller->retrieve("q", 3)).error().fmt(),
            "retrieval failed: query embedding failed: empty query embedding: cannot fine-rank against a "
            "zero-dimension query vector");
  // The provider repeats the key in its refusal. The prefix shows that the failure is reported,
  // and the search below shows that the key is not.
  server.answer({ServerReply{401, {{"Content-Type", "application/json"}}, R"({"error":{"message":"bad sk-embed-secret"}})"}});
  auto refused = here(live.distiller->retrieve("q", 3));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().fmt().starts_with("retrieval failed: query embedding failed: embedding call failed: "))
      << refused.error().fmt();
  EXPECT_EQ(refused.error().fmt().find("sk-embed-secret"), std::string::npos) << refused.error().fmt();
  ::unsetenv(morvel::kBaseUrlOverridesEnv.data());
}

// Eight threads read under different clearances while a second distiller confirms ingests
// of another space into the same database; every answer is the single-thread one.
TEST_P(RetrievalGates, ConcurrentReadsUnderDifferentClearancesWhileAnotherSpaceLands) {
  const std::vector<std::string> request{P, S, T, O, G};
  // Answers per rank, taken before any other thread starts. The key -1 stands for no installed
  // clearance.
  std::map<int, std::pair<RetrieveResult, std::vector<HydratedChunk>>> expected;
  for (int rank = -1; rank <= 5; ++rank) {
    std::optional<ScopedThreadClearance> cell;
    if (rank >= 0) cell.emplace(static_cast<std::uint8_t>(rank));
    expected[rank] = {*here(reader_->retrieve_ranked(q({1, 0}), 10)), *here(reader_->hydrate_content(request))};
  }
  // The writer made below lands in this space. The reader's queries name the original one, so a
  // correct read never sees the new rows, however the threads interleave.
  space = "space-two";
  std::vector<std::string> replies;
  // One reply per ingest: the mock hands out each reply once.
  for (int i = 0; i < 6; ++i) replies.push_back(reply({{"Other", "§ Other", {{0, 4}}}}));
  auto writer = make(replies);

  std::atomic<int> landed{0};
  // Each round uses its own source id, so the ingests do not collide. A failed `ASSERT_TRUE`
  // leaves only this lambda; the count of landed ingests then falls short of 6 and the last check
  // fails.
  std::thread confirmer([&] {
    for (int i = 0; i < 6; ++i) {
      auto staged = here(writer.distiller->distill({SourceDoc{fmt::format("w{}.md", i), "", "Text more"}}, {}));
      ASSERT_TRUE(staged) << staged.error().fmt();
      auto id = writer.distiller->staged_ingest_ids().back();
      auto r = here(writer.distiller->confirm_with_embeddings(
          id, "alice", {{fmt::format("w{}.md::cluster::0", i), false, {1, 0}}, {fmt::format("w{}.md::distilled::0::0", i), true, {1, 0}}}));
      EXPECT_TRUE(r) << r.error().fmt();
      if (r) ++landed;
    }
  });
  std::atomic<int> mismatches{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&, t] {
      // Maps threads 0 to 6 to ranks -1 to 5; thread 7 wraps round to -1, so two threads read
      // without a clearance.
      const int rank = t % 7 - 1;
      // The clearance belongs to the thread, and `here` runs the read on that same thread. A read
      // that hopped to another thread, or a shared clearance, would return another rank's answer
      // and count as a mismatch.
      std::optional<ScopedThreadClearance> cell;
      if (rank >= 0) cell.emplace(static_cast<std::uint8_t>(rank));
      for (int i = 0; i < 5; ++i) {
        auto r = here(reader_->retrieve_ranked(q({1, 0}), 10));
        auto h = here(reader_->hydrate_content(request));
        // `operator[]` can insert, which would be a data race between readers. It does not here,
        // because the loop above has already filled each rank from -1 to 5.
        if (!r || !h || *r != expected[rank].first || *h != expected[rank].second) ++mismatches;
      }
    });
  }
  // The counters are compared after the joins, so no thread is still adding to them. The threads
  // also borrow local variables of this test, which must outlive them.
  for (auto& t : readers) t.join();
  confirmer.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(landed.load(), 6);
}

// Each test runs once per database. The derived fixture is a suite of its own, so it needs its own
// instantiation below.
INSTANTIATE_TEST_SUITE_P(Databases, Retrieval, ::testing::Values(SqlTarget::Sqlite, SqlTarget::Postgres),
                         test_support::sql_target_name);
INSTANTIATE_TEST_SUITE_P(Databases, RetrievalGates, ::testing::Values(SqlTarget::Sqlite, SqlTarget::Postgres),
                         test_support::sql_target_name);

}  // namespace
}  // namespace rudivir::distill
