/*
 * Starts a SAML login and judges the assertion that comes back. login_url packs the request XML
 * into a query parameter and then records the state in the guard, so that
 * SamlHandler::process_response can later match a response to it. The checks further down read
 * only their arguments, the configuration and an instant passed in; of these, validate_assertion
 * alone reads the clock. They do not look at signatures, so process_response runs them after
 * verification.
 */
#include "enterprise/sso/saml_handler.h"

#include <fmt/format.h>
#include <zlib.h>

#include <cstdlib>

#include "core/base64.h"
#include "core/log.h"

namespace rudivir::enterprise::sso {

namespace {

constexpr std::string_view kSamlTarget = "rudivir_enterprise::sso::saml";

// Raw DEFLATE (no zlib header), as the HTTP-Redirect binding carries it.
std::string raw_deflate(std::string_view text) {
  // Zero initialisation leaves the allocator hooks null, which makes zlib use its own allocator.
  z_stream stream{};
  // The negative window size selects a 32 KiB window (2^15) with no header or checksum around the
  // data.
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  std::string out(deflateBound(&stream, static_cast<uLong>(text.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  // deflateBound guarantees one call completes.
  if (deflate(&stream, Z_FINISH) != Z_STREAM_END) std::abort();
  // The buffer was sized for the worst case, so it is cut to the bytes written; otherwise trailing
  // zero bytes would be encoded too.
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// RFC 3339 with "+00:00" and the fewest exact fraction digits (none, 3, 6 or 9).
std::string fraction_digits(std::uint32_t nanos) {
  // 500'000'000 ns gives ".500", 1'500'000 gives ".001500" and 1'500 gives ".000001500".
  if (nanos == 0) return {};
  if (nanos % 1'000'000 == 0) return fmt::format(".{:03}", nanos / 1'000'000);
  if (nanos % 1'000 == 0) return fmt::format(".{:06}", nanos / 1'000);
  return fmt::format(".{:09}", nanos);
}

std::string date_time_text(core::Timestamp t, char separator) {
  // Division truncates toward zero, so times before 1970 are shifted to round down instead. For
  // secs = -1 this gives (-1 - 86399) / 86400 = -1 and a rest of 86399, that is 23:59:59 on
  // 1969-12-31.
  std::int64_t days = t.secs >= 0 ? t.secs / 86400 : (t.secs - 86399) / 86400;
  std::int64_t rest = t.secs - days * 86400;
  std::int64_t year;
  unsigned month, day;
  core::civil_from_days(days, year, month, day);
  return fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}{}", year, month, day, separator, rest / 3600,
                     (rest / 60) % 60, rest % 60, fraction_digits(t.nanos));
}

}  // namespace

std::string saml_utc_text(core::Timestamp t) { return date_time_text(t, ' ') + " UTC"; }

ClaimMap SamlAssertion::to_attribute_map() const {
  ClaimMap map;
  map.insert("nameId", core::Value(name_id));
  for (const auto& [name, values] : attributes) {
    // An attribute without values takes the other branch and becomes an empty array, not a missing
    // entry.
    if (values.size() == 1) {
      map.insert(name, core::Value(values.front()));
    } else {
      core::ValueArray array;
      array.reserve(values.size());
      for (const auto& v : values) array.emplace_back(v);
      map.insert(name, core::Value(std::move(array)));
    }
  }
  return map;
}

// Escaping is needed because the values land inside XML attributes and text; issue_instant is
// inserted as given, so callers must pass a formatted timestamp. The state becomes the request ID,
// which a response repeats as InResponseTo.
std::string authn_request_xml(const SsoConfig& config, std::string_view state, std::string_view issue_instant) {
  return fmt::format(
      "<samlp:AuthnRequest xmlns:samlp=\"urn:oasis:names:tc:SAML:2.0:protocol\"\n"
      "    xmlns:saml=\"urn:oasis:names:tc:SAML:2.0:assertion\"\n"
      "    ID=\"{}\"\n"
      "    Version=\"2.0\"\n"
      "    IssueInstant=\"{}\"\n"
      "    Destination=\"{}\"\n"
      "    AssertionConsumerServiceURL=\"{}\"\n"
      "    ProtocolBinding=\"urn:oasis:names:tc:SAML:2.0:bindings:HTTP-POST\">\n"
      "    <saml:Issuer>{}</saml:Issuer>\n"
      "    <samlp:NameIDPolicy Format=\"urn:oasis:names:tc:SAML:1.1:nameid-format:emailAddress\"\n"
      "        AllowCreate=\"true\"/>\n"
      "</samlp:AuthnRequest>",
      xml_escape(state), issue_instant, xml_escape(config.metadata_url.value_or("")), xml_escape(config.redirect_uri),
      xml_escape(config.client_id));
}

// The state serves three times: as the request ID, as RelayState and as the pending ID in the
// guard. The method can be const because the guard is reached through a shared pointer.
std::expected<std::string, SsoError> SamlHandler::login_url(std::string_view state) const {
  if (!config_.metadata_url)
    return std::unexpected(SsoError::configuration("metadata_url (IdP SSO URL) is required for SAML login"));
  const std::string issue_instant = date_time_text(core::Timestamp::now(), 'T') + "+00:00";
  const std::string request = authn_request_xml(config_, state, issue_instant);
  // Base64 can contain '+', '/' and '=', which have a meaning of their own in a query string, so
  // the result is percent-encoded last.
  const std::string saml_request = percent_encode(core::base64_encode(raw_deflate(request)));
  std::string url = fmt::format("{}?SAMLRequest={}&RelayState={}", *config_.metadata_url, saml_request,
                                percent_encode(state));
  // Recorded once the URL is built, so a call that fails for lack of metadata_url leaves no
  // pending request.
  guard_->remember_request(std::string(state), core::Timestamp::now());
  core::log_event(core::LogLevel::Debug, kSamlTarget, "generated SAML AuthnRequest URL",
                  {{"provider", config_.provider_name}, {"request_id", state}});
  return url;
}

std::expected<void, SsoError> SamlHandler::validate_assertion(const SamlAssertion& assertion) const {
  return validate_assertion_at(assertion, core::Timestamp::now());
}

// The first failing check decides the error. The issuer is compared only if one is configured, and
// then exactly, so even a trailing slash makes a difference.
std::expected<void, SsoError> SamlHandler::validate_assertion_at(const SamlAssertion& assertion,
                                                                core::Timestamp now) const {
  if (config_.issuer && *config_.issuer != assertion.issuer)
    return std::unexpected(SsoError::authentication(
        fmt::format("SAML assertion issuer mismatch: expected '{}', got '{}'", *config_.issuer, assertion.issuer)));
  // An assertion without audiences passes; otherwise one exact match with client_id is enough.
  if (!assertion.audiences.empty()) {
    bool found = false;
    for (const auto& a : assertion.audiences) found = found || a == config_.client_id;
    if (!found)
      return std::unexpected(SsoError::authentication(fmt::format(
          "SAML assertion audience restriction does not include SP entity ID '{}'", config_.client_id)));
  }
  if (assertion.not_before) {
    // The skew widens the window at both ends. With NotBefore 12:00:00 the assertion is accepted
    // from 11:58:00 on, that instant included.
    core::Timestamp earliest{assertion.not_before->secs - SAML_CLOCK_SKEW_SECS, assertion.not_before->nanos};
    if (now < earliest)
      return std::unexpected(SsoError::authentication(fmt::format("SAML assertion not yet valid (NotBefore={}, now={})",
                                                                  saml_utc_text(*assertion.not_before),
                                                                  saml_utc_text(now))));
  }
  if (assertion.not_on_or_after) {
    // With NotOnOrAfter 12:05:00 the assertion is accepted up to but not including 12:07:00.
    // process_response adds the same skew when it decides how long to remember an ID, so the two
    // must change together.
    core::Timestamp latest{assertion.not_on_or_after->secs + SAML_CLOCK_SKEW_SECS, assertion.not_on_or_after->nanos};
    if (now >= latest)
      return std::unexpected(SsoError::authentication(fmt::format("SAML assertion has expired (NotOnOrAfter={}, now={})",
                                                                  saml_utc_text(*assertion.not_on_or_after),
                                                                  saml_utc_text(now))));
  }
  // 300 s of age plus 120 s of skew: issued at 12:00:00, the assertion is still accepted at
  // 12:07:00 and refused after that.
  if (!assertion.not_on_or_after) {
    // An assertion that states no lifetime gets a short one rather than none.
    const core::Timestamp latest{assertion.issue_instant.secs + SAML_ASSERTION_MAX_AGE_SECS + SAML_CLOCK_SKEW_SECS,
                                 assertion.issue_instant.nanos};
    if (now > latest)
      return std::unexpected(SsoError::authentication(
          fmt::format("SAML assertion without NotOnOrAfter is too old (IssueInstant={}, now={})",
                      saml_utc_text(assertion.issue_instant), saml_utc_text(now))));
  }
  core::log_event(core::LogLevel::Debug, kSamlTarget, "SAML assertion validated successfully",
                  {{"provider", config_.provider_name}, {"assertion_id", assertion.assertion_id}});
  return {};
}

}  // namespace rudivir::enterprise::sso

namespace rudivir::enterprise::sso {

namespace {

// Recipient and NotOnOrAfter are mandatory, while NotBefore is checked only if present.
// process_response dereferences not_on_or_after of the confirmation it gets back without testing
// it, so that requirement must stay.
std::expected<void, SsoError> check_bearer(const SamlSubjectConfirmation& c, std::string_view consumer_url,
                                           core::Timestamp now) {
  if (!c.recipient)
    return std::unexpected(SsoError::authentication("SAML bearer subject confirmation has no Recipient"));
  if (*c.recipient != consumer_url)
    return std::unexpected(SsoError::authentication(fmt::format(
        "SAML bearer subject confirmation recipient mismatch: expected '{}', got '{}'", consumer_url, *c.recipient)));
  if (!c.not_on_or_after)
    return std::unexpected(SsoError::authentication("SAML bearer subject confirmation has no NotOnOrAfter"));
  const core::Timestamp latest{c.not_on_or_after->secs + SAML_CLOCK_SKEW_SECS, c.not_on_or_after->nanos};
  if (now >= latest)
    return std::unexpected(SsoError::authentication(
        fmt::format("SAML bearer subject confirmation has expired (NotOnOrAfter={}, now={})",
                    saml_utc_text(*c.not_on_or_after), saml_utc_text(now))));
  if (c.not_before) {
    const core::Timestamp earliest{c.not_before->secs - SAML_CLOCK_SKEW_SECS, c.not_before->nanos};
    if (now < earliest)
      return std::unexpected(SsoError::authentication(
          fmt::format("SAML bearer subject confirmation not yet valid (NotBefore={}, now={})",
                      saml_utc_text(*c.not_before), saml_utc_text(now))));
  }
  return {};
}

}  // namespace

// Confirmations with another method are skipped and leave no fault. A bad bearer entry does not
// refuse the assertion if a later one holds. The returned pointer refers into
// assertion.subject_confirmations, so the assertion must outlive it and the vector must not change
// meanwhile.
std::expected<const SamlSubjectConfirmation*, SsoError> bearer_confirmation_at(const SamlAssertion& assertion,
                                                                               std::string_view consumer_url,
                                                                               core::Timestamp now) {
  std::optional<SsoError> first_fault;
  for (const auto& c : assertion.subject_confirmations) {
    if (c.method != kSamlBearerMethod) continue;
    auto ok = check_bearer(c, consumer_url, now);
    if (ok) return &c;
    if (!first_fault) first_fault = std::move(ok.error());
  }
  if (first_fault) return std::unexpected(std::move(*first_fault));
  return std::unexpected(SsoError::authentication("SAML assertion has no bearer subject confirmation"));
}

// An absent Destination passes, but an absent status code is refused like any status other than
// Success.
std::expected<void, SsoError> check_response_envelope(const std::optional<std::string>& destination,
                                                      const std::optional<std::string>& status_code,
                                                      std::string_view consumer_url) {
  if (destination && *destination != consumer_url)
    return std::unexpected(SsoError::authentication(
        fmt::format("SAML response destination mismatch: expected '{}', got '{}'", consumer_url, *destination)));
  if (!status_code || *status_code != kSamlStatusSuccess)
    return std::unexpected(SsoError::authentication(
        fmt::format("SAML response status is not Success: {}", status_code ? *status_code : "no status code")));
  return {};
}

}  // namespace rudivir::enterprise::sso
