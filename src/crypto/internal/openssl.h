// Algorithms fetched once per process and shared by every call (fetching is the costly part
// of an OpenSSL 3 operation). Only the crypto library's sources include this.
#pragma once

#include <openssl/evp.h>

#include <string>

namespace rudivir::crypto::internal {

const EVP_MD* sha256_md();
const EVP_MD* sha512_md();
EVP_MAC* hmac_mac();
EVP_MAC* siphash_mac();

// The most recent OpenSSL error text (and clears the queue), for backend errors.
std::string openssl_error_text();

}  // namespace rudivir::crypto::internal
