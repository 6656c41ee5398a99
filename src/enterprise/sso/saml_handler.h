// The SAML 2.0 service-provider half of single sign-on: the AuthnRequest redirect URL,
// the processing of a posted response (signature first, then issuer, audience and time
// window) and the flat claim map of a validated assertion.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/timestamp.h"
#include "enterprise/sso/config.h"
#include "enterprise/sso/error.h"
#include "enterprise/sso/mapping.h"

namespace rudivir::enterprise::sso {

inline constexpr std::int64_t SAML_CLOCK_SKEW_SECS = 120;
inline constexpr std::size_t MAX_SAML_RESPONSE_BYTES = 2'097'152;

struct SamlAssertion {
  std::string assertion_id;
  std::string issuer;
  std::string name_id;
  std::optional<std::string> name_id_format;
  std::vector<std::string> audiences;
  std::optional<core::Timestamp> not_before;
  std::optional<core::Timestamp> not_on_or_after;
  std::optional<std::string> session_index;
  std::unordered_map<std::string, std::vector<std::string>> attributes;
  core::Timestamp issue_instant;

  // "nameId" and one entry per attribute: a string for one value, else an array.
  ClaimMap to_attribute_map() const;
};

// "2024-05-01 12:00:00 UTC", fractional seconds only when non-zero.
std::string saml_utc_text(core::Timestamp t);

class SamlHandler {
 public:
  explicit SamlHandler(SsoConfig config) : config_(std::move(config)) {}

  const SsoConfig& config() const noexcept { return config_; }

  std::expected<std::string, SsoError> login_url(std::string_view state) const;
  std::expected<SamlAssertion, SsoError> process_response(std::string_view payload) const;
  std::expected<void, SsoError> validate_assertion(const SamlAssertion& assertion) const;
  // As validate_assertion, at a given instant.
  std::expected<void, SsoError> validate_assertion_at(const SamlAssertion& assertion, core::Timestamp now) const;

 private:
  SsoConfig config_;
};

// The twelve-line AuthnRequest text.
std::string authn_request_xml(const SsoConfig& config, std::string_view state, std::string_view issue_instant);

}  // namespace rudivir::enterprise::sso
