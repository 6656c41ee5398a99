/*
 * Cuts a text into trimmed, non-empty chunks by one of three strategies, which create() checks and
 * execute() chooses between. The fixed-size path runs through char_offsets() and split_fixed() and
 * measures in characters; the other two cut the text with sentences() or paragraphs() and pass the
 * pieces to merge(), which measures in bytes. The constructor checks nothing itself and relies on
 * create() having refused sizes with which split_fixed() could not advance. Pieces are views into
 * the input text, which must outlive them.
 */
#include "nodes/rag/text_splitter_node.h"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "nodes/data/params.h"
#include "nodes/rag/rag_store.h"
#include "utf8/utf8.h"

namespace rudivir::nodes::rag {

namespace {

using core::NodeError;
using core::Value;
using core::ValueArray;
using core::ValueMap;
using Kind = core::ParamType::Kind;

std::vector<core::ParamDef> inputs() { return {make_param("text", Kind::String, "Text to split into chunks", true)}; }
std::vector<core::ParamDef> outputs() {
  return {make_param("chunks", core::ParamType::array_of(Kind::String), "The resulting text chunks"),
          make_param("count", Kind::Integer, "Number of chunks produced")};
}

// Byte offsets of each character start, and the text's end.
std::vector<std::size_t> char_offsets(std::string_view text) {
  std::vector<std::size_t> offsets;
  offsets.reserve(text.size() + 1);
  for (std::size_t i = 0; i < text.size();) {
    offsets.push_back(i);
    char32_t cp = 0;
    const std::size_t n = utf8::decode(text, i, cp);
    // When decode() returns 0, one byte is skipped and counts as a character; without that step
    // the loop would never end.
    i += n == 0 ? 1 : n;
  }
  // The extra end entry lets a window's end be looked up like its start: "aé" gives 0, 1, 3, which
  // is two characters.
  offsets.push_back(text.size());
  return offsets;
}

void split_fixed(std::string_view text, std::uint64_t chunk_size, std::uint64_t overlap, ValueArray& out) {
  const std::vector<std::size_t> offsets = char_offsets(text);
  const std::uint64_t n = offsets.size() - 1;
  // Needs overlap < chunk_size, as a step of 0 would loop forever. With 1200 characters, size 500
  // and overlap 50 the step is 450 and the windows are 0-500, 450-950 and 900-1200.
  const std::uint64_t step = chunk_size - overlap;
  for (std::uint64_t start = 0;;) {
    // Compares with what is left instead of adding first, so a huge chunk_size cannot overflow the
    // sum.
    const std::uint64_t end = chunk_size >= n - start ? n : start + chunk_size;
    const std::string_view window = text.substr(offsets[start], offsets[end] - offsets[start]);
    if (const std::string_view trimmed = utf8::trim_white_space(window); !trimmed.empty()) out.push_back(Value(trimmed));
    // Stopping once a window reaches the end avoids a further chunk made only of overlap already
    // in this one.
    if (end == n) break;
    start += step;
  }
}

void keep_trimmed(std::string_view piece, std::vector<std::string_view>& pieces) {
  if (const std::string_view t = utf8::trim_white_space(piece); !t.empty()) pieces.push_back(t);
}

std::vector<std::string_view> sentences(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // Scanning bytes is enough, since no byte of a multi-byte UTF-8 character equals one of these
  // marks. The mark stays with its sentence, and text after the last mark forms a final piece.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.' || c == '!' || c == '?') {
      keep_trimmed(text.substr(start, i + 1 - start), out);
      start = i + 1;
    }
  }
  keep_trimmed(text.substr(start), out);
  return out;
}

std::vector<std::string_view> paragraphs(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t at; (at = text.find("\n\n", start)) != std::string_view::npos; start = at + 2) {
    keep_trimmed(text.substr(start, at - start), out);
  }
  keep_trimmed(text.substr(start), out);
  return out;
}

// Joins neighbours with one space while they fit in chunk_size bytes. At 500, pieces of 200, 250
// and 100 bytes give chunks of 451 and 100, because 451 + 1 + 100 = 552. A piece longer than
// chunk_size is not cut but becomes a chunk of its own.
void merge(const std::vector<std::string_view>& pieces, std::uint64_t chunk_size, ValueArray& out) {
  std::string current;
  for (std::string_view piece : pieces) {
    if (current.empty()) {
      current = piece;
    } else if (current.size() + 1 + piece.size() > chunk_size) {
      out.push_back(Value(current));
      current = piece;
    } else {
      current += ' ';
      current += piece;
    }
  }
  if (!current.empty()) out.push_back(Value(current));
}

}  // namespace

core::NodeMetadata TextSplitterNode::metadata() {
  return library_metadata(kTypeName, "Split text into chunks for RAG pipelines", "rag",
                          data::without_descriptions(inputs()), data::without_descriptions(outputs()),
                          {"rag", "text", "chunking", "splitter"});
}

std::expected<std::unique_ptr<core::Node>, NodeError> TextSplitterNode::create(ValueMap config) {
  std::string strategy = config_text(config, "strategy", "fixed_size");
  const std::uint64_t chunk_size = config_size(config, "chunk_size", 500);
  const std::uint64_t overlap = config_size(config, "overlap", 50);
  if (strategy != "fixed_size" && strategy != "sentence" && strategy != "paragraph") {
    return std::unexpected(NodeError::execution_failed(
        fmt::format("unknown strategy '{}': expected 'fixed_size', 'sentence', or 'paragraph'", strategy)));
  }
  if (chunk_size == 0) return std::unexpected(NodeError::execution_failed("chunk_size must be greater than 0"));
  // Applies to each strategy, though only split_fixed() uses the overlap: chunk_size 40 with the
  // default overlap of 50 is refused for 'sentence' too.
  if (overlap >= chunk_size) {
    return std::unexpected(NodeError::execution_failed(
        fmt::format("overlap ({}) must be less than chunk_size ({})", overlap, chunk_size)));
  }
  return std::make_unique<TextSplitterNode>(std::move(strategy), chunk_size, overlap);
}

TextSplitterNode::TextSplitterNode(std::string strategy, std::uint64_t chunk_size, std::uint64_t overlap)
    : LibraryNode(inputs(), outputs()), strategy_(std::move(strategy)), chunk_size_(chunk_size), overlap_(overlap) {}

std::expected<ValueMap, NodeError> TextSplitterNode::execute(const core::ExecutionContext&, ValueMap in) const {
  const Value* text = in.get("text");
  if (text == nullptr || !text->is_string()) return std::unexpected(NodeError::missing_input("text"));
  const std::string_view t = text->string_unchecked().view();
  ValueArray chunks;
  if (!t.empty()) {
    if (strategy_ == "fixed_size") split_fixed(t, chunk_size_, overlap_, chunks);
    else merge(strategy_ == "sentence" ? sentences(t) : paragraphs(t), chunk_size_, chunks);
  }
  ValueMap out;
  // The count has to be read before the next insert moves chunks away.
  out.insert("count", Value(static_cast<std::int64_t>(chunks.size())));
  out.insert("chunks", Value(std::move(chunks)));
  return out;
}

}  // namespace rudivir::nodes::rag
