// Verification of the one enveloped-signed assertion of a SAML response.
//
//   auto assertion = verify_saml_response(xml, idp_certificate_pem);
//
// Signature wrapping is refused by construction: the document holds exactly one
// saml:Assertion, its signature is a direct child, the single reference names the
// assertion's own ID (and no other element carries that ID), and the digest is computed
// over that very element. Algorithms come from a fixed allow-list.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "saml_verify/error.h"
#include "saml_verify/xml.h"

namespace rudivir::saml_verify {

inline constexpr std::size_t MAX_SAML_XML_BYTES = 1'048'576;

enum class SignatureMethod : std::uint8_t { RsaSha256, RsaSha384, RsaSha512, EcdsaP256Sha256, EcdsaP384Sha384 };
enum class DigestMethod : std::uint8_t { Sha256, Sha384, Sha512 };

std::optional<SignatureMethod> signature_method_from_uri(std::string_view uri) noexcept;
std::optional<DigestMethod> digest_method_from_uri(std::string_view uri) noexcept;

// A saml:SubjectConfirmation of the assertion's subject, with the attributes of its first
// saml:SubjectConfirmationData child.
struct SubjectConfirmation {
  std::string method;
  std::optional<std::string> recipient;
  std::optional<std::string> not_before;
  std::optional<std::string> not_on_or_after;
  std::optional<std::string> in_response_to;
  friend bool operator==(const SubjectConfirmation&, const SubjectConfirmation&) = default;
};

// What a samlp:Response root says about itself. None of it is signed when only the
// assertion is; the handler checks it as the protocol requires, no more.
struct ResponseEnvelope {
  std::optional<std::string> destination;
  std::optional<std::string> in_response_to;
  std::optional<std::string> status_code;  // Value of the top-level samlp:StatusCode
};

inline constexpr std::string_view kSamlpNs = "urn:oasis:names:tc:SAML:2.0:protocol";

struct VerifiedAssertion {
  std::string assertion_id;
  std::string issuer;
  std::string name_id;
  std::vector<std::string> audiences;
  std::optional<std::string> issue_instant;
  std::optional<std::string> name_id_format;
  std::optional<std::string> not_before;
  std::optional<std::string> not_on_or_after;
  std::optional<std::string> session_index;
  std::map<std::string, std::vector<std::string>> attributes;
  // Of the first saml:Subject, in document order.
  std::vector<SubjectConfirmation> subject_confirmations;
  // Present when the document's root is a samlp:Response.
  std::optional<ResponseEnvelope> response;
};

std::expected<VerifiedAssertion, SamlVerifyError> verify_saml_response(std::string_view document,
                                                                       std::string_view certificate_pem);

std::expected<std::vector<std::uint8_t>, SamlVerifyError> decode_base64_value(std::string_view text);
// Strict standard base64 after every Unicode white-space character is removed; the error
// is the decoder's description.
std::expected<std::vector<std::uint8_t>, std::string> decode_base64_ignoring_white_space(std::string_view text);
std::vector<std::uint8_t> compute_digest(DigestMethod method, std::string_view data);
std::expected<void, SamlVerifyError> verify_with_certificate(std::string_view certificate_pem, SignatureMethod method,
                                                             std::string_view signed_octets,
                                                             const std::vector<std::uint8_t>& signature);
// As verify_with_certificate, judging validity at `now` (Unix seconds).
std::expected<void, SamlVerifyError> verify_with_certificate_at(std::string_view certificate_pem,
                                                                SignatureMethod method, std::string_view signed_octets,
                                                                const std::vector<std::uint8_t>& signature,
                                                                std::int64_t now);
VerifiedAssertion extract_assertion_fields(const XmlElement& assertion, std::string assertion_id);

}  // namespace rudivir::saml_verify
