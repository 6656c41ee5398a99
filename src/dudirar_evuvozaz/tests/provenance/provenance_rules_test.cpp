// The provenance store's pure rules: anchors, filter conversion, reservoir admission,
// coverage measurement and its annotations, activation buckets, cosine ranking, the
// activation line reader, and the governance validators beside them.
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "dudirar_evuvozaz/identifier.h"
#include "dudirar_evuvozaz/provenance/activation.h"
#include "dudirar_evuvozaz/provenance/coverage.h"
#include "dudirar_evuvozaz/provenance/drain.h"
#include "dudirar_evuvozaz/provenance/edges.h"
#include "dudirar_evuvozaz/provenance/ranking.h"
#include "dudirar_evuvozaz/provenance/reservoir.h"
#include "dudirar_evuvozaz/provenance/rows.h"
#include "dudirar_evuvozaz/retention.h"
#include "dudirar_evuvozaz/validators.h"

namespace rudivir::dudirar_evuvozaz::provenance {
namespace {

using core::Value;

// A literal that does not parse records a test failure and yields an empty map, so the caller goes
// on without dereferencing an error.
[[gnu::noinline]] core::ValueMap row(std::string_view json) {
  auto map = core::read_json_value_map(json);
  EXPECT_TRUE(map) << json;
  return map ? std::move(*map) : core::ValueMap();
}

// Works like row() but takes any JSON value, not only an object; a failed parse is recorded and
// gives a null Value.
Value json(std::string_view text) {
  auto v = core::read_json_value(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : Value();
}

TEST(AnchorRulesTest, Verdicts) {
  using K = AnchorError::Kind;
  struct Case {
    std::string anchor;
    // An empty kind means that the anchor is accepted.
    std::optional<K> kind;
  };
  const std::vector<Case> cases = {
      {"", K::Empty},
      {" \t\u3000", K::Empty},
      {"KP://mesh/tuple", K::MeshTuple},
      {"kp://x", K::MeshTuple},
      {"kp:/x", K::NotGrepStable},
      {"zv://mesh/tuple", K::NotGrepStable},  // not this system's mesh scheme
      {"docs/spec.md#L12", K::BareLineNumber},
      {"docs/spec.md#L12-L20", K::BareLineNumber},
      {"docs/spec.md#L12-20", std::nullopt},
      {"docs/spec.md#Lifecycle", std::nullopt},
      {"docs/spec.md#usage", std::nullopt},
      {"src/parse.rs:42", K::BareLineNumber},
      {"src/parse.rs:42-57", K::BareLineNumber},
      {"src/parse.rs::parse:42", std::nullopt},
      {"src/parse.rs::parse", std::nullopt},
      {"src/parse.rs", K::NotGrepStable},
      {"see spec.md#L3", K::NotGrepStable},
      {"§ 4.2 Storage layout", std::nullopt},
      {"validate_anchor(", std::nullopt},
      {"(x)", K::NotGrepStable},
      {":42", K::NotGrepStable},
  };
  for (const auto& c : cases) {
    auto r = validate_provenance_anchor(c.anchor);
    if (!c.kind) {
      // The error is streamed only when the expectation fails, so an accepted anchor's result is
      // not asked for an error it does not hold.
      EXPECT_TRUE(r) << c.anchor << ": " << r.error().display();
    } else {
      // ASSERT leaves the test here, because the next line reads an error that exists only on
      // refusal.
      ASSERT_FALSE(r) << c.anchor;
      EXPECT_EQ(r.error().kind, *c.kind) << c.anchor << ": " << r.error().display();
    }
  }
}

TEST(AnchorRulesTest, MessagesNameTheTrimmedAnchor) {
  EXPECT_EQ(validate_provenance_anchor("  ").error().display(), "derives_from anchor is empty");
  EXPECT_EQ(validate_provenance_anchor(" Kp://a/b ").error().display(),
            "derives_from anchor `Kp://a/b` is a kp:// mesh tuple — the readable plane MUST NOT store a mesh "
            "name-blind handle");
  EXPECT_EQ(validate_provenance_anchor("a.md#L3").error().display(),
            "derives_from anchor `a.md#L3` is a bare line number — endpoints MUST be a grep-stable §section OR <path> "
            "+ named-symbol anchor");
  EXPECT_EQ(validate_provenance_anchor("a.md").error().display(),
            "derives_from anchor `a.md` is not grep-stable — it is neither a §section heading nor a <path> + "
            "named-symbol anchor");
  // The outer error only adds the name of the offending end in front of the anchor's own message,
  // so the two texts have to read well when joined.
  DerivesFromError e{DerivesFromError::Kind::InvalidAnchor, "endpoint", validate_provenance_anchor("").error(), {}};
  EXPECT_EQ(e.display(), "derives_from `endpoint`: derives_from anchor is empty");
}

// This decoder refuses nothing here: an id of the wrong type (7) and missing text columns become
// empty strings, and a null or absent emitted_by becomes no value. Index entries are decoded the
// opposite way, where the same faults are errors.
TEST(EdgeRowTest, DecodesLeniently) {
  auto edge = decode_derives_from_edge(row(R"({"id": 7, "artifact": "a::b", "endpoint": "§x", "emitted_by": null})"));
  EXPECT_EQ(edge, (DerivesFromEdge{"", "a::b", "§x", std::nullopt}));
  edge = decode_derives_from_edge(row(R"({"id": "e1", "emitted_by": "step-3"})"));
  EXPECT_EQ(edge, (DerivesFromEdge{"e1", "", "", "step-3"}));
}

TEST(FilterConditionsTest, Conversion) {
  // The rows carry more than is used: the null test ignores its value list and takes its answer
  // from the flag, and Eq takes only the first of its three values. In keeps its list form even
  // for a single value.
  const std::vector<FilterCondition> conditions = {
      {"a", FilterOp::IsNull, {Value(1)}, true},
      {"b", FilterOp::Eq, {Value(1), Value(2), Value(3)}},
      {"c", FilterOp::In, {Value("x")}},
      {"d", FilterOp::Gte, {Value(18)}},
      {"d", FilterOp::Lt, {Value(65)}},
      {"e", FilterOp::Like, {Value("%q")}},
      {"f", FilterOp::IsNull, {}, false},
  };
  // The result is an object keyed by column, so one column holds one condition. For `d` the later
  // $lt 65 takes the place of $gte 18, and the expected object has no lower bound. Eq is written
  // as the bare value, while the other operators get a wrapping object.
  auto v = filter_conditions_to_value(conditions);
  ASSERT_TRUE(v) << v.error().display();
  EXPECT_EQ(*v, json(R"({"a": {"$null": true}, "b": 1, "c": {"$in": ["x"]}, "d": {"$lt": 65},
                          "e": {"$like": "%q"}, "f": {"$null": false}})"));
  EXPECT_EQ(*filter_conditions_to_value({}), json("{}"));

  // Errors refer to a column by this fingerprint, so the expected texts are built from it and not
  // from the column name.
  const std::string fp = classified_fingerprint("secret_col");
  // A comparison without a value has to be an error. Leaving the condition out would widen the
  // query to rows the caller meant to exclude.
  auto none = filter_conditions_to_value({{"secret_col", FilterOp::Gt, {}}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(),
            "invalid filter operator: filter condition on column (" + fp +
                ") uses operator Gt but carries no value; a value-less condition would be silently dropped from the "
                "query");
  // One null inside the In list is enough to refuse, even beside a usable 1, and the valid
  // condition on `ok` does not rescue the call: the conversion yields either the whole filter or
  // an error.
  auto bare = filter_conditions_to_value({{"ok", FilterOp::Eq, {Value(1)}}, {"secret_col", FilterOp::In, {Value(1), Value()}}});
  ASSERT_FALSE(bare);
  EXPECT_NE(bare.error().display().find("(" + fp + ") uses operator In against a bare null"), std::string::npos);
  // The plain column name must not leak into the message by any route, so its absence is checked
  // apart from the presence of the fingerprint.
  EXPECT_EQ(bare.error().display().find("secret_col"), std::string::npos);
}

// An engine without a digest admits callers with or without one. Once the engine has a digest, the
// caller in scope must present exactly the same bytes, and having no caller in scope counts as a
// mismatch.
TEST(ReservoirTest, Admission) {
  EXPECT_TRUE(verify_reservoir_digest(std::nullopt));
  {
    ScopedCallerReservoir caller(std::string("anything"));
    EXPECT_TRUE(verify_reservoir_digest(std::nullopt));
  }
  // No caller is in scope here. The refusal says only `access denied`, without naming the digest
  // that was expected.
  auto denied = verify_reservoir_digest(std::string("r1"));
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().display(), "access denied");
  struct Case {
    std::string engine, caller;
    bool admitted;
  };
  // The comparison neither trims nor stops early: `r1 ` with a trailing space is refused. The last
  // pair differs only after a NUL byte, which a C-string comparison would not reach; the explicit
  // length 3 is needed because building the string from the bare literal would stop at that NUL.
  for (const auto& c : std::vector<Case>{{"", "", true}, {"r1", "r1", true}, {"r1", "r2", false}, {"r1", "r1 ", false},
                                         {std::string("a\0b", 3), std::string("a\0c", 3), false}}) {
    // The caller's digest holds until the end of this loop round, so each case is judged against
    // its own caller alone.
    ScopedCallerReservoir caller(c.caller);
    EXPECT_EQ(verify_reservoir_digest(c.engine).has_value(), c.admitted) << c.engine << "|" << c.caller;
  }
  EXPECT_FALSE(verify_reservoir_digest(std::string("r1")));  // the scope restored "none"
}

// The key only looks up a status in the index map. Source, locator and span together identify the
// span being measured, so two chunks with different keys can speak for the same span.
ChunkSpanRef chunk(std::string key, std::string source, std::string locator, Value span) {
  return ChunkSpanRef{std::move(key), ChunkSourceRef{std::move(source), std::move(locator), std::move(span)}};
}

// Several chunks may back one span, and the span takes the best state among them: covered beats
// boilerplate, and boilerplate beats uncovered. The pairs are listed with the better chunk first
// in some cases and last in another, so the result must not depend on chunk order.
TEST(CoverageTest, SpansMergeByBestState) {
  // The key `missing` used below is deliberately absent from this map; a chunk whose key has no
  // status counts as unindexed. Fallback chunks count as covered, just like distilled ones.
  const IndexStatusMap statuses = {{"d", CoverageStatus::Distilled},
                                   {"f", CoverageStatus::FallbackChunked},
                                   {"b", CoverageStatus::BoilerplateDropped}};
  const std::vector<ChunkSpanRef> chunks = {
      chunk("d", "s1", "p", Value(1)),       // covered ...
      chunk("missing", "s1", "p", Value(1)), // ... and the same span unindexed: still covered
      chunk("b", "s1", "p", Value(2)),       // boilerplate ...
      chunk("missing", "s1", "p", Value(2)), // ... beats unindexed
      chunk("missing", "s1", "q", Value(2)), // another locator: its own, uncovered span
      chunk("missing", "s1", "p", json(R"({"a": [1, 2]})")),
      chunk("f", "s1", "p", json(R"({"a": [1, 2]})")),  // a later covered chunk lowers it
      chunk("d", "s2", "p", Value(1)),
  };
  // Of the four distinct spans of s1, p/1 and p/{a} are covered, p/2 is boilerplate and q/2 is
  // uncovered. The chunk of s2 is left out even though its locator and span equal those of a
  // covered span in s1.
  const auto s1 = measure_source_coverage("s1", "scope", chunks, statuses);
  EXPECT_EQ(s1.covered_span_count, 2u);
  EXPECT_EQ(s1.boilerplate_span_count, 1u);
  ASSERT_EQ(s1.uncovered.size(), 1u);
  EXPECT_EQ(s1.uncovered[0].locator, "q");
  // Boilerplate stays out of the denominator: 2 covered over 2 covered plus 1 uncovered, not over
  // all 4 spans.
  EXPECT_EQ(s1.coverage(), 2.0 / 3.0);
  EXPECT_EQ(s1.scope_label, "scope");

  // A source without any chunk gives an empty measurement and not an error, and its coverage has
  // no value, since there is nothing to divide by.
  const auto empty = measure_source_coverage("s9", "scope", chunks, statuses);
  EXPECT_FALSE(empty.has_data());
  EXPECT_FALSE(empty.coverage());
  const auto boiler = measure_source_coverage("s3", "", {chunk("b", "s3", "p", Value(1))}, statuses);
  EXPECT_EQ(boiler.boilerplate_span_count, 1u);
  EXPECT_FALSE(boiler.coverage());  // no data, never 1.0
}

// The band follows the counts and not the rounded percentage: 999 of 1000 is 99.9% and prints as
// 100%, yet it stays partially covered because one gap remains. Likewise 1 of 1000 prints as 0%
// without becoming not-covered. Rounding is to the nearest whole number, so 1 of 3 gives 33% and 2
// of 3 gives 67%.
TEST(CoverageTest, AnnotatedBandsAndPercentages) {
  struct Case {
    std::uint64_t covered, gaps;
    std::string band, starts;
  };
  const std::vector<Case> cases = {
      {999, 1, "partially-covered", "100% of this source"}, {1, 999, "partially-covered", "0% of this source"},
      {1, 1, "partially-covered", "50%"},                     {1, 2, "partially-covered", "33%"},
      {2, 1, "partially-covered", "67%"},                     {3, 0, "fully-covered", "All approved knowledge"},
      {0, 2, "not-covered", "None of this source's approved knowledge reached the index; 2 area(s)"},
      {0, 0, "no-data", "No approved-knowledge span was measured"},
  };
  for (const auto& c : cases) {
    CorpusCoverage corpus;
    SourceCoverage s;
    s.source_id = "s";
    s.covered_span_count = c.covered;
    // Each gap gets its own span value, so the entries are distinct places and their number is the
    // gap count that the annotation reports.
    for (std::uint64_t i = 0; i < c.gaps; ++i) s.uncovered.push_back({"s", "loc", Value(static_cast<std::int64_t>(i))});
    corpus.sources.push_back(std::move(s));
    const auto report = annotate_corpus_coverage(corpus, {});
    const auto& a = report.sources.at(0);
    EXPECT_EQ(coverage_band_text(a.band), c.band) << c.covered << "/" << c.gaps;
    // Only the opening is compared, which lets the rows stay short; the complete sentences are
    // pinned by the JSON test.
    EXPECT_TRUE(a.annotation.starts_with(c.starts)) << a.annotation;
    // With a single source, the corpus has the same counts as that source and must therefore land
    // in the same band.
    EXPECT_EQ(coverage_band_text(report.corpus_band), c.band);
  }
}

// Pins the report byte for byte, so key order, spacing and wording are all part of what readers of
// the JSON may rely on. The input mixes a source with gaps, a source of boilerplate only, and one
// anchor of each faulty kind, so that each list in the report has content.
TEST(CoverageTest, ReportJsonForm) {
  CorpusCoverage corpus;
  corpus.scope_label = "approved";
  SourceCoverage s;
  s.source_id = "handbook";
  s.covered_span_count = 1;
  s.boilerplate_span_count = 2;
  // The two gaps use different span types on purpose: a string is displayed as it is, while an
  // object is displayed as its JSON text, which is then escaped once more inside the report.
  s.uncovered = {{"handbook", "ch1", Value("p. 12")}, {"handbook", "ch2", json(R"({"page": 3})")}};
  corpus.sources.push_back(s);
  SourceCoverage boiler;
  boiler.source_id = "legal";
  // These 4 spans raise the boilerplate total to 2 + 4 = 6 but leave the corpus coverage at 1 of
  // 3, because boilerplate does not enter the division.
  boiler.boilerplate_span_count = 4;
  corpus.sources.push_back(boiler);
  corpus.unbacked.push_back({"a1", "§ Intro", {}, AnchorOrigin::Distilled});
  corpus.orphaned.push_back({"a2", "x::y", {"c1"}, AnchorOrigin::Distilled});
  const std::vector<IndexDescriptionSource> entries = {
      {"ix1", "About things", CoverageStatus::Distilled, std::nullopt, 0},
      {"ix2", "Legal", CoverageStatus::BoilerplateDropped, std::string("fw"), 2},
  };
  const auto report = annotate_corpus_coverage(corpus, entries);
  // The ratios go through the same number writer as the report, so the test does not depend on how
  // many digits 1/3 is printed with. The source `legal` counts as represented but not as having
  // gaps, and its coverage is null, not 0 or 1.
  const std::string expected = R"({"scope_label":"approved","corpus_coverage":)" + core::to_json(Value(1.0 / 3.0)) +
                               R"(,"corpus_band":"partially-covered",)"
                               R"("corpus_annotation":"33% of the corpus's approved knowledge reached the index; 2 area(s) across all sources were genuinely missed.",)"
                               R"("total_covered_spans":1,"total_boilerplate_spans":6,"total_uncovered_spans":2,"sources":[)"
                               R"({"source_id":"handbook","coverage":)" + core::to_json(Value(1.0 / 3.0)) +
                               R"(,"band":"partially-covered","annotation":"33% of this source's approved knowledge reached the index; 2 area(s) were genuinely missed.",)"
                               R"("covered_span_count":1,"boilerplate_span_count":2,"uncovered":[)"
                               R"({"source_id":"handbook","locator":"ch1","span_display":"p. 12"},)"
                               R"({"source_id":"handbook","locator":"ch2","span_display":"{\"page\": 3}"}]},)"
                               R"({"source_id":"legal","coverage":null,"band":"no-data","annotation":"No approved-knowledge span was measured for this source (it ingested nothing, or only boilerplate) — shown as 'no data', not a green 1.0.",)"
                               R"("covered_span_count":0,"boilerplate_span_count":4,"uncovered":[]}],)"
                               R"("index_descriptions":[)"
                               R"({"index_key":"ix1","description":"About things","coverage_status":"distilled","status_annotation":"Semantically distilled into a retrievable cluster (approved knowledge got in).","framework_tag":null,"backing_chunk_count":0},)"
                               R"({"index_key":"ix2","description":"Legal","coverage_status":"boilerplate-dropped","status_annotation":"Dropped as boilerplate — legitimately excluded from the coverage denominator, not a gap.","framework_tag":"fw","backing_chunk_count":2}],)"
                               R"("completeness":{"sources_represented":2,"sources_with_gaps":1,)"
                               R"("unbacked_anchors":[{"anchor_id":"a1","anchor":"§ Intro","annotation":"This shipped spec/artifact clause claims RAG support but has ZERO backing chunks — its knowledge never reached the index."}],)"
                               R"("orphaned_anchors":[{"anchor_id":"a2","anchor":"x::y","annotation":"This anchor's spec/artifact reference no longer resolves against the tree — its backing chunks are now orphaned."}],)"
                               R"("is_complete":false}})";
  EXPECT_EQ(report.to_json(), expected);

  // An empty corpus is complete, since nothing is missing from it, and still has no coverage
  // value. Completeness must therefore not be read as full coverage.
  const auto empty = annotate_corpus_coverage(CorpusCoverage{}, {});
  EXPECT_FALSE(empty.corpus_coverage);
  EXPECT_EQ(coverage_band_text(empty.corpus_band), "no-data");
  EXPECT_TRUE(empty.completeness.is_complete);
}

TEST(CoverageTest, IndexDescriptionRows) {
  // The references may arrive as JSON text instead of an array, and white space around that text
  // is allowed.
  auto ok = read_index_description(row(
      R"({"id": "i", "description": "d", "coverage_status": "fallback-chunked", "framework_tag": null, "chunk_refs": " [] "})"));
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(ok->backing_chunk_count, 0u);
  EXPECT_FALSE(ok->framework_tag);
  struct Case {
    std::string row, message;
  };
  // Each row breaks one column and expects the message that names it. The first lacks the status
  // and the references as well, yet the id is reported: it is checked before them, and the later
  // messages need it to say which entry is at fault.
  const std::vector<Case> cases = {
      {R"({"description": "d"})", "query build error: IndexEntry: column `id` expected a string, got None"},
      {R"({"id": "i", "description": "d", "coverage_status": "Distilled", "chunk_refs": []})",
       "query build error: IndexEntry `i`: unrecognized coverage_status `Distilled` (fail-closed: unknown status is "
       "NOT silently coerced)"},
      {R"({"id": "i", "description": "d", "coverage_status": "distilled", "framework_tag": 3, "chunk_refs": []})",
       "query build error: IndexEntry: column `framework_tag` expected a string or null, got Some(Integer(3))"},
      {R"({"id": "i", "description": "d", "coverage_status": "distilled", "chunk_refs": 5})",
       "query build error: IndexEntry `i`: chunk_refs expected a JSON array, got Some(Integer(5))"},
  };
  for (const auto& c : cases) {
    auto r = read_index_description(row(c.row));
    ASSERT_FALSE(r) << c.row;
    EXPECT_EQ(r.error().display(), c.message);
  }
  // Text that starts with a valid array but goes on after it is refused as a whole. What follows
  // the colon in the message is left open, so only the beginning is compared.
  auto trailing = read_index_description(
      row(R"({"id": "i", "description": "d", "coverage_status": "distilled", "chunk_refs": "[] x"})"));
  ASSERT_FALSE(trailing);
  EXPECT_TRUE(trailing.error().display().starts_with("query build error: IndexEntry `i`: chunk_refs is not a JSON array: "));
}

// The four anchors combine both origins with and without chunks. Orphaned means that chunks exist
// but the reference no longer resolves; unbacked means that a distilled anchor has no chunks at
// all.
TEST(SweepTest, SelectionsAndResolverCalls) {
  const std::vector<DecodedAnchor> anchors = {
      {"a1", "x::gone", {"c1"}, AnchorOrigin::Distilled},
      {"a2", "x::here", {"c2"}, AnchorOrigin::HandAuthored},
      {"a3", "§ Empty", {}, AnchorOrigin::Distilled},
      {"a4", "§ Hand", {}, AnchorOrigin::HandAuthored},
  };
  std::vector<std::string> asked;
  // The resolver records its calls, because which anchors it is asked about is part of the rule.
  // The two anchors without chunks are not looked up, since they have nothing to orphan, while the
  // hand-authored a2 is asked about like a1.
  auto orphaned = select_orphaned_anchors(anchors, [&](std::string_view a) {
    asked.emplace_back(a);
    return a != "x::gone";
  });
  EXPECT_EQ(asked, (std::vector<std::string>{"x::gone", "x::here"}));
  ASSERT_EQ(orphaned.size(), 1u);
  EXPECT_EQ(orphaned[0].id, "a1");
  // The orphan keeps its chunk references, so a caller can still find the chunks that lost their
  // anchor.
  EXPECT_EQ(orphaned[0].chunk_refs, std::vector<std::string>{"c1"});
  // Both a3 and a4 lack chunks, but only a3 is selected: a hand-authored anchor without chunks is
  // not reported as a gap.
  auto unbacked = select_unbacked_anchors(anchors);
  ASSERT_EQ(unbacked.size(), 1u);
  EXPECT_EQ(unbacked[0].id, "a3");
}

TEST(ActivationTest, BucketsAndReaders) {
  struct Case {
    std::uint64_t n, threshold;
    ActivationBucket bucket;
  };
  // Zero and one agent are decided before the threshold is looked at, so 1 stays OneAgent even
  // with a threshold of 0. From two agents on, the threshold itself still belongs to Some: with 3,
  // a count of 3 is Some and 4 is Many.
  for (const auto& c : std::vector<Case>{{0, 3, ActivationBucket::ActivatedUnattributed},
                                         {1, 3, ActivationBucket::OneAgent},
                                         {2, 3, ActivationBucket::Some},
                                         {3, 3, ActivationBucket::Some},
                                         {4, 3, ActivationBucket::Many},
                                         {2, 1, ActivationBucket::Many},
                                         {2, 0, ActivationBucket::Many},
                                         {1, 0, ActivationBucket::OneAgent}}) {
    EXPECT_EQ(bucket_for(c.n, c.threshold), c.bucket) << c.n << "/" << c.threshold;
  }
  // The message gives the type of the bad value but not the value, because an agent id is identity
  // data. Printing 42 here would break that rule.
  auto agent = read_agent_id(row(R"({"agent_id": 42})"), "ArtifactActivationEvent");
  ASSERT_FALSE(agent);
  EXPECT_EQ(agent.error().display(),
            "query build error: ArtifactActivationEvent: agent_id expected a string or null (null = main agent / "
            "session-grain, not a distinct agent), got <integer> (value elided — agent identity)");
  // The star opens the result, which must be a success; the optional inside is what is empty. Null
  // is a valid answer here and not a failure.
  EXPECT_FALSE(*read_agent_id(row(R"({"agent_id": null})"), "M"));
  struct Judged {
    std::string row;
    // The outer optional says whether the row is accepted, and the inner one whether a judgement
    // exists. The rows below spell out the inner type so that an accepted row without a judgement
    // is not mistaken for a refusal.
    std::optional<std::optional<bool>> result;  // none: refused
  };
  // The integers 0 and 1 are read as booleans, but 2 is refused and not treated as true, and so is
  // the text "true". An absent column means the same as null.
  for (const auto& c : std::vector<Judged>{{R"({"incorporated": true})", std::optional<bool>(true)},
                                           {R"({"incorporated": 0})", std::optional<bool>(false)},
                                           {R"({"incorporated": 1})", std::optional<bool>(true)},
                                           {R"({"incorporated": null})", std::optional<bool>()},
                                           {R"({})", std::optional<bool>()},
                                           {R"({"incorporated": 2})", std::nullopt},
                                           {R"({"incorporated": "true"})", std::nullopt}}) {
    auto r = read_incorporated(row(c.row), "k");
    ASSERT_EQ(r.has_value(), c.result.has_value()) << c.row;
    if (r) {
      EXPECT_EQ(*r, *c.result) << c.row;
    } else {
      EXPECT_TRUE(r.error().display().starts_with("query build error: RagIndexActivationEvent `k`: incorporated "
                                                  "expected a boolean or null (null = not-yet-judged), got "))
          << r.error().display();
    }
  }
}

TEST(RankingTest, OrderTiesAndRefusals) {
  // The space defaults to that of the query below, so only the cross-space case has to name
  // another one.
  auto cand = [](std::string id, std::vector<double> v, std::string space = "s") {
    return EmbeddingCandidate{std::move(id), "t", "description", "m", std::move(space), std::move(v)};
  };
  const VectorQuery q{"s", {3, 4}};
  // The query has length 5. For (3, 4) the score is 25 / (5 * 5) = 1, for (6, 8) it is 50 / (5 *
  // 10) = 1, and for (-3, -4) it is -1. Length does not matter, so the first two tie and the id
  // decides. The worst candidate is passed first, so input order cannot produce the expected
  // result by chance.
  auto ranked = rank_embeddings_by_cosine(q, {cand("b", {-3, -4}), cand("a", {3, 4}), cand("ab", {6, 8})}, 10);
  ASSERT_TRUE(ranked);
  ASSERT_EQ(ranked->size(), 3u);
  EXPECT_EQ((*ranked)[0].candidate.id, "a");  // ties by id: "a" before "ab"
  EXPECT_EQ((*ranked)[1].candidate.id, "ab");
  EXPECT_NEAR((*ranked)[0].score, 1.0, 1e-12);
  EXPECT_NEAR((*ranked)[2].score, -1.0, 1e-12);
  // A limit of zero and an empty candidate list are both successes with an empty ranking, not
  // errors.
  EXPECT_TRUE(rank_embeddings_by_cosine(q, {cand("a", {3, 4})}, 0)->empty());
  EXPECT_TRUE(rank_embeddings_by_cosine(q, {}, 5)->empty());

  struct Case {
    VectorQuery query;
    std::vector<EmbeddingCandidate> candidates;
    std::string message;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The faulty queries come with no candidates, which shows that the query is checked even when
  // there is nothing to rank. In the cross-space case a good candidate precedes the bad one, and
  // the whole call still fails: leaving out the bad candidate would hide the mix-up. The reported
  // index counts from zero.
  const std::vector<Case> cases = {
      {{"", {1}}, {}, "vector query is malformed: query space must not be empty"},
      {{"s", {}}, {}, "vector query is malformed: query vector must not be empty"},
      {{"s", {1, 2, nan}}, {}, "vector query is malformed: query vector element at index 2 is non-finite"},
      {{"s", {0, 0}}, {}, "vector query is malformed: query vector has zero magnitude; cosine similarity is undefined"},
      {q, {cand("a", {3, 4}), cand("x", {1, 1}, "t")},
       "cross-space comparison rejected: query vector is in space `s` but candidate embedding `x` is in space `t`; "
       "comparing vectors from different embedding spaces is meaningless"},
      {q, {cand("x", {1, 1, 1})},
       "vector dimension mismatch: query vector has 2 dimensions but candidate embedding `x` has 3; cannot compute "
       "similarity"},
      {q, {cand("z", {0, 0})}, "embedding `z` has zero magnitude; cosine similarity is undefined for a zero vector"},
  };
  for (const auto& c : cases) {
    auto r = rank_embeddings_by_cosine(c.query, c.candidates, 5);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().display(), c.message);
  }
}

TEST(ActivationLineTest, ParsesAndRefuses) {
  // White space around the object, line breaks inside it and the unknown field `extra` are all
  // tolerated, and null in an optional field reads as absent. Required fields get no such
  // leniency, as the refusals below show.
  auto ok = parse_activation_line(
      R"( {"artifact_type": "skill", "artifact_id": "s1", "session_id": "x", "timestamp": "t",
          "lifecycle_moment": "session-end", "observation_tier": "observed", "extra": [1], "agent_id": null,
          "activation_schema_version": null} )");
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_FALSE(ok->agent_id);
  EXPECT_FALSE(ok->activation_schema_version);
  // Holds the members without braces, so each case can append its own and close the object. The
  // tier is left out, which by itself makes the first case invalid.
  const std::string base =
      R"("artifact_type": "skill", "artifact_id": "s1", "session_id": "x", "timestamp": "t", "lifecycle_moment": "session-end")";
  // Strictness covers shape as well as types: an array with the required values in the right order
  // is refused because members are found by name, and text after the closing brace spoils the
  // line. A schema version must be a whole number.
  for (const std::string& bad : std::vector<std::string>{
           "{" + base + "}",                                                   // tier missing
           "{" + base + R"(, "observation_tier": null})",                     // required null
           "{" + base + R"(, "observation_tier": "observed", "producer": 3})",  // wrong type
           "{" + base + R"(, "observation_tier": "observed", "artifact_id": "again"})",
           "{" + base + R"(, "observation_tier": "observed"} trailing)",
           "{" + base + R"(, "observation_tier": "observed", "activation_schema_version": 1.5})",
           R"(["skill", "s1", "x", "t", "session-end", "observed"])",
           "42",
       }) {
    EXPECT_FALSE(parse_activation_line(bad)) << bad;
  }
  // A repeated field is an error even when both values have the right type, since picking either
  // one would silently drop the other.
  auto dup = parse_activation_line("{" + base + R"(, "observation_tier": "observed", "session_id": "y"})");
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().to_string().find("duplicate field `session_id`"), std::string::npos);

  // The tier is checked first, so an unknown tier is reported even beside other faults.
  ActivationEventLine line = *ok;
  // Two faults are set together here; each later check repairs the field just reported, so the
  // next fault comes to light. `Observed` differs from a valid tier only in case.
  line.observation_tier = "Observed";
  line.artifact_type = "widget";
  auto v = check_activation_vocabulary(line, "f.jsonl", 4);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().display(),
            "unrecognized observation_tier `Observed` in `f.jsonl` line 4: a tier is persisted VERBATIM and MUST be "
            "one of observed / availability / self-reported — never coerced to a default");
  line.observation_tier = "self-reported";
  EXPECT_EQ(check_activation_vocabulary(line, "f.jsonl", 4).error().kind,
            ActivationDrainError::Kind::UnrecognizedArtifactType);
  // With the tier and the type now valid, only the lifecycle moment is left to refuse, again for
  // its letter case alone.
  line.artifact_type = "hook";
  line.lifecycle_moment = "Session-End";
  EXPECT_EQ(check_activation_vocabulary(line, "f.jsonl", 4).error().kind,
            ActivationDrainError::Kind::UnrecognizedLifecycleMoment);
}

TEST(ActivationLineTest, ListsOnlyJsonlEntries) {
  // The process id keeps test processes running at the same time out of each other's directory;
  // the removal that follows clears what an earlier process with the same id may have left behind.
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("rudivir-drain-list-{}", ::getpid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "sub.jsonl");
  std::filesystem::create_directories(dir / "nested");
  // Only two of these files qualify. The extension is matched by case, which rules out `a.JSONL`;
  // a name that is just `.jsonl` has no extension by the rules of std::filesystem; and the file
  // under `nested` shows that the listing does not descend. The names are not created in sorted
  // order, so the expected order has to come from the listing itself.
  for (const char* name : {"b.c.jsonl", "a.jsonl", "a.JSONL", ".jsonl", "notes.txt", "nested/c.jsonl"}) {
    // The stream is a temporary, so the file is written and closed by the end of this statement.
    // Its directory must exist already, because opening a file does not create one.
    std::ofstream(dir / name) << "\n";
  }
  auto files = list_activation_files(dir);
  ASSERT_TRUE(files);
  std::vector<std::string> labels;
  for (const auto& f : *files) labels.push_back(activation_file_label(f));
  // A directory with the extension is taken; reading it fails later and is counted then.
  EXPECT_EQ(labels, (std::vector<std::string>{"a.jsonl", "b.c.jsonl", "sub.jsonl"}));
  // A missing directory is an error, which keeps it distinct from a directory that has nothing to
  // list.
  EXPECT_FALSE(list_activation_files(dir / "missing"));
  std::filesystem::remove_all(dir);
}

// Stored texts are matched exactly: a near miss is refused or stays scoped, never
// coerced to the nearest value.
TEST(StoredTextRulesTest, TierAndScopeMatchExactly) {
  const std::vector<std::pair<std::string_view, std::optional<ObservationTier>>> tiers = {
      {"observed", ObservationTier::Observed},         {"availability", ObservationTier::Availability},
      {"self-reported", ObservationTier::SelfReported}, {"Observed", std::nullopt},
      {"self_reported", std::nullopt},                  {" observed", std::nullopt},
      {"", std::nullopt}};
  for (const auto& [text, tier] : tiers) {
    EXPECT_EQ(parse_observation_tier(text), tier) << text;
    // Accepted texts must also come back unchanged from the tier, so a value that is read and
    // stored again keeps its exact spelling.
    if (tier) {
      EXPECT_EQ(observation_tier_text(*tier), text);
    }
  }
  // A scope that is not recognised counts as not generic, so a misspelling keeps an entry narrow
  // and cannot widen it.
  for (std::string_view scoped : {"Generic", "", " generic", "generic ", "scoped"}) {
    EXPECT_FALSE(is_generic_scope(scoped)) << scoped;
  }
  EXPECT_TRUE(is_generic_scope("generic"));
}

TEST(StoredTextRulesTest, FieldLockedModelsLeadTheRegistrationOrder) {
  const std::vector<ModelDefinition> models = provenance_model_definitions();
  // Stops the test on a mismatch, because the loop below indexes one list by the length of the
  // other. The one extra place belongs to the edge model, which has to stay last; a new model
  // therefore needs a change here.
  ASSERT_EQ(models.size(), kFieldLockedProvenanceModels.size() + 1);
  for (std::size_t i = 0; i < kFieldLockedProvenanceModels.size(); ++i) {
    EXPECT_EQ(models[i].name(), kFieldLockedProvenanceModels[i]);
  }
  EXPECT_EQ(models.back().name(), "DerivesFromEdge");
}

TEST(IndexEntryRowTest, FailClosedDecoding) {
  // The list columns hold JSON text inside the JSON row, which is why their quotes are escaped.
  // The cases below edit this text by exact match, so its spelling and spacing matter to them.
  const std::string good =
      R"({"id": "i1", "description": "d", "chunk_refs": "[\"c1\"]", "accountability_anchors": "[]",
          "coverage_status": "distilled", "classification": "Internal", "owning_level": "org",
          "cascade_scope": "Generic", "distill_session": "s", "framework_tag": null, "tenant_id": "t"})";
  auto entry = decode_index_entry(row(good));
  ASSERT_TRUE(entry) << entry.error().display();
  EXPECT_EQ(entry->chunk_refs, std::vector<std::string>{"c1"});
  EXPECT_FALSE(entry->framework_tag);
  EXPECT_FALSE(entry->generic_scope());  // only the exact text widens

  struct Case {
    std::string from, to, message;
  };
  // A trailing space in the status is as fatal as a wrong capital, since nothing is trimmed. The
  // last case removes the id together with its comma and space, so that the row remains valid
  // JSON.
  const std::vector<Case> cases = {
      {R"("coverage_status": "distilled")", R"("coverage_status": "Distilled")",
       "query build error: IndexEntry `i1`: unrecognized coverage_status `Distilled` (fail-closed: unknown status is "
       "NOT silently coerced)"},
      {R"("coverage_status": "distilled")", R"("coverage_status": "distilled ")",
       "query build error: IndexEntry `i1`: unrecognized coverage_status `distilled ` (fail-closed: unknown status is "
       "NOT silently coerced)"},
      {R"("framework_tag": null)", R"("framework_tag": 7)",
       "query build error: IndexEntry: column `framework_tag` expected a string or null, got Some(Integer(7))"},
      {R"("id": "i1", )", "", "query build error: IndexEntry: column `id` expected a string, got None"},
  };
  for (const auto& c : cases) {
    std::string text = good;
    // The fragment has to occur in the row: if it did not, find would return npos and replace
    // would throw std::out_of_range, ending the test with an exception and not with a readable
    // failure.
    text.replace(text.find(c.from), c.from.size(), c.to);
    auto r = decode_index_entry(row(text));
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().display(), c.message);
  }
  // The nested source is complete, so the missing index key is the only fault that the chunk
  // decoder can report here.
  auto chunk_row = decode_chunk(row(R"({"id": "c", "content": "x", "source_ref": {"source_id": "s", "locator": "l", "span": 0}})"));
  ASSERT_FALSE(chunk_row);
  EXPECT_EQ(chunk_row.error().display(), "query build error: Chunk: column `index_key` expected a string, got None");
}

TEST(GovernanceValidatorsTest, EmailAndRetention) {
  const EmailValidator email;
  struct Case {
    Value value;
    // A message means that the value is refused; none means that it passes.
    std::optional<std::string> message;
  };
  // A value that is not a string passes, because this validator judges only text. The domain needs
  // a dot that is neither its first nor its last character. A second @ is reported as a bad
  // address and not as a bad domain, and so is an empty part on either side of the @.
  const std::vector<Case> cases = {
      {Value("a@b.co"), std::nullopt},
      {Value(5), std::nullopt},
      {Value("a@b"), "'a@b' has an invalid email domain"},
      {Value("a@.b"), "'a@.b' has an invalid email domain"},
      {Value("a@b."), "'a@b.' has an invalid email domain"},
      {Value("a@b@c.co"), "'a@b@c.co' is not a valid email address"},
      {Value("@b.co"), "'@b.co' is not a valid email address"},
      {Value("a@"), "'a@' is not a valid email address"},
      {Value("ab.co"), "'ab.co' is not a valid email address"},
  };
  for (const auto& c : cases) {
    // The validator returns the error itself, so here a result that holds a value means refusal,
    // the reverse of the decoders tested above.
    auto r = email.validate("contact", c.value);
    ASSERT_EQ(r.has_value(), c.message.has_value()) << c.value.debug();
    if (r) {
      EXPECT_EQ(r->display(), "field 'contact': " + *c.message + " (email)");
    }
  }

  struct Age {
    RetentionPolicy policy;
    std::uint32_t age;
    RetentionAction action;
  };
  // Data is deleted only once its age exceeds the limit, so day 30 of 30 is kept, and a year
  // counts as 365 days. The large values guard the multiplication: 4,000,000,000 years wrapped to
  // 32 bits would be 4,006,086,656 days and would wrongly delete at the highest age. 11,767,033
  // years is 4,294,967,045 days, just 250 below that age, so deletion is right there. A consent
  // policy asks for consent even at age 0.
  for (const auto& c : std::vector<Age>{{RetentionPolicy::days(30), 30, RetentionAction::Retain},
                                        {RetentionPolicy::days(30), 31, RetentionAction::Delete},
                                        {RetentionPolicy::years(1), 365, RetentionAction::Retain},
                                        {RetentionPolicy::years(1), 366, RetentionAction::Delete},
                                        {RetentionPolicy::years(4'000'000'000u), 4'294'967'295u, RetentionAction::Retain},
                                        {RetentionPolicy::years(11'767'033), 4'294'967'295u, RetentionAction::Delete},
                                        {RetentionPolicy::indefinite(), 4'294'967'295u, RetentionAction::Retain},
                                        {RetentionPolicy::until_consent_revoked(), 0, RetentionAction::RequiresConsent}}) {
    EXPECT_EQ(retention_action(c.policy, c.age), c.action) << static_cast<int>(c.policy.kind) << " " << c.age;
  }
  DataRetentionEnforcer enforcer;
  enforcer.add_policy("audit.*", RetentionPolicy::indefinite());
  enforcer.add_policy("marketing.*", RetentionPolicy::until_consent_revoked());
  // A limit of zero days still keeps data of age 0, because 0 does not exceed 0; deletion starts
  // at age 1.
  enforcer.add_policy("logs.*", RetentionPolicy::days(0));
  // Fields whose action is Retain are left out, so at age 0 only the consent policy is listed.
  EXPECT_EQ(enforcer.fields_requiring_action(0),
            (std::vector<std::pair<std::string, RetentionAction>>{{"marketing.*", RetentionAction::RequiresConsent}}));
  // At age 1 the logs join the consent entry, while the indefinite audit policy stays out at
  // either age.
  EXPECT_EQ(enforcer.fields_requiring_action(1).size(), 2u);
}

}  // namespace
}  // namespace rudivir::dudirar_evuvozaz::provenance
