// The SQL stores run the blocking SQL client on the blocking pool; this turns a
// failed wait for that call into the store's own storage error.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>

#include "core/async/error.h"

namespace rudivir::stores::internal {

// E is the store's error type, with a static storage(std::string) factory.
template <typename T, typename E>
boost::asio::awaitable<std::expected<T, E>> finish(
    boost::asio::awaitable<std::expected<std::expected<T, E>, core::async::AsyncError>> pending) {
  auto done = co_await std::move(pending);
  if (!done) co_return std::unexpected(E::storage(std::string(done.error().message())));
  co_return std::move(*done);
}

}  // namespace rudivir::stores::internal
