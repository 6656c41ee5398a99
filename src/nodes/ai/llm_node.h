// LLMNode: one chat completion per execution against the provider its model name
// selects, with optional tool definitions, retried on transport failures, unreadable
// replies and 429/5xx answers with exponential back-off.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>

#include "core/node.h"
#include "core/value.h"
#include "http/client.h"
#include "nodes/ai/provider_node.h"

namespace rudivir::nodes::ai {

class LLMNode final : public ProviderNodeOf<LLMNode> {
 public:
  static constexpr std::string_view kTypeName = "LLMNode";

  struct Settings {
    std::uint32_t max_retries = 3;
    std::uint64_t retry_backoff_ms = 1000;
    std::uint64_t timeout_ms = 120000;
    bool ungoverned = false;
  };

  static core::NodeMetadata metadata();
  static std::expected<std::unique_ptr<core::Node>, core::NodeError> create(core::ValueMap config);

  LLMNode(Settings settings, http::Client client, BaseUrlOverrides overrides);

  std::string_view type_name() const noexcept override { return kTypeName; }
  std::expected<core::ValueMap, core::NodeError> execute(const core::ExecutionContext& ctx,
                                                         core::ValueMap inputs) const override;

 private:
  Settings settings_;
};

}  // namespace rudivir::nodes::ai
