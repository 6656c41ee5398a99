// Reading X.509 certificates: from DER, their names, validity, subjectAltName entries and
// serial; from PEM, the subject public key and validity a pinned trust anchor needs.
// Nothing here checks a signature, a chain or an extension beyond those.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/bytes.h"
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

}  // namespace rudivir::crypto
