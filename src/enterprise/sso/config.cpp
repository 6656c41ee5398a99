/*
 * Checks and converts the values that single sign-on starts from and carries along: protocol
 * names, the configuration, the attribute mapping, session validity, and strings bound for URLs
 * and XML. Nothing here keeps state between calls. Failures come back as values (an SsoError, a
 * text or an empty optional), except that a failing random generator ends the process. SsoConfig
 * is a plain struct that can hold incomplete values, so nothing is checked until validate() is
 * called.
 */
#include "enterprise/sso/config.h"

#include <fmt/format.h>

#include <cstdlib>
#include <limits>

#include "core/base64url.h"
#include "core/unicode_case.h"
#include "core/xml_text.h"
#include "crypto/hmac.h"
#include "crypto/random.h"
#include "crypto/sha.h"
#include "utf8/utf8.h"

namespace rudivir::enterprise::sso {

std::string_view protocol_name(SsoProtocol protocol) noexcept {
  return protocol == SsoProtocol::Saml2 ? "saml2" : "oidc";
}

std::expected<SsoProtocol, std::string> parse_protocol(std::string_view text) {
  // When lower-casing yields no value, the input is compared as given. The error below quotes this
  // form, so "LDAP" is reported as "ldap".
  std::string lower = core::unicode_to_lower(text).value_or(std::string(text));
  if (lower == "saml" || lower == "saml2") return SsoProtocol::Saml2;
  if (lower == "oidc" || lower == "openidconnect" || lower == "openid_connect") return SsoProtocol::Oidc;
  return std::unexpected(
      fmt::format("unknown SSO protocol: {} (expected 'saml2', 'saml', 'oidc', or 'openid_connect')", lower));
}

namespace {

// "http://localhost" must end the host: followed by nothing, a port, a path, a query or a
// fragment, so that "http://localhost.evil.example" and "http://localhost@evil.example" fail.
bool is_local_http(std::string_view uri) {
  constexpr std::string_view prefix = "http://localhost";
  if (!uri.starts_with(prefix)) return false;
  // The bare prefix is accepted before the next byte is read, because indexing a string_view at
  // its size is undefined.
  if (uri.size() == prefix.size()) return true;
  char next = uri[prefix.size()];
  return next == ':' || next == '/' || next == '?' || next == '#';
}

}  // namespace

// Stops at the first failing check, so the order below decides which problem is reported. Fields
// common to both protocols come first, then those of the chosen protocol, then the form of the
// redirect URI.
std::expected<void, SsoError> SsoConfig::validate() const {
  if (provider_name.empty()) return std::unexpected(SsoError::configuration("provider_name must not be empty"));
  if (client_id.empty()) return std::unexpected(SsoError::configuration("client_id must not be empty"));
  if (redirect_uri.empty()) return std::unexpected(SsoError::configuration("redirect_uri must not be empty"));
  if (attribute_mapping.user_id.empty())
    return std::unexpected(SsoError::configuration("attribute_mapping.user_id must not be empty"));
  if (attribute_mapping.email.empty())
    return std::unexpected(SsoError::configuration("attribute_mapping.email must not be empty"));
  if (protocol == SsoProtocol::Oidc) {
    if (!client_secret) return std::unexpected(SsoError::configuration("client_secret is required for OIDC protocol"));
  } else {
    if (!metadata_url) return std::unexpected(SsoError::configuration("metadata_url is required for SAML2 protocol"));
    if (!idp_certificate_pem || utf8::is_blank(*idp_certificate_pem))
      return std::unexpected(
          SsoError::configuration("idp_certificate_pem is required for SAML2 protocol (XML-DSig trust anchor)"));
  }
  if (!redirect_uri.starts_with("https://") && !is_local_http(redirect_uri))
    return std::unexpected(SsoError::configuration(
        fmt::format("redirect_uri must use HTTPS (or http://localhost for development): {}", redirect_uri)));
  return {};
}

SsoAttributeMapping SsoAttributeMapping::create(std::string user_id, std::string email) {
  SsoAttributeMapping m;
  m.user_id = std::move(user_id);
  m.email = std::move(email);
  return m;
}

// Callable on an rvalue only, so calls chain from create(); the object is moved into the result
// and its old contents must not be relied on.
SsoAttributeMapping SsoAttributeMapping::with_name(std::string attribute) && {
  name = std::move(attribute);
  return std::move(*this);
}

SsoAttributeMapping SsoAttributeMapping::with_roles(std::string attribute) && {
  roles = std::move(attribute);
  return std::move(*this);
}

SsoAttributeMapping SsoAttributeMapping::with_custom(std::string key, std::string attribute) && {
  custom.insert_or_assign(std::move(key), std::move(attribute));
  return std::move(*this);
}

bool SsoSession::is_valid_at(core::Timestamp now) const noexcept {
  return !token.empty() && !user.user_id.empty() && now < expires_at;
}

std::string xml_escape(std::string_view text) { return core::escape_xml_text(text); }

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Unsigned, because a plain char may be negative from 0x80 up and the shift below would then
  // give a negative index into kHex. The UTF-8 bytes C3 A9 become "%C3%A9".
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string random_url_token() {
  std::uint8_t bytes[32];
  // The OS generator does not fail on a working system; a failure here must not yield a
  // predictable token.
  if (!crypto::random_bytes(bytes)) std::abort();
  return core::base64url_encode(std::span<const std::uint8_t>(bytes, sizeof bytes));
}

std::string pkce_s256_challenge(std::string_view verifier) {
  // The raw 32-byte digest is encoded, not its hex text, which gives 43 characters.
  auto digest = crypto::sha256(verifier);
  return core::base64url_encode(std::span<const std::uint8_t>(digest.data(), digest.size()));
}

std::optional<core::Timestamp> expiry_from_expires_in(std::optional<std::int64_t> expires_in, core::Timestamp now) {
  // Zero is accepted and yields now itself, which is_valid_at already counts as expired.
  if (!expires_in || *expires_in < 0) return std::nullopt;
  // Representable: within the nanosecond range of the system clock.
  constexpr std::int64_t kMaxSecs = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  // Subtracting from the limit cannot overflow, as expires_in is not negative here, whereas adding
  // first could. The limit is 9223372036 - 1 = 9223372035, the spare second leaving room for
  // nanos. With now.secs at 9223372000, 35 is accepted and 36 gives nullopt.
  if (now.secs > kMaxSecs - *expires_in) return std::nullopt;
  return core::Timestamp{now.secs + *expires_in, now.nanos};
}

// An ordinary comparison may stop at the first differing byte, and its running time would then
// tell how much of a secret matched.
bool constant_time_text_equal(std::string_view a, std::string_view b) noexcept {
  return crypto::constant_time_equal(a, b);
}

}  // namespace rudivir::enterprise::sso
