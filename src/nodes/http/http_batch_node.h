// HTTPBatchNode: a list of independent requests sent at most `max_concurrent` at a
// time; one result per request object in list order, failures recorded per request.
// In fail-fast mode a failure stops requests that have not started yet.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>

#include "core/node.h"
#include "core/value.h"
#include "http/client.h"
#include "nodes/library_node.h"

namespace rudivir::nodes {

class HTTPBatchNode final : public LibraryNode {
 public:
  static constexpr std::string_view kTypeName = "HTTPBatchNode";

  struct Settings {
    std::int64_t max_concurrent = 10;
    std::uint64_t timeout_ms = 30000;
    bool fail_fast = false;
    bool allow_private_targets = true;
  };

  static core::NodeMetadata metadata();
  static std::expected<std::unique_ptr<core::Node>, core::NodeError> create(core::ValueMap config);

  HTTPBatchNode(Settings settings, http::Client client);

  std::string_view type_name() const noexcept override { return kTypeName; }
  std::expected<core::ValueMap, core::NodeError> execute(const core::ExecutionContext& ctx,
                                                         core::ValueMap inputs) const override;

 private:
  core::Value send_one(const core::ValueMap& request) const;

  Settings settings_;
  http::Client client_;
};

}  // namespace rudivir::nodes
