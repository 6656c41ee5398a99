// TLS for client streams on Asio: a context that verifies peers against the system's trust
// store, and the per-connection name check. Include only from .cpp files that open TLS
// streams (it brings in Asio's SSL layer).
//
//   auto ctx = crypto::tls_client_context();
//   boost::asio::ssl::stream<tcp::socket> tls(ioc, *ctx);
//   crypto::expect_tls_peer(tls, "example.org");    // SNI and the certificate name check
//   tls.handshake(boost::asio::ssl::stream_base::client);
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <expected>
#include <string>

namespace rudivir::crypto {

// TLS 1.2 or later; the peer's chain must verify against OpenSSL's default paths (the
// system store; SSL_CERT_FILE and SSL_CERT_DIR point it elsewhere). Errors: the reason the
// store could not be loaded.
std::expected<boost::asio::ssl::context, std::string> tls_client_context();

// Requires the peer's certificate to name `host` (a DNS name, or an IP address matched
// against the certificate's IP entries) and sends `host` as SNI when it is a DNS name.
// Call before the handshake. Errors: a host OpenSSL refuses.
std::expected<void, std::string> expect_tls_peer(SSL* connection, const std::string& host);

template <class Next>
std::expected<void, std::string> expect_tls_peer(boost::asio::ssl::stream<Next>& stream, const std::string& host) {
  return expect_tls_peer(stream.native_handle(), host);
}

}  // namespace rudivir::crypto
