// The SAML 2.0 service-provider half of single sign-on: the AuthnRequest redirect URL,
// the processing of a posted response (signature first, then issuer, audience and time
// window) and the flat claim map of a validated assertion.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/timestamp.h"
#include "enterprise/sso/config.h"
#include "enterprise/sso/error.h"
#include "enterprise/sso/mapping.h"
#include "enterprise/sso/saml_replay.h"

namespace rudivir::enterprise::sso {

inline constexpr std::int64_t SAML_CLOCK_SKEW_SECS = 120;
inline constexpr std::size_t MAX_SAML_RESPONSE_BYTES = 2'097'152;
// The lifetime of an assertion that states none (no Conditions NotOnOrAfter), counted
// from its IssueInstant.
inline constexpr std::int64_t SAML_ASSERTION_MAX_AGE_SECS = 300;
inline constexpr std::string_view kSamlBearerMethod = "urn:oasis:names:tc:SAML:2.0:cm:bearer";
inline constexpr std::string_view kSamlStatusSuccess = "urn:oasis:names:tc:SAML:2.0:status:Success";

struct SamlSubjectConfirmation {
  std::string method;
  std::optional<std::string> recipient;
  std::optional<core::Timestamp> not_before;
  std::optional<core::Timestamp> not_on_or_after;
  std::optional<std::string> in_response_to;
};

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
  // Of the subject, in document order.
  std::vector<SamlSubjectConfirmation> subject_confirmations;

  // "nameId" and one entry per attribute: a string for one value, else an array.
  ClaimMap to_attribute_map() const;
};

// "2024-05-01 12:00:00 UTC", fractional seconds only when non-zero.
std::string saml_utc_text(core::Timestamp t);

// The bearer confirmation that lets the assertion log in: Recipient is the assertion
// consumer URL and NotOnOrAfter lies ahead (with the clock skew). Returns the first one
// that holds, or the fault of the first bearer confirmation.
std::expected<const SamlSubjectConfirmation*, SsoError> bearer_confirmation_at(const SamlAssertion& assertion,
                                                                               std::string_view consumer_url,
                                                                               core::Timestamp now);

// The checks of a samlp:Response root: a present Destination names the consumer URL and
// the top-level status is Success.
std::expected<void, SsoError> check_response_envelope(const std::optional<std::string>& destination,
                                                      const std::optional<std::string>& status_code,
                                                      std::string_view consumer_url);

class SamlHandler {
 public:
  // Copies of a handler share its replay cache and pending requests.
  explicit SamlHandler(SsoConfig config)
      : config_(std::move(config)), guard_(std::make_shared<SamlReplayGuard>(config_.provider_name)) {}

  const SsoConfig& config() const noexcept { return config_; }

  // Also remembers `state` as a pending request ID that a response may answer.
  std::expected<std::string, SsoError> login_url(std::string_view state) const;
  std::expected<SamlAssertion, SsoError> process_response(std::string_view payload) const;
  std::expected<void, SsoError> validate_assertion(const SamlAssertion& assertion) const;
  // As validate_assertion, at a given instant.
  std::expected<void, SsoError> validate_assertion_at(const SamlAssertion& assertion, core::Timestamp now) const;

 private:
  SsoConfig config_;
  std::shared_ptr<SamlReplayGuard> guard_;
};

// The twelve-line AuthnRequest text.
std::string authn_request_xml(const SsoConfig& config, std::string_view state, std::string_view issue_instant);

}  // namespace rudivir::enterprise::sso
