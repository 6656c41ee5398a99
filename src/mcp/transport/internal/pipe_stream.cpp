#include "mcp/transport/internal/pipe_stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>

#include "mcp/transport/internal/lone_call.h"

namespace rudivir::mcp::internal {

namespace asio = boost::asio;

namespace {

// The I/O layer's text for an errno, as Asio's own operations report it.
std::string os_error_text(int error) {
  return boost::system::error_code(error, asio::error::get_system_category()).message();
}

// A descriptor lent to a reactor for one wait: deregistered, never closed, when done.
class LentDescriptor {
 public:
  LentDescriptor(const asio::any_io_executor& executor, int fd, boost::system::error_code& ec) : descriptor_(executor) {
    descriptor_.assign(fd, ec);
  }
  LentDescriptor(const LentDescriptor&) = delete;
  LentDescriptor& operator=(const LentDescriptor&) = delete;
  ~LentDescriptor() {
    if (descriptor_.is_open()) (void)descriptor_.release();
  }
  asio::posix::stream_descriptor& get() noexcept { return descriptor_; }

 private:
  asio::posix::stream_descriptor descriptor_;
};

}  // namespace

PipeSource::PipeSource(asio::any_io_executor executor, int fd, Waits waits)
    : waits_(waits), pipe_(std::move(executor)) {
  if (waits_ == Waits::OnGivenExecutor) {
    pipe_.assign(fd);
    return;
  }
  fd_ = fd;
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
}

PipeSource::~PipeSource() {
  if (fd_ >= 0) ::close(fd_);
}

asio::awaitable<std::expected<std::size_t, std::string>> PipeSource::read_some(std::span<char> into) {
  if (waits_ == Waits::OnGivenExecutor) {
    auto [ec, n] = co_await pipe_.async_read_some(asio::buffer(into.data(), into.size()),
                                                  asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec) co_return std::unexpected(ec.message());
    co_return n;
  }
  // A call driven alone on this thread waits for the pipe right here until its deadline:
  // nothing else runs on its loop meanwhile, and the wait costs no registration. When the
  // last read emptied the pipe, the poll comes first: a read now would most likely find
  // nothing (the reply to a request just written is still being made).
  const std::optional<LoneClock::time_point> deadline = lone_call_deadline();
  if (!deadline || !drained_) {
    if (auto now = try_read_some(into)) co_return std::move(*now);
  }
  if (deadline) {
    if (auto now = wait_alone(into, *deadline)) co_return std::move(*now);
    // The call's wait on the loop ends now; this read goes on there (on a thread of its
    // own once the call has returned).
    if (LoneClock::now() >= *deadline) lone_deadline_passed();
  }
  // Nothing to read yet: read on the loop this coroutine runs on once there is.
  const asio::any_io_executor here = co_await asio::this_coro::executor;
  boost::system::error_code assigned;
  LentDescriptor lent(here, fd_, assigned);
  if (assigned) co_return std::unexpected(assigned.message());
  // A wait, then the read here: the descriptor is non-blocking already, and a read by the
  // reactor would first try again at once and switch the mode with a system call of its own.
  for (;;) {
    auto waiting = lent.get().async_wait(asio::posix::descriptor_base::wait_read, asio::as_tuple(asio::use_awaitable));
    auto [ec] = co_await std::move(waiting);
    if (ec) co_return std::unexpected(ec.message());
    if (auto now = try_read_some(into)) co_return std::move(*now);
  }
}

std::optional<std::expected<std::size_t, std::string>> PipeSource::wait_alone(std::span<char> into,
                                                                              LoneClock::time_point deadline) {
  for (;;) {
    const auto left = deadline - LoneClock::now();
    if (left <= LoneClock::duration::zero()) return std::nullopt;
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    const timespec wait{static_cast<time_t>(nanos / 1'000'000'000), static_cast<long>(nanos % 1'000'000'000)};
    pollfd readable{fd_, POLLIN, 0};
    const int got = ::ppoll(&readable, 1, &wait, nullptr);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;  // the deadline, or a failure the loop's wait reports
    if (auto now = try_read_some(into)) return now;
  }
}

std::optional<std::expected<std::size_t, std::string>> PipeSource::try_read_some(std::span<char> into) {
  if (waits_ == Waits::OnGivenExecutor) {
    boost::system::error_code ec;
    if (!pipe_.non_blocking()) pipe_.non_blocking(true, ec);
    if (ec) return std::unexpected(ec.message());
    const std::size_t n = pipe_.read_some(asio::buffer(into.data(), into.size()), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return std::nullopt;
    if (ec == asio::error::eof) return std::size_t{0};
    if (ec) return std::unexpected(ec.message());
    return n;
  }
  if (into.empty()) return std::size_t{0};
  for (;;) {
    const ssize_t n = ::read(fd_, into.data(), into.size());
    if (n >= 0) {
      drained_ = static_cast<std::size_t>(n) < into.size();
      return static_cast<std::size_t>(n);
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      drained_ = true;
      return std::nullopt;
    }
    return std::unexpected(os_error_text(errno));
  }
}

std::size_t PipeSource::readable_bytes() {
  int n = 0;
  const int fd = waits_ == Waits::OnGivenExecutor ? pipe_.native_handle() : fd_;
  if (::ioctl(fd, FIONREAD, &n) != 0 || n < 0) return 0;
  return static_cast<std::size_t>(n);
}

asio::awaitable<std::expected<std::size_t, std::string>> PipeSink::write_some(std::span<const char> bytes) {
  auto [ec, n] = co_await pipe_.async_write_some(asio::buffer(bytes.data(), bytes.size()),
                                                 asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::unexpected(ec.message());
  co_return n;
}

std::optional<std::expected<std::size_t, std::string>> PipeSink::try_write_some(std::span<const char> bytes) {
  boost::system::error_code ec;
  // Asio sets the mode with a system call each time it is asked to.
  if (!pipe_.non_blocking()) pipe_.non_blocking(true, ec);
  if (ec) return std::nullopt;  // the reactor's write reports it
  const std::size_t n = pipe_.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) return std::nullopt;
  if (ec) return std::unexpected(ec.message());
  return n;
}

std::optional<std::expected<std::size_t, std::string>> PipeSink::try_write_two(std::span<const char> first,
                                                                                std::span<const char> second) {
  boost::system::error_code ec;
  if (!pipe_.non_blocking()) pipe_.non_blocking(true, ec);
  if (ec) return std::nullopt;  // the reactor's write reports it
  iovec parts[2] = {{const_cast<char*>(first.data()), first.size()}, {const_cast<char*>(second.data()), second.size()}};
  for (;;) {
    const ssize_t n = ::writev(pipe_.native_handle(), parts, 2);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    return std::unexpected(os_error_text(errno));
  }
}

asio::awaitable<std::expected<void, std::string>> PipeSink::flush() { co_return std::expected<void, std::string>(); }

}  // namespace rudivir::mcp::internal
