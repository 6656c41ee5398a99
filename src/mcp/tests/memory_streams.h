// In-memory byte streams for the framing and transport tests.
#pragma once

#include <algorithm>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "mcp/transport/byte_stream.h"

namespace rudivir::mcp::testing_streams {

using boost::asio::awaitable;

// Hands out the given chunks one read at a time (a read never spans two chunks), then
// either end of stream or an error.
class ChunkSource final : public ByteSource {
 public:
  // `readable_at_once`: whether bytes count as already readable for a read that must not wait.
  explicit ChunkSource(std::vector<std::string> chunks, std::optional<std::string> error = std::nullopt,
                       bool readable_at_once = true)
      : chunks_(chunks.begin(), chunks.end()), error_(std::move(error)), readable_at_once_(readable_at_once) {}

  awaitable<std::expected<std::size_t, std::string>> read_some(std::span<char> into) override {
    co_return next(into);
  }
  std::optional<std::expected<std::size_t, std::string>> try_read_some(std::span<char> into) override {
    if (chunks_.empty() || !readable_at_once_) return std::nullopt;
    return next(into);
  }
  std::size_t readable_bytes() override { return chunks_.empty() || !readable_at_once_ ? 0 : chunks_.front().size(); }

 private:
  std::expected<std::size_t, std::string> next(std::span<char> into) {
    if (chunks_.empty()) {
      if (error_) return std::unexpected(*error_);
      return 0;
    }
    std::string& front = chunks_.front();
    const std::size_t n = std::min(into.size(), front.size());
    std::copy_n(front.data(), n, into.data());
    front.erase(0, n);
    if (front.empty()) chunks_.pop_front();
    return n;
  }
  std::deque<std::string> chunks_;
  std::optional<std::string> error_;
  bool readable_at_once_;
};

// `count` bytes of `fill` with `tail` appended, generated as they are read.
class GeneratedSource final : public ByteSource {
 public:
  GeneratedSource(std::size_t count, char fill, std::string tail) : left_(count), fill_(fill), tail_(std::move(tail)) {}
  awaitable<std::expected<std::size_t, std::string>> read_some(std::span<char> into) override {
    if (left_ > 0) {
      const std::size_t n = std::min(left_, into.size());
      std::fill_n(into.data(), n, fill_);
      left_ -= n;
      co_return n;
    }
    const std::size_t n = std::min(tail_.size(), into.size());
    std::copy_n(tail_.data(), n, into.data());
    tail_.erase(0, n);
    co_return n;
  }
  std::optional<std::expected<std::size_t, std::string>> try_read_some(std::span<char>) override {
    return std::nullopt;
  }

 private:
  std::size_t left_;
  char fill_;
  std::string tail_;
};

class RecordingSink final : public ByteSink {
 public:
  std::string written;
  std::optional<std::size_t> fail_after;  // bytes accepted before writes fail
  bool accept_zero = false;
  bool fail_flush = false;
  // Set: both parts of a frame are taken in one write, up to this many bytes per call.
  std::optional<std::size_t> gathers_at_most;
  // Set: a write that must not wait takes up to this many bytes (else it always would wait).
  std::optional<std::size_t> takes_at_once;

  std::optional<std::expected<std::size_t, std::string>> try_write_some(std::span<const char> bytes) override {
    if (!takes_at_once) return std::nullopt;
    if (fail_after && written.size() >= *fail_after) return std::unexpected(std::string("Broken pipe"));
    std::size_t n = std::min(bytes.size(), *takes_at_once);
    if (fail_after) n = std::min(n, *fail_after - written.size());
    written.append(bytes.data(), n);
    return n;
  }

  std::optional<std::expected<std::size_t, std::string>> try_write_two(std::span<const char> first,
                                                                         std::span<const char> second) override {
    if (!gathers_at_most) return std::nullopt;
    if (fail_after && written.size() >= *fail_after) return std::unexpected(std::string("Broken pipe"));
    std::size_t room = *gathers_at_most;
    if (fail_after) room = std::min(room, *fail_after - written.size());
    const std::size_t from_first = std::min(room, first.size());
    written.append(first.data(), from_first);
    const std::size_t from_second = std::min(room - from_first, second.size());
    written.append(second.data(), from_second);
    return from_first + from_second;
  }

  awaitable<std::expected<std::size_t, std::string>> write_some(std::span<const char> bytes) override {
    if (accept_zero) co_return 0;
    if (fail_after && written.size() >= *fail_after) co_return std::unexpected(std::string("Broken pipe"));
    // Accepts at most 5 bytes per call, so callers must loop.
    std::size_t n = std::min<std::size_t>(bytes.size(), 5);
    if (fail_after) n = std::min(n, *fail_after - written.size());
    written.append(bytes.data(), n);
    co_return n;
  }
  awaitable<std::expected<void, std::string>> flush() override {
    if (fail_flush) co_return std::unexpected(std::string("flush refused"));
    co_return std::expected<void, std::string>();
  }
};

}  // namespace rudivir::mcp::testing_streams
