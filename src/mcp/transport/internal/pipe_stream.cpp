#include "mcp/transport/internal/pipe_stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace rudivir::mcp::internal {

namespace asio = boost::asio;

asio::awaitable<std::expected<std::size_t, std::string>> PipeSource::read_some(std::span<char> into) {
  auto [ec, n] = co_await pipe_.async_read_some(asio::buffer(into.data(), into.size()),
                                                asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::eof) co_return std::size_t{0};
  if (ec) co_return std::unexpected(ec.message());
  co_return n;
}

std::optional<std::expected<std::size_t, std::string>> PipeSource::try_read_some(std::span<char> into) {
  boost::system::error_code ec;
  pipe_.non_blocking(true, ec);
  if (ec) return std::unexpected(ec.message());
  const std::size_t n = pipe_.read_some(asio::buffer(into.data(), into.size()), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) return std::nullopt;
  if (ec == asio::error::eof) return std::size_t{0};
  if (ec) return std::unexpected(ec.message());
  return n;
}

asio::awaitable<std::expected<std::size_t, std::string>> PipeSink::write_some(std::span<const char> bytes) {
  auto [ec, n] = co_await pipe_.async_write_some(asio::buffer(bytes.data(), bytes.size()),
                                                 asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(ec.message());
  co_return n;
}

asio::awaitable<std::expected<void, std::string>> PipeSink::flush() { co_return std::expected<void, std::string>(); }

}  // namespace rudivir::mcp::internal
