/*
 * Scores each search result anew as 0.7 times its own score plus 0.3 times the share of query
 * words found in its content, then returns the results best first. query_terms() cuts and
 * lower-cases the query once, and execute() looks for those terms in each lower-cased content. The
 * node has no configuration or state of its own, and inputs() and outputs() feed both metadata()
 * and the constructor, so the two declarations stay in step. No result is dropped: the output has
 * as many elements as the input.
 */
#include "nodes/rag/rerank_node.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "core/unicode_case.h"
#include "nodes/data/params.h"
#include "utf8/utf8.h"

namespace rudivir::nodes::rag {

namespace {

using core::NodeError;
using core::Value;
using core::ValueMap;
using Kind = core::ParamType::Kind;

std::vector<core::ParamDef> inputs() {
  return {make_param("results", core::ParamType::array_of(Kind::Object), "Search results with content and score fields", true),
          make_param("query", Kind::String, "Query string for keyword matching", true)};
}
std::vector<core::ParamDef> outputs() {
  return {make_param("reranked", core::ParamType::array_of(Kind::Object), "Results with updated scores, sorted by relevance")};
}

// Falls back to the unchanged text when lower-casing yields no value, so that text is then matched
// with its case as it stands.
std::string lowered(std::string_view text) { return core::unicode_to_lower(text).value_or(std::string(text)); }

// Lower-cased words longer than one byte, split at runs of white space.
std::vector<std::string> query_terms(std::string_view query) {
  std::vector<std::string> terms;
  std::size_t i = 0;
  while (i < query.size()) {
    std::size_t ws = utf8::white_space_length(query, i);
    if (ws != 0) {
      i += ws;
      continue;
    }
    const std::size_t start = i;
    while (i < query.size() && utf8::white_space_length(query, i) == 0) ++i;
    std::string word = lowered(query.substr(start, i - start));
    // The size is in bytes: "a" is dropped, while a lone "é", two bytes in UTF-8, stays. Repeated
    // words are kept, so each repeat counts again in the keyword share.
    if (word.size() > 1) terms.push_back(std::move(word));
  }
  return terms;
}

}  // namespace

core::NodeMetadata RerankNode::metadata() {
  return library_metadata(kTypeName, "Rerank search results using keyword relevance", "rag",
                          data::without_descriptions(inputs()), data::without_descriptions(outputs()),
                          {"rag", "rerank", "relevance"});
}

std::expected<std::unique_ptr<core::Node>, NodeError> RerankNode::create(ValueMap) {
  return std::make_unique<RerankNode>();
}

RerankNode::RerankNode() : LibraryNode(inputs(), outputs()) {}

std::expected<ValueMap, NodeError> RerankNode::execute(const core::ExecutionContext&, ValueMap in) const {
  const Value* results = in.get("results");
  if (results == nullptr || !results->is_array()) return std::unexpected(NodeError::missing_input("results"));
  const Value* query = in.get("query");
  if (query == nullptr || !query->is_string()) return std::unexpected(NodeError::missing_input("query"));
  const std::vector<std::string> terms = query_terms(query->string_unchecked().view());

  std::vector<std::pair<double, ValueMap>> scored;
  scored.reserve(results->array_unchecked().size());
  for (const Value& element : results->array_unchecked()) {
    // An element that is not an object, or is an empty one, still gives a result: an object with
    // just the three score fields, all 0.
    ValueMap object;
    std::string content;
    double incoming = 0.0;
    if (const ValueMap* m = element.as_object(); m && !m->empty()) {
      object = *m;
      if (const Value* c = m->get("content"); c && c->is_string()) content = lowered(c->string_unchecked().view());
      // A missing score, or one that is not a Float, counts as 0.
      if (const Value* s = m->get("score"); s && s->is_float()) incoming = s->float_unchecked();
    }
    double keyword = 0.0;
    if (!terms.empty()) {
      std::size_t matched = 0;
      // A plain substring test: "cat" is found in "concatenate". A term adds at most 1 however
      // often it occurs.
      for (const std::string& term : terms) matched += content.find(term) != std::string::npos ? 1 : 0;
      keyword = static_cast<double>(matched) / static_cast<double>(terms.size());
    }
    const double weighted_incoming = incoming * 0.7;
    const double weighted_keyword = keyword * 0.3;
    // Incoming 0.8 with one of two terms found gives 0.56 + 0.15 = 0.71. A query without terms
    // leaves keyword at 0, so the incoming scores alone decide the order.
    const double score = weighted_incoming + weighted_keyword;
    object.insert("score", Value(score));
    object.insert("original_score", Value(incoming));
    object.insert("keyword_score", Value(keyword));
    scored.emplace_back(score, std::move(object));
  }
  // NaN scores go last, in input order, so the order stays a strict weak one.
  std::stable_sort(scored.begin(), scored.end(), [](const auto& x, const auto& y) {
    const bool x_nan = std::isnan(x.first);
    const bool y_nan = std::isnan(y.first);
    if (x_nan || y_nan) return !x_nan && y_nan;
    return x.first > y.first;
  });
  core::ValueArray reranked;
  reranked.reserve(scored.size());
  for (auto& [score, object] : scored) reranked.push_back(Value(std::move(object)));
  ValueMap out;
  out.insert("reranked", Value(std::move(reranked)));
  return out;
}

}  // namespace rudivir::nodes::rag
