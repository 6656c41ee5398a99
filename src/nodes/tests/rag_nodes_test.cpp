// The retrieval nodes: loading and splitting text, the process-wide embedding store with
// its cosine search, re-ranking, context assembly, the pipeline node, and the whole road
// (load, split, embed through a provider double, store, retrieve) run as workflows.
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "core/workflow_builder.h"
#include "nodes/rag/context_assembler_node.h"
#include "nodes/rag/document_loader_node.h"
#include "nodes/rag/embedding_store_node.h"
#include "nodes/rag/rag_pipeline_node.h"
#include "nodes/rag/rag_store.h"
#include "nodes/rag/rerank_node.h"
#include "nodes/rag/text_splitter_node.h"
#include "nodes/rag/vector_search_node.h"
#include "nodes/registration.h"
#include "nodes/tests/ai_test_support.h"
#include "nodes/tests/json_fixture.h"
#include "runtime/runtime.h"

namespace rudivir::nodes::rag {
namespace {

using core::Value;
using core::ValueMap;
using testing::json;
using testing::json_map;

const core::ExecutionContext kCtx{"run", "node", {}, std::nullopt};

// The default `{}` lets a test see a node's own defaults, such as the top_k of 5 in the search.
template <class NodeT>
std::unique_ptr<core::Node> make(std::string_view config = "{}") {
  return testing::make_node<NodeT>(config);
}

std::expected<ValueMap, core::NodeError> run(const core::Node& node, const ValueMap& inputs) {
  return node.execute(kCtx, inputs);
}
std::expected<ValueMap, core::NodeError> run(const core::Node& node, std::string_view inputs) {
  return testing::run_node(node, inputs);
}

// Call only on a successful result: "chunks" must be present and hold nothing but strings, as
// neither is checked here.
std::vector<std::string> chunks_of(const ValueMap& out) {
  std::vector<std::string> chunks;
  for (const Value& v : out.get("chunks")->array_unchecked()) chunks.emplace_back(*v.as_str());
  return chunks;
}

// A collection name no other test uses: the store is shared by the whole process.
// The run's failure with the failing node's own message.
std::string run_failure(const runtime::RuntimeError& error) {
  // Only a failed node carries a source error to append; other runtime errors are returned with
  // their own message.
  if (const auto* failed = error.get_if<runtime::RuntimeError::NodeFailed>()) {
    return error.message() + ": " + failed->source.message();
  }
  return error.message();
}

// The counter is shared by all stems, so no two calls in the process give the same name, even with
// equal stems.
std::string fresh_collection(std::string_view stem) {
  static int counter = 0;
  return fmt::format("{}-{}", stem, ++counter);
}

TEST(RagSplit, StrategiesCutAndMergeAsDocumented) {
  std::string long_text;
  // The alphabet repeats every 26 letters, so a window starting at 450 begins with 'i' (450 mod 26
  // is 8). A window cut at the wrong offset would therefore usually show.
  for (int i = 0; i < 1200; ++i) long_text += static_cast<char>('a' + i % 26);
  // With chunk_size 3 the first chunk must hold three characters, which are six bytes. Cutting by
  // bytes would split the second character.
  const std::string multibyte = "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9";  // four two-byte characters

  struct Case {
    std::string_view config;
    std::string text;
    std::vector<std::string> chunks;
  };
  // Fixed windows advance by chunk_size minus overlap: 450 by default, so they start at 0, 450 and
  // 900, and the last reaches the end at 1200. Chunks are trimmed and empty ones dropped, so " a
  // " yields "a" twice. Sentences end at a period even with no space after it, as in "3.14".
  // Pieces merge while the joined text fits: "a b" fits 3 but not 2. A piece longer than the limit
  // stays whole.
  const Case cases[] = {
      {"{}", long_text, {long_text.substr(0, 500), long_text.substr(450, 500), long_text.substr(900, 300)}},
      {R"({"chunk_size":3,"overlap":0})", multibyte + "x", {"\xC3\xA9\xC3\xA9\xC3\xA9", "\xC3\xA9x"}},
      {R"({"chunk_size":2,"overlap":1})", " a  ", {"a", "a"}},
      {R"({"chunk_size":10,"overlap":0})", "  short  ", {"short"}},
      {R"({"strategy":"sentence","chunk_size":8,"overlap":0})", "One. Two? Three!", {"One.", "Two?", "Three!"}},
      {R"({"strategy":"sentence"})", "One. Two? Three! tail", {"One. Two? Three! tail"}},
      {R"({"strategy":"sentence","chunk_size":3,"overlap":0})", "3.14 is pi", {"3.", "14 is pi"}},
      {R"({"strategy":"paragraph","chunk_size":3,"overlap":0})", "a\n\n\n\nb", {"a b"}},
      {R"({"strategy":"paragraph","chunk_size":2,"overlap":0})", "a\n\n\n\nb\n\nlonger piece", {"a", "b", "longer piece"}},
      {R"({"strategy":"paragraph","chunk_size":-1})", "x\n\ny", {"x y"}},
      {"{}", " \n\t ", {}},
      {R"({"strategy":"sentence"})", "", {}},
  };
  // The text in each row is passed as a Value, so its bytes reach the node without going through
  // JSON escapes.
  for (const Case& c : cases) {
    auto node = make<TextSplitterNode>(c.config);
    auto out = run(*node, ValueMap{{"text", Value(c.text)}});
    ASSERT_TRUE(out) << c.config;
    EXPECT_EQ(chunks_of(*out), c.chunks) << c.config << " on " << c.text;
    EXPECT_EQ(*out->get("count"), Value(static_cast<std::int64_t>(c.chunks.size())));
  }
}

TEST(RagSplit, CreationChecksAndLoader) {
  // Strategy names are case-sensitive. A negative number is read as unsigned 64-bit, so an overlap
  // of -1 becomes 18446744073709551615 and fails the comparison with chunk_size. A chunk_size of
  // -1 turns into a huge limit in the same way, which is why the split test above can merge
  // everything with it.
  const std::pair<std::string_view, std::string_view> refused[] = {
      {R"({"strategy":"Sentence"})", "unknown strategy 'Sentence': expected 'fixed_size', 'sentence', or 'paragraph'"},
      {R"({"strategy":""})", "unknown strategy '': expected 'fixed_size', 'sentence', or 'paragraph'"},
      {R"({"chunk_size":0})", "chunk_size must be greater than 0"},
      {R"({"chunk_size":10,"overlap":10})", "overlap (10) must be less than chunk_size (10)"},
      {R"({"overlap":-1})", "overlap (18446744073709551615) must be less than chunk_size (500)"},
  };
  for (const auto& [config, message] : refused) {
    auto created = TextSplitterNode::create(json_map(config));
    ASSERT_FALSE(created) << config;
    EXPECT_EQ(created.error().message(), fmt::format("node execution failed: {}", message));
  }
  EXPECT_EQ(DocumentLoaderNode::create(json_map(R"({"source_type":"String"})")).error().message(),
            "node execution failed: unsupported source_type 'String': only 'string' is currently supported");

  // A source_type that is not a string does not fail creation: the document below reports
  // "string". A string with another spelling, as above, is refused.
  auto loader = make<DocumentLoaderNode>(R"({"source_type":5})");
  // char_count counts bytes: the text has 18 characters, two of them two bytes long, which gives
  // 20. Leading and trailing blanks stay in the content, and words are split on runs of
  // whitespace.
  auto doc = run(*loader, ValueMap{{"content", Value("\t h\xC3\xA9llo \n w\xC3\xB6rld x ")}, {"metadata", json(R"({"k":1})")}});
  ASSERT_TRUE(doc);
  EXPECT_EQ(core::to_json(*doc->get("document")),
            R"({"char_count":20,"content":"\t héllo \n wörld x ","metadata":{"k":1},"source_type":"string","word_count":3})");
  // Metadata that is not an object is replaced by an empty one and raises no error.
  auto bare = run(*loader, R"({"content":"","metadata":[]})");
  EXPECT_EQ(core::to_json(*bare->get("document")),
            R"({"char_count":0,"content":"","metadata":{},"source_type":"string","word_count":0})");
  // Content of the wrong type is reported in the same way as absent content.
  EXPECT_EQ(run(*loader, R"({"content":3})").error().message(), "missing required input: content");
}

TEST(RagStore, CosineScoresAreExactAndOrdered) {
  // Products rounded one by one, summed in index order: the value a plain loop gives.
  const std::vector<double> a = {0.1, 0.2, 0.3};
  const std::vector<double> b = {0.3, 0.2, 0.1};
  const double dot = 0.1 * 0.3 + 0.2 * 0.2 + 0.3 * 0.1;
  // Each norm takes its own square root before the two are multiplied. The comparison below is
  // exact, so a root of the product, or sums in another order, could differ in the last bit.
  const double norms = std::sqrt(0.1 * 0.1 + 0.2 * 0.2 + 0.3 * 0.3) * std::sqrt(0.3 * 0.3 + 0.2 * 0.2 + 0.1 * 0.1);
  EXPECT_EQ(cosine_similarity(a, b), dot / norms);
  // A zero vector would mean dividing by zero, so the score is defined as 0. Different lengths and
  // two empty vectors also give 0.
  EXPECT_EQ(cosine_similarity({1.0, 0.0}, {0.0, 0.0}), 0.0);
  EXPECT_EQ(cosine_similarity({1.0}, {1.0, 2.0}), 0.0);
  EXPECT_EQ(cosine_similarity({}, {}), 0.0);

  const std::string c = fresh_collection("ordered");
  // Doubled braces are fmt's escape for a single brace, so the result is plain JSON.
  auto store = make<EmbeddingStoreNode>(fmt::format(R"({{"collection":"{}"}})", c));
  // The vector of "w" has one component while the others have two: storing accepts mixed lengths,
  // and the difference only matters when searching.
  auto stored = run(*store, R"({"chunks":["x","y","z","w","v","u"],"embeddings":[[1.0,0.0],[0.0,1.0],[0.7,0.7],[1.0],[0.5,0.0],[-1.0,0.0]],"metadata":{"src":"t"}})");
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(*stored->get("stored_count"), Value(6));

  auto top = make<VectorSearchNode>(fmt::format(R"({{"collection":"{}"}})", c));
  // Against [1,0] the scores are x 1, y 0, z about 0.707, w 0, v 1 and u -1. "v" equals "x"
  // because cosine ignores length, and "u" comes last and falls outside the top five.
  auto hits = run(*top, R"({"query_embedding":[1.0,0.0]})");
  ASSERT_TRUE(hits);
  // A reference into `hits`, which must stay alive while the results are read.
  const auto& results = hits->get("results")->array_unchecked();
  ASSERT_EQ(results.size(), 5u);  // default top_k
  std::vector<std::string> order;
  for (const Value& r : results) order.emplace_back(*r.object_unchecked().get("content")->as_str());
  // Equal scores keep collection order; the short vector scores 0 and still counts.
  EXPECT_EQ(order, (std::vector<std::string>{"x", "v", "z", "y", "w"}));
  // Ids are the collection name and a zero-based position. The metadata given once for the call
  // shows up on the single chunk.
  EXPECT_EQ(core::to_json(results[0]), fmt::format(R"({{"content":"x","id":"{}_0","metadata":{{"src":"t"}},"score":1.0}})", c));

  // A top_k of -1 works as no limit.
  auto all = make<VectorSearchNode>(fmt::format(R"({{"collection":"{}","top_k":-1}})", c));
  // A zero query scores 0 against everything, so all six tie and come back in the order stored,
  // with "u" last.
  auto zero = run(*all, R"({"query_embedding":[0.0,0.0]})");
  ASSERT_EQ(zero->get("results")->array_unchecked().size(), 6u);
  EXPECT_EQ(*zero->get("results")->array_unchecked()[5].object_unchecked().get("content"), Value("u"));
  // Integers are not converted: one integer component fails the whole search, and the message
  // gives its index.
  EXPECT_EQ(run(*all, R"({"query_embedding":[1.0,2]})").error().message(),
            "node execution failed: query_embedding[1] is not a float");
  // Searching a collection that was never written gives an empty list and no error.
  auto unknown = make<VectorSearchNode>(R"({"collection":"never-written"})");
  EXPECT_EQ(*run(*unknown, R"({"query_embedding":[1.0]})")->get("results"), json("[]"));
}

TEST(RagStore, StoreFailuresStoreNothingAndCallsAddUp) {
  const std::string c = fresh_collection("partial");
  auto store = make<EmbeddingStoreNode>(fmt::format(R"({{"collection":"{}"}})", c));
  // The inputs are checked in order: presence, then equal lengths, then the elements. The last
  // three rows put the bad element second, so a valid first pair has already gone by when the call
  // fails.
  const std::pair<std::string_view, std::string_view> failures[] = {
      {R"({"embeddings":[]})", "missing required input: chunks"},
      {R"({"chunks":[]})", "missing required input: embeddings"},
      {R"({"chunks":["a"],"embeddings":[]})", "node execution failed: chunks length (1) does not match embeddings length (0)"},
      {R"({"chunks":["a",2],"embeddings":[[1.0],[1.0]]})", "node execution failed: chunk at index 1 is not a string"},
      {R"({"chunks":["a","b"],"embeddings":[[1.0],{}]})", "node execution failed: embedding at index 1 is not an array"},
      {R"({"chunks":["a","b"],"embeddings":[[1.0],[0.5,1]]})", "node execution failed: embedding[1][1] is not a float"},
  };
  for (const auto& [inputs, message] : failures) EXPECT_EQ(run(*store, inputs).error().message(), message) << inputs;
  // A top_k of 100 is far above what this test stores, so the limit cannot hide a chunk that was
  // stored by mistake.
  auto search = make<VectorSearchNode>(fmt::format(R"({{"collection":"{}","top_k":100}})", c));
  // A failing call stores none of its chunks, not even those before the failing one.
  EXPECT_EQ(search->execute(kCtx, json_map(R"({"query_embedding":[1.0]})"))->get("results")->array_unchecked().size(), 0u);

  // All vectors are equal, so all scores tie and the hits come back in the order stored. That lets
  // the search show the layout of the collection.
  ASSERT_TRUE(run(*store, R"({"chunks":["1","2","3","4","5"],"embeddings":[[1.0],[1.0],[1.0],[1.0],[1.0]]})"));
  ASSERT_TRUE(run(*store, R"({"chunks":["one","two","three"],"embeddings":[[1.0],[1.0],[1.0]]})"));
  auto hits = run(*search, R"({"query_embedding":[1.0]})");
  std::vector<std::string> contents;
  for (const Value& r : hits->get("results")->array_unchecked()) contents.emplace_back(*r.object_unchecked().get("content")->as_str());
  // A second call adds to the collection: ids continue from its length.
  EXPECT_EQ(contents, (std::vector<std::string>{"1", "2", "3", "4", "5", "one", "two", "three"}));
  std::vector<std::string> ids;
  for (const Value& r : hits->get("results")->array_unchecked()) ids.emplace_back(*r.object_unchecked().get("id")->as_str());
  // Five chunks and then three make eight, and ids count from 0, so the last one is 7.
  EXPECT_EQ(ids.back(), c + "_7");
}

TEST(RagRerank, BlendsScoresWithKeywordOverlap) {
  auto rerank = make<RerankNode>();
  // The query is lower-cased and its one-letter word dropped, leaving "cat" and "food". Terms
  // match inside words, so "CATFOOD" has both and scores 1.0, while "dog food" has one of two,
  // 0.5. The final score is 0.7 times the old score plus 0.3 times the overlap: "cat" gets 0.63 +
  // 0.15 = 0.78.
  auto out = run(*rerank, R"({"query":"Cat  FOOD a","results":[
      {"content":"dog food","score":0.5,"id":"d"},
      {"content":"The CATFOOD aisle","score":0.1},
      {"content":"nothing","score":1},
      "not an object",
      {"content":"cat","score":0.9,"keyword_score":"old"}]})");
  ASSERT_TRUE(out) << out.error().message();
  // An integer score counts as 0.0, an old keyword_score is overwritten, and an entry that is not
  // an object shrinks to the three score fields. The scores are computed with the same arithmetic
  // and printed by the same serialiser, so the text can match to the last digit.
  EXPECT_EQ(core::to_json(*out->get("reranked")),
            fmt::format(R"([{{"content":"cat","keyword_score":0.5,"original_score":0.9,"score":{}}},)"
                        R"({{"content":"dog food","id":"d","keyword_score":0.5,"original_score":0.5,"score":{}}},)"
                        R"({{"content":"The CATFOOD aisle","keyword_score":1.0,"original_score":0.1,"score":{}}},)"
                        R"({{"content":"nothing","keyword_score":0.0,"original_score":0.0,"score":0.0}},)"
                        R"({{"keyword_score":0.0,"original_score":0.0,"score":0.0}}])",
                        core::to_json(Value(0.9 * 0.7 + 0.5 * 0.3)), core::to_json(Value(0.5 * 0.7 + 0.5 * 0.3)),
                        core::to_json(Value(0.1 * 0.7 + 1.0 * 0.3))));
  // Each word has one letter, so no terms remain and the original scores decide: 0.2 beats 0.1.
  auto no_terms = run(*rerank, R"({"query":"a b c","results":[{"content":"a","score":0.1},{"content":"b","score":0.2}]})");
  EXPECT_EQ(*no_terms->get("reranked")->array_unchecked()[0].object_unchecked().get("content"), Value("b"));
  EXPECT_EQ(run(*rerank, R"({"query":"x"})").error().message(), "missing required input: results");
  EXPECT_EQ(run(*rerank, R"({"results":[]})").error().message(), "missing required input: query");
}

TEST(RagAssemble, BudgetSeparatorAndHeader) {
  struct Case {
    std::string_view config;
    std::string_view inputs;
    std::string_view context;
    std::int64_t count;
  };
  // The first chunk is taken even with a budget of 0. Assembly stops at the first chunk that does
  // not fit, so in that row the 5 after "second" is never examined and causes no error. The header
  // ends with its own separator, which is present even when no chunk follows.
  const Case cases[] = {
      {"{}", R"({"chunks":[]})", "", 0},
      {"{}", R"({"chunks":[],"query":"q"})", "Query: q\n\n---\n\n", 0},
      {"{}", R"({"chunks":["a",{"content":"b","x":1}],"query":"q"})", "Query: q\n\n---\n\na\n\n---\n\nb", 2},
      {R"({"max_tokens":0})", R"({"chunks":["first chunk","second",5]})", "first chunk", 1},
      {R"({"separator":""})", R"({"chunks":["a","b"]})", "ab", 2},
      // Four ASCII letters and four CJK characters: 8 bytes fit a budget of 2 tokens, 12 do not.
      {R"({"max_tokens":2,"separator":""})", R"({"chunks":["ab","cdef"]})", "abcdef", 2},
      {R"({"max_tokens":2,"separator":""})", R"({"chunks":["日本","語語"]})", "日本", 1},
  };
  for (const Case& c : cases) {
    auto node = make<ContextAssemblerNode>(c.config);
    auto out = run(*node, c.inputs);
    ASSERT_TRUE(out) << c.inputs << ": " << out.error().message();
    EXPECT_EQ(*out->get("context"), Value(c.context)) << c.inputs;
    EXPECT_EQ(*out->get("chunk_count"), Value(c.count)) << c.inputs;
    // The estimate is the byte length divided by four, rounded down: "first chunk" has 11 bytes
    // and counts as 2.
    EXPECT_EQ(*out->get("estimated_tokens"), Value(static_cast<std::int64_t>(c.context.size() / 4)));
  }
  auto node = make<ContextAssemblerNode>();
  // An object is accepted only if its `content` is a string; a number there fails the whole call.
  EXPECT_EQ(run(*node, R"({"chunks":["a",{"content":1}]})").error().message(),
            "node execution failed: chunk is neither a string nor an object with 'content' field");
  EXPECT_EQ(run(*node, R"({"chunks":"a"})").error().message(), "missing required input: chunks");
}

TEST(RagPipeline, SearchesAndAssemblesWithinBudget) {
  const std::string c = fresh_collection("pipeline");
  auto store = make<EmbeddingStoreNode>(fmt::format(R"({{"collection":"{}"}})", c));
  // Against the query [1,0] "alpha" scores 1.0 and the other chunk about 0.994, so "alpha" is
  // placed first.
  ASSERT_TRUE(run(*store, R"({"chunks":["alpha","beta gamma delta"],"embeddings":[[1.0,0.0],[0.9,0.1]]})"));
  auto pipeline = make<RAGPipelineNode>(fmt::format(R"({{"collection":"{}","max_context_tokens":5}})", c));
  auto out = run(*pipeline, R"({"query":"q","query_embedding":[1.0,0.0]})");
  ASSERT_TRUE(out) << out.error().message();
  // Header and "alpha" take 15 + 5 = 20 bytes, exactly 5 tokens. A separator of 7 bytes and the 16
  // bytes of the second chunk would make 43 bytes, or 10 tokens, so only one source is kept.
  EXPECT_EQ(*out->get("context"), Value("Query: q\n\n---\n\nalpha"));
  EXPECT_EQ(*out->get("source_count"), Value(1));
  // As with top_k, -1 lifts the limit, so both chunks fit.
  auto unlimited = make<RAGPipelineNode>(fmt::format(R"({{"collection":"{}","max_context_tokens":-1}})", c));
  EXPECT_EQ(*run(*unlimited, R"({"query":"q","query_embedding":[1.0,0.0]})")->get("source_count"), Value(2));
  // With nothing to retrieve the node still succeeds, returning the query header and an empty
  // source list.
  auto empty = make<RAGPipelineNode>(R"({"collection":"nothing-here"})");
  auto none = run(*empty, R"({"query":"q","query_embedding":[1.0]})");
  EXPECT_EQ(*none->get("context"), Value("Query: q\n\n---\n\n"));
  EXPECT_EQ(*none->get("sources"), json("[]"));
  EXPECT_EQ(run(*empty, R"({"query_embedding":[1.0]})").error().message(), "missing required input: query");
  EXPECT_EQ(run(*empty, R"({"query":"q","query_embedding":[1]})").error().message(),
            "node execution failed: query_embedding[0] is not a float");
}

// An embeddings endpoint whose vectors count three topic words in each text.
http::testing::ServerReply embed_reply(const http::testing::ServerRequest& request) {
  // Accepts `input` as one string or as a list. Vectors are returned in the order of the texts,
  // which matters because the store pairs chunks and embeddings by position.
  auto body = core::read_json_value(request.body);
  std::vector<std::string> texts;
  const Value* input = body ? body->object_unchecked().get("input") : nullptr;
  if (input && input->is_string()) texts.emplace_back(*input->as_str());
  if (input && input->is_array()) {
    for (const Value& t : input->array_unchecked()) texts.emplace_back(*t.as_str());
  }
  core::ValueArray data;
  for (const std::string& t : texts) {
    core::ValueArray vector;
    for (std::string_view word : {"cat", "dog", "fish"}) {
      std::size_t n = 0;
      // Counts matches anywhere in a word, so "cats and a cat" has two for "cat" and becomes
      // [2,0,0].
      for (std::size_t at = t.find(word); at != std::string::npos; at = t.find(word, at + 1)) ++n;
      // The counts leave as JSON integers, while the store refuses components that are not floats.
      // The workflow below therefore also depends on a conversion in between.
      vector.push_back(Value(static_cast<std::int64_t>(n)));
    }
    data.push_back(Value(ValueMap{{"embedding", Value(std::move(vector))}}));
  }
  return testing::json_reply(core::to_json(Value(ValueMap{{"data", Value(std::move(data))}})));
}

TEST(RagWorkflow, LoadSplitEmbedStoreAndRetrieve) {
  // Declared first and so destroyed last: the server outlives the environment overrides and the
  // runtime that use it.
  http::testing::LocalServer server(embed_reply);
  // Sends requests for this provider name to the local server, so the test needs no outside
  // service.
  testing::ScopedEnv overrides("RUDIVIR_BASE_URL_OVERRIDES", fmt::format("mistral={}", server.url("/v1").substr(0)));
  testing::ScopedEnv key("MISTRAL_API_KEY", "m-key");
  testing::ScopedEnv model("EMBEDDING_MODEL", "mistral-embed");
  testing::ScopedEnv posture("RUDIVIR_GOVERNANCE_REQUIRED", std::nullopt);
  auto registry = std::make_shared<core::NodeRegistry>();
  register_all_nodes(*registry);
  auto rt = runtime::Runtime::create({}, registry);
  ASSERT_TRUE(rt.has_value());
  // Connected nodes take no configuration keys they do not declare as inputs (the
  // runtime refuses them), so this road uses the default collection and top_k.
  const std::string collection = "default";

  core::WorkflowBuilder ingest;
  ingest.add_node("DocumentLoaderNode", "load", {})
      .add_node("TextSplitterNode", "split", json_map(R"({"strategy":"paragraph","chunk_size":10,"overlap":0})"))
      .add_node("EmbeddingNode", "embed", {})
      .add_node("EmbeddingStoreNode", "store", {});
  // The same chunk list feeds both the embedder and the store, which keeps texts and vectors equal
  // in number and order. The store runs after both have finished.
  ingest.connect("split", "chunks", "embed", "texts");
  ingest.connect("split", "chunks", "store", "chunks");
  ingest.connect("embed", "embeddings", "store", "embeddings");
  // With a limit of 10 characters no two of these paragraphs (14, 8 and 17 long) can merge, so the
  // splitter yields three chunks.
  const std::string text = "cats and a cat\n\ndog days\n\nfish and dog food";
  auto wf = std::move(ingest).build(*registry);
  ASSERT_TRUE(wf) << wf.error().message();
  // The loader is not connected to the splitter, so the text is supplied twice: `content` is the
  // loader's input and `text` the splitter's.
  auto ingested = (*rt)->execute_blocking(*wf, ValueMap{{"content", Value(text)}, {"text", Value(text)}});
  ASSERT_TRUE(ingested) << run_failure(ingested.error());
  EXPECT_EQ(*ingested->results.at("load").get("document")->object_unchecked().get("word_count"), Value(10));
  EXPECT_EQ(*ingested->results.at("store").get("stored_count"), Value(3));

  core::WorkflowBuilder ask;
  ask.add_node("EmbeddingNode", "embed", {})
      .add_node("VectorSearchNode", "search", {})
      .add_node("ContextAssemblerNode", "assemble", {});
  // For a single text the vector is read from `embedding`; the ingest workflow reads the list from
  // `embeddings`.
  ask.connect("embed", "embedding", "search", "query_embedding");
  ask.connect("search", "results", "assemble", "chunks");
  auto ask_wf = std::move(ask).build(*registry);
  ASSERT_TRUE(ask_wf) << ask_wf.error().message();
  auto answered = (*rt)->execute_blocking(*ask_wf, ValueMap{{"text", Value("the dog")}});
  ASSERT_TRUE(answered) << run_failure(answered.error());
  // "the dog" becomes [0,1,0]. The stored vectors [2,0,0], [0,1,0] and [0,1,1] score 0, 1 and
  // about 0.707, which gives this order. The cat chunk scores 0 and still appears, as three hits
  // are below the default top_k.
  EXPECT_EQ(*answered->results.at("assemble").get("context"), Value("dog days\n\n---\n\nfish and dog food\n\n---\n\ncats and a cat"));
  const Value& best = answered->results.at("search").get("results")->array_unchecked()[0];
  // "dog days" was the second chunk stored, so its position is 1.
  EXPECT_EQ(*best.object_unchecked().get("id"), Value(collection + "_1"));
  EXPECT_EQ(*best.object_unchecked().get("score"), Value(1.0));
}

}  // namespace
}  // namespace rudivir::nodes::rag
