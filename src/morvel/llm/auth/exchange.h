// The HTTP side of the minting flows: which client reaches a token service, where the
// built-in credential hosts point (RUDIVIR_BASE_URL_OVERRIDES may move them), and one
// bounded exchange run on the blocking pool.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/client.h"

namespace rudivir::morvel::auth {

// A token answer larger than this is unreadable.
inline constexpr std::uint64_t kMaxTokenAnswerBytes = 1u << 20;

// The clients of one strategy: the one its flow names, and the loopback client for the
// origins of loopback override entries. A client that could not be built fails every
// exchange through it as "not sent" (never an unguarded stand-in).
struct AuthHttp {
  std::expected<http::Client, std::string> main = std::unexpected(std::string("not built"));
  std::expected<http::Client, std::string> loopback = std::unexpected(std::string("not built"));
};

// `builder` with the auth settings (answer cap) built as the main client; the loopback
// client is built only when `want_loopback`.
AuthHttp make_auth_http(http::ClientBuilder builder, bool want_loopback);

// A built-in credential URL and whether a loopback override entry moved it.
struct Target {
  std::string url;
  bool loopback = false;
};

// `builtin` with scheme, host and port replaced by the override entry `name`
// ("google_oauth", "gcp_metadata", "azure_login", "azure_imds") when one is set; path and
// query stay.
Target credential_target(std::string_view name, std::string_view builtin);

// One exchange's outcome: `head_seen` false means not sent or no response.
struct ExchangeResult {
  bool head_seen = false;
  int status = 0;
  // Complete only when `body_ok`; not read for a status outside 200-299.
  std::string body;
  bool body_ok = false;

  bool success_status() const noexcept { return status >= 200 && status <= 299; }
};

// Sends `request` on the blocking pool through the target's client and ends it after
// `bound` in all. The body of an answer outside 200-299 is not read.
boost::asio::awaitable<ExchangeResult> bounded_exchange(const AuthHttp& http, bool loopback, http::Request request,
                                                        std::chrono::milliseconds bound);

// application/x-www-form-urlencoded pairs, in order.
std::string form_body(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs);

}  // namespace rudivir::morvel::auth
