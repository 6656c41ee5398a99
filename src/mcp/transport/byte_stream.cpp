/*
 * Keeps unread bytes in the window from begin_ to end_ of one buffer and asks the source for more
 * only once that window is empty, so a refill cannot overwrite unconsumed data.
 */
#include "mcp/transport/byte_stream.h"

#include <algorithm>
#include <utility>

namespace rudivir::mcp {

// A capacity of 0 becomes 1, since a read into an empty span could not be told from end of stream.
BufferedReader::BufferedReader(std::unique_ptr<ByteSource> source, std::size_t capacity)
    : source_(std::move(source)), buffer_(capacity == 0 ? 1 : capacity) {}

boost::asio::awaitable<std::expected<std::size_t, std::string>> BufferedReader::fill() {
  if (!empty()) co_return end_ - begin_;
  begin_ = end_ = 0;
  auto n = co_await source_->read_some(std::span<char>(buffer_.data(), buffer_.size()));
  if (!n) co_return std::unexpected(std::move(n.error()));
  end_ = *n;
  co_return *n;
}

std::optional<std::expected<std::size_t, std::string>> BufferedReader::try_fill() {
  if (!empty()) return std::expected<std::size_t, std::string>(end_ - begin_);
  begin_ = end_ = 0;
  auto n = source_->try_read_some(std::span<char>(buffer_.data(), buffer_.size()));
  // On nullopt or an error end_ stays 0, leaving the buffer empty.
  if (n && *n) end_ = **n;
  return n;
}

void BufferedReader::put_back(std::string_view bytes) {
  // Only ever called on an empty buffer: nothing buffered can be overtaken.
  if (buffer_.size() < bytes.size()) buffer_.resize(bytes.size());
  std::copy(bytes.begin(), bytes.end(), buffer_.begin());
  begin_ = 0;
  end_ = bytes.size();
}

}  // namespace rudivir::mcp
