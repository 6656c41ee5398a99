/*
 * Turns an SsoError into text by putting a fixed prefix, chosen by its kind, before the message.
 */
#include "enterprise/sso/error.h"

namespace rudivir::enterprise::sso {

std::string_view sso_error_prefix(SsoError::Kind kind) noexcept {
  switch (kind) {
    case SsoError::Kind::Configuration: return "SSO configuration error: ";
    case SsoError::Kind::Authentication: return "SSO authentication failed: ";
    case SsoError::Kind::AttributeMapping: return "SSO attribute mapping error: ";
    case SsoError::Kind::ProviderUnavailable: return "SSO provider unavailable: ";
    case SsoError::Kind::Token: return "SSO token error: ";
    case SsoError::Kind::Session: return "SSO session error: ";
  }
  // Reached only by a value outside the enumerators; with no default label, compilers can warn
  // when a new kind is left out.
  return "SSO error: ";
}

std::string SsoError::to_string() const {
  std::string out(sso_error_prefix(kind));
  out += message;
  return out;
}

}  // namespace rudivir::enterprise::sso
