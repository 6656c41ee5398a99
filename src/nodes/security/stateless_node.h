// Declares a node type that keeps nothing but its parameter lists: its metadata, a
// factory that ignores the configuration, a constructor and the run.
#pragma once

#include <expected>
#include <memory>
#include <string_view>

#include "core/node.h"
#include "nodes/library_node.h"

// Expands to a whole final class, so a .cpp file must still define metadata, create, the
// constructor and execute for each name given. The name is turned into text for kTypeName, which
// type_name returns, so renaming the class also changes the type name it reports. Types from the
// project are spelled from the global namespace so the macro works inside any namespace, and the
// caller writes the closing semicolon.
#define RUDIVIR_STATELESS_NODE(Name)                                                             \
  class Name final : public ::rudivir::nodes::LibraryNode {                                      \
   public:                                                                                       \
    static constexpr std::string_view kTypeName = #Name;                                         \
    static ::rudivir::core::NodeMetadata metadata();                                             \
    static std::expected<std::unique_ptr<::rudivir::core::Node>, ::rudivir::core::NodeError>     \
    create(::rudivir::core::ValueMap config);                                                    \
    Name();                                                                                      \
    std::string_view type_name() const noexcept override { return kTypeName; }                   \
    std::expected<::rudivir::core::ValueMap, ::rudivir::core::NodeError> execute(                \
        const ::rudivir::core::ExecutionContext& ctx, ::rudivir::core::ValueMap inputs) const override; \
  }
