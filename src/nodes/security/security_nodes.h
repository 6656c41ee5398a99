// The security node types built so far, each stateless: every run is a function of its
// inputs (plus fresh randomness where a nonce or salt is generated). Their factories
// ignore the configuration map.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>
#include <vector>

#include "core/node.h"
#include "core/node_registry.h"
#include "nodes/library_node.h"
#include "nodes/security/stateless_node.h"

namespace rudivir::nodes::security {

// The metadata form of a node's own parameter list: the same entries without
// descriptions and defaults.
std::vector<core::ParamDef> without_descriptions(std::vector<core::ParamDef> params);


RUDIVIR_STATELESS_NODE(EncryptionNode);
RUDIVIR_STATELESS_NODE(HashingNode);
RUDIVIR_STATELESS_NODE(InputSanitizationNode);
RUDIVIR_STATELESS_NODE(OutputEncodingNode);
RUDIVIR_STATELESS_NODE(SignatureVerificationNode);
RUDIVIR_STATELESS_NODE(DataMaskingNode);
RUDIVIR_STATELESS_NODE(SecretRotationNode);
RUDIVIR_STATELESS_NODE(CertificateNode);
RUDIVIR_STATELESS_NODE(ComplianceCheckNode);

// This family's token node. It registers under "TokenGenerationNode", so in a registry
// filled by register_all_nodes the authentication family's node, registered first,
// keeps the name and this one is refused.
class SecurityTokenGenerationNode final : public LibraryNode {
 public:
  static constexpr std::string_view kTypeName = "TokenGenerationNode";
  static core::NodeMetadata metadata();
  static std::expected<std::unique_ptr<core::Node>, core::NodeError> create(core::ValueMap config);
  SecurityTokenGenerationNode();
  std::string_view type_name() const noexcept override { return kTypeName; }
  std::expected<core::ValueMap, core::NodeError> execute(const core::ExecutionContext& ctx,
                                                         core::ValueMap inputs) const override;
};


// Scores a request for address ranges, attack patterns and request rate; the rate of
// each address is counted across every instance in the process.
class ThreatDetectionNode final : public LibraryNode {
 public:
  static constexpr std::string_view kTypeName = "ThreatDetectionNode";
  static core::NodeMetadata metadata();
  static std::expected<std::unique_ptr<core::Node>, core::NodeError> create(core::ValueMap config);
  explicit ThreatDetectionNode(std::uint64_t rate_threshold);
  std::string_view type_name() const noexcept override { return kTypeName; }
  std::expected<core::ValueMap, core::NodeError> execute(const core::ExecutionContext& ctx,
                                                         core::ValueMap inputs) const override;

 private:
  std::uint64_t rate_threshold_;
};

// Scores a session's actions, addresses and hours against a baseline.
class BehaviorAnalysisNode final : public LibraryNode {
 public:
  static constexpr std::string_view kTypeName = "BehaviorAnalysisNode";
  static core::NodeMetadata metadata();
  static std::expected<std::unique_ptr<core::Node>, core::NodeError> create(core::ValueMap config);
  explicit BehaviorAnalysisNode(double anomaly_threshold);
  std::string_view type_name() const noexcept override { return kTypeName; }
  std::expected<core::ValueMap, core::NodeError> execute(const core::ExecutionContext& ctx,
                                                         core::ValueMap inputs) const override;

 private:
  double anomaly_threshold_;
};

// Checks a password against an Argon2 PHC string ($argon2id$v=19$m=..,t=..,p=..$salt$hash);
// cost settings above the process's ceilings are refused, never computed.
std::expected<bool, core::NodeError> verify_argon2_phc(std::string_view password, std::string_view phc);

// Registers the family's node types in their fixed order; a name already taken keeps
// its first factory.
void register_security_nodes(core::NodeRegistry& registry);

}  // namespace rudivir::nodes::security
