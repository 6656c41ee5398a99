// The authentication node types built so far and the routines their runs share.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/node.h"
#include "core/node_registry.h"
#include "nodes/library_node.h"
#include "nodes/security/stateless_node.h"

namespace rudivir::nodes::security {

// TOTP, HOTP and backup codes; stateless, the caller keeps counters and used codes.
RUDIVIR_STATELESS_NODE(MFANode);


// Random tokens in several formats, each with its BLAKE3 digest.
RUDIVIR_STATELESS_NODE(TokenGenerationNode);
// Checks an API key against an expected key or its BLAKE3 digest in constant time.
RUDIVIR_STATELESS_NODE(APIKeyAuthNode);
// Judges a password against a length and character-class policy and a common list.
RUDIVIR_STATELESS_NODE(CredentialValidatorNode);
// Builds a provider's authorisation URL with state and a PKCE S256 challenge.
RUDIVIR_STATELESS_NODE(SSONode);
// Runs a list of authentication steps (credentials, MFA code, attempt limit, address
// block list) and reports which passed.
RUDIVIR_STATELESS_NODE(AuthFlowNode);


// The client side of the OAuth 2.0 authorisation code grant with PKCE: `authorize`
// builds the authorisation URL with a fresh verifier and state; `exchange` posts the code
// and verifier to the token endpoint through the guarded client and returns the tokens.
class OAuth2Node final : public LibraryNode {
 public:
  static constexpr std::string_view kTypeName = "OAuth2Node";
  static core::NodeMetadata metadata();
  // Reads only `allow_private_targets` (under the egress posture), fixed for the node's life.
  static std::expected<std::unique_ptr<core::Node>, core::NodeError> create(core::ValueMap config);
  explicit OAuth2Node(bool allow_private_targets);
  std::string_view type_name() const noexcept override { return kTypeName; }
  std::expected<core::ValueMap, core::NodeError> execute(const core::ExecutionContext& ctx,
                                                         core::ValueMap inputs) const override;

 private:
  bool allow_private_targets_;
};

struct SessionManagerStore;

// Creates, validates, refreshes and revokes sessions kept in a store of its own: two
// node instances never see each other's sessions, and nothing is persisted.
class SessionManagerNode final : public LibraryNode {
 public:
  static constexpr std::string_view kTypeName = "SessionManagerNode";
  static core::NodeMetadata metadata();
  static std::expected<std::unique_ptr<core::Node>, core::NodeError> create(core::ValueMap config);
  SessionManagerNode();
  std::string_view type_name() const noexcept override { return kTypeName; }
  std::expected<core::ValueMap, core::NodeError> execute(const core::ExecutionContext& ctx,
                                                         core::ValueMap inputs) const override;

 private:
  std::shared_ptr<SessionManagerStore> store_;
};

// A PKCE code verifier: 32 random bytes as unpadded base64url (43 characters).
std::expected<std::string, core::NodeError> generate_code_verifier();
// A state value: 16 random bytes as unpadded base64url (22 characters).
std::expected<std::string, core::NodeError> generate_state();
// The S256 challenge of a verifier: base64url(SHA-256(verifier)) without padding.
std::string code_challenge_s256(std::string_view verifier);
// application/x-www-form-urlencoded as the URL Standard serialises it.
std::string form_urlencode(std::string_view text);

// 32 random bytes as unpadded base64url (43 characters).
std::expected<std::string, core::NodeError> generate_session_token();

// `count` characters drawn without bias from A-Z, a-z, 0-9.
std::expected<std::string, core::NodeError> random_alphanumeric(std::size_t count);

// The key bytes of a Base32 shared secret: white space and hyphens are dropped and the
// rest upper-cased before decoding; "=" padding is refused.
std::expected<std::vector<std::uint8_t>, core::NodeError> decode_base32_secret(std::string_view text);

// The RFC 4226 code of `counter` with `digits` digits (1 to 9).
std::string hotp_code(std::span<const std::uint8_t> key, std::uint64_t counter, std::uint32_t digits);

// Whether `code` is the code of any counter from `first` to `last` inclusive, compared
// in constant time.
bool totp_matches(std::span<const std::uint8_t> key, std::string_view code, std::uint32_t digits, std::uint64_t first,
                  std::uint64_t last);

// Registers the authentication family's node types in their fixed order.
void register_auth_nodes(core::NodeRegistry& registry);

}  // namespace rudivir::nodes::security
