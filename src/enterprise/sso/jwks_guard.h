// The guard around fetching an identity provider's key set from a discovery document's
// jwks_uri: the URI is vetted before any connection, the client resolves names only to
// public addresses and follows no redirect, and a failed fetch says which guard refused it.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "enterprise/sso/error.h"
#include "http/client.h"
#include "http/error.h"
#include "netguard/address_guard.h"

namespace rudivir::enterprise::sso {

// Configuration errors: a metadata marker anywhere, an unparseable URI, a scheme other
// than https (http only when `allow_http`), no host, or a host refused under `policy`.
std::expected<void, SsoError> guard_jwks_uri(std::string_view uri, bool allow_http,
                                             netguard::PrivateAddressPolicy policy);

// Every redirect is refused; the reason names the guard's own objection when it has one.
std::optional<std::string> jwks_redirect_refusal(std::string_view target, std::span<const std::string> visited);

// Whole-request time-out, guarded resolver (RefusePrivate, or AllowLoopback for the test
// seam), no redirects.
std::expected<http::Client, SsoError> jwks_http_client(std::chrono::milliseconds timeout,
                                                       netguard::PrivateAddressPolicy policy =
                                                           netguard::PrivateAddressPolicy::RefusePrivate,
                                                       const std::string& ca_file = {});

std::string describe_jwks_fetch_error(std::string_view uri, const http::Error& error);

}  // namespace rudivir::enterprise::sso
