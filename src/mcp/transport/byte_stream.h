// The byte streams under the stdio framing: a source the framing reads, a sink it writes,
// and the buffered reader (8,192 bytes by default) that both framings share. Pipes of a
// child process or of this process implement them; tests feed them from memory.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rudivir::mcp {

// Errors of the streams are the I/O layer's texts.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Suspends until at least one byte is readable; 0 means end of stream.
  virtual boost::asio::awaitable<std::expected<std::size_t, std::string>> read_some(std::span<char> into) = 0;
  // Reads what is readable right now without waiting; nullopt when a read would wait.
  virtual std::optional<std::expected<std::size_t, std::string>> try_read_some(std::span<char> into) = 0;
  // How many bytes a read could take right now, when the source can tell cheaply (0
  // otherwise): a reader of a long message sizes its buffer once instead of in steps.
  virtual std::size_t readable_bytes() { return 0; }
};

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Accepts some bytes; 0 accepted bytes is reported by the caller as "write zero".
  virtual boost::asio::awaitable<std::expected<std::size_t, std::string>> write_some(std::span<const char> bytes) = 0;
  // Accepts what fits right now without waiting; nullopt when a write would wait (or the
  // sink cannot tell), so the caller falls back to write_some.
  virtual std::optional<std::expected<std::size_t, std::string>> try_write_some(std::span<const char>) {
    return std::nullopt;
  }
  // As try_write_some, for `first` then `second` in one write (a frame's parts without
  // joining them first).
  virtual std::optional<std::expected<std::size_t, std::string>> try_write_two(std::span<const char>,
                                                                                 std::span<const char>) {
    return std::nullopt;
  }
  virtual boost::asio::awaitable<std::expected<void, std::string>> flush() = 0;
};

// A read buffer over a source. Bytes buffered but not consumed stay for the next read.
class BufferedReader {
 public:
  static constexpr std::size_t kDefaultCapacity = 8192;

  explicit BufferedReader(std::unique_ptr<ByteSource> source, std::size_t capacity = kDefaultCapacity);

  std::string_view buffered() const noexcept {
    return std::string_view(buffer_.data() + begin_, end_ - begin_);
  }
  void consume(std::size_t n) noexcept { begin_ += n < end_ - begin_ ? n : end_ - begin_; }
  bool empty() const noexcept { return begin_ == end_; }

  // When the buffer is empty, refills it with one read; returns the buffered byte count
  // (0 at end of stream).
  boost::asio::awaitable<std::expected<std::size_t, std::string>> fill();
  // As fill(), without waiting: nullopt when the read would wait.
  std::optional<std::expected<std::size_t, std::string>> try_fill();

  // Returns bytes read past the end of a message straight from the source to the buffer,
  // which must be empty; they come first in the next read.
  void put_back(std::string_view bytes);

  ByteSource& source() noexcept { return *source_; }

 private:
  std::unique_ptr<ByteSource> source_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace rudivir::mcp
