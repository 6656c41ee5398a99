/*
 * Derives key bytes of a caller-chosen length through OpenSSL, either from a passphrase at a
 * tunable memory cost or from existing key material with HKDF. The two functions are independent
 * and keep no state between calls. OpenSSL writes straight into a vector sized beforehand, and the
 * bytes are returned only when it reports success; otherwise the caller gets a CryptoError.
 */
#include "crypto/kdf.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <memory>

namespace rudivir::crypto {

namespace {

CryptoError backend(const char* what) { return {CryptoError::Kind::Backend, what}; }

}  // namespace

std::expected<std::vector<std::uint8_t>, CryptoError> scrypt(ByteView passphrase, ByteView salt, unsigned log_n,
                                                             unsigned r, unsigned p, std::size_t length) {
  // The upper limit keeps the shift below well inside 64 bits: N is at most 2^30.
  if (log_n == 0 || log_n > 30 || r == 0 || p == 0) return std::unexpected(CryptoError{CryptoError::Kind::InvalidLength, "scrypt parameters out of range"});
  // With log_n = 14, r = 8 and p = 1, N is 16384 and the bound is 1024 * 16387 + 1048576 =
  // 17828864 bytes.
  const std::uint64_t n = std::uint64_t{1} << log_n;
  // 128 * r * (N + p + 2) bytes, with room to spare; OpenSSL's default bound is 32 MiB.
  const std::uint64_t max_mem = 128ULL * r * (n + p + 2) + (1ULL << 20);
  std::vector<std::uint8_t> out(length);
  if (EVP_PBE_scrypt(reinterpret_cast<const char*>(passphrase.data()), passphrase.size(), salt.data(), salt.size(),
                     n, r, p, max_mem, out.data(), out.size()) != 1) {
    return std::unexpected(backend("scrypt failed"));
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, CryptoError> hkdf_sha256(ByteView ikm, ByteView salt, ByteView info,
                                                                  std::size_t length) {
  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr), EVP_KDF_free);
  if (!kdf) return std::unexpected(backend("HKDF unavailable"));
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf.get()), EVP_KDF_CTX_free);
  if (!ctx) return std::unexpected(backend("HKDF context allocation failed"));
  char digest[] = "SHA256";
  // Room for digest, key, optional salt, info and the end marker. The entries point at the
  // callers' buffers, which must live until the derive call.
  OSSL_PARAM params[5];
  int i = 0;
  params[i++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.data()), ikm.size());
  if (!salt.empty()) {
    params[i++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size());
  }
  params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()), info.size());
  params[i] = OSSL_PARAM_construct_end();
  std::vector<std::uint8_t> out(length);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) return std::unexpected(backend("HKDF failed"));
  return out;
}

}  // namespace rudivir::crypto
