// JWTAuthNode: signs and validates JSON Web Tokens (HS*, RS*, ES256, ES384). Asymmetric
// signing is off unless the node's configuration enables it with a per-minute limit;
// every asymmetric signature also counts against one ceiling shared by the process.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/node.h"
#include "core/value.h"
#include "nodes/library_node.h"

namespace rudivir::nodes::security {

inline constexpr std::uint32_t kBuiltinProcessSigningCeiling = 600;

// A node's own asymmetric signing budget: `limit` signatures per 60-second window.
struct JwtSigningAllowance {
  std::mutex lock;
  std::chrono::steady_clock::time_point window_start;
  std::uint32_t limit = 0;
  std::uint32_t count = 0;
  std::uint32_t configured_limit = 0;  // read outside the lock, for messages only
};

// Installs the process-wide ceiling (600 when no value is given) or tightens it; a value
// above a ceiling another node asserted is refused.
std::expected<void, core::NodeError> assert_process_signing_ceiling(std::optional<std::uint32_t> value);
// The ceiling now, or nothing while none is installed (for tests and diagnostics).
std::optional<std::uint32_t> process_signing_ceiling();

class JWTAuthNode final : public LibraryNode {
 public:
  static constexpr std::string_view kTypeName = "JWTAuthNode";
  static core::NodeMetadata metadata();
  static std::expected<std::unique_ptr<core::Node>, core::NodeError> create(core::ValueMap config);

  explicit JWTAuthNode(std::unique_ptr<JwtSigningAllowance> allowance);
  std::string_view type_name() const noexcept override { return kTypeName; }
  std::expected<core::ValueMap, core::NodeError> execute(const core::ExecutionContext& ctx,
                                                         core::ValueMap inputs) const override;

 private:
  std::unique_ptr<JwtSigningAllowance> allowance_;
};

// Reads and checks the node's configuration; the one factory of this family that
// refuses undeclared keys.
std::expected<std::unique_ptr<JWTAuthNode>, core::NodeError> parse_jwt_auth_config(
    const core::ValueMap& config);

}  // namespace rudivir::nodes::security
