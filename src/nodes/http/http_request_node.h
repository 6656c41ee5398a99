// HTTPRequestNode: one HTTP request per execution, retried with exponential back-off on
// connection failures and 5xx answers, returning status, headers, body (JSON parsed
// when the response says JSON) and the elapsed time.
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

// The wait before retry `attempt` (1-based): base x 2^(attempt-1), capped at 60 s,
// then x0.9 on odd and x1.1 on even attempts, at least 1 ms.
std::uint64_t retry_backoff_delay_ms(std::uint64_t base_ms, std::uint64_t attempt);

class HTTPRequestNode final : public LibraryNode {
 public:
  static constexpr std::string_view kTypeName = "HTTPRequestNode";

  struct Settings {
    std::string method = "GET";
    std::optional<std::string> credentials;
    std::optional<AuthKind> auth;
    std::optional<core::ValueMap> default_headers;
    std::uint64_t timeout_ms = 30000;
    std::uint64_t retry_backoff_ms = 1000;
    std::uint32_t max_retries = 3;
    bool follow_redirects = true;
    bool allow_private_targets = true;
  };

  static core::NodeMetadata metadata();
  static std::expected<std::unique_ptr<core::Node>, core::NodeError> create(core::ValueMap config);

  HTTPRequestNode(Settings settings, http::Client client);

  std::string_view type_name() const noexcept override { return kTypeName; }
  std::expected<core::ValueMap, core::NodeError> execute(const core::ExecutionContext& ctx,
                                                         core::ValueMap inputs) const override;

 private:
  Settings settings_;
  http::Client client_;
};

}  // namespace rudivir::nodes
