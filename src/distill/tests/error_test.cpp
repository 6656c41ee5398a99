/*
 * Pins the exact texts and JSON that the distillation code produces, along with its level parsing
 * and its extraction of an object from prose. The tests share no state and mostly compare against
 * full literals, so a changed separator, quote or key order fails here. Error texts are checked
 * through one table, classification labels through two parsers of different strictness, and the
 * outcome by serialising it, comparing the string, then parsing that string back.
 */
#include "distill/error.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "distill/outcome.h"

namespace rudivir::distill {
namespace {

using K = DistillError::Kind;
using L = ClassificationLevel;

TEST(DistillErrorText, EveryKindRendersItsMessage) {
  // The detail's place depends on the kind: most texts append it after a colon, UnknownIngest puts
  // it in quotes mid-sentence, and PrincipalRefused continues the sentence with it, so that detail
  // has to read as a predicate. Rows without a detail have a fixed text.
  const std::vector<std::pair<DistillError, std::string>> cases = {
      {{K::Pass, "x"}, "distillation pass failed: x"},
      {{K::FallbackChunkerConfig, "x"}, "invalid fallback-chunker configuration: x"},
      {{K::Retrieval, "x"}, "retrieval failed: x"},
      {{K::TenantScopeRequired}, "tenant scope required for retrieval (fail-closed): tenant must be non-empty"},
      {{K::ReservoirAccessDenied},
       "reservoir access denied (fail-closed): the caller's trust boundary does not match the engine's reservoir"},
      {{K::AnchorUnresolved, "x"}, "accountability anchor does not grep-resolve: x"},
      {{K::IllegibleDescription}, "cluster description failed the plain-language legibility gate"},
      {{K::ClearanceNotSatisfied}, "confirm-ledger refused durable write: clearance not satisfied"},
      {{K::UnknownIngest, "s::ingest::7"}, "confirm-ledger: unknown ingest 's::ingest::7' (never staged)"},
      {{K::PrincipalRefused, "must contain"}, "confirm-ledger refused: the confirming principal must contain"},
      {{K::GovernanceVerification, "x"}, "governance verification failed (fail-closed): x"},
      {{K::EngineRetrieverMismatch, "space"},
       "engine/retriever space mismatch: the composed engine's write-side space does not match the retriever's "
       "read-side space (fail-closed \u2014 reconcile them at construction)"},
      {{K::GroundednessJudge, "x"}, "groundedness judge failed to produce a verdict: x"},
      {{K::RankingEvalFailed, "x"}, "ranking-metrics eval failed: x"},
      {{K::LlmJudgeFailed, "x"}, "llm judge failed to produce a verdict: x"},
      {{K::ArtifactActivationCapture, "x"}, "artifact-activation capture failed: x"},
      {{K::ProbeSeeding, "x"}, "starter-probe seeding failed: x"},
      {{K::ProbeExpectation, "x"}, "probe-expectation scoring failed: x"},
      {{K::InvalidEmbedding, "x"}, "invalid embedding: x"},
  };
  // Pins the table's length, so adding or dropping a row fails until this number is changed too.
  ASSERT_EQ(cases.size(), 19u);
  for (const auto& [error, text] : cases) EXPECT_EQ(error.fmt(), text);
}

// Caller labels are matched regardless of case, and both TopSecret and top_secret are accepted,
// while the hyphenated form is not. Order and duplicates survive parsing. The effective clearance
// is the lowest level in the list, so {Secret, Public} gives Public, and an empty list also falls
// to Public.
TEST(ClearanceLabels, ParseInOrderAndRefuseTheFirstUnknown) {
  auto mixed = parse_clearance_levels({"Secret", "PUBLIC"});
  ASSERT_TRUE(mixed);
  EXPECT_EQ(*mixed, (std::vector<L>{L::Secret, L::Public}));
  EXPECT_EQ(effective_clearance(*mixed), L::Public);
  EXPECT_EQ(effective_clearance({}), L::Public);
  auto both = parse_clearance_levels({"TopSecret", "top_secret", "Confidential"});
  ASSERT_TRUE(both);
  EXPECT_EQ(*both, (std::vector<L>{L::TopSecret, L::TopSecret, L::Confidential}));
  EXPECT_EQ(effective_clearance(*both), L::Confidential);

  // Two labels are bad here, but the error names only 'top-secret', the earlier one.
  auto bad = parse_clearance_levels({"public", "top-secret", "Nope"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(),
            "unknown classification level: 'top-secret' (expected public/restricted/confidential/secret/top_secret)");
  // The label is quoted as written, not lower-cased.
  EXPECT_EQ(parse_clearance_levels({"ÜBER"}).error(),
            "unknown classification level: 'ÜBER' (expected public/restricted/confidential/secret/top_secret)");
}

// Stored text gets no leniency: "Secret" is refused here although parse_clearance_levels takes it,
// and the leading space is not trimmed.
TEST(StoredLevels, OnlyTheExactFiveTexts) {
  EXPECT_EQ(parse_classification_level("public"), L::Public);
  EXPECT_EQ(parse_classification_level("top_secret"), L::TopSecret);
  for (const char* text : {"internal", "Secret", " secret", "topsecret", ""}) {
    EXPECT_FALSE(parse_classification_level(text)) << text;
  }
}

// The slice runs to the last closing brace, so the nested {"a":{}} comes back whole; stopping at
// the first one would lose the outer brace. A closing brace that only precedes the opening one
// yields nothing.
TEST(ExtractJsonObject, FirstOpenToLastClose) {
  EXPECT_EQ(extract_json_object("prose ```json\n{\"a\":{}}\n``` more"), "{\"a\":{}}");
  EXPECT_EQ(extract_json_object("{}"), "{}");
  EXPECT_FALSE(extract_json_object("no object"));
  EXPECT_FALSE(extract_json_object("} before {"));
  EXPECT_FALSE(extract_json_object("{ open only"));
}

TEST(OutcomeJson, KeysInFieldOrderAndRoundTrip) {
  // An empty outcome still writes each section, as empty arrays and zero counts, rather than
  // leaving keys out.
  EXPECT_EQ(outcome_json({}),
            R"({"artifacts":[],"specs":[],"chunks":[],"descriptions":[],"anchors":[],)"
            R"("coverage":{"distilled_clusters":0,"fallback_chunked_clusters":0,"boilerplate_dropped_spans":0}})");
  DistillOutcome o;
  o.artifacts.push_back({"lib/x.py", {"lib/x.py::load", AnchorOrigin::HandAuthored}});
  o.specs.push_back({"guide.md", "Intro"});
  // The chunk's coverage status is left at its default, which the expected JSON shows as
  // "distilled".
  DistilledChunk chunk;
  chunk.chunk_id = "g::distilled::0::0";
  chunk.source_ref.source_id = "g";
  chunk.source_ref.locator = "loc";
  chunk.source_ref.span = {0, 5};
  chunk.anchors.push_back({"§ Intro", AnchorOrigin::Distilled});
  o.chunks.push_back(std::move(chunk));
  o.descriptions.push_back({"g::cluster::0", "About intro", CoverageStatus::FallbackChunked, {"g::distilled::0::0"}});
  o.anchors.push_back({"§ Intro", AnchorOrigin::Distilled});
  // The counts are written as given, not derived from the lists: the one description is
  // fallback-chunked, yet the fallback count stays 0.
  o.coverage = {1, 0, 2};
  const std::string json = outcome_json(o);
  EXPECT_EQ(json,
            R"({"artifacts":[{"path":"lib/x.py","anchor":{"anchor":"lib/x.py::load","origin":"hand-authored"}}],)"
            R"("specs":[{"path":"guide.md","heading":"Intro"}],)"
            R"("chunks":[{"chunk_id":"g::distilled::0::0","source_ref":{"source_id":"g","locator":"loc",)"
            R"("span":{"start":0,"end":5}},"coverage_status":"distilled","anchors":[{"anchor":"§ Intro","origin":"distilled"}]}],)"
            R"("descriptions":[{"cluster_id":"g::cluster::0","description":"About intro",)"
            R"("coverage_status":"fallback-chunked","chunk_refs":["g::distilled::0::0"]}],)"
            R"("anchors":[{"anchor":"§ Intro","origin":"distilled"}],)"
            R"("coverage":{"distilled_clusters":1,"fallback_chunked_clusters":0,"boilerplate_dropped_spans":2}})");
  // Whole-object equality catches a field that is written but not read back.
  auto back = outcome_from_json(json);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, o);
}

}  // namespace
}  // namespace rudivir::distill
