/*
 * Decodes a time-stamping reply and checks the token inside it. parse_timestamp_response tests the
 * status and copies out the token; verify_timestamp_token then takes such bytes through a fixed
 * series of checks, from the outer wrapper to the signature, and returns the stamped time. The
 * readers in between turn DER into small structs whose views point into the token buffer, so that
 * buffer must stay alive while they are used. Decoding helpers report CryptoError, which the two
 * public functions turn into a QorvError with a context prefix.
 */
#include "qorv/timestamp_token.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "crypto/der.h"
#include "crypto/pkey.h"
#include "crypto/sha.h"
#include "crypto/x509.h"
#include "utf8/utf8.h"

namespace rudivir::qorv {

namespace {

using crypto::ByteView;
using crypto::CryptoError;
using crypto::DerElement;
using crypto::DerReader;
namespace der = crypto::der;

// Returns a view of the array, not a copy, so the argument must outlive the result; the constants
// below have static storage.
template <std::size_t N>
constexpr ByteView oid(const std::array<std::uint8_t, N>& bytes) {
  return ByteView(bytes.data(), bytes.size());
}

// These arrays hold only the content bytes of each identifier, without tag and length, so they
// compare directly with the content of an OID element.
constexpr std::array<std::uint8_t, 9> kSignedData = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
constexpr std::array<std::uint8_t, 11> kTstInfo = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x10, 0x01, 0x04};
constexpr std::array<std::uint8_t, 9> kContentTypeAttr = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x03};
constexpr std::array<std::uint8_t, 9> kMessageDigestAttr = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x04};
constexpr std::array<std::uint8_t, 9> kSha256 = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
constexpr std::array<std::uint8_t, 9> kSha384 = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02};
constexpr std::array<std::uint8_t, 9> kSha512 = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03};
constexpr std::array<std::uint8_t, 9> kRsaEncryption = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
constexpr std::array<std::uint8_t, 9> kSha256WithRsa = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B};
constexpr std::array<std::uint8_t, 9> kSha384WithRsa = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0C};
constexpr std::array<std::uint8_t, 9> kSha512WithRsa = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0D};
constexpr std::array<std::uint8_t, 8> kEcdsaSha256 = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02};
constexpr std::array<std::uint8_t, 8> kEcdsaSha384 = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x03};
constexpr std::array<std::uint8_t, 8> kEcdsaSha512 = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x04};
constexpr std::array<std::uint8_t, 7> kEcPublicKey = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
constexpr std::array<std::uint8_t, 8> kPrime256v1 = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
constexpr std::array<std::uint8_t, 5> kSecp384r1 = {0x2B, 0x81, 0x04, 0x00, 0x22};
constexpr std::array<std::uint8_t, 3> kSubjectKeyId = {0x55, 0x1D, 0x0E};
constexpr std::array<std::uint8_t, 3> kExtKeyUsage = {0x55, 0x1D, 0x25};
constexpr std::array<std::uint8_t, 8> kTimeStamping = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x08};

// read_rsa_key applies this limit before it builds a key, so an oversized modulus never reaches
// the verification.
constexpr std::uint64_t kMaxRsaModulusBits = 4096;

// Lengths count too: a value that is only a prefix of the other is not equal.
bool same(ByteView a, ByteView b) { return std::ranges::equal(a, b); }

// Each rejection made here goes through this error kind, either directly or by way of in_context.
QorvError failure(std::string text) { return QorvError::rfc3161(std::move(text)); }
QorvError in_context(std::string_view context, const CryptoError& error) {
  return failure(fmt::format("{}: {}", context, error.message));
}

// Propagates a CryptoError out of a decoding helper unchanged.
#define QORV_DER(var, expr)        \
  auto var = (expr);               \
  if (!var) return std::unexpected(std::move(var).error())
// For calls whose value is not needed. The do/while makes it one statement, so it can follow an
// unbraced if or for; QORV_DER declares a variable and expands to several statements, so it needs
// a block of its own. Both return from the enclosing function, which must therefore have
// CryptoError as its error type.
#define QORV_DER_OK(expr)                                          \
  do {                                                             \
    if (auto ok_ = (expr); !ok_) return std::unexpected(ok_.error()); \
  } while (0)

using Algorithm = crypto::DerAlgorithm;

std::expected<Algorithm, CryptoError> read_algorithm(DerReader& reader) { return crypto::der_read_algorithm(reader); }

// Accepts 0 to 5. The callers here use it as a check and drop the number.
std::expected<std::uint64_t, CryptoError> read_version(DerReader& reader) {
  QORV_DER(element, reader.read(der::kInteger));
  QORV_DER(value, crypto::der_unsigned(*element, 8));
  if (*value > 5) return std::unexpected(CryptoError{CryptoError::Kind::InvalidEncoding, "version out of range"});
  return *value;
}

struct Attribute {
  ByteView type;
  std::vector<DerElement> values;  // DER order
};

// by_serial tells which identifier is filled in: issuer and serial when true, key_id when false.
// The unused fields stay empty, so read the flag first.
struct SignerInfo {
  bool by_serial = false;
  crypto::DistinguishedName issuer;
  ByteView serial;
  ByteView key_id;
  Algorithm digest;
  std::optional<std::vector<DerElement>> signed_attrs;  // DER order
  Algorithm signature_algorithm;
  ByteView signature;
};

// Reads the fields in their encoded order, since the reader only moves forward. An error in any
// field, even one that is not kept, rejects the whole signer.
std::expected<SignerInfo, CryptoError> read_signer_info(const DerElement& element) {
  if (element.tag != der::kSequence) {
    return std::unexpected(CryptoError{CryptoError::Kind::InvalidEncoding, "SignerInfo is not a SEQUENCE"});
  }
  SignerInfo info;
  DerReader fields(element.content);
  QORV_DER_OK(read_version(fields));
  // Read without an expected tag, because the tag itself tells which of the two identifier forms
  // follows.
  QORV_DER(sid, fields.read());
  if (sid->tag == der::kSequence) {
    info.by_serial = true;
    DerReader parts(sid->content);
    QORV_DER(issuer, parts.read(der::kSequence));
    QORV_DER(name, crypto::read_distinguished_name(issuer->content));
    info.issuer = std::move(*name);
    QORV_DER(serial, parts.read(der::kInteger));
    // Only the encoding is checked. The serial stays as raw bytes, so it may be longer than a
    // machine integer and is later compared byte by byte.
    QORV_DER_OK(crypto::der_check_integer(serial->content));
    info.serial = serial->content;
    QORV_DER_OK(parts.finish());
  } else if (sid->tag == der::context_primitive(0)) {
    info.key_id = sid->content;
  } else {
    return std::unexpected(CryptoError{CryptoError::Kind::InvalidEncoding, "invalid SignerIdentifier"});
  }
  QORV_DER(digest, read_algorithm(fields));
  info.digest = *digest;
  // The result is an optional inside an expected, hence the double dereference: the first star
  // passes the error layer, the second the optional.
  QORV_DER(signed_attrs, fields.read_optional_context(0, true));
  if (*signed_attrs) {
    QORV_DER(attrs, crypto::der_read_set_of((*signed_attrs)->content));
    // This loop only validates. The elements are stored whole afterwards, because
    // verify_timestamp_token needs their exact encoded bytes to rebuild the signed message.
    for (const auto& attr : *attrs) {
      if (attr.tag != der::kSequence) {
        return std::unexpected(CryptoError{CryptoError::Kind::InvalidEncoding, "Attribute is not a SEQUENCE"});
      }
      DerReader parts(attr.content);
      QORV_DER(type, parts.read(der::kOid));
      QORV_DER_OK(crypto::der_check_oid(type->content));
      QORV_DER(values, parts.read(der::kSet));
      QORV_DER(set, crypto::der_read_set_of(values->content));
      for (const auto& v : *set) QORV_DER_OK(crypto::der_check_value(v));
      QORV_DER_OK(parts.finish());
    }
    // Moved only after the loop, which still refers to the elements. When the field is absent the
    // optional stays empty, which the verification treats as an error of its own.
    info.signed_attrs = std::move(*attrs);
  }
  QORV_DER(signature_algorithm, read_algorithm(fields));
  info.signature_algorithm = *signature_algorithm;
  QORV_DER(signature, fields.read(der::kOctetString));
  info.signature = signature->content;
  // Unsigned attributes must be well formed but are not stored, so nothing later can depend on
  // them.
  QORV_DER(unsigned_attrs, fields.read_optional_context(1, true));
  if (*unsigned_attrs) {
    QORV_DER(attrs, crypto::der_read_set_of((*unsigned_attrs)->content));
    for (const auto& a : *attrs) QORV_DER_OK(crypto::der_check_value(a));
  }
  // Rejects leftover bytes after the last known field.
  QORV_DER_OK(fields.finish());
  return info;
}

// Optional members record absence rather than an error, so that verify_timestamp_token can answer
// with a more precise message. All signers are kept for the same reason: none and several are
// reported differently.
struct SignedData {
  ByteView e_content_type;
  std::optional<ByteView> e_content;
  std::optional<std::vector<DerElement>> certificates;  // DER order
  std::vector<SignerInfo> signers;
};

// Walks the structure once in field order and validates also the parts it does not return, such as
// the digest list and the revocation data.
std::expected<SignedData, CryptoError> read_signed_data(ByteView encoded) {
  SignedData out;
  QORV_DER(seq, crypto::der_read_single(encoded, der::kSequence));
  DerReader fields(seq->content);
  QORV_DER_OK(read_version(fields));
  QORV_DER(digests, fields.read(der::kSet));
  QORV_DER(digest_set, crypto::der_read_set_of(digests->content));
  for (const auto& d : *digest_set) {
    // Starts from the full encoding, not the content, because read_algorithm expects to read the
    // element's own header. The list is checked for form only; the digest used later comes from
    // the signer.
    DerReader one(d.encoded);
    QORV_DER_OK(read_algorithm(one));
  }
  QORV_DER(encap, fields.read(der::kSequence));
  {
    DerReader parts(encap->content);
    QORV_DER(type, parts.read(der::kOid));
    QORV_DER_OK(crypto::der_check_oid(type->content));
    out.e_content_type = type->content;
    QORV_DER(wrapped, parts.read_optional(der::context_constructed(0)));
    if (*wrapped) {
      // Keeps the content of the octet string without its header. These are the bytes that the
      // message-digest attribute covers.
      QORV_DER(octets, crypto::der_read_single((*wrapped)->content, der::kOctetString));
      out.e_content = octets->content;
    }
    QORV_DER_OK(parts.finish());
  }
  QORV_DER(certificates, fields.read_optional_context(0, true));
  if (*certificates) {
    QORV_DER(set, crypto::der_read_set_of((*certificates)->content));
    for (const auto& c : *set) {
      if (c.tag == der::kSequence) {
        // The parsed certificate is discarded and only the raw element kept. One malformed
        // certificate therefore fails the whole token, even if another one belongs to the signer.
        QORV_DER_OK(crypto::read_certificate_strict(c.encoded));
      } else {
        // Entries with another tag are other certificate forms; they need only be valid DER here
        // and are passed over when the signer's certificate is searched.
        QORV_DER_OK(crypto::der_check_value(c));
      }
    }
    out.certificates = std::move(*set);
  }
  QORV_DER(crls, fields.read_optional_context(1, true));
  if (*crls) QORV_DER_OK(crypto::der_check_value(**crls));
  QORV_DER(signer_infos, fields.read(der::kSet));
  // The count is not restricted here, so a token with two signers decodes and is refused later.
  QORV_DER(signers, crypto::der_read_set_of(signer_infos->content));
  for (const auto& s : *signers) {
    QORV_DER(info, read_signer_info(s));
    out.signers.push_back(std::move(*info));
  }
  QORV_DER_OK(fields.finish());
  return out;
}

// Holds only what the verification compares or returns. Policy, serial number, accuracy and the
// remaining fields are checked while reading and then dropped.
struct TstInfo {
  ByteView hash_algorithm;
  ByteView hashed_message;
  std::int64_t gen_time = 0;
  std::optional<std::uint64_t> nonce;
};

// The optional fields at the end are told apart by their tags, so they must be tried in exactly
// this order. A field that is out of place is left unread and makes the final finish fail.
std::expected<TstInfo, CryptoError> read_tst_info(ByteView encoded) {
  TstInfo out;
  QORV_DER(seq, crypto::der_read_single(encoded, der::kSequence));
  DerReader fields(seq->content);
  QORV_DER_OK(read_version(fields));
  QORV_DER(policy, fields.read(der::kOid));
  QORV_DER_OK(crypto::der_check_oid(policy->content));
  QORV_DER(imprint, fields.read(der::kSequence));
  {
    DerReader parts(imprint->content);
    QORV_DER(algorithm, read_algorithm(parts));
    // Only the identifier is kept; verify_timestamp_token insists on SHA-256 and so knows what
    // kind of hash follows.
    out.hash_algorithm = algorithm->oid;
    QORV_DER(hashed, parts.read(der::kOctetString));
    out.hashed_message = hashed->content;
    QORV_DER_OK(parts.finish());
  }
  QORV_DER(serial, fields.read(der::kInteger));
  QORV_DER_OK(crypto::der_check_integer(serial->content));
  QORV_DER(gen_time, fields.read(der::kGeneralizedTime));
  QORV_DER(seconds, crypto::der_time(*gen_time));
  out.gen_time = *seconds;
  QORV_DER(accuracy, fields.read_optional(der::kSequence));
  if (*accuracy) {
    DerReader parts((*accuracy)->content);
    QORV_DER(secs, parts.read_optional(der::kInteger));
    // Range checks only: seconds must fit in 32 bits, the two smaller units in 16. The accuracy
    // does not widen the tolerance used later.
    if (*secs) QORV_DER_OK(crypto::der_unsigned(**secs, 32));
    QORV_DER(millis, parts.read_optional_context(0, false));
    if (*millis) QORV_DER_OK(crypto::der_unsigned(**millis, 16));
    QORV_DER(micros, parts.read_optional_context(1, false));
    if (*micros) QORV_DER_OK(crypto::der_unsigned(**micros, 16));
    QORV_DER_OK(parts.finish());
  }
  QORV_DER(ordering, fields.read_optional(der::kBoolean));
  if (*ordering) QORV_DER_OK(crypto::der_boolean(**ordering));
  QORV_DER(nonce, fields.read_optional(der::kInteger));
  if (*nonce) {
    // A 64-bit value with its top bit set takes nine content bytes, a leading 00 and eight of
    // value. Anything longer cannot fit, and this gives it a clear message before the general
    // conversion.
    if ((*nonce)->content.size() > 9) {
      return std::unexpected(CryptoError{CryptoError::Kind::InvalidEncoding, "nonce exceeds 64 bits"});
    }
    QORV_DER(value, crypto::der_unsigned(**nonce, 64));
    out.nonce = *value;
  }
  QORV_DER(tsa, fields.read_optional_context(0, true));
  if (*tsa) QORV_DER_OK(crypto::der_check_value(**tsa));
  QORV_DER(extensions, fields.read_optional_context(1, true));
  if (*extensions) QORV_DER_OK(crypto::der_check_value(**extensions));
  QORV_DER_OK(fields.finish());
  return out;
}

// Compares the certificate with whichever identifier the signer carries. Serial and issuer must
// both agree, since a serial number is unique only within one issuer.
bool certificate_matches(const crypto::DerCertificate& cert, const SignerInfo& signer) {
  if (signer.by_serial) return same(cert.serial, signer.serial) && cert.issuer == signer.issuer;
  const auto* ski = cert.extension(oid(kSubjectKeyId));
  if (ski == nullptr) return false;
  // The extension value wraps the key identifier in an octet string of its own, which must be
  // removed before comparing. A value that does not decode counts as no match, not as an error.
  auto octets = crypto::der_read_single(ski->value, der::kOctetString);
  return octets && same(octets->content, signer.key_id);
}

// Returns nothing for any other algorithm and leaves the error text to the caller, who knows what
// the digest was meant for.
std::optional<crypto::DigestKind> digest_kind(ByteView id) {
  if (same(id, oid(kSha256))) return crypto::DigestKind::Sha256;
  if (same(id, oid(kSha384))) return crypto::DigestKind::Sha384;
  if (same(id, oid(kSha512))) return crypto::DigestKind::Sha512;
  return std::nullopt;
}

// Returns a vector because the three digests differ in length: 32, 48 and 64 bytes.
std::vector<std::uint8_t> digest_of(crypto::DigestKind kind, ByteView data) {
  switch (kind) {
    case crypto::DigestKind::Sha256: {
      auto d = crypto::sha256(data);
      return {d.begin(), d.end()};
    }
    case crypto::DigestKind::Sha384: {
      auto d = crypto::sha384(data);
      return {d.begin(), d.end()};
    }
    // Leaves the switch so that the function ends in a return on every path. A new digest kind
    // needs its own case, or it would be hashed as SHA-512.
    case crypto::DigestKind::Sha512: break;
  }
  auto d = crypto::sha512(data);
  return {d.begin(), d.end()};
}

std::string oid_text(ByteView id) { return crypto::der_oid_text(id); }

// The first value of the first attribute of `type`.
std::expected<DerElement, QorvError> attribute_value(const std::vector<DerElement>& attrs, ByteView type) {
  for (const auto& attr : attrs) {
    DerReader parts(attr.content);
    auto id = parts.read(der::kOid);
    // An attribute that does not parse is passed over like one of another type; read_signer_info
    // has already rejected those in a decoded token.
    if (!id || !same(id->content, type)) continue;
    auto values = parts.read(der::kSet);
    // A failure to read the set is carried over into the second result, so that one test covers a
    // bad set and an empty one. The search does not go on to a later attribute of the same type.
    auto set = values ? crypto::der_read_set_of(values->content) : std::unexpected(values.error());
    if (!set || set->empty()) return std::unexpected(failure(fmt::format("signedAttrs attribute {} has no value", oid_text(type))));
    return set->front();
  }
  return std::unexpected(failure(fmt::format("signedAttrs missing attribute {}", oid_text(type))));
}

// Takes the curve from the certificate and the digest from the signature algorithm. The two are
// chosen independently, so a P-384 key with SHA-256 also gets as far as verify_ecdsa_der.
std::expected<void, QorvError> check_ecdsa(const crypto::DerCertificate& cert, crypto::DigestKind digest,
                                           ByteView message, ByteView signature) {
  if (!same(cert.key_algorithm, oid(kEcPublicKey))) {
    return std::unexpected(
        failure(fmt::format("signer certificate public key is not an EC key: {}", oid_text(cert.key_algorithm))));
  }
  if (!cert.key_parameters) return std::unexpected(failure("EC public key has no named-curve parameter"));
  auto curve_oid = crypto::der_read_single(cert.key_parameters->encoded, der::kOid);
  if (curve_oid) {
    // A bad identifier is stored as the error of curve_oid, so that both kinds of failure share
    // the one message below.
    if (auto ok = crypto::der_check_oid(curve_oid->content); !ok) curve_oid = std::unexpected(ok.error());
  }
  if (!curve_oid) return std::unexpected(in_context("decode EC curve parameter", curve_oid.error()));
  // Curve and name are set together in each accepted branch, and the remaining branch returns, so
  // neither is read unset.
  crypto::EcCurve curve;
  std::string_view name;
  if (same(curve_oid->content, oid(kPrime256v1))) {
    curve = crypto::EcCurve::P256;
    name = "P-256";
  } else if (same(curve_oid->content, oid(kSecp384r1))) {
    curve = crypto::EcCurve::P384;
    name = "P-384";
  } else {
    return std::unexpected(failure(fmt::format("unsupported EC curve {} (only P-256 and P-384 are supported)",
                                               oid_text(curve_oid->content))));
  }
  auto point = crypto::der_bit_string_octets(cert.public_key);
  // If the bit string cannot be unpacked, its error takes the place of the key's and both are
  // reported as a key that does not parse.
  auto key = point ? crypto::ec_public_key_from_point(curve, *point) : std::unexpected(point.error());
  if (!key) return std::unexpected(in_context(fmt::format("parse {} public key", name), key.error()));
  // Checks the shape of the signature first: one SEQUENCE with exactly two INTEGERs and nothing
  // after them. A malformed signature is thus reported apart from one that fails to verify. The
  // lambda gives the macros a function returning CryptoError, which check_ecdsa itself does not.
  auto sig = [&]() -> std::expected<void, CryptoError> {
    QORV_DER(seq, crypto::der_read_single(signature, der::kSequence));
    DerReader parts(seq->content);
    for (int i = 0; i < 2; ++i) {
      QORV_DER(n, parts.read(der::kInteger));
      QORV_DER_OK(crypto::der_check_integer(n->content));
    }
    return parts.finish();
  }();
  if (!sig) return std::unexpected(in_context(fmt::format("parse {} signature", name), sig.error()));
  // The original signature bytes are passed on; the decoding above served only as a check.
  if (auto ok = crypto::verify_ecdsa_der(*key, digest, message, signature); !ok) {
    return std::unexpected(
        failure(fmt::format("TSA ECDSA ({}) signature verification failed: {}", name, ok.error().message)));
  }
  return {};
}

// Unpacks modulus and exponent from the certificate's bit string. The algorithm parameters must be
// present and NULL; leaving them out is refused as well.
std::expected<crypto::PublicKey, CryptoError> read_rsa_key(const crypto::DerCertificate& cert) {
  const CryptoError bad{CryptoError::Kind::InvalidPublicKey, "RSA key parameters must be NULL"};
  if (!cert.key_parameters || cert.key_parameters->tag != der::kNull) return std::unexpected(bad);
  QORV_DER(bits, crypto::der_bit_string_octets(cert.public_key));
  QORV_DER(seq, crypto::der_read_single(*bits, der::kSequence));
  DerReader parts(seq->content);
  QORV_DER(n, parts.read(der::kInteger));
  QORV_DER(e, parts.read(der::kInteger));
  QORV_DER_OK(parts.finish());
  QORV_DER(modulus, crypto::der_unsigned_bytes(*n));
  QORV_DER(exponent, crypto::der_unsigned_bytes(*e));
  // Counts significant bits, not bytes. 512 bytes starting with 0x80 give 511 * 8 + 8 = 4096 and
  // pass; 513 bytes starting with 0x01 give 512 * 8 + 1 = 4097 and are refused. The test for empty
  // keeps the first byte from being read when there is none.
  const std::uint64_t modulus_bits =
      modulus->empty() ? 0 : (modulus->size() - 1) * 8 + (8 - static_cast<std::uint64_t>(std::countl_zero((*modulus)[0])));
  if (modulus_bits > kMaxRsaModulusBits) {
    return std::unexpected(CryptoError{CryptoError::Kind::InvalidPublicKey,
                                       fmt::format("RSA modulus of {} bits exceeds {} bits", modulus_bits, kMaxRsaModulusBits)});
  }
  return crypto::rsa_public_key(*modulus, *exponent);
}

// Counterpart of check_ecdsa with the same arguments; the key type is tested first, so a
// certificate of another kind gets a clear message instead of a parse error.
std::expected<void, QorvError> check_rsa(const crypto::DerCertificate& cert, crypto::DigestKind digest,
                                         ByteView message, ByteView signature) {
  if (!same(cert.key_algorithm, oid(kRsaEncryption))) {
    return std::unexpected(
        failure(fmt::format("signer certificate public key is not RSA: {}", oid_text(cert.key_algorithm))));
  }
  auto key = read_rsa_key(cert);
  if (!key) return std::unexpected(in_context("parse RSA public key", key.error()));
  // SHA-512 is the remaining case here, so a further digest kind would need its own branch.
  const auto scheme = digest == crypto::DigestKind::Sha256   ? crypto::SignatureScheme::RsaPkcs1Sha256
                      : digest == crypto::DigestKind::Sha384 ? crypto::SignatureScheme::RsaPkcs1Sha384
                                                             : crypto::SignatureScheme::RsaPkcs1Sha512;
  if (auto ok = crypto::verify(*key, scheme, message, signature); !ok) {
    return std::unexpected(failure(fmt::format("TSA RSA signature verification failed: {}", ok.error().message)));
  }
  return {};
}

}  // namespace

// Returns an owned copy of the token, so the reply buffer may be released afterwards. The token is
// not decoded here beyond its outer element; verify_timestamp_token does that.
std::expected<std::vector<std::uint8_t>, QorvError> parse_timestamp_response(ByteView reply) {
  struct Parsed {
    std::uint64_t status = 0;
    std::optional<std::string> first_text;
    std::optional<DerElement> token;
  };
  auto parsed = [&]() -> std::expected<Parsed, CryptoError> {
    Parsed out;
    QORV_DER(seq, crypto::der_read_single(reply, der::kSequence));
    DerReader fields(seq->content);
    QORV_DER(info, fields.read(der::kSequence));
    DerReader parts(info->content);
    QORV_DER(status, parts.read(der::kInteger));
    // The status must be unsigned and fit in 32 bits; a negative one is a decoding error, not a
    // refusal.
    QORV_DER(value, crypto::der_unsigned(*status, 32));
    out.status = *value;
    QORV_DER(texts, parts.read_optional(der::kSequence));
    if (*texts) {
      DerReader items((*texts)->content);
      // Goes through all strings although only the first is kept, so a bad one further on still
      // rejects the reply.
      while (!items.empty()) {
        QORV_DER(text, items.read(der::kUtf8String));
        const std::string_view view(reinterpret_cast<const char*>(text->content.data()), text->content.size());
        // The text ends up in an error message, so it must be valid before it is copied.
        if (!utf8::is_valid(view)) {
          return std::unexpected(CryptoError{CryptoError::Kind::InvalidEncoding, "statusString is not valid UTF-8"});
        }
        if (!out.first_text) out.first_text = std::string(view);
      }
    }
    QORV_DER(fail_info, parts.read_optional(der::kBitString));
    if (*fail_info) QORV_DER_OK(crypto::der_check_value(**fail_info));
    QORV_DER_OK(parts.finish());
    // A missing token is no decoding error, because a refusal normally has none. The status test
    // below decides what its absence means.
    if (!fields.empty()) {
      QORV_DER(token, fields.read());
      out.token = *token;
    }
    QORV_DER_OK(fields.finish());
    return out;
  }();
  if (!parsed) return std::unexpected(in_context("decode TimeStampResp", parsed.error()));
  // Only 0 and 1 continue. From 2 upwards the request counts as refused, even if a token came with
  // the reply.
  if (parsed->status > 1) {
    return std::unexpected(failure(fmt::format("TSA did not grant the timestamp (PKIStatus={}): {}", parsed->status,
                                               parsed->first_text.value_or(""))));
  }
  if (!parsed->token) {
    return std::unexpected(
        failure(fmt::format("TSA returned granted PKIStatus={} but no TimeStampToken", parsed->status)));
  }
  // Copies the element with its header, which the verification needs to read it again as a single
  // SEQUENCE.
  return std::vector<std::uint8_t>(parsed->token->encoded.begin(), parsed->token->encoded.end());
}

// Stops at the first failing step, so the order of the steps decides which error a token with
// several faults gets. The signature comes last, which means the time, hash and nonce compared
// earlier are proven only once the whole function succeeds.
std::expected<core::Timestamp, QorvError> verify_timestamp_token(ByteView token, const Hash32& payload_hash,
                                                                 core::Timestamp issued_at,
                                                                 std::optional<std::uint64_t> expected_nonce,
                                                                 std::chrono::seconds tolerance,
                                                                 std::optional<ByteView> pinned_certificate) {
  // 1-2. ContentInfo.
  struct ContentInfo {
    ByteView type;
    ByteView content;
  };
  auto content_info = [&]() -> std::expected<ContentInfo, CryptoError> {
    QORV_DER(seq, crypto::der_read_single(token, der::kSequence));
    DerReader fields(seq->content);
    QORV_DER(type, fields.read(der::kOid));
    QORV_DER_OK(crypto::der_check_oid(type->content));
    QORV_DER(wrapped, fields.read(der::context_constructed(0)));
    QORV_DER_OK(fields.finish());
    // Any tag is accepted at this point. The content type is tested first, so a token of another
    // kind is reported as such and not as a broken SignedData.
    QORV_DER(inner, crypto::der_read_single(wrapped->content));
    // Both views refer to the token buffer, not to locals of the lambda, and so remain valid after
    // it returns.
    return ContentInfo{type->content, inner->encoded};
  }();
  if (!content_info) return std::unexpected(in_context("decode token ContentInfo", content_info.error()));
  if (!same(content_info->type, oid(kSignedData))) {
    return std::unexpected(
        failure(fmt::format("token contentType is not id-signedData: {}", oid_text(content_info->type))));
  }
  // 3-6. SignedData and its TSTInfo.
  auto signed_data = read_signed_data(content_info->content);
  if (!signed_data) return std::unexpected(in_context("decode SignedData", signed_data.error()));
  if (!same(signed_data->e_content_type, oid(kTstInfo))) {
    return std::unexpected(failure(
        fmt::format("SignedData eContentType is not id-ct-TSTInfo: {}", oid_text(signed_data->e_content_type))));
  }
  // A signature may be detached from its content, but without the content there is no time to
  // read.
  if (!signed_data->e_content) return std::unexpected(failure("SignedData carries no eContent"));
  // The same bytes are parsed here and hashed later against the message-digest attribute. That
  // link is what places the time and hash under the signature.
  const ByteView e_content = *signed_data->e_content;
  auto tst = read_tst_info(e_content);
  if (!tst) return std::unexpected(in_context("decode TSTInfo", tst.error()));
  // 7-8. What was stamped.
  if (!same(tst->hash_algorithm, oid(kSha256))) {
    return std::unexpected(failure(
        fmt::format("token messageImprint hash algorithm is not SHA-256: {}", oid_text(tst->hash_algorithm))));
  }
  // The length is compared as well, so a shortened hash cannot match.
  if (!same(tst->hashed_message, ByteView(payload_hash.data(), payload_hash.size()))) {
    return std::unexpected(failure("token messageImprint does not match the block payload_hash"));
  }
  // 9. When.
  std::int64_t signed_diff = 0;
  // Starts at the maximum so that a subtraction that overflows counts as too far apart: no
  // tolerance taken from a signed 64-bit count can reach it.
  std::uint64_t diff = std::numeric_limits<std::uint64_t>::max();
  if (!__builtin_sub_overflow(tst->gen_time, issued_at.secs, &signed_diff)) {
    // Negates in unsigned arithmetic, because the lowest signed value has no positive counterpart.
    // A token time of 100 against 105 gives -5 and thus a difference of 5.
    diff = signed_diff < 0 ? static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(signed_diff)
                           : static_cast<std::uint64_t>(signed_diff);
  }
  // A negative tolerance counts as 0 and demands the same second. With a tolerance of 5, a
  // difference of 5 passes and 6 fails, in either direction; fractions of a second in issued_at
  // play no part.
  const auto tolerance_secs = static_cast<std::uint64_t>(std::max<std::int64_t>(tolerance.count(), 0));
  if (diff > tolerance_secs) {
    return std::unexpected(
        failure(fmt::format("token genTime ({}) differs from issued_at ({}) by {}s, exceeding tolerance {}s",
                            tst->gen_time, issued_at.secs, diff, tolerance_secs)));
  }
  // 10. Freshness.
  if (expected_nonce && tst->nonce != expected_nonce) {
    // A token without a nonce fails too when one was expected, and is shown as None. If the caller
    // expected none, a nonce in the token is ignored.
    const std::string found = tst->nonce ? fmt::format("Some({})", *tst->nonce) : std::string("None");
    return std::unexpected(
        failure(fmt::format("token nonce {} does not echo the request nonce {}", found, *expected_nonce)));
  }
  // 11. Exactly one signer.
  if (signed_data->signers.empty()) return std::unexpected(failure("token has no SignerInfo"));
  if (signed_data->signers.size() > 1) {
    return std::unexpected(failure("token has multiple SignerInfos (expected exactly one)"));
  }
  // Refers into signed_data, which must stay unchanged for the rest of the function.
  const SignerInfo& signer = signed_data->signers.front();
  // 12. The signer's certificate.
  std::optional<crypto::DerCertificate> cert;
  // With a pinned certificate the embedded ones are not searched, and a pin that does not match is
  // an error with no fallback to them.
  if (pinned_certificate) {
    auto pinned = crypto::read_certificate_strict(*pinned_certificate);
    if (!pinned) return std::unexpected(in_context("decode pinned TSA certificate", pinned.error()));
    if (!certificate_matches(*pinned, signer)) {
      return std::unexpected(failure("pinned TSA certificate does not match the token's SignerInfo"));
    }
    cert = std::move(*pinned);
  } else {
    if (!signed_data->certificates) {
      return std::unexpected(failure("token embeds no certificates and no certificate was pinned"));
    }
    for (const auto& element : *signed_data->certificates) {
      if (element.tag != der::kSequence) continue;
      // Parsed a second time, since read_signed_data kept only the raw elements. The first match
      // in encoded order is used.
      auto candidate = crypto::read_certificate_strict(element.encoded);
      if (candidate && certificate_matches(*candidate, signer)) {
        cert = std::move(*candidate);
        break;
      }
    }
    if (!cert) return std::unexpected(failure("no embedded certificate matches the token's SignerInfo identifier"));
  }
  // 13. Marked for time-stamping.
  if (!cert->extensions) return std::unexpected(failure("signer certificate has no extensions (missing time-stamping EKU)"));
  const auto* eku = cert->extension(oid(kExtKeyUsage));
  if (eku == nullptr) return std::unexpected(failure("signer certificate lacks the Extended Key Usage extension"));
  // The extension must be marked critical as well as present.
  if (!eku->critical) return std::unexpected(failure("signer certificate's Extended Key Usage extension is not critical"));
  // The time-stamping purpose may stand among others. The loop runs on after finding it, so that
  // every entry is checked for form; an empty list yields false and is refused below.
  auto purposes = [&]() -> std::expected<bool, CryptoError> {
    QORV_DER(seq, crypto::der_read_single(eku->value, der::kSequence));
    DerReader items(seq->content);
    bool found = false;
    while (!items.empty()) {
      QORV_DER(id, items.read(der::kOid));
      QORV_DER_OK(crypto::der_check_oid(id->content));
      found = found || same(id->content, oid(kTimeStamping));
    }
    return found;
  }();
  if (!purposes) return std::unexpected(in_context("decode Extended Key Usage", purposes.error()));
  if (!*purposes) {
    return std::unexpected(failure("signer certificate's Extended Key Usage does not include id-kp-timeStamping"));
  }
  // 14. Signed attributes.
  if (!signer.signed_attrs) {
    return std::unexpected(failure("SignerInfo has no signedAttrs (unsupported direct-signature token)"));
  }
  const auto& attrs = *signer.signed_attrs;
  auto content_type = attribute_value(attrs, oid(kContentTypeAttr));
  if (!content_type) return std::unexpected(content_type.error());
  auto type_oid = crypto::der_read_single(content_type->encoded, der::kOid);
  // As with the curve identifier, a bad value is folded into the earlier result to share one error
  // message.
  if (type_oid) {
    if (auto ok = crypto::der_check_oid(type_oid->content); !ok) type_oid = std::unexpected(ok.error());
  }
  if (!type_oid) return std::unexpected(in_context("decode content-type attribute", type_oid.error()));
  // The type stated under the signature must agree with the one in the SignedData, which was
  // tested above but is not itself part of the signed bytes.
  if (!same(type_oid->content, oid(kTstInfo))) {
    return std::unexpected(
        failure(fmt::format("signedAttrs content-type is not id-ct-TSTInfo: {}", oid_text(type_oid->content))));
  }
  auto message_digest = attribute_value(attrs, oid(kMessageDigestAttr));
  if (!message_digest) return std::unexpected(message_digest.error());
  auto digest_octets = crypto::der_read_single(message_digest->encoded, der::kOctetString);
  if (!digest_octets) return std::unexpected(in_context("decode message-digest attribute", digest_octets.error()));
  // This is the signer's own digest algorithm, used to hash the content. The signature algorithm
  // further down may name a different one.
  const auto attr_digest = digest_kind(signer.digest.oid);
  if (!attr_digest) {
    return std::unexpected(
        failure(fmt::format("unsupported message-digest algorithm: {}", oid_text(signer.digest.oid))));
  }
  // Links the content to the attributes: the signature covers only the attributes, and they in
  // turn carry this hash of the content.
  if (!same(digest_octets->content, digest_of(*attr_digest, e_content))) {
    return std::unexpected(failure("signedAttrs message-digest does not match the token eContent"));
  }
  // In the token the attributes stand under a context tag, but the signature is made over them as
  // a SET. The elements are therefore joined unchanged and in their order, then given a new
  // header, so the leading byte A0 becomes 31. Hashing the bytes as they stand in the token would
  // make every valid signature fail.
  std::vector<std::uint8_t> body;
  for (const auto& a : attrs) body.insert(body.end(), a.encoded.begin(), a.encoded.end());
  const std::vector<std::uint8_t> message = crypto::der_encode(der::kSet, body);
  // The signature.
  const ByteView algorithm = signer.signature_algorithm.oid;
  // At most one of the three identifiers can match; if none does, the value stays empty and the
  // RSA branches are tried.
  std::optional<crypto::DigestKind> ecdsa_digest;
  if (same(algorithm, oid(kEcdsaSha256))) ecdsa_digest = crypto::DigestKind::Sha256;
  if (same(algorithm, oid(kEcdsaSha384))) ecdsa_digest = crypto::DigestKind::Sha384;
  if (same(algorithm, oid(kEcdsaSha512))) ecdsa_digest = crypto::DigestKind::Sha512;
  // Starts out as success, so each branch below must either assign a result or return.
  std::expected<void, QorvError> checked;
  if (ecdsa_digest) {
    checked = check_ecdsa(*cert, *ecdsa_digest, message, signer.signature);
  } else if (same(algorithm, oid(kSha256WithRsa))) {
    checked = check_rsa(*cert, crypto::DigestKind::Sha256, message, signer.signature);
  } else if (same(algorithm, oid(kSha384WithRsa))) {
    checked = check_rsa(*cert, crypto::DigestKind::Sha384, message, signer.signature);
  } else if (same(algorithm, oid(kSha512WithRsa))) {
    checked = check_rsa(*cert, crypto::DigestKind::Sha512, message, signer.signature);
  } else if (same(algorithm, oid(kRsaEncryption))) {
    if (!attr_digest) {
      return std::unexpected(failure(
          fmt::format("unsupported digest algorithm for the signature: {}", oid_text(signer.digest.oid))));
    }
    // This identifier names only the key type and no digest, so the signer's digest algorithm
    // serves for the signature as well.
    checked = check_rsa(*cert, *attr_digest, message, signer.signature);
  } else {
    return std::unexpected(failure(fmt::format(
        "unsupported signature algorithm {} (only RSA PKCS#1 v1.5 and ECDSA P-256/P-384, each over "
        "SHA-256/384/512, are supported)",
        oid_text(algorithm))));
  }
  if (!checked) return std::unexpected(checked.error());
  // Returns the time from the token, not issued_at, in whole seconds.
  return core::Timestamp{tst->gen_time, 0};
}

#undef QORV_DER
#undef QORV_DER_OK

}  // namespace rudivir::qorv
