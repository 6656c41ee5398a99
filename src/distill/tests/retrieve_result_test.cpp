/*
 * Checks the JSON codec of ranked retrieval results in both directions. The writer's output is
 * compared as literal text, then the reader is given that output, reordered keys, positional
 * arrays and malformed objects. Whole results and single ranked chunks have separate entry points,
 * and the refusal cases mostly use the single-chunk one. The tests share nothing but a sample
 * builder, so their order does not matter.
 */
#include "distill/retrieve_result.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace rudivir::distill {
namespace {

// The fixed description contains quote marks, so each result built from these samples also
// exercises string escaping.
RankedChunk chunk(std::string id, double score, AnchorOrigin origin = AnchorOrigin::Distilled) {
  return {std::move(id), score, {"§ Intro", origin}, "Greeting \"quoted\"", CoverageStatus::FallbackChunked};
}

TEST(RetrieveResultJson, WritesCompactKeysInFieldOrder) {
  EXPECT_EQ(retrieve_result_json({}), R"({"ranked":[]})");
  RetrieveResult r{{chunk("c1", 0.1), chunk("c2", 1.0, AnchorOrigin::HandAuthored)}};
  // The text is compared whole, so key order and the absence of spaces are part of the contract. A
  // whole-number score keeps its decimal point: 1.0 is written as 1.0, not 1.
  EXPECT_EQ(retrieve_result_json(r),
            R"({"ranked":[{"chunk_id":"c1","score":0.1,"anchor":{"anchor":"§ Intro","origin":"distilled"},)"
            R"("description":"Greeting \"quoted\"","coverage_status":"fallback-chunked"},)"
            R"({"chunk_id":"c2","score":1.0,"anchor":{"anchor":"§ Intro","origin":"hand-authored"},)"
            R"("description":"Greeting \"quoted\"","coverage_status":"fallback-chunked"}]})");
  // Shortest round-tripping form; non-finite scores become null.
  const double third = 1.0 / 3.0;
  auto text = retrieve_result_json({{chunk("c", third)}});
  auto back = retrieve_result_from_json(text);
  ASSERT_TRUE(back) << back.error().to_string();
  // Exact equality is intended, because the sixteen written digits must parse back to the same
  // double.
  EXPECT_EQ(back->ranked[0].score, third);
  EXPECT_NE(text.find(R"("score":0.3333333333333333,)"), std::string::npos) << text;
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    EXPECT_NE(retrieve_result_json({{chunk("c", bad)}}).find(R"("score":null)"), std::string::npos);
  }
}

TEST(RetrieveResultJson, ReadsAnyKeyOrderOrPositionalArray) {
  RetrieveResult r{{chunk("c1", 0.25), chunk("c2", -0.5, AnchorOrigin::HandAuthored)}};
  auto back = retrieve_result_from_json(retrieve_result_json(r));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, r);

  // The nested anchor's keys are swapped too, and the integer 2 must be accepted as the score 2.0.
  auto shuffled = ranked_chunk_from_json(
      R"({"coverage_status":"boilerplate-dropped","description":"d","anchor":{"origin":"hand-authored","anchor":"a.md::f"},)"
      R"("score":2,"chunk_id":"x"})");
  ASSERT_TRUE(shuffled) << shuffled.error().to_string();
  EXPECT_EQ(*shuffled, (RankedChunk{"x", 2.0, {"a.md::f", AnchorOrigin::HandAuthored}, "d", CoverageStatus::BoilerplateDropped}));
  // Positional elements follow the order in which the writer emits the keys, and the nested anchor
  // is itself a two-element array.
  auto positional = ranked_chunk_from_json(R"(["x",0.5,["§ A","distilled"],"d","distilled"])");
  ASSERT_TRUE(positional) << positional.error().to_string();
  EXPECT_EQ(*positional, (RankedChunk{"x", 0.5, {"§ A", AnchorOrigin::Distilled}, "d", CoverageStatus::Distilled}));
}

TEST(RetrieveResultJson, RefusesMissingRepeatedAndUnknownLabels) {
  // Each row breaks one thing in an otherwise valid chunk. The second string is matched as a
  // substring, so the wording around it may change. The `Distilled` row shows that labels are
  // case-sensitive.
  const struct {
    const char* json;
    const char* contains;
  } cases[] = {
      {R"({"chunk_id":"x","score":1,"anchor":{"anchor":"a","origin":"distilled"},"description":"d"})",
       "missing field `coverage_status`"},
      {R"({"chunk_id":"x","chunk_id":"y","score":1,"anchor":{"anchor":"a","origin":"distilled"},"description":"d","coverage_status":"distilled"})",
       "duplicate field `chunk_id`"},
      {R"({"chunk_id":"x","score":1,"anchor":{"anchor":"a","origin":"other"},"description":"d","coverage_status":"distilled"})",
       "unknown variant `other`"},
      {R"({"chunk_id":"x","score":1,"anchor":{"anchor":"a","origin":"distilled"},"description":"d","coverage_status":"Distilled"})",
       "unknown variant `Distilled`"},
      {R"({"chunk_id":"x","score":1,"anchor":{"anchor":"a"},"description":"d","coverage_status":"distilled"})",
       "missing field `origin`"},
  };
  for (const auto& c : cases) {
    auto out = ranked_chunk_from_json(c.json);
    ASSERT_FALSE(out) << c.json;
    EXPECT_NE(out.error().to_string().find(c.contains), std::string::npos) << out.error().to_string();
  }
  // A repeated key is refused at the outer level as well, even when both values are identical
  // empty arrays.
  EXPECT_FALSE(retrieve_result_from_json(R"({"ranked":[],"ranked":[]})"));
}

}  // namespace
}  // namespace rudivir::distill
