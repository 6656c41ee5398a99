/*
 * Adds the authentication and security node types to a registry, in two groups that can be
 * registered separately. It also holds the helper that strips parameter lists down for node
 * metadata.
 */
#include <memory>
#include <utility>

#include "nodes/library_node.h"
#include "nodes/security/auth_nodes.h"
#include "nodes/security/directory.h"
#include "nodes/security/jwt_auth_node.h"
#include "nodes/security/security_nodes.h"

namespace rudivir::nodes::security {

// Works on its own copy of the list and returns it, so a caller's list stays intact unless it was
// moved in. Names, kinds and required flags are kept.
std::vector<core::ParamDef> without_descriptions(std::vector<core::ParamDef> params) {
  for (core::ParamDef& param : params) {
    param.description.reset();
    // Default values go as well, which the function's name does not say.
    param.default_value.reset();
  }
  return params;
}

void register_auth_nodes(core::NodeRegistry& registry) {
  register_plain_node<JWTAuthNode>(registry);
  register_plain_node<OAuth2Node>(registry);
  register_plain_node<APIKeyAuthNode>(registry);
  register_plain_node<MFANode>(registry);
  register_plain_node<SSONode>(registry);
  register_plain_node<SessionManagerNode>(registry);
  register_plain_node<TokenGenerationNode>(registry);
  register_plain_node<CredentialValidatorNode>(registry);
  register_plain_node<AuthFlowNode>(registry);
  // Directory integration needs a backend, so it uses the other registration helper. One in-memory
  // backend is created for each call of this function.
  register_backend_node<DirectoryIntegrationNode>(registry, std::make_shared<InMemoryLdapBackend>());
}

// A new security node type needs a line here to become part of this group.
void register_security_nodes(core::NodeRegistry& registry) {
  register_plain_node<EncryptionNode>(registry);
  register_plain_node<HashingNode>(registry);
  register_plain_node<CertificateNode>(registry);
  register_plain_node<InputSanitizationNode>(registry);
  register_plain_node<OutputEncodingNode>(registry);
  register_plain_node<SecretRotationNode>(registry);
  // Refused under register_all_nodes: the authentication family's token node keeps the name.
  register_plain_node<SecurityTokenGenerationNode>(registry);
  register_plain_node<SignatureVerificationNode>(registry);
  register_plain_node<DataMaskingNode>(registry);
  register_plain_node<ComplianceCheckNode>(registry);
  register_plain_node<ThreatDetectionNode>(registry);
  register_plain_node<BehaviorAnalysisNode>(registry);
}

}  // namespace rudivir::nodes::security
