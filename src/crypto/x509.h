// Reading X.509 certificates: from DER, their names, validity, subjectAltName entries and
// serial; from PEM, the subject public key and validity a pinned trust anchor needs; and,
// with the strict DER reader, the fields a signer certificate is matched and checked by.
// Nothing here checks a signature, a chain or an extension beyond those.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/bytes.h"
#include "crypto/der.h"
#include "crypto/error.h"
#include "crypto/pkey.h"

namespace rudivir::crypto {

struct CertificateInfo {
  // "CN=example, O=Org": RDNs in certificate order joined by ", ", the attributes of one
  // multi-valued RDN by " + "; a type without a short name reads "OID(1.2.3)".
  std::string subject;
  std::string issuer;
  std::int64_t not_before = 0;  // Unix seconds, negative before 1970
  std::int64_t not_after = 0;
  // "DNSName(x)", "IPAddress(0a:00:00:01)", "URI(x)", "RFC822Name(x)", ...
  std::vector<std::string> san_entries;
  std::vector<std::uint8_t> serial;  // big-endian, no leading zero bytes; {0} for zero
};

// InvalidEncoding with OpenSSL's reason when the bytes are no certificate.
std::expected<CertificateInfo, CryptoError> read_certificate_der(ByteView der);

struct Certificate {
  PublicKey public_key;
  // Unix seconds, both ends inclusive.
  std::int64_t not_before = 0;
  std::int64_t not_after = 0;
  // The subject public key algorithm is rsaEncryption / id-ecPublicKey.
  bool rsa_key = false;
  bool ec_key = false;
};

// The first PEM block of the text, parsed as a DER certificate (any label is tried).
std::expected<Certificate, CryptoError> read_certificate_pem(std::string_view pem);

// One attribute of a distinguished name: its type and its value's tag and content.
struct NameAttribute {
  ByteView type_oid;  // OID content octets
  std::uint8_t value_tag = 0;
  ByteView value;

  friend bool operator==(const NameAttribute& a, const NameAttribute& b) noexcept;
};
// Relative distinguished names in certificate order; each one's attributes in DER order.
using DistinguishedName = std::vector<std::vector<NameAttribute>>;

struct CertificateExtension {
  ByteView oid;  // content octets
  bool critical = false;
  ByteView value;  // the extnValue OCTET STRING's content
};

// A certificate decoded by the strict DER reader. Views point into the input, which must
// outlive the result. Validity, subject and the certificate's own signature are checked
// for form only.
struct DerCertificate {
  ByteView encoded;
  ByteView serial;  // INTEGER content octets as encoded
  DistinguishedName issuer;
  ByteView spki;  // the whole SubjectPublicKeyInfo element
  ByteView key_algorithm;  // OID content octets
  std::optional<DerElement> key_parameters;
  DerElement public_key;  // the subjectPublicKey BIT STRING
  std::optional<std::vector<CertificateExtension>> extensions;

  // The first extension with this OID (content octets).
  const CertificateExtension* extension(ByteView oid) const noexcept;
};

std::expected<DerCertificate, CryptoError> read_certificate_strict(ByteView der);
// A Name element's content (RDNSequence) read strictly.
std::expected<DistinguishedName, CryptoError> read_distinguished_name(ByteView content);

}  // namespace rudivir::crypto
