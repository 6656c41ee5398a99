#include "crypto/x509.h"

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/bn.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <climits>
#include <ctime>
#include <memory>

#include "crypto/internal/openssl.h"

namespace rudivir::crypto {

namespace {

std::string object_text(const ASN1_OBJECT* object) {
  char buffer[128];
  const int n = OBJ_obj2txt(buffer, sizeof buffer, object, 1);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(std::min<int>(n, sizeof buffer - 1))) : std::string();
}

std::string name_text(const X509_NAME* name) {
  if (name == nullptr) return "<X509Error: Invalid X.509 name>";
  std::string out;
  int previous_set = -1;
  const int count = X509_NAME_entry_count(name);
  for (int i = 0; i < count; ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    const int set = X509_NAME_ENTRY_set(entry);
    if (i > 0) out += set == previous_set ? " + " : ", ";
    previous_set = set;
    const ASN1_OBJECT* object = X509_NAME_ENTRY_get_object(entry);
    const int nid = OBJ_obj2nid(object);
    const char* short_name = nid != NID_undef ? OBJ_nid2sn(nid) : nullptr;
    if (short_name != nullptr) {
      out += short_name;
    } else {
      out += "OID(" + object_text(object) + ")";
    }
    out += '=';
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
    if (length < 0) return "<X509Error: Invalid X.509 name>";
    out.append(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
    OPENSSL_free(utf8);
  }
  return out;
}

std::expected<std::int64_t, CryptoError> unix_time(const ASN1_TIME* time) {
  std::tm tm{};
  if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) {
    return std::unexpected(CryptoError{CryptoError::Kind::InvalidEncoding, "invalid certificate validity time"});
  }
  return static_cast<std::int64_t>(timegm(&tm));
}

std::string string_of(const ASN1_STRING* s) {
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<std::size_t>(ASN1_STRING_length(s)));
}

std::string general_name_text(const GENERAL_NAME* name) {
  static constexpr char kDigits[] = "0123456789abcdef";
  switch (name->type) {
    case GEN_OTHERNAME:
      return "OtherName(" + object_text(name->d.otherName->type_id) + ", [...])";
    case GEN_EMAIL:
      return "RFC822Name(" + string_of(name->d.rfc822Name) + ")";
    case GEN_DNS:
      return "DNSName(" + string_of(name->d.dNSName) + ")";
    case GEN_X400:
      return "X400Address(<unparsed>)";
    case GEN_DIRNAME:
      return "DirectoryName(" + name_text(name->d.directoryName) + ")";
    case GEN_EDIPARTY:
      return "EDIPartyName(<unparsed>)";
    case GEN_URI:
      return "URI(" + string_of(name->d.uniformResourceIdentifier) + ")";
    case GEN_IPADD: {
      std::string text = "IPAddress(";
      const ASN1_OCTET_STRING* ip = name->d.iPAddress;
      const unsigned char* data = ASN1_STRING_get0_data(ip);
      for (int i = 0; i < ASN1_STRING_length(ip); ++i) {
        if (i > 0) text += ':';
        text += kDigits[data[i] >> 4];
        text += kDigits[data[i] & 0x0F];
      }
      return text + ")";
    }
    case GEN_RID:
      return "RegisteredID(" + object_text(name->d.registeredID) + ")";
    default:
      return "<unknown general name>";
  }
}

}  // namespace

std::expected<CertificateInfo, CryptoError> read_certificate_der(ByteView der) {
  if (der.size() > static_cast<std::size_t>(LONG_MAX)) {
    return std::unexpected(CryptoError{CryptoError::Kind::InvalidEncoding, "certificate too large"});
  }
  const unsigned char* cursor = der.data();
  std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())), &X509_free);
  if (!cert) {
    return std::unexpected(CryptoError{CryptoError::Kind::InvalidEncoding, internal::openssl_error_text()});
  }
  CertificateInfo info;
  info.subject = name_text(X509_get_subject_name(cert.get()));
  info.issuer = name_text(X509_get_issuer_name(cert.get()));
  auto from = unix_time(X509_get0_notBefore(cert.get()));
  if (!from) return std::unexpected(from.error());
  auto until = unix_time(X509_get0_notAfter(cert.get()));
  if (!until) return std::unexpected(until.error());
  info.not_before = *from;
  info.not_after = *until;

  const int extensions = X509_get_ext_count(cert.get());
  for (int i = 0; i < extensions; ++i) {
    X509_EXTENSION* extension = X509_get_ext(cert.get(), i);
    if (OBJ_obj2nid(X509_EXTENSION_get_object(extension)) != NID_subject_alt_name) continue;
    std::unique_ptr<GENERAL_NAMES, decltype(&GENERAL_NAMES_free)> names(
        static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(extension)), &GENERAL_NAMES_free);
    if (!names) {
      return std::unexpected(CryptoError{CryptoError::Kind::InvalidEncoding, "invalid subjectAltName extension"});
    }
    for (int j = 0; j < sk_GENERAL_NAME_num(names.get()); ++j) {
      info.san_entries.push_back(general_name_text(sk_GENERAL_NAME_value(names.get(), j)));
    }
  }

  std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr),
                                                     &BN_free);
  if (!serial) return std::unexpected(CryptoError{CryptoError::Kind::InvalidEncoding, "invalid serial number"});
  info.serial.resize(static_cast<std::size_t>(BN_num_bytes(serial.get())));
  if (!info.serial.empty()) BN_bn2bin(serial.get(), info.serial.data());
  if (info.serial.empty()) info.serial.push_back(0);
  return info;
}

namespace {
CryptoError pem_error(std::string message) { return CryptoError{CryptoError::Kind::InvalidLength, std::move(message)}; }
}  // namespace

std::expected<Certificate, CryptoError> read_certificate_pem(std::string_view pem) {
  auto block = read_pem_block(pem);
  if (!block) return std::unexpected(std::move(block.error()));
  const unsigned char* p = block->der.data();
  X509* raw = d2i_X509(nullptr, &p, static_cast<long>(block->der.size()));
  if (!raw || p != block->der.data() + block->der.size()) {
    X509_free(raw);
    return std::unexpected(pem_error("certificate is not a DER X.509 structure"));
  }
  std::unique_ptr<X509, decltype(&X509_free)> cert(raw, X509_free);
  Certificate out;
  auto nb = unix_time(X509_get0_notBefore(cert.get()));
  if (!nb) return std::unexpected(nb.error());
  auto na = unix_time(X509_get0_notAfter(cert.get()));
  if (!na) return std::unexpected(na.error());
  out.not_before = *nb;
  out.not_after = *na;
  EVP_PKEY* key = X509_get_pubkey(cert.get());  // a new reference
  if (!key) return std::unexpected(pem_error("certificate public key cannot be read"));
  out.rsa_key = EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA;
  out.ec_key = EVP_PKEY_get_base_id(key) == EVP_PKEY_EC;
  out.public_key = PublicKey::adopt(key);
  return out;
}

}  // namespace rudivir::crypto
