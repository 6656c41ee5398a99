/*
 * Checks how a distillation plan becomes store rows and how failures on that path are reported.
 * Index entries are derived from a cluster plus the plan's chunks, then entries, chunks, anchors
 * and embeddings are each turned into column maps, with lists and composites held as JSON text.
 * The last test follows store and embedding errors as they are folded into the distiller's own
 * error type. Most messages are compared in full, so rewording one means changing its expectation
 * here.
 */
#include "distill/rows.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/json.h"

namespace rudivir::distill {
namespace {

// Only the id and anchors are set, which is all the index entry derivation tests vary. The row
// test fills in the remaining columns itself.
ChunkWrite chunk(std::string id, std::vector<std::string> anchors) {
  ChunkWrite c;
  c.id = std::move(id);
  c.accountability_anchors = std::move(anchors);
  return c;
}

// The id is always `e1`, which is why that name appears in the refusal texts below.
ClusterDescription cluster(std::vector<std::string> refs) {
  ClusterDescription d;
  d.cluster_id = "e1";
  d.description = "Plain words";
  d.chunk_refs = std::move(refs);
  return d;
}

// Uses EXPECT because gtest's ASSERT macros need a function returning void. A refusal yields an
// empty list, so the caller's comparison fails as well.
std::vector<std::string> anchors_of(const std::vector<ChunkWrite>& chunks, std::vector<std::string> refs) {
  auto entry = derive_index_entry(cluster(std::move(refs)), chunks, ClassificationLevel::Secret, "build", "scoped",
                                  IndexEntryOptions{"s", std::nullopt});
  EXPECT_TRUE(entry) << entry.error().display();
  return entry ? entry->accountability_anchors : std::vector<std::string>{};
}

TEST(DeriveIndexEntry, AnchorsFollowPlanOrderOfTheChunks) {
  const auto c1 = chunk("c1", {"a1", "a2"}), c2 = chunk("c2", {"a2", "a3"}), c3 = chunk("c3", {"a9"});
  // Chunk c3 is not referenced, so a9 stays out. The anchor a2 belongs to both c1 and c2 but is
  // kept once, where it is first met.
  EXPECT_EQ(anchors_of({c1, c2, c3}, {"c1", "c2"}), (std::vector<std::string>{"a1", "a2", "a3"}));
  // Same refs, but c2 now comes first in the plan: it gives a2 and a3, and c1 then adds only a1.
  EXPECT_EQ(anchors_of({c2, c3, c1}, {"c1", "c2"}), (std::vector<std::string>{"a2", "a3", "a1"}));

  auto entry = derive_index_entry(cluster({"c2", "c1"}), {c1, c2}, ClassificationLevel::Secret, "use", "generic",
                                  IndexEntryOptions{"sess", std::string("fw")});
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->chunk_refs, (std::vector<std::string>{"c2", "c1"}));  // as the cluster names them
  EXPECT_EQ(entry->classification, "secret");
  EXPECT_EQ(entry->owning_level, "use");
  EXPECT_EQ(entry->cascade_scope, "generic");
  EXPECT_EQ(entry->coverage_status, "distilled");
  EXPECT_EQ(entry->framework_tag, "fw");
}

TEST(DeriveIndexEntry, DanglingRefsAndMissingAnchorsRefuse) {
  // One resolvable ref does not rescue the entry: c1 is found, zz is not, and the whole derivation
  // is refused.
  auto dangling = derive_index_entry(cluster({"c1", "zz"}), {chunk("c1", {"a"})}, ClassificationLevel::Public, "build",
                                     "scoped", {});
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error().display(),
            "cluster 'e1' references chunk 'zz' which resolves to no chunk (dangling ref, \u00a75.1/\u00a77)");
  // Here the ref resolves, but the chunk brings no anchor, so nothing would back the entry.
  auto bare = derive_index_entry(cluster({"c1"}), {chunk("c1", {})}, ClassificationLevel::Public, "build", "scoped", {});
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().display(),
            "cluster 'e1' has no accountability anchor backing its index entry (\u00a77 1:1 invariant)");
  // A cluster without refs gathers no anchors either and ends in the anchor refusal, not the
  // dangling one.
  auto none = derive_index_entry(cluster({}), {}, ClassificationLevel::Public, "build", "scoped", {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), StoreWriteError::Kind::ClusterWithoutAnchor);
}

TEST(ProvenanceRows, ColumnsAsWritten) {
  IndexEntryWrite e;
  e.id = "e1";
  e.description = "d";
  e.chunk_refs = {"c1", "c\"2"};
  e.accountability_anchors = {"\u00a7 A"};
  e.distill_session = "s";
  e.coverage_status = "distilled";
  e.classification = "public";
  e.owning_level = "build";
  e.cascade_scope = "scoped";
  auto row = index_entry_row(e);
  ASSERT_TRUE(row);
  // The list column is a string value holding JSON, so the quote inside the second id must be
  // escaped.
  EXPECT_EQ(*row->get("chunk_refs"), core::Value(R"(["c1","c\"2"])"));
  // Unset optional columns are left out of the row altogether, not stored as null.
  EXPECT_FALSE(row->contains("framework_tag"));
  EXPECT_FALSE(row->contains("embedding_ref"));
  e.framework_tag = "";
  // An empty string counts as set, so the column is present with an empty value. Testing for
  // emptiness instead of presence would break this.
  EXPECT_EQ(*index_entry_row(e)->get("framework_tag"), core::Value(""));

  ChunkWrite c = chunk("c1", {"a1"});
  c.content = "text";
  // The quote here and the backslash in the locator check that both strings are escaped inside the
  // composite column.
  c.source_id = "we\"ird";
  c.locator = "C:\\docs";
  c.span_start = 3;
  c.span_end = 10;
  c.index_key = "e1";
  c.sensitivity = "top_secret";
  auto crow = chunk_row(c);
  ASSERT_TRUE(crow);
  // Four fields of the chunk are folded into this one JSON text, with the span nested as an
  // object.
  EXPECT_EQ(*crow->get("source_ref"),
            core::Value(R"({"source_id":"we\"ird","locator":"C:\\docs","span":{"start":3,"end":10}})"));
  EXPECT_EQ(*crow->get("accountability_anchors"), core::Value(R"(["a1"])"));

  auto arow = anchor_row(AnchorWrite{"\u00a7 A", "\u00a7 A", {"c1"}, AnchorOrigin::HandAuthored});
  ASSERT_TRUE(arow);
  EXPECT_EQ(*arow->get("origin"), core::Value("hand-authored"));
  EXPECT_EQ(*arow->get("chunk_refs"), core::Value(R"(["c1"])"));
}

TEST(ProvenanceRows, EmbeddingIdsAndVectorLiterals) {
  auto d = embedding_row("s1", "m", EmbeddingWrite{"e1", false, {0.5, 1.0, -2.25}});
  ASSERT_TRUE(d);
  // The id joins a prefix, the space, the target kind and the target id. The boolean picks the
  // kind, so a description and a chunk that are both called e1 get separate rows.
  EXPECT_EQ(d->first, "emb::s1::description::e1");
  // Whole numbers lose their decimal point here: 1.0 becomes 1, unlike the scores in retrieval
  // results.
  EXPECT_EQ(*d->second.get("vector"), core::Value("[0.5,1,-2.25]"));
  EXPECT_EQ(*d->second.get("target_kind"), core::Value("description"));
  EXPECT_EQ(*d->second.get("model"), core::Value("m"));
  EXPECT_EQ(*d->second.get("space"), core::Value("s1"));
  auto c = embedding_row("s1", "m", EmbeddingWrite{"e1", true, {1e-7}});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->first, "emb::s1::chunk::e1");
  // Small values are written out in plain decimals, without an exponent.
  EXPECT_EQ(*c->second.get("vector"), core::Value("[0.0000001]"));
  // An empty vector is accepted and becomes an empty list.
  EXPECT_EQ(*embedding_row("s", "m", EmbeddingWrite{"x", true, {}})->second.get("vector"), core::Value("[]"));

  // One bad element refuses the whole row. The reported index counts from zero, so the NaN in
  // third place is index 2.
  auto nan = embedding_row("s1", "m", EmbeddingWrite{"e1", true, {1, 2, std::nan(""), 3}});
  ASSERT_FALSE(nan);
  EXPECT_EQ(nan.error().display(),
            "embedding for target 'e1': vector element at index 2 is non-finite (NaN); vectors require finite values");
  auto inf = embedding_row("s1", "m", EmbeddingWrite{"e1", true, {-std::numeric_limits<double>::infinity()}});
  EXPECT_EQ(inf.error().display(),
            "embedding for target 'e1': vector element at index 0 is non-finite (-inf); vectors require finite values");
}

TEST(StoreWriteErrors, FoldIntoDistillErrors) {
  // An error that already is a distiller error comes out of the fold unchanged, without an added
  // prefix.
  EXPECT_EQ(fold_store_write_error(StoreWriteError::confirm_ledger_gate(DistillError::unknown_ingest("x"))),
            DistillError::unknown_ingest("x"));
  // A missing tenant keeps its own kind through the fold, so callers can still tell it from a
  // general pass failure.
  EXPECT_EQ(fold_store_write_error(StoreWriteError::store(dudirar_evuvozaz::VuzuvozuError::tenant_required("IndexEntry")))
                .kind(),
            DistillError::Kind::TenantScopeRequired);
  // Other store errors become a pass failure, each layer adding its prefix in front of `not found:
  // boom`.
  EXPECT_EQ(fold_store_write_error(StoreWriteError::store(dudirar_evuvozaz::VuzuvozuError::not_found("boom"))).fmt(),
            "distillation pass failed: store write error: not found: boom");
  EXPECT_EQ(fold_store_write_error(StoreWriteError::not_confirmed("i", Disposition::Held)).fmt(),
            "distillation pass failed: ingest 'i' not confirmed (disposition Held); persist refused fail-closed (\u00a76.2)");
  EXPECT_EQ(StoreWriteError::row_conflict("IndexEntry", "e1").display(),
            "IndexEntry row 'e1' already exists with a DIFFERENT relevant column; persist refused fail-closed "
            "(re-classification / content-change is a separate governed op, not this path; \u00a75.1/\u00a75.2/\u00a78)");
  EXPECT_EQ(StoreWriteError::chunk_without_cluster("c").display(),
            "chunk 'c' belongs to no cluster \u2014 cannot derive index_key");
  EXPECT_EQ(fold_embed_persist_error(EmbedPersistError::vector_count_mismatch(4, 5)).fmt(),
            "distillation pass failed: embedding provider returned 4 vectors for 5 texts; persist refused fail-closed "
            "(vector\u2192target alignment ambiguous)");
  // The tenant error is wrapped by the embedding step this time, and its kind must survive that
  // route too.
  EXPECT_EQ(fold_embed_persist_error(
                EmbedPersistError::store_write(dudirar_evuvozaz::VuzuvozuError::tenant_required("Embedding")))
                .kind(),
            DistillError::Kind::TenantScopeRequired);
}

}  // namespace
}  // namespace rudivir::distill
