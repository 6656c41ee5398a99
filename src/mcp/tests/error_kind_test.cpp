#include "mcp/error_kind.h"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>
#include <vector>

namespace rudivir::mcp {
namespace {

TEST(McpErrorKindTest, CategoriesFollowTheDeclarationOrder) {
  const std::vector<std::pair<McpErrorKind, std::string_view>> cases = {
      {McpErrorKind::Transport, "transport"},
      {McpErrorKind::ConnectionError, "connection"},
      {McpErrorKind::Protocol, "protocol"},
      {McpErrorKind::ProtocolError, "protocol"},
      {McpErrorKind::Http, "http_status"},
      {McpErrorKind::Serialization, "other"},
      {McpErrorKind::SerializationError, "other"},
      {McpErrorKind::JsonRpc, "other"},
      {McpErrorKind::ToolNotFound, "other"},
      {McpErrorKind::ToolExecutionError, "other"},
      {McpErrorKind::Timeout, "timeout"},
      {McpErrorKind::TimeoutDuration, "timeout"},
      {McpErrorKind::NotConnected, "other"},
      {McpErrorKind::RequestCancelled, "other"},
      {McpErrorKind::SchemaValidation, "other"},
      {McpErrorKind::ElicitationTimeout, "other"},
      {McpErrorKind::TransportRebound, "other"},
      {McpErrorKind::UnsupportedProtocolVersion, "other"},
      {McpErrorKind::MissingRequiredClientCapability, "other"},
      {McpErrorKind::ResourceNotFound, "other"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The table is in declaration order, so each kind's position is its index.
    EXPECT_EQ(static_cast<std::size_t>(cases[i].first), i);
    EXPECT_EQ(mcp_error_category(cases[i].first), cases[i].second) << i;
  }
}

}  // namespace
}  // namespace rudivir::mcp
