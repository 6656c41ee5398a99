/*
 * Turns a posted SAML payload into a validated assertion or an error. The payload is decoded and
 * its signature verified, the verified fields are converted, and then lifetime, envelope, bearer
 * confirmation and InResponseTo are checked. The guard consumes the assertion last, so a response
 * refused by an earlier check uses up neither its ID nor the pending request.
 */
#include <fmt/format.h>

#include <algorithm>

#include "core/debug_text.h"
#include "enterprise/sso/saml_handler.h"
#include "saml_verify/verify.h"
#include "utf8/utf8.h"

namespace rudivir::enterprise::sso {

namespace {

// A timestamp that does not parse refuses the response; treating it as absent would silently drop
// a time limit.
std::expected<core::Timestamp, SsoError> saml_timestamp(std::string_view raw) {
  auto t = core::parse_rfc3339(raw);
  if (!t)
    return std::unexpected(SsoError::authentication(
        fmt::format("invalid SAML timestamp {}: {}", core::debug_str(raw), core::to_string(t.error()))));
  return *t;
}

}  // namespace

std::expected<SamlAssertion, SsoError> SamlHandler::process_response(std::string_view payload) const {
  // Measured on the raw payload, before trimming and decoding, so no work is spent on an oversized
  // one. Exactly 2'097'152 bytes still pass.
  if (payload.size() > MAX_SAML_RESPONSE_BYTES)
    return std::unexpected(SsoError::authentication(fmt::format("SAML payload too large ({} bytes)", payload.size())));
  std::string_view trimmed = utf8::trim_white_space(payload);
  std::string decoded;
  // Views either the payload or decoded, which is declared out here so that it outlives the branch
  // that fills it.
  std::string_view document;
  if (!trimmed.empty() && trimmed.front() == '<') {
    document = trimmed;
  } else {
    auto bytes = saml_verify::decode_base64_ignoring_white_space(trimmed);
    if (!bytes)
      return std::unexpected(
          SsoError::authentication(fmt::format("SAML payload is neither XML nor valid base64: {}", bytes.error())));
    decoded.assign(bytes->begin(), bytes->end());
    document = decoded;
  }
  // A blank certificate counts as missing and gives a configuration error, not an authentication
  // error.
  if (!config_.idp_certificate_pem || utf8::is_blank(*config_.idp_certificate_pem))
    return std::unexpected(SsoError::configuration("idp_certificate_pem is required to verify SAML assertions"));
  auto verified =
      saml_verify::verify_saml_response(document, utf8::trim_white_space(*config_.idp_certificate_pem));
  if (!verified)
    return std::unexpected(SsoError::authentication(
        fmt::format("SAML signature verification failed: {}", verified.error().to_string())));

  SamlAssertion assertion;
  if (verified->issue_instant) {
    auto t = saml_timestamp(*verified->issue_instant);
    if (!t) return std::unexpected(std::move(t.error()));
    assertion.issue_instant = *t;
  } else {
    assertion.issue_instant = core::Timestamp::now();
  }
  if (verified->not_before) {
    auto t = saml_timestamp(*verified->not_before);
    if (!t) return std::unexpected(std::move(t.error()));
    assertion.not_before = *t;
  }
  if (verified->not_on_or_after) {
    auto t = saml_timestamp(*verified->not_on_or_after);
    if (!t) return std::unexpected(std::move(t.error()));
    assertion.not_on_or_after = *t;
  }
  assertion.assertion_id = std::move(verified->assertion_id);
  assertion.issuer = std::move(verified->issuer);
  assertion.name_id = std::move(verified->name_id);
  assertion.name_id_format = std::move(verified->name_id_format);
  assertion.audiences = std::move(verified->audiences);
  assertion.session_index = std::move(verified->session_index);
  for (auto& [name, values] : verified->attributes) assertion.attributes.emplace(name, std::move(values));
  for (auto& raw : verified->subject_confirmations) {
    SamlSubjectConfirmation c;
    c.method = std::move(raw.method);
    c.recipient = std::move(raw.recipient);
    c.in_response_to = std::move(raw.in_response_to);
    if (raw.not_before) {
      auto t = saml_timestamp(*raw.not_before);
      if (!t) return std::unexpected(std::move(t.error()));
      c.not_before = *t;
    }
    if (raw.not_on_or_after) {
      auto t = saml_timestamp(*raw.not_on_or_after);
      if (!t) return std::unexpected(std::move(t.error()));
      c.not_on_or_after = *t;
    }
    assertion.subject_confirmations.push_back(std::move(c));
  }

  // One reading of the clock serves the checks and the replay record, so a time window cannot
  // close between two of them.
  const core::Timestamp now = core::Timestamp::now();
  if (auto valid = validate_assertion_at(assertion, now); !valid) return std::unexpected(std::move(valid.error()));
  std::optional<std::string> in_response_to;
  // Without a response envelope the destination and status checks do not apply, and InResponseTo
  // can come only from the bearer confirmation.
  if (verified->response) {
    const auto& envelope = *verified->response;
    if (auto ok = check_response_envelope(envelope.destination, envelope.status_code, config_.redirect_uri); !ok)
      return std::unexpected(std::move(ok.error()));
    in_response_to = envelope.in_response_to;
  }
  auto bearer = bearer_confirmation_at(assertion, config_.redirect_uri, now);
  if (!bearer) return std::unexpected(std::move(bearer.error()));
  // If both places carry an InResponseTo they must agree; if only one does, that one is used. With
  // neither, consume skips the request lookup.
  if (const auto& signed_in_response_to = (*bearer)->in_response_to) {
    if (in_response_to && *in_response_to != *signed_in_response_to)
      return std::unexpected(SsoError::authentication(
          fmt::format("SAML response InResponseTo '{}' differs from the assertion's '{}'", *in_response_to,
                      *signed_in_response_to)));
    in_response_to = signed_in_response_to;
  }
  // Keep the ID for as long as any check above would still let the assertion in.
  core::Timestamp keep_until = *(*bearer)->not_on_or_after;
  // With the bearer limit at 12:05:00 and the assertion limit at 12:10:00, the ID is kept until
  // 12:12:00, skew included. Without an assertion limit it is kept until 12:07:00.
  if (assertion.not_on_or_after) keep_until = std::max(keep_until, *assertion.not_on_or_after);
  keep_until.secs += SAML_CLOCK_SKEW_SECS;
  if (auto fresh = guard_->consume(assertion.assertion_id, keep_until, in_response_to, now); !fresh)
    return std::unexpected(std::move(fresh.error()));
  return assertion;
}

}  // namespace rudivir::enterprise::sso
