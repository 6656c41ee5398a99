/*
 * Reads certificates along two separate paths. One lets OpenSSL parse the bytes, then copies
 * names, times, serial or key into results that own their data. The other walks the DER itself
 * with nested DerReader objects and returns views into the caller's bytes. On both paths the first
 * fault ends the read and comes back as a CryptoError, so a partly filled result is never
 * returned.
 */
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
  // OBJ_obj2txt returns the length the full text needs, which can exceed what it wrote. With a
  // 128-byte buffer, a result of 200 is cut to the 127 characters stored before the terminator.
  // Failure gives an empty string.
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(std::min<int>(n, sizeof buffer - 1))) : std::string();
}

std::string name_text(const X509_NAME* name) {
  if (name == nullptr) return "<X509Error: Invalid X.509 name>";
  std::string out;
  // OpenSSL lists attributes flat and numbers the RDN each belongs to. Equal neighbouring numbers
  // mean one multi-valued RDN: CN=a and OU=b in set 0, then O=c in set 1, read "CN=a + OU=b, O=c".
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
    // A value that cannot be converted turns the whole name into this marker text, not an error,
    // so the rest of the certificate can still be read.
    if (length < 0) return "<X509Error: Invalid X.509 name>";
    out.append(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
    // The conversion allocated this buffer, so it is released once its bytes are copied.
    OPENSSL_free(utf8);
  }
  return out;
}

std::expected<std::int64_t, CryptoError> unix_time(const ASN1_TIME* time) {
  std::tm tm{};
  if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) {
    return std::unexpected(CryptoError{CryptoError::Kind::InvalidEncoding, "invalid certificate validity time"});
  }
  // timegm reads the fields as UTC, so the result does not depend on the local time zone.
  return static_cast<std::int64_t>(timegm(&tm));
}

std::string string_of(const ASN1_STRING* s) {
  // Built from pointer and length, so a zero byte inside the value does not cut it short.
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
  // d2i_X509 takes the length as a long, so the size must be known to fit before the cast.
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
    // The loop does not stop at the first match, so entries from any further subjectAltName
    // extension are appended in order.
    if (OBJ_obj2nid(X509_EXTENSION_get_object(extension)) != NID_subject_alt_name) continue;
    std::unique_ptr<GENERAL_NAMES, decltype(&GENERAL_NAMES_free)> names(
        static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(extension)), &GENERAL_NAMES_free);
    // Null means the extension's content could not be decoded. That fails the read, so an
    // unreadable list is not mistaken for a certificate without names.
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
  // The number is written at its minimal width: content octets 00 80 become the single byte 80.
  // Zero has a width of 0 bytes, so the vector stays empty until the line below gives it one zero
  // byte.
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
  // d2i_X509 moves p past what it parsed, so p must land exactly on the end of the block. The raw
  // pointer is freed by hand here because no owner holds it yet; X509_free accepts null, which
  // covers a failed parse too.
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
  // Both flags stay false for any other algorithm, and the key is still returned, so callers must
  // check them.
  out.rsa_key = EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA;
  out.ec_key = EVP_PKEY_get_base_id(key) == EVP_PKEY_EC;
  out.public_key = PublicKey::adopt(key);
  return out;
}

namespace {

CryptoError cert_fault(std::string text) { return CryptoError{CryptoError::Kind::InvalidEncoding, std::move(text)}; }

// Declares var in the surrounding scope and leaves the function with the error if the read failed.
// It expands to two statements, so it needs a braced block and a name not yet used there.
// Afterwards var still holds the std::expected: *var is the value, and for an optional field **var
// is the element.
#define RUDIVIR_TRY_DER(var, expr)                                  \
  auto var = (expr);                                                \
  if (!var) return std::unexpected(std::move(var).error())

}  // namespace

bool operator==(const NameAttribute& a, const NameAttribute& b) noexcept {
  // Compares encoded bytes without normalising text. The same letters as a UTF8String and as a
  // PrintableString differ in tag and so are unequal.
  return std::ranges::equal(a.type_oid, b.type_oid) && a.value_tag == b.value_tag && std::ranges::equal(a.value, b.value);
}

const CertificateExtension* DerCertificate::extension(ByteView oid) const noexcept {
  // Null is returned both when the certificate has no extension list and when no entry matches. A
  // found pointer refers into this certificate's own list.
  if (!extensions) return nullptr;
  for (const auto& e : *extensions) {
    if (std::ranges::equal(e.oid, oid)) return &e;
  }
  return nullptr;
}

// Goes down three levels: each RDN is a SET, each member a SEQUENCE, and each of those holds a
// type OID and a value. The value is read with any tag, so its tag is kept beside its content. The
// result holds views into content, and empty content gives an empty name.
std::expected<DistinguishedName, CryptoError> read_distinguished_name(ByteView content) {
  DistinguishedName name;
  DerReader rdns(content);
  while (!rdns.empty()) {
    RUDIVIR_TRY_DER(rdn, rdns.read(der::kSet));
    RUDIVIR_TRY_DER(attributes, der_read_set_of(rdn->content));
    std::vector<NameAttribute> out;
    out.reserve(attributes->size());
    for (const auto& attribute : *attributes) {
      if (attribute.tag != der::kSequence) return std::unexpected(cert_fault("name attribute is not a SEQUENCE"));
      DerReader fields(attribute.content);
      RUDIVIR_TRY_DER(type, fields.read(der::kOid));
      if (auto ok = der_check_oid(type->content); !ok) return std::unexpected(ok.error());
      RUDIVIR_TRY_DER(value, fields.read());
      if (auto ok = der_check_value(*value); !ok) return std::unexpected(ok.error());
      if (auto ok = fields.finish(); !ok) return std::unexpected(ok.error());
      out.push_back(NameAttribute{type->content, value->tag, value->content});
    }
    name.push_back(std::move(out));
  }
  return name;
}

// Reads fields in the order X.509 lays them out, since each read continues where the last one
// stopped; moving a step would make valid certificates fail. The outer level is closed first, then
// the signed part is walked. Many reads serve only to check form and leave nothing in the result.
std::expected<DerCertificate, CryptoError> read_certificate_strict(ByteView der) {
  DerCertificate cert;
  RUDIVIR_TRY_DER(outer, der_read_single(der, der::kSequence));
  cert.encoded = outer->encoded;
  DerReader top(outer->content);
  RUDIVIR_TRY_DER(tbs, top.read(der::kSequence));
  if (auto ok = der_read_algorithm(top); !ok) return std::unexpected(ok.error());
  RUDIVIR_TRY_DER(signature, top.read(der::kBitString));
  if (auto ok = der_check_value(*signature); !ok) return std::unexpected(ok.error());
  if (auto ok = top.finish(); !ok) return std::unexpected(ok.error());

  DerReader fields(tbs->content);
  // Absence means version 1. When present, the wrapper holds an INTEGER one less than the version,
  // so 0 to 2 cover versions 1 to 3 and 3 is refused.
  RUDIVIR_TRY_DER(version, fields.read_optional(der::context_constructed(0)));
  if (*version) {
    RUDIVIR_TRY_DER(inner, der_read_single((*version)->content, der::kInteger));
    RUDIVIR_TRY_DER(number, der_unsigned(*inner, 8));
    if (*number > 2) return std::unexpected(cert_fault("certificate version out of range"));
  }
  RUDIVIR_TRY_DER(serial, fields.read(der::kInteger));
  if (auto ok = der_check_integer(serial->content); !ok) return std::unexpected(ok.error());
  // Kept exactly as encoded, including a leading zero: 00 80 stays two bytes here, while
  // read_certificate_der reports it as 80.
  cert.serial = serial->content;
  if (auto ok = der_read_algorithm(fields); !ok) return std::unexpected(ok.error());
  RUDIVIR_TRY_DER(issuer, fields.read(der::kSequence));
  RUDIVIR_TRY_DER(issuer_name, read_distinguished_name(issuer->content));
  cert.issuer = std::move(*issuer_name);
  RUDIVIR_TRY_DER(validity, fields.read(der::kSequence));
  {
    DerReader times(validity->content);
    // The start and end times must both parse, but their values are dropped and not compared with
    // each other.
    for (int i = 0; i < 2; ++i) {
      RUDIVIR_TRY_DER(t, times.read());
      RUDIVIR_TRY_DER(seconds, der_time(*t));
    }
    if (auto ok = times.finish(); !ok) return std::unexpected(ok.error());
  }
  RUDIVIR_TRY_DER(subject, fields.read(der::kSequence));
  // Held to the same rules as the issuer, then discarded.
  if (auto ok = read_distinguished_name(subject->content); !ok) return std::unexpected(ok.error());
  RUDIVIR_TRY_DER(spki, fields.read(der::kSequence));
  // Takes the element with its tag and length, not just its content, while the reader below works
  // on the content.
  cert.spki = spki->encoded;
  {
    DerReader key(spki->content);
    RUDIVIR_TRY_DER(algorithm, der_read_algorithm(key));
    cert.key_algorithm = algorithm->oid;
    cert.key_parameters = algorithm->parameters;
    RUDIVIR_TRY_DER(bits, key.read(der::kBitString));
    if (auto ok = der_check_value(*bits); !ok) return std::unexpected(ok.error());
    cert.public_key = *bits;
    if (auto ok = key.finish(); !ok) return std::unexpected(ok.error());
  }
  for (unsigned n = 1; n <= 2; ++n) {
    RUDIVIR_TRY_DER(unique_id, fields.read_optional_context(n, false));
    // These fields are BIT STRINGs under a context tag, so the first content octet counts the
    // unused bits of the last byte. It must exist and lie between 0 and 7; a first octet of 8 is
    // refused.
    if (*unique_id && ((*unique_id)->content.empty() || (*unique_id)->content[0] > 7)) {
      return std::unexpected(cert_fault("invalid unique identifier"));
    }
  }
  RUDIVIR_TRY_DER(extensions, fields.read_optional_context(3, true));
  // Without this field cert.extensions stays unset, whereas a present but empty list gives an
  // empty vector, so callers can tell the two apart.
  if (*extensions) {
    RUDIVIR_TRY_DER(list, der_read_single((*extensions)->content, der::kSequence));
    std::vector<CertificateExtension> out;
    DerReader items(list->content);
    while (!items.empty()) {
      RUDIVIR_TRY_DER(item, items.read(der::kSequence));
      DerReader parts(item->content);
      RUDIVIR_TRY_DER(oid, parts.read(der::kOid));
      if (auto ok = der_check_oid(oid->content); !ok) return std::unexpected(ok.error());
      CertificateExtension extension;
      extension.oid = oid->content;
      // An absent flag leaves critical at its default of false.
      RUDIVIR_TRY_DER(critical, parts.read_optional(der::kBoolean));
      if (*critical) {
        RUDIVIR_TRY_DER(flag, der_boolean(**critical));
        extension.critical = *flag;
      }
      RUDIVIR_TRY_DER(value, parts.read(der::kOctetString));
      extension.value = value->content;
      if (auto ok = parts.finish(); !ok) return std::unexpected(ok.error());
      // Entries keep certificate order, which decides what extension() finds first.
      out.push_back(extension);
    }
    cert.extensions = std::move(out);
  }
  // Extensions are the last field of the signed part, so its reader is closed only now.
  if (auto ok = fields.finish(); !ok) return std::unexpected(ok.error());
  return cert;
}

#undef RUDIVIR_TRY_DER

}  // namespace rudivir::crypto
