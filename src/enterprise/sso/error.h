// The error of single sign-on: a kind and one message, rendered with a fixed prefix per kind.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace rudivir::enterprise::sso {

struct SsoError {
  enum class Kind : std::uint8_t { Configuration, Authentication, AttributeMapping, ProviderUnavailable, Token, Session };

  Kind kind = Kind::Configuration;
  std::string message;

  static SsoError configuration(std::string m) { return {Kind::Configuration, std::move(m)}; }
  static SsoError authentication(std::string m) { return {Kind::Authentication, std::move(m)}; }
  static SsoError attribute_mapping(std::string m) { return {Kind::AttributeMapping, std::move(m)}; }
  static SsoError provider_unavailable(std::string m) { return {Kind::ProviderUnavailable, std::move(m)}; }
  static SsoError token(std::string m) { return {Kind::Token, std::move(m)}; }
  static SsoError session(std::string m) { return {Kind::Session, std::move(m)}; }

  // "SSO configuration error: <message>", ...
  std::string to_string() const;

  friend bool operator==(const SsoError&, const SsoError&) = default;
};

std::string_view sso_error_prefix(SsoError::Kind kind) noexcept;

}  // namespace rudivir::enterprise::sso
