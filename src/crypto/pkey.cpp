/*
 * Wraps OpenSSL keys in shared handles and reads, builds, generates, signs and verifies with them.
 * Input is decoded into an EVP_PKEY, handed to a handle by adopt, and later borrowed through
 * native(). OpenSSL signs and checks ECDSA in DER, while sign and verify exchange fixed-width
 * r||s, so both go through the converters at the end. Refused input comes back as a CryptoError
 * and leaves the OpenSSL error queue empty; failed allocations throw std::bad_alloc. Temporary
 * OpenSSL objects are held in unique_ptr aliases so that early returns release them.
 */
#include "crypto/pkey.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>
#include <optional>
#include <utility>
#include <new>

#include "crypto/internal/openssl.h"
#include "crypto/wipe.h"

namespace rudivir::crypto {

namespace internal {
// Runs when the last handle sharing the key goes away. It is defined here because the header only
// forward-declares evp_pkey_st and does not include OpenSSL.
void PkeyFree::operator()(evp_pkey_st* key) const noexcept { EVP_PKEY_free(key); }
}  // namespace internal

namespace {

// The free function is a template argument, so the deleter holds no data and the pointer stays as
// small as a raw one. It must return void, which is why BIO uses BIO_free_all and not BIO_free.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const noexcept { Free(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;
using SpkiPtr = std::unique_ptr<X509_PUBKEY, Deleter<X509_PUBKEY, X509_PUBKEY_free>>;
using EcdsaSigPtr = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;

// Empties the thread's OpenSSL error queue so that a handled failure is not mistaken for the cause
// of a later one. Callers that pass openssl_error_text() are fine: the argument is evaluated
// before this body clears the queue.
CryptoError error(CryptoError::Kind kind, std::string message) {
  ERR_clear_error();
  return CryptoError{kind, std::move(message)};
}

// The BIO reads the caller's characters in place without copying them, so the text must outlive
// it.
BioPtr memory_bio(std::string_view text) {
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) throw std::bad_alloc();
  return bio;
}

// Group names as OpenSSL takes them, both as a key parameter and for key generation. Null marks a
// curve that callers must refuse.
const char* curve_group_name(EcCurve curve) {
  switch (curve) {
    case EcCurve::P256: return "P-256";
    case EcCurve::P384: return "P-384";
    case EcCurve::P521: return "P-521";
    case EcCurve::Other: break;
  }
  return nullptr;
}

// Bytes needed for one coordinate, rounded up: 521 bits take 66 bytes, since 65 hold only 520.
// Zero means no supported curve, and callers test for it.
std::size_t curve_field_bytes(EcCurve curve) {
  switch (curve) {
    case EcCurve::P256: return 32;
    case EcCurve::P384: return 48;
    case EcCurve::P521: return 66;
    case EcCurve::Other: break;
  }
  return 0;
}

// The names returned here are the ones fetch_md compares against, so a new digest has to be added
// in both places.
const char* scheme_digest(SignatureScheme scheme) {
  switch (scheme) {
    case SignatureScheme::RsaPkcs1Sha256:
    case SignatureScheme::RsaPssSha256:
    case SignatureScheme::EcdsaP256Sha256: return "SHA256";
    case SignatureScheme::RsaPkcs1Sha384:
    case SignatureScheme::RsaPssSha384:
    case SignatureScheme::EcdsaP384Sha384: return "SHA384";
    case SignatureScheme::RsaPkcs1Sha512:
    case SignatureScheme::RsaPssSha512: return "SHA512";
  }
  // Reached only by a value outside the enumerators, since the switch covers each of them.
  return "SHA256";
}

bool is_pss(SignatureScheme s) {
  return s == SignatureScheme::RsaPssSha256 || s == SignatureScheme::RsaPssSha384 ||
         s == SignatureScheme::RsaPssSha512;
}
bool is_ecdsa(SignatureScheme s) {
  return s == SignatureScheme::EcdsaP256Sha256 || s == SignatureScheme::EcdsaP384Sha384;
}
// Meaningful only after is_ecdsa has said yes; an RSA scheme would come out as P-384.
EcCurve scheme_curve(SignatureScheme s) {
  return s == SignatureScheme::EcdsaP256Sha256 ? EcCurve::P256 : EcCurve::P384;
}

// The first call fetches all three digests, and the static locals keep them for the life of the
// process, so callers must not free the result. A fetch that failed is not retried: its null
// stays, and each request for that digest throws. A name other than SHA256 or SHA384 selects
// SHA-512.
const EVP_MD* fetch_md(const char* name) {
  static EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  static EVP_MD* sha384 = EVP_MD_fetch(nullptr, "SHA384", nullptr);
  static EVP_MD* sha512 = EVP_MD_fetch(nullptr, "SHA512", nullptr);
  const EVP_MD* md = std::strcmp(name, "SHA256") == 0 ? sha256 : std::strcmp(name, "SHA384") == 0 ? sha384 : sha512;
  if (md == nullptr) throw std::bad_alloc();
  return md;
}

// Ties ECDSA schemes to one curve, so a P-384 key is refused for EcdsaP256Sha256. RSA schemes
// accept an RSA key of whatever size. An empty key fits nothing because its type is Other.
bool key_fits(const AsymmetricKey& key, SignatureScheme scheme) {
  if (is_ecdsa(scheme)) return key.type() == KeyType::Ec && key.curve() == scheme_curve(scheme);
  return key.type() == KeyType::Rsa;
}

// Big-endian bytes, padded with zeros at the front up to width. A value longer than width is kept
// whole, not cut: 31 significant bytes with width 32 give one zero and then the value, while width
// 0 gives the shortest form.
std::vector<std::uint8_t> bn_bytes(const BIGNUM* bn, std::size_t width = 0) {
  std::size_t n = static_cast<std::size_t>(BN_num_bytes(bn));
  std::vector<std::uint8_t> out(width > n ? width : n);
  BN_bn2binpad(bn, out.data(), static_cast<int>(out.size()));
  return out;
}

// Two big-number parameters of a key, or nothing when either is missing.
std::optional<std::pair<BnPtr, BnPtr>> bn_pair(const AsymmetricKey& key, const char* first, const char* second) {
  // Both must start as null, which makes OpenSSL allocate a new number for each.
  BIGNUM* a = nullptr;
  BIGNUM* b = nullptr;
  int ok_a = EVP_PKEY_get_bn_param(key.native(), first, &a);
  int ok_b = EVP_PKEY_get_bn_param(key.native(), second, &b);
  // Ownership is taken before the results are checked, so if only one parameter could be read,
  // that one is still freed.
  BnPtr pa(a), pb(b);
  if (ok_a != 1 || ok_b != 1) return std::nullopt;
  return std::pair<BnPtr, BnPtr>(std::move(pa), std::move(pb));
}

// A public key of `type` built from the parameters; null when OpenSSL refuses them.
EVP_PKEY* public_key_from_params(const char* type, OSSL_PARAM_BLD* bld) {
  ParamPtr params(OSSL_PARAM_BLD_to_param(bld));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* key = nullptr;
  // The checks run left to right, so the context is not used when it or the parameters are null.
  // On success the caller owns the raw key and must adopt or free it.
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return nullptr;
  }
  return key;
}

// Starts a digest-sign or digest-verify context for the scheme (PSS padding set up).
bool init_digest(EVP_MD_CTX* ctx, SignatureScheme scheme, EVP_PKEY* key, bool signing) {
  // Filled in by the init call and owned by ctx, so it must not be freed here.
  EVP_PKEY_CTX* pctx = nullptr;
  const EVP_MD* md = fetch_md(scheme_digest(scheme));
  int ok = signing ? EVP_DigestSignInit(ctx, &pctx, md, nullptr, key) : EVP_DigestVerifyInit(ctx, &pctx, md, nullptr, key);
  if (ok != 1) return false;
  // Padding can be set only once the init call has supplied pctx. The salt length follows the
  // digest, 32 bytes for SHA-256, and applies to verification too, where a signature with another
  // salt length fails. Other RSA schemes keep OpenSSL's default, PKCS#1 v1.5.
  if (is_pss(scheme)) {
    return EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
           EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1;
  }
  return true;
}

}  // namespace

// Asks by algorithm name. A key restricted to RSA-PSS has a name of its own in OpenSSL and
// therefore counts as Other, not Rsa.
KeyType AsymmetricKey::type() const noexcept {
  if (!key_) return KeyType::Other;
  if (EVP_PKEY_is_a(key_.get(), "RSA")) return KeyType::Rsa;
  if (EVP_PKEY_is_a(key_.get(), "EC")) return KeyType::Ec;
  return KeyType::Other;
}

EcCurve AsymmetricKey::curve() const noexcept {
  if (type() != KeyType::Ec) return EcCurve::Other;
  char name[64] = {0};
  size_t len = 0;
  // A failure here returns without going through error(), so the queue has to be cleared by hand.
  if (EVP_PKEY_get_utf8_string_param(key_.get(), OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &len) != 1) {
    ERR_clear_error();
    return EcCurve::Other;
  }
  // The group name may come as an object short name such as prime256v1 or as a NIST name such as
  // P-256. The first lookup knows the former, the second the latter, and both lead to the same
  // NID.
  int nid = OBJ_sn2nid(name);
  if (nid == NID_undef) nid = EC_curve_nist2nid(name);
  if (nid == NID_X9_62_prime256v1) return EcCurve::P256;
  if (nid == NID_secp384r1) return EcCurve::P384;
  if (nid == NID_secp521r1) return EcCurve::P521;
  return EcCurve::Other;
}

int AsymmetricKey::bits() const noexcept { return key_ ? EVP_PKEY_get_bits(key_.get()) : 0; }

// Encodes only the public part as SubjectPublicKeyInfo and decodes it again, so the result is a
// separate EVP_PKEY with no private component, not another handle to this one.
PublicKey PrivateKey::public_key() const {
  unsigned char* der = nullptr;
  int len = i2d_PUBKEY(key_.get(), &der);
  if (len <= 0) throw std::bad_alloc();
  // Decoding advances the pointer it is given, so it works on a copy and der still marks the start
  // of the buffer to free.
  const unsigned char* p = der;
  EVP_PKEY* pub = d2i_PUBKEY(nullptr, &p, len);
  OPENSSL_free(der);
  if (pub == nullptr) throw std::bad_alloc();
  return PublicKey::adopt(pub);
}

// Writes unencrypted PKCS#8, as no cipher or passphrase is passed.
std::string PrivateKey::to_pkcs8_pem() const {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    throw std::bad_alloc();
  }
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer and the text has no terminator, so the length is
  // needed.
  long len = BIO_get_mem_data(bio.get(), &data);
  std::string out(data, static_cast<std::size_t>(len));
  // Wipes the BIO's buffer after the copy is made and before the BIO is freed. The returned string
  // still holds the key and is the caller's to wipe.
  secure_wipe(data, static_cast<std::size_t>(len));
  return out;
}

// Needs no wiping, unlike to_pkcs8_pem, because only the public half is written.
std::string PrivateKey::public_pem() const {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), key_.get()) != 1) throw std::bad_alloc();
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

// Reads the first block only; what follows it is ignored. The label is returned unchecked, leaving
// callers such as read_public_key_pem to decide which ones they accept.
std::expected<PemBlock, CryptoError> read_pem_block(std::string_view text) {
  BioPtr bio = memory_bio(text);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    return std::unexpected(error(CryptoError::Kind::InvalidPublicKey, "not a PEM text"));
  }
  PemBlock block{name, std::vector<std::uint8_t>(data, data + len)};
  OPENSSL_free(name);
  OPENSSL_free(header);
  // The block may be a private key, so its bytes are cleared as they are freed; name and header
  // get a plain free.
  OPENSSL_clear_free(data, static_cast<std::size_t>(len));
  return block;
}

std::expected<SpkiFields, CryptoError> read_spki(ByteView der) {
  const unsigned char* p = der.data();
  SpkiPtr spki(d2i_X509_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  // The decoder stops at the end of the structure, so p falls short of the end when bytes trail
  // it, and such input is refused.
  if (!spki || p != der.data() + der.size()) {
    return std::unexpected(error(CryptoError::Kind::InvalidPublicKey, "not a SubjectPublicKeyInfo"));
  }
  // The pointers filled in below belong to spki, so everything is copied into out before
  // returning.
  ASN1_OBJECT* alg = nullptr;
  const unsigned char* bits = nullptr;
  int bits_len = 0;
  X509_ALGOR* algor = nullptr;
  if (X509_PUBKEY_get0_param(&alg, &bits, &bits_len, &algor, spki.get()) != 1) {
    return std::unexpected(error(CryptoError::Kind::InvalidPublicKey, "not a SubjectPublicKeyInfo"));
  }
  SpkiFields out;
  char oid[128];
  // The final 1 asks for dotted digits instead of a name: an EC key gives 1.2.840.10045.2.1.
  OBJ_obj2txt(oid, sizeof oid, alg, 1);
  out.algorithm_oid = oid;
  int ptype = V_ASN1_UNDEF;
  const void* pval = nullptr;
  X509_ALGOR_get0(nullptr, &ptype, &pval, algor);
  // For an EC key on a named curve the parameter is the curve's OID, so P-256 gives
  // 1.2.840.10045.3.1.7. The buffer can be reused because algorithm_oid already has its own copy.
  if (ptype == V_ASN1_OBJECT) {
    OBJ_obj2txt(oid, sizeof oid, static_cast<const ASN1_OBJECT*>(pval), 1);
    out.parameters = oid;
  } else if (ptype == V_ASN1_NULL) {
    out.parameters = "NULL";
  } else if (ptype == V_ASN1_UNDEF) {
    out.parameters = "";
  } else {
    out.parameters = "other";
  }
  out.public_key_bits.assign(bits, bits + bits_len);
  return out;
}

std::expected<PublicKey, CryptoError> read_public_key_pem(std::string_view pem) {
  auto block = read_pem_block(pem);
  if (!block) return std::unexpected(block.error());
  if (block->label != "PUBLIC KEY") {
    return std::unexpected(error(CryptoError::Kind::InvalidPublicKey, "PEM label is not PUBLIC KEY"));
  }
  const unsigned char* p = block->der.data();
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(block->der.size()));
  // The key may have decoded properly and be refused only for trailing bytes, so it has to be
  // freed here; EVP_PKEY_free accepts null for the other case.
  if (key == nullptr || p != block->der.data() + block->der.size()) {
    EVP_PKEY_free(key);
    return std::unexpected(error(CryptoError::Kind::InvalidPublicKey, "unreadable public key"));
  }
  return PublicKey::adopt(key);
}

std::expected<PrivateKey, CryptoError> read_private_key_pem(std::string_view pem) {
  BioPtr bio = memory_bio(pem);
  // A passphrase callback that refuses: encrypted keys are not read.
  auto no_password = [](char*, int, int, void*) -> int { return -1; };
  // OpenSSL picks the decoder from the PEM label, which is how one call reads PKCS#8, SEC1 and
  // PKCS#1.
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, no_password, nullptr);
  if (key == nullptr) return std::unexpected(error(CryptoError::Kind::InvalidLength, "unreadable private key"));
  return PrivateKey::adopt(key);
}

std::expected<PublicKey, CryptoError> rsa_public_key(ByteView modulus, ByteView exponent) {
  BnPtr n(BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr));
  BnPtr e(BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr));
  if (!n || !e) throw std::bad_alloc();
  // Leading zero bytes do not matter, but empty or all-zero input becomes the number zero and is
  // refused before a key is attempted.
  if (BN_is_zero(n.get()) || BN_is_zero(e.get())) {
    return std::unexpected(error(CryptoError::Kind::InvalidPublicKey, "RSA modulus or exponent is zero"));
  }
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  // The builder keeps references to n and e, so both must live until public_key_from_params has
  // turned it into parameters.
  if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
    throw std::bad_alloc();
  }
  EVP_PKEY* key = public_key_from_params("RSA", bld.get());
  if (key == nullptr) return std::unexpected(error(CryptoError::Kind::InvalidPublicKey, "RSA key cannot be built"));
  return PublicKey::adopt(key);
}

std::expected<PublicKey, CryptoError> ec_public_key(EcCurve curve, ByteView x, ByteView y) {
  const char* group = curve_group_name(curve);
  std::size_t field = curve_field_bytes(curve);
  // Coordinates must have exactly the field size. A P-256 x whose leading zero was dropped has 31
  // bytes and is refused, not padded.
  if (group == nullptr || x.size() != field || y.size() != field) {
    return std::unexpected(error(CryptoError::Kind::InvalidLength, "EC coordinates do not fit the curve"));
  }
  // Uncompressed SEC1 form: the byte 04, then x, then y. On P-256 that is 65 bytes, with x at
  // offset 1 and y at offset 33.
  std::vector<unsigned char> point(1 + 2 * field);
  point[0] = 0x04;
  std::memcpy(point.data() + 1, x.data(), field);
  std::memcpy(point.data() + 1 + field, y.data(), field);
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1) {
    throw std::bad_alloc();
  }
  EVP_PKEY* key = public_key_from_params("EC", bld.get());
  if (key == nullptr) return std::unexpected(error(CryptoError::Kind::InvalidPublicKey, "EC point is not on the curve"));
  // fromdata decodes the point, which refuses points off the curve; check it once more
  // through the key check so a future OpenSSL cannot loosen that silently.
  PkeyPtr owned(key);
  PkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) {
    return std::unexpected(error(CryptoError::Kind::InvalidPublicKey, "EC point is not on the curve"));
  }
  // Ownership moves to the handle only now; on the failed check above, owned frees the key.
  return PublicKey::adopt(owned.release());
}

std::expected<RsaComponents, CryptoError> rsa_components(const AsymmetricKey& key) {
  if (key.type() != KeyType::Rsa) return std::unexpected(error(CryptoError::Kind::InvalidPublicKey, "not an RSA key"));
  auto pair = bn_pair(key, OSSL_PKEY_PARAM_RSA_N, OSSL_PKEY_PARAM_RSA_E);
  if (!pair) return std::unexpected(error(CryptoError::Kind::InvalidPublicKey, "RSA components unreadable"));
  // No width is given, so both come out without leading zeros: the exponent 65537 is the three
  // bytes 01 00 01.
  return RsaComponents{bn_bytes(pair->first.get()), bn_bytes(pair->second.get())};
}

std::expected<EcComponents, CryptoError> ec_components(const AsymmetricKey& key) {
  // One test covers several cases: RSA keys, empty keys and unknown curves all have curve Other
  // and so a field size of zero.
  std::size_t field = curve_field_bytes(key.curve());
  if (field == 0) return std::unexpected(error(CryptoError::Kind::InvalidPublicKey, "not an EC key on a known curve"));
  auto pair = bn_pair(key, OSSL_PKEY_PARAM_EC_PUB_X, OSSL_PKEY_PARAM_EC_PUB_Y);
  if (!pair) return std::unexpected(error(CryptoError::Kind::InvalidPublicKey, "EC components unreadable"));
  return EcComponents{bn_bytes(pair->first.get(), field), bn_bytes(pair->second.get(), field)};
}

bool ec_point_on_curve(EcCurve curve, ByteView encoded) noexcept {
  int nid = curve == EcCurve::P256 ? NID_X9_62_prime256v1 : curve == EcCurve::P384 ? NID_secp384r1
            : curve == EcCurve::P521 ? NID_secp521r1 : NID_undef;
  if (nid == NID_undef || encoded.empty()) return false;
  std::unique_ptr<EC_GROUP, Deleter<EC_GROUP, EC_GROUP_free>> group(EC_GROUP_new_by_curve_name(nid));
  if (!group) return false;
  std::unique_ptr<EC_POINT, Deleter<EC_POINT, EC_POINT_free>> point(EC_POINT_new(group.get()));
  // The order matters, as each step needs the one before it. A single zero byte decodes as the
  // point at infinity and is turned down by the second test.
  bool ok = point && EC_POINT_oct2point(group.get(), point.get(), encoded.data(), encoded.size(), nullptr) == 1 &&
            EC_POINT_is_at_infinity(group.get(), point.get()) == 0 &&
            EC_POINT_is_on_curve(group.get(), point.get(), nullptr) == 1;
  // Run on success and failure alike, since a refused point leaves errors queued and a plain bool
  // is returned.
  ERR_clear_error();
  return ok;
}

std::expected<PublicKey, CryptoError> ec_public_key_from_point(EcCurve curve, ByteView encoded) {
  const std::size_t field = curve_field_bytes(curve);
  // P-521 has a field size but gets no NID here, so it is refused in every encoding.
  const int nid = curve == EcCurve::P256 ? NID_X9_62_prime256v1 : curve == EcCurve::P384 ? NID_secp384r1 : NID_undef;
  if (nid == NID_undef || field == 0) return std::unexpected(error(CryptoError::Kind::InvalidPublicKey, "unsupported curve"));
  if (encoded.empty()) return std::unexpected(error(CryptoError::Kind::InvalidPublicKey, "empty EC point"));
  const std::uint8_t form = encoded[0];
  // Both coordinates are present, so no root is needed and ec_public_key does the curve check. The
  // size test comes first and keeps the two slices within the input.
  if (form == 0x04 && encoded.size() == 1 + 2 * field) {
    return ec_public_key(curve, encoded.subspan(1, field), encoded.subspan(1 + field, field));
  }
  // On P-256 these forms take 33 bytes, one for the form and 32 for x.
  const bool compressed = (form == 0x02 || form == 0x03) && encoded.size() == 1 + field;
  const bool x_only = form == 0x05 && encoded.size() == 1 + field;
  if (!compressed && !x_only) {
    return std::unexpected(error(CryptoError::Kind::InvalidPublicKey, "invalid EC point encoding"));
  }
  std::unique_ptr<EC_GROUP, Deleter<EC_GROUP, EC_GROUP_free>> group(EC_GROUP_new_by_curve_name(nid));
  std::unique_ptr<EC_POINT, Deleter<EC_POINT, EC_POINT_free>> point(group ? EC_POINT_new(group.get()) : nullptr);
  BnPtr x(BN_bin2bn(encoded.data() + 1, static_cast<int>(field), nullptr));
  BnPtr y(BN_new());
  BnPtr p(BN_new());
  if (!group || !point || !x || !y || !p) throw std::bad_alloc();
  // The low bit of the form byte is the parity of y: 02 means even, 03 odd. With x alone either
  // root will do, because the smaller is chosen below.
  const int y_bit = compressed ? (form & 1) : 0;
  // Solves the curve equation for y, and fails when x has no matching point. The prime p is
  // fetched for the choice between the roots.
  if (EC_POINT_set_compressed_coordinates(group.get(), point.get(), x.get(), y_bit, nullptr) != 1 ||
      EC_POINT_get_affine_coordinates(group.get(), point.get(), nullptr, y.get(), nullptr) != 1 ||
      EC_GROUP_get_curve(group.get(), p.get(), nullptr, nullptr, nullptr) != 1) {
    return std::unexpected(error(CryptoError::Kind::InvalidPublicKey, "EC point is not on the curve"));
  }
  // The two roots are y and p - y. With small numbers, p = 23 and y = 16 give other = 7, so they
  // are swapped and 7 is used; y = 4 gives 19 and stays.
  if (x_only) {
    BnPtr other(BN_new());
    if (!other || BN_sub(other.get(), p.get(), y.get()) != 1) throw std::bad_alloc();
    if (BN_cmp(other.get(), y.get()) < 0) std::swap(other, y);
  }
  // Padded to the field size, because ec_public_key refuses shorter coordinates. Going through it
  // gives recovered points the same checks as uncompressed ones.
  auto xs = bn_bytes(x.get(), field);
  auto ys = bn_bytes(y.get(), field);
  return ec_public_key(curve, xs, ys);
}

std::expected<void, CryptoError> verify_ecdsa_der(const PublicKey& key, DigestKind digest, ByteView data,
                                                  ByteView der_signature) {
  if (key.empty() || key.type() != KeyType::Ec) {
    return std::unexpected(error(CryptoError::Kind::InvalidPublicKey, "not an EC key"));
  }
  const char* name = digest == DigestKind::Sha256 ? "SHA256" : digest == DigestKind::Sha384 ? "SHA384" : "SHA512";
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) throw std::bad_alloc();
  // Uses the chosen digest directly and skips key_fits, so a P-256 key can be combined with
  // SHA-512, and P-521 keys work here as well.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, fetch_md(name), nullptr, key.native()) != 1) {
    return std::unexpected(error(CryptoError::Kind::Backend, internal::openssl_error_text()));
  }
  // A mismatch and an unparsable signature return different values below 1, and both are reported
  // as BadSignature.
  if (EVP_DigestVerify(ctx.get(), der_signature.data(), der_signature.size(), data.data(), data.size()) != 1) {
    return std::unexpected(error(CryptoError::Kind::BadSignature, "signature does not verify"));
  }
  return {};
}

std::expected<PrivateKey, CryptoError> generate_rsa_key(int bits) {
  EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned int>(bits));
  if (key == nullptr) return std::unexpected(error(CryptoError::Kind::Backend, internal::openssl_error_text()));
  return PrivateKey::adopt(key);
}

std::expected<PrivateKey, CryptoError> generate_ec_key(EcCurve curve) {
  // P-521 keys can be generated too, although sign has no scheme that accepts them.
  const char* group = curve_group_name(curve);
  if (group == nullptr) return std::unexpected(error(CryptoError::Kind::InvalidLength, "unknown curve"));
  EVP_PKEY* key = EVP_EC_gen(group);
  if (key == nullptr) return std::unexpected(error(CryptoError::Kind::Backend, internal::openssl_error_text()));
  return PrivateKey::adopt(key);
}

std::expected<std::vector<std::uint8_t>, CryptoError> sign(const PrivateKey& key, SignatureScheme scheme,
                                                           ByteView data) {
  if (key.empty() || !key_fits(key, scheme)) {
    return std::unexpected(error(CryptoError::Kind::InvalidLength, "key does not fit the signature scheme"));
  }
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) throw std::bad_alloc();
  if (!init_digest(ctx.get(), scheme, key.native(), true)) {
    return std::unexpected(error(CryptoError::Kind::Backend, internal::openssl_error_text()));
  }
  size_t len = 0;
  // With a null buffer this only reports the largest size the signature can have; nothing is
  // signed yet.
  if (EVP_DigestSign(ctx.get(), nullptr, &len, data.data(), data.size()) != 1) {
    return std::unexpected(error(CryptoError::Kind::Backend, internal::openssl_error_text()));
  }
  std::vector<std::uint8_t> out(len);
  if (EVP_DigestSign(ctx.get(), out.data(), &len, data.data(), data.size()) != 1) {
    return std::unexpected(error(CryptoError::Kind::Backend, internal::openssl_error_text()));
  }
  // A DER ECDSA signature varies in length, at most 72 bytes on P-256, so the vector is cut to
  // what was written. Left-over bytes would make ecdsa_der_to_raw refuse it.
  out.resize(len);
  if (is_ecdsa(scheme)) return ecdsa_der_to_raw(out, curve_field_bytes(scheme_curve(scheme)));
  return out;
}

std::expected<void, CryptoError> verify(const PublicKey& key, SignatureScheme scheme, ByteView data,
                                        ByteView signature) {
  if (key.empty() || !key_fits(key, scheme)) {
    return std::unexpected(error(CryptoError::Kind::InvalidPublicKey, "key does not fit the signature scheme"));
  }
  // Declared outside the branch because sig may view it until the verification call.
  std::vector<std::uint8_t> der;
  ByteView sig = signature;
  if (is_ecdsa(scheme)) {
    // ecdsa_raw_to_der accepts any even length, so the width is enforced here: 64 bytes for P-256,
    // 96 for P-384. A wrong length counts as a bad signature, not as an error of its own.
    if (signature.size() != 2 * curve_field_bytes(scheme_curve(scheme))) {
      return std::unexpected(error(CryptoError::Kind::BadSignature, "signature does not verify"));
    }
    auto converted = ecdsa_raw_to_der(signature);
    if (!converted) return std::unexpected(error(CryptoError::Kind::BadSignature, "signature does not verify"));
    der = std::move(*converted);
    sig = der;
  }
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) throw std::bad_alloc();
  if (!init_digest(ctx.get(), scheme, key.native(), false)) {
    return std::unexpected(error(CryptoError::Kind::Backend, internal::openssl_error_text()));
  }
  if (EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), data.data(), data.size()) != 1) {
    return std::unexpected(error(CryptoError::Kind::BadSignature, "signature does not verify"));
  }
  return {};
}

std::expected<std::vector<std::uint8_t>, CryptoError> ecdsa_der_to_raw(ByteView der, std::size_t half_size) {
  const unsigned char* p = der.data();
  EcdsaSigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
  // Also refuses bytes after the sequence, so a signature cannot carry extra data.
  if (!sig || p != der.data() + der.size()) {
    return std::unexpected(error(CryptoError::Kind::BadSignature, "not a DER ECDSA signature"));
  }
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(sig.get(), &r, &s);
  // Checked first because BN_bn2binpad fails on a number wider than its field, which would leave
  // that half as zeros.
  if (static_cast<std::size_t>(BN_num_bytes(r)) > half_size || static_cast<std::size_t>(BN_num_bytes(s)) > half_size) {
    return std::unexpected(error(CryptoError::Kind::InvalidLength, "ECDSA signature too long for the curve"));
  }
  std::vector<std::uint8_t> out(2 * half_size);
  // Each number is right-aligned in its half: an r of 31 bytes on P-256 gets one leading zero, and
  // s starts at offset 32.
  BN_bn2binpad(r, out.data(), static_cast<int>(half_size));
  BN_bn2binpad(s, out.data() + half_size, static_cast<int>(half_size));
  return out;
}

std::expected<std::vector<std::uint8_t>, CryptoError> ecdsa_raw_to_der(ByteView raw) {
  // Both halves must be equally long, so the length has to be even; the curve is not known here.
  if (raw.empty() || raw.size() % 2 != 0) {
    return std::unexpected(error(CryptoError::Kind::InvalidLength, "r||s has an odd length"));
  }
  std::size_t half = raw.size() / 2;
  BnPtr r(BN_bin2bn(raw.data(), static_cast<int>(half), nullptr));
  BnPtr s(BN_bin2bn(raw.data() + half, static_cast<int>(half), nullptr));
  EcdsaSigPtr sig(ECDSA_SIG_new());
  // On success the signature object takes over both numbers, so they are released just after. If a
  // step fails, the unique_ptrs still own them and free them during the throw.
  if (!r || !s || !sig || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) throw std::bad_alloc();
  r.release();
  s.release();
  unsigned char* der = nullptr;
  // DER drops leading zeros and puts a zero byte before a number whose top bit is set, so the
  // length depends on the values and OpenSSL allocates the buffer.
  int len = i2d_ECDSA_SIG(sig.get(), &der);
  if (len <= 0) throw std::bad_alloc();
  std::vector<std::uint8_t> out(der, der + len);
  OPENSSL_free(der);
  return out;
}

}  // namespace rudivir::crypto
