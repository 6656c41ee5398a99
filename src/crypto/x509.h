// Reading X.509 certificates (DER): names, validity, subjectAltName entries and serial.
// Nothing here checks a signature or a chain.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "crypto/bytes.h"
#include "crypto/error.h"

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

}  // namespace rudivir::crypto
