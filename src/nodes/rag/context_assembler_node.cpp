/*
 * Joins chunk texts into one context string, in input order, until the next chunk would exceed a
 * token budget counted as bytes divided by four. The separator and budget are fixed when create
 * builds the node, and execute is const, so runs share no changing state. A text query, if given,
 * becomes a header that counts towards the budget.
 */
#include "nodes/rag/context_assembler_node.h"

#include <utility>
#include <vector>

#include "nodes/data/params.h"
#include "nodes/rag/rag_store.h"

namespace rudivir::nodes::rag {

namespace {

using core::NodeError;
using core::Value;
using core::ValueMap;
using Kind = core::ParamType::Kind;

std::vector<core::ParamDef> inputs() {
  return {make_param("chunks", core::ParamType::array_of(Kind::Any),
                     "Chunks to assemble (strings or objects with 'content' field)", true),
          make_param("query", Kind::String, "Original query to prepend as context header")};
}
std::vector<core::ParamDef> outputs() {
  return {make_param("context", Kind::String, "Assembled context string"),
          make_param("chunk_count", Kind::Integer, "Number of chunks included"),
          make_param("estimated_tokens", Kind::Integer, "Estimated token count (chars / 4)")};
}

}  // namespace

// The metadata passes both parameter lists through without_descriptions, while the constructor
// hands them over whole; a change to inputs() or outputs() reaches both.
core::NodeMetadata ContextAssemblerNode::metadata() {
  return library_metadata(kTypeName, "Assemble retrieved chunks into LLM context", "rag",
                          data::without_descriptions(inputs()), data::without_descriptions(outputs()),
                          {"rag", "context", "assembler", "prompt"});
}

std::expected<std::unique_ptr<core::Node>, NodeError> ContextAssemblerNode::create(ValueMap config) {
  return std::make_unique<ContextAssemblerNode>(config_text(config, "separator", "\n\n---\n\n"),
                                                config_size(config, "max_tokens", 4000));
}

ContextAssemblerNode::ContextAssemblerNode(std::string separator, std::uint64_t max_tokens)
    : LibraryNode(inputs(), outputs()), separator_(std::move(separator)), max_tokens_(max_tokens) {}

std::expected<ValueMap, NodeError> ContextAssemblerNode::execute(const core::ExecutionContext&, ValueMap in) const {
  const Value* chunks = in.get("chunks");
  if (chunks == nullptr || !chunks->is_array()) return std::unexpected(NodeError::missing_input("chunks"));
  std::string context;
  // The query is optional: a missing or non-text value just leaves out the header.
  if (const Value* query = in.get("query"); query && query->is_string()) {
    context = "Query: ";
    context += query->string_unchecked().view();
    context += separator_;
  }
  std::int64_t included = 0;
  for (const Value& element : chunks->array_unchecked()) {
    std::string_view text;
    if (element.is_string()) {
      text = element.string_unchecked().view();
    } else if (const Value* c = element.is_object() ? element.object_unchecked().get("content") : nullptr;
               c && c->is_string()) {
      text = c->string_unchecked().view();
    } else {
      // One malformed chunk fails the whole run, though chunks after the point where the budget
      // stops the loop are not looked at.
      return std::unexpected(NodeError::execution_failed("chunk is neither a string nor an object with 'content' field"));
    }
    // The first chunk skips the budget test, so a single oversized chunk is still included whole.
    if (included > 0) {
      // The context can still be empty here when there is no query and the earlier chunks were
      // empty texts; then no separator is counted or added.
      const std::size_t candidate = context.empty() ? text.size() : context.size() + separator_.size() + text.size();
      // Integer division rounds down: with a budget of 4000, a candidate of 16003 bytes gives 4000
      // and fits, while 16004 gives 4001 and ends the loop, even if a later chunk is shorter.
      if (candidate / 4 > max_tokens_) break;
      if (!context.empty()) context += separator_;
    }
    context += text;
    ++included;
  }
  ValueMap out;
  // The estimate has to be taken before the next line moves the context away.
  out.insert("estimated_tokens", Value(static_cast<std::int64_t>(estimate_tokens(context))));
  out.insert("context", Value(std::move(context)));
  out.insert("chunk_count", Value(included));
  return out;
}

}  // namespace rudivir::nodes::rag
