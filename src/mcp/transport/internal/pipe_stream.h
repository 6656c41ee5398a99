// Byte streams over pipe descriptors, driven by the Asio reactor. Not for use outside
// the stdio transports.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <chrono>

#include "mcp/transport/byte_stream.h"

namespace rudivir::mcp::internal {

class PipeSource final : public ByteSource {
 public:
  // Where a read that has to wait registers the descriptor.
  enum class Waits : std::uint8_t {
    // With the executor given here, for good: one reader on one loop (a server).
    OnGivenExecutor,
    // With the loop of the coroutine that reads, for that wait only: a client whose
    // reader may run on the caller's own loop, so the reply needs no thread hand-off.
    OnReadersLoop,
  };

  // Takes ownership of `fd`.
  PipeSource(boost::asio::any_io_executor executor, int fd, Waits waits = Waits::OnGivenExecutor);
  ~PipeSource() override;
  PipeSource(const PipeSource&) = delete;
  PipeSource& operator=(const PipeSource&) = delete;

  boost::asio::awaitable<std::expected<std::size_t, std::string>> read_some(std::span<char> into) override;
  std::optional<std::expected<std::size_t, std::string>> try_read_some(std::span<char> into) override;
  std::size_t readable_bytes() override;

 private:
  // OnReadersLoop: sleeps in a poll of the pipe until it is readable (then reads) or
  // until `deadline` (nullopt).
  std::optional<std::expected<std::size_t, std::string>> wait_alone(std::span<char> into,
                                                                    std::chrono::steady_clock::time_point deadline);

  Waits waits_;
  // OnReadersLoop: the last read took less than it asked for, so the pipe was empty.
  bool drained_ = false;
  int fd_ = -1;  // OnReadersLoop: owned here, non-blocking
  boost::asio::posix::stream_descriptor pipe_;  // OnGivenExecutor
};

class PipeSink final : public ByteSink {
 public:
  // Takes ownership of `fd`.
  PipeSink(boost::asio::any_io_executor executor, int fd) : pipe_(std::move(executor), fd) {}
  boost::asio::awaitable<std::expected<std::size_t, std::string>> write_some(std::span<const char> bytes) override;
  std::optional<std::expected<std::size_t, std::string>> try_write_some(std::span<const char> bytes) override;
  std::optional<std::expected<std::size_t, std::string>> try_write_two(std::span<const char> first,
                                                                         std::span<const char> second) override;
  // Pipes keep no user-space buffer.
  boost::asio::awaitable<std::expected<void, std::string>> flush() override;

 private:
  boost::asio::posix::stream_descriptor pipe_;
};

}  // namespace rudivir::mcp::internal
