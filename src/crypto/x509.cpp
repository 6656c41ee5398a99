#include "crypto/x509.h"

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>

#include <ctime>
#include <memory>

namespace rudivir::crypto {

namespace {

CryptoError parse_error(std::string message) { return CryptoError{CryptoError::Kind::InvalidLength, std::move(message)}; }

std::expected<std::int64_t, CryptoError> unix_seconds(const ASN1_TIME* time) {
  std::tm tm{};
  if (!time || ASN1_TIME_to_tm(time, &tm) != 1) return std::unexpected(parse_error("invalid certificate validity time"));
  return static_cast<std::int64_t>(timegm(&tm));
}

}  // namespace

std::expected<Certificate, CryptoError> read_certificate_pem(std::string_view pem) {
  auto block = read_pem_block(pem);
  if (!block) return std::unexpected(std::move(block.error()));
  const unsigned char* p = block->der.data();
  X509* raw = d2i_X509(nullptr, &p, static_cast<long>(block->der.size()));
  if (!raw || p != block->der.data() + block->der.size()) {
    X509_free(raw);
    return std::unexpected(parse_error("certificate is not a DER X.509 structure"));
  }
  std::unique_ptr<X509, decltype(&X509_free)> cert(raw, X509_free);
  Certificate out;
  auto nb = unix_seconds(X509_get0_notBefore(cert.get()));
  if (!nb) return std::unexpected(nb.error());
  auto na = unix_seconds(X509_get0_notAfter(cert.get()));
  if (!na) return std::unexpected(na.error());
  out.not_before = *nb;
  out.not_after = *na;
  EVP_PKEY* key = X509_get_pubkey(cert.get());  // a new reference
  if (!key) return std::unexpected(parse_error("certificate public key cannot be read"));
  out.rsa_key = EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA;
  out.ec_key = EVP_PKEY_get_base_id(key) == EVP_PKEY_EC;
  out.public_key = PublicKey::adopt(key);
  return out;
}

}  // namespace rudivir::crypto
