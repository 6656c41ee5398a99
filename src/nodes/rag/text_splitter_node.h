// TextSplitterNode: Cuts text into chunks: fixed character windows with overlap, or sentences or
// paragraphs merged up to a byte size.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "core/node.h"
#include "core/value.h"
#include "nodes/library_node.h"

namespace rudivir::nodes::rag {

class TextSplitterNode final : public LibraryNode {
 public:
  static constexpr std::string_view kTypeName = "TextSplitterNode";

  static core::NodeMetadata metadata();
  static std::expected<std::unique_ptr<core::Node>, core::NodeError> create(core::ValueMap config);

  TextSplitterNode(std::string strategy, std::uint64_t chunk_size, std::uint64_t overlap);

  std::string_view type_name() const noexcept override { return kTypeName; }
  std::expected<core::ValueMap, core::NodeError> execute(const core::ExecutionContext& ctx,
                                                         core::ValueMap inputs) const override;

 private:
  std::string strategy_;
  std::uint64_t chunk_size_;
  std::uint64_t overlap_;
};

}  // namespace rudivir::nodes::rag
