// Checks of the listening address and the allowed browser origins a platform is configured
// with, made when the setting is given rather than when the server first uses it. Each
// answers the message a caller reports for the first fault it finds.
//
//   check_bind_address("0.0.0.0:3000");                    // ok
//   check_bind_address("::1:8080");                        // "bind address: unbracketed IPv6 ..."
//   check_allowed_origins({"https://app.example", "*"});   // ok
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace rudivir::orlan {

// "host:port" or "[ipv6]:port": a non-empty host of at most 253 bytes without a zone id,
// and a decimal port 1..65535 (a leading "+" and leading zeros are taken). Texts that are
// empty, hold a NUL byte or exceed 1024 bytes are refused first.
std::expected<void, std::string> check_bind_address(std::string_view addr);
// "*", or an http or https origin with a non-empty host of at most 253 bytes; any other
// scheme is named in the refusal. The same first checks as the bind address.
std::expected<void, std::string> check_origin(std::string_view origin);
// Each origin in order; the first refusal is the answer. An empty list passes.
std::expected<void, std::string> check_allowed_origins(std::span<const std::string> origins);

}  // namespace rudivir::orlan
