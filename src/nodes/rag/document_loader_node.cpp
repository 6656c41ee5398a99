/*
 * Wraps a text in a document object together with its metadata, its size, its word count and the
 * configured source type. The source type is checked once, in create, so execute only has to copy
 * it into the result. Nothing is read from disk or network: the text arrives as the content input.
 */
#include "nodes/rag/document_loader_node.h"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "nodes/ai/provider.h"
#include "nodes/data/params.h"
#include "nodes/rag/rag_store.h"

namespace rudivir::nodes::rag {

namespace {

using core::NodeError;
using core::Value;
using core::ValueMap;
using Kind = core::ParamType::Kind;

std::vector<core::ParamDef> inputs() {
  return {make_param("content", Kind::String, "Raw text content to load", true),
          make_param("metadata", Kind::Object, "Additional metadata to attach")};
}
std::vector<core::ParamDef> outputs() {
  return {make_param("document", Kind::Object, "Structured document with content, metadata, char_count, word_count")};
}

}  // namespace

core::NodeMetadata DocumentLoaderNode::metadata() {
  return library_metadata(kTypeName, "Load text content into a structured document", "rag",
                          data::without_descriptions(inputs()), data::without_descriptions(outputs()),
                          {"rag", "document", "loader"});
}

std::expected<std::unique_ptr<core::Node>, NodeError> DocumentLoaderNode::create(ValueMap config) {
  std::string source_type = config_text(config, "source_type", "string");
  // An unsupported source type fails here, before a node exists. The constructor does not repeat
  // the test, so code that constructs the node directly skips it.
  if (source_type != "string") {
    return std::unexpected(NodeError::execution_failed(
        fmt::format("unsupported source_type '{}': only 'string' is currently supported", source_type)));
  }
  return std::make_unique<DocumentLoaderNode>(std::move(source_type));
}

DocumentLoaderNode::DocumentLoaderNode(std::string source_type)
    : LibraryNode(inputs(), outputs()), source_type_(std::move(source_type)) {}

std::expected<ValueMap, NodeError> DocumentLoaderNode::execute(const core::ExecutionContext&, ValueMap in) const {
  const Value* content = in.get("content");
  // Empty text is accepted and gives a char_count of 0; only an absent or non-text content counts
  // as missing.
  if (content == nullptr || !content->is_string()) return std::unexpected(NodeError::missing_input("content"));
  const std::string_view text = content->string_unchecked().view();
  const Value* metadata = in.get("metadata");
  ValueMap document;
  document.insert("content", *content);
  // Metadata that is absent or not an object becomes an empty object, so readers of the document
  // find an object under this key either way.
  document.insert("metadata", metadata && metadata->is_object() ? *metadata : Value::empty_object());
  // This counts bytes, not characters: "é" in UTF-8 adds 2.
  document.insert("char_count", Value(static_cast<std::int64_t>(text.size())));
  document.insert("word_count", Value(static_cast<std::int64_t>(ai::word_count(text))));
  document.insert("source_type", Value(source_type_));
  ValueMap out;
  out.insert("document", Value(std::move(document)));
  return out;
}

}  // namespace rudivir::nodes::rag
