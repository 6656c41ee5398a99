// The error of SAML verification, rendered as fixed texts.
#pragma once

#include <cstdint>
#include <string>

namespace rudivir::saml_verify {

// Pairs a category with an optional detail text. Equality compares kind, text and count together,
// so two errors of one kind with different texts are unequal.
struct SamlVerifyError {
  enum class Kind : std::uint8_t {
    MalformedXml,
    PayloadTooLarge,
    AssertionCount,
    AssertionNotSigned,
    MalformedSignature,
    DisallowedAlgorithm,
    ReferenceMismatch,
    DigestMismatch,
    CertificateParse,
    CertificateValidity,
    SignatureInvalid,
    NoCertificate,
  };

  Kind kind;
  std::string text;
  std::size_t count = 0;  // AssertionCount

  // Leaves count at 0, so an AssertionCount error that carries a number needs it set separately.
  static SamlVerifyError of(Kind kind, std::string text = {}) { return SamlVerifyError{kind, std::move(text), 0}; }

  std::string to_string() const;
  friend bool operator==(const SamlVerifyError&, const SamlVerifyError&) = default;
};

}  // namespace rudivir::saml_verify
