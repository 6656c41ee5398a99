// GraphQLNode: one query or mutation per execution, POSTed as JSON to the configured
// endpoint; the response envelope's data, errors and extensions become outputs.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/node.h"
#include "core/value.h"
#include "http/client.h"
#include "nodes/http/http_support.h"
#include "nodes/library_node.h"

namespace rudivir::nodes {

class GraphQLNode final : public LibraryNode {
 public:
  static constexpr std::string_view kTypeName = "GraphQLNode";

  struct Settings {
    std::string endpoint;
    std::optional<std::string> credentials;
    std::optional<AuthKind> auth;
    std::uint64_t timeout_ms = 30000;
  };

  static core::NodeMetadata metadata();
  static std::expected<std::unique_ptr<core::Node>, core::NodeError> create(core::ValueMap config);

  GraphQLNode(Settings settings, http::Client client);

  std::string_view type_name() const noexcept override { return kTypeName; }
  std::expected<core::ValueMap, core::NodeError> execute(const core::ExecutionContext& ctx,
                                                         core::ValueMap inputs) const override;

 private:
  Settings settings_;
  http::Client client_;
};

}  // namespace rudivir::nodes
