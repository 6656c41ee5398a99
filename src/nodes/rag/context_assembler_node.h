// ContextAssemblerNode: Joins chunks (texts or objects with `content`) under an optional query header
// within a budget of estimated tokens.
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

class ContextAssemblerNode final : public LibraryNode {
 public:
  static constexpr std::string_view kTypeName = "ContextAssemblerNode";

  static core::NodeMetadata metadata();
  static std::expected<std::unique_ptr<core::Node>, core::NodeError> create(core::ValueMap config);

  ContextAssemblerNode(std::string separator, std::uint64_t max_tokens);

  std::string_view type_name() const noexcept override { return kTypeName; }
  std::expected<core::ValueMap, core::NodeError> execute(const core::ExecutionContext& ctx,
                                                         core::ValueMap inputs) const override;

 private:
  std::string separator_;
  std::uint64_t max_tokens_;
};

}  // namespace rudivir::nodes::rag
