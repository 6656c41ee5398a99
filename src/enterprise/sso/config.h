// Single sign-on configuration, the user and session it yields, and the small text
// helpers (escaping, percent-encoding, random URL tokens, PKCE) shared by both protocols.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/timestamp.h"
#include "enterprise/sso/error.h"

namespace rudivir::enterprise::sso {

enum class SsoProtocol : std::uint8_t { Saml2, Oidc };

// "saml2" / "oidc".
std::string_view protocol_name(SsoProtocol protocol) noexcept;
// Case-insensitive (full Unicode lower-casing): saml, saml2, oidc, openidconnect, openid_connect.
std::expected<SsoProtocol, std::string> parse_protocol(std::string_view text);

struct SsoAttributeMapping {
  std::string user_id;
  std::string email;
  std::optional<std::string> name;
  std::optional<std::string> roles;
  std::unordered_map<std::string, std::string> custom;

  // `name` and `roles` absent, `custom` empty.
  static SsoAttributeMapping create(std::string user_id, std::string email);
  SsoAttributeMapping with_name(std::string attribute) &&;
  SsoAttributeMapping with_roles(std::string attribute) &&;
  // Replaces an earlier entry for the key.
  SsoAttributeMapping with_custom(std::string key, std::string attribute) &&;
};

struct SsoConfig {
  SsoProtocol protocol = SsoProtocol::Oidc;
  std::string provider_name;
  std::string client_id;
  std::optional<std::string> client_secret;
  std::string redirect_uri;
  std::optional<std::string> metadata_url;
  std::optional<std::string> issuer;
  std::optional<std::string> idp_certificate_pem;
  std::vector<std::string> scopes;
  SsoAttributeMapping attribute_mapping;

  // Required fields, protocol-specific fields and the redirect URI's scheme; changes nothing.
  std::expected<void, SsoError> validate() const;
};

struct SsoUser {
  std::string user_id;
  std::string email;
  std::vector<std::string> roles;
  std::string provider;
  std::optional<std::string> name;
  std::unordered_map<std::string, std::string> attributes;

  friend bool operator==(const SsoUser&, const SsoUser&) = default;
};

struct SsoSession {
  SsoUser user;
  std::string token;
  std::optional<std::string> idp_session_id;
  std::optional<std::string> refresh_token;
  std::optional<std::string> id_token;
  core::Timestamp expires_at;

  // Token and user id non-empty and now strictly before expires_at.
  bool is_valid_at(core::Timestamp now) const noexcept;
};

// & < > " ' as the five predefined entities.
std::string xml_escape(std::string_view text);
// Every byte but A-Z a-z 0-9 - . _ ~ as %XX (upper-case hex).
std::string percent_encode(std::string_view text);
// 32 random bytes in base64url without padding (43 characters).
std::string random_url_token();
// base64url(SHA-256(verifier)) without padding.
std::string pkce_s256_challenge(std::string_view verifier);
// now + seconds, when the seconds are present, not negative and the sum is representable.
std::optional<core::Timestamp> expiry_from_expires_in(std::optional<std::int64_t> expires_in, core::Timestamp now);
// Same length and same bytes, every byte compared.
bool constant_time_text_equal(std::string_view a, std::string_view b) noexcept;

}  // namespace rudivir::enterprise::sso
