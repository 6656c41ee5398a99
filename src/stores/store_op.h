// StoreOp: the form of every store operation. An operation returns at once a
// pending task that owns copies of its arguments; awaiting it yields the result or
// the store's error. The store itself must outlive its pending operations.
#pragma once

#include <expected>

#include <boost/asio/awaitable.hpp>

namespace rudivir::stores {

template <typename T, typename E>
using StoreOp = boost::asio::awaitable<std::expected<T, E>>;

}  // namespace rudivir::stores
