/*
 * Prepares OpenSSL for client connections in two stages. The context sets the protocol floor,
 * loads the trust store and demands a verified peer. Each connection then gets the expected host,
 * which OpenSSL checks as part of that verification during the handshake.
 */
#include "crypto/tls_client.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

namespace rudivir::crypto {

namespace {

std::string last_openssl_error(const char* fallback) {
  // Takes the oldest queued error, then empties the queue so that a later failure cannot report a
  // leftover one.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

bool is_ip_literal(const std::string& host) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

std::expected<boost::asio::ssl::context, std::string> tls_client_context() {
  boost::asio::ssl::context ctx(boost::asio::ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
  if (SSL_CTX_set_default_verify_paths(ctx.native_handle()) != 1)
    return std::unexpected(last_openssl_error("the system trust store could not be loaded"));
  SSL_CTX_set_verify(ctx.native_handle(), SSL_VERIFY_PEER, nullptr);
  return ctx;
}

std::expected<void, std::string> expect_tls_peer(SSL* connection, const std::string& host) {
  X509_VERIFY_PARAM* param = SSL_get0_param(connection);
  // "*.example.org" can still match, but "w*.example.org" cannot.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // Addresses return before the SNI call, because SNI carries DNS names only.
  if (is_ip_literal(host)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1)
      return std::unexpected(last_openssl_error("invalid IP address for the certificate check"));
    return {};
  }
  if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1)
    return std::unexpected(last_openssl_error("invalid host name for the certificate check"));
  if (SSL_set_tlsext_host_name(connection, host.c_str()) != 1)
    return std::unexpected(last_openssl_error("invalid host name for SNI"));
  return {};
}

}  // namespace rudivir::crypto
