/*
 * Starts a program under a reaper, exchanges data with it over pipes and reports how it ended.
 * spawn makes the pipes and hands back this process's ends, which run_child wraps in Asio
 * descriptors. communicate then feeds, drains and waits for the status concurrently, while
 * with_timeout bounds the whole. The reaper handle is released only after all of that has
 * succeeded. The remaining functions prepare a caller's ChildSpec: time limits, program lookup and
 * environment.
 */
#include "nodes/code/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/async/race.h"
#include "core/child_spawn.h"
#include "nodes/code/reaper.h"

// POSIX requires no header to declare environ, so the program does it, at global scope.
extern char** environ;

namespace rudivir::nodes::code {

namespace asio = boost::asio;

namespace {

// Owns both ends and closes what it still holds; taking an end leaves -1 behind, which the
// destructor skips. Pass it by reference, since a copy would close the same descriptors again.
struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() { close_both(); }
  void close_both() noexcept {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
    read = write = -1;
  }
  int take_read() noexcept { return std::exchange(read, -1); }
  int take_write() noexcept { return std::exchange(write, -1); }
};

// The descriptors are plain integers that the receiver must take over and close; -1 marks a stream
// that was not piped.
struct Started {
  ReaperHandle reaper;
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
};

std::expected<Started, std::string> spawn(const ChildSpec& spec) {
  // The system calls take C strings, so an embedded NUL would silently cut a value short: "ab\0cd"
  // would arrive as "ab".
  const auto has_nul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  bool nul = has_nul(spec.program) || (spec.argv0 && has_nul(*spec.argv0)) ||
             (spec.working_dir && has_nul(*spec.working_dir));
  for (const auto& a : spec.args) nul = nul || has_nul(a);
  for (const auto& e : spec.environment) nul = nul || has_nul(e);
  if (nul) return std::unexpected(std::string("nul byte found in provided data"));
  // Writing to a child that has closed its input raises SIGPIPE, which by default ends this
  // process. With the signal ignored, the write fails with an error that feed can drop.
  core::ignore_sigpipe_once();

  Pipe in, out, err;
  const auto make = [](Pipe& p) {
    int fds[2];
    // Setting close-on-exec at creation leaves no moment in which a child started by another
    // thread could inherit these ends. A stray copy of a write end would hold back end of file.
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
    p.read = fds[0];
    p.write = fds[1];
    return 0;
  };
  if (spec.stdin_data) {
    if (int e = make(in)) return std::unexpected(os_error_text(e));
  }
  if (int e = make(out)) return std::unexpected(os_error_text(e));
  if (spec.capture_stderr) {
    if (int e = make(err)) return std::unexpected(os_error_text(e));
  }

  std::vector<char*> argv;
  // Two extra slots hold argv[0] and the closing null, so two arguments need four. The pointers
  // borrow from spec, whose strings must not change until start_reaped returns.
  argv.reserve(spec.args.size() + 2);
  argv.push_back(const_cast<char*>(spec.argv0 ? spec.argv0->c_str() : spec.program.c_str()));
  for (const auto& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(spec.environment.size() + 1);
  for (const auto& e : spec.environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  // The program runs under a reaper of its own, in its own process group: at the limit
  // everything it started dies, including what left the group.
  ReapedSpawn request;
  request.program = spec.program.c_str();
  request.argv = argv.data();
  request.envp = envp.data();
  request.working_dir = spec.working_dir ? spec.working_dir->c_str() : nullptr;
  request.stdin_fd = in.read;
  request.stdout_fd = out.write;
  request.stderr_fd = err.write;
  auto reaper = start_reaped(request);
  if (!reaper) {
    // A missing directory gives the same errno as a missing program: say which it was.
    if (reaper.error().working_dir) {
      return std::unexpected("working directory '" + *spec.working_dir + "': " + os_error_text(reaper.error().error));
    }
    return std::unexpected(os_error_text(reaper.error().error));
  }
  // Only this process's ends are taken; the child's ends close with the Pipe objects on return.
  // Were a write end kept open here, drain would never see end of file.
  return Started{std::move(*reaper), in.take_write(), out.take_read(), err.take_read()};
}

using Descriptor = asio::posix::stream_descriptor;

asio::awaitable<void> feed(Descriptor& in, const std::string& data) {
  if (!data.empty()) {
    // A child that stops reading early makes this fail; that is not an error of the run.
    auto writing = asio::async_write(in, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
    (void)co_await std::move(writing);
  }
  boost::system::error_code ignored;
  // Closing is what tells the child that its input has ended, so it happens for empty data and
  // after a failed write too.
  in.close(ignored);
}

asio::awaitable<boost::system::error_code> drain(Descriptor& from, std::string& into) {
  auto reading = asio::async_read(from, asio::dynamic_buffer(into), asio::as_tuple(asio::use_awaitable));
  auto [ec, n] = co_await std::move(reading);
  (void)n;
  // The read runs until an error, so end of file is the normal finish. It comes only once every
  // holder of the write end has closed it, including descendants that inherited it.
  if (ec == asio::error::eof) ec = {};
  co_return ec;
}

// The program's wait status, as its reaper reports it.
asio::awaitable<boost::system::error_code> await_exit(Descriptor& status_pipe, int& wait_status) {
  // Reads exactly one int. End of file before that stays an error, unlike in drain, because no
  // status was received.
  auto reading = asio::async_read(status_pipe, asio::buffer(&wait_status, sizeof wait_status),
                                  asio::as_tuple(asio::use_awaitable));
  auto [ec, n] = co_await std::move(reading);
  (void)n;
  co_return ec;
}

// Lives in run_child's frame; the coroutines in communicate hold references to its members, so it
// must outlast them.
struct Streams {
  std::optional<Descriptor> in;
  Descriptor out;
  std::optional<Descriptor> err;
  Descriptor status;
  int wait_status = 0;
};

// Feeds, drains and waits at once; the first stream error, or none.
asio::awaitable<boost::system::error_code> communicate(Streams& s, const std::string& input, ChildOutcome& outcome) {
  auto executor = co_await asio::this_coro::executor;
  // Doing these in turn could deadlock: a child blocked on a full output pipe stops reading its
  // input. A stream that was not piped gets a coroutine that ends at once, which keeps the result
  // list below the same.
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(executor, s.in ? feed(*s.in, input) : []() -> asio::awaitable<void> { co_return; }(),
                     asio::deferred),
      asio::co_spawn(executor, drain(s.out, outcome.stdout_bytes), asio::deferred),
      asio::co_spawn(executor,
                     s.err ? drain(*s.err, outcome.stderr_bytes)
                           : []() -> asio::awaitable<boost::system::error_code> { co_return boost::system::error_code{}; }(),
                     asio::deferred),
      asio::co_spawn(executor, await_exit(s.status, s.wait_status), asio::deferred));
  // Waits for all four, so an error in one does not cancel the others.
  auto all = std::move(group).async_wait(asio::experimental::wait_for_all(), asio::deferred);
  auto [order, e_feed, e_out, out_ec, e_err, err_ec, e_exit, exit_ec] = co_await std::move(all);
  (void)order;
  for (const std::exception_ptr& e : {e_feed, e_out, e_err, e_exit}) {
    if (e) std::rethrow_exception(e);
  }
  for (const boost::system::error_code& ec : {out_ec, err_ec, exit_ec}) {
    if (ec) co_return ec;
  }
  co_return boost::system::error_code{};
}

}  // namespace

std::string os_error_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

std::chrono::nanoseconds limit_from_seconds(std::uint64_t seconds) noexcept {
  // About 290 years at most: still "no limit" in practice, and far from overflowing.
  constexpr std::uint64_t kMaxSeconds = 9'000'000'000ull;
  // Capped before the signed cast and the conversion: 9,000,000,000 s is 9.0e18 ns, just under the
  // 64-bit maximum of about 9.22e18.
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(seconds, kMaxSeconds)));
}

std::chrono::nanoseconds limit_from_millis(std::uint64_t millis) noexcept {
  // The same cap in milliseconds: 9.0e12 ms is also 9.0e18 ns.
  constexpr std::uint64_t kMaxMillis = 9'000'000'000'000ull;
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(millis, kMaxMillis)));
}

std::optional<std::string> find_on_path(std::string_view name, std::string_view path_list) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) return std::string(name);
  std::size_t start = 0;
  // The <= lets a trailing empty entry count: "/bin:" gives "/bin", then an empty entry at 5. An
  // empty list likewise tries the working directory once.
  while (start <= path_list.size()) {
    std::size_t end = path_list.find(':', start);
    if (end == std::string_view::npos) end = path_list.size();
    std::string dir(path_list.substr(start, end - start));
    std::string candidate = dir.empty() ? std::string(name) : dir + "/" + std::string(name);
    struct stat st {};
    // stat follows symbolic links, so a link to an executable file counts. The regular-file test
    // is needed because directories can pass X_OK too.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::string host_path() {
  const char* path = std::getenv("PATH");
  return path != nullptr ? std::string(path) : std::string();
}

std::vector<std::string> host_environment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

// Taking spec by value keeps it in the coroutine frame across suspensions.
asio::awaitable<std::expected<ChildOutcome, ChildError>> run_child(ChildSpec spec) {
  auto started = spawn(spec);
  if (!started) co_return std::unexpected(ChildError{ChildError::Kind::Spawn, std::move(started.error())});
  // Until released, leaving this frame any way (limit, cancellation, an exception, the
  // coroutine destroyed) kills everything the program started.
  ReaperHandle reaper = std::move(started->reaper);
  auto executor = co_await asio::this_coro::executor;
  Streams streams{std::nullopt, Descriptor(executor, started->stdout_fd), std::nullopt,
                  Descriptor(executor, reaper.take_status_fd()), 0};
  if (started->stdin_fd >= 0) streams.in.emplace(executor, started->stdin_fd);
  if (started->stderr_fd >= 0) streams.err.emplace(executor, started->stderr_fd);

  ChildOutcome outcome;
  const std::string input = spec.stdin_data.value_or(std::string());
  auto bounded = core::async::with_timeout(communicate(streams, input, outcome), spec.limit);
  auto finished = co_await std::move(bounded);
  // The outer error means the limit or a cancellation; a stream error arrives as the inner value,
  // tested further down.
  if (!finished) {
    if (finished.error().kind() == core::async::AsyncError::Kind::TimedOut) {
      reaper.kill_all();
      // A fresh outcome drops partial output, so a timed-out run reports empty streams.
      ChildOutcome timed_out;
      timed_out.timed_out = true;
      co_return timed_out;
    }
    co_return std::unexpected(ChildError{ChildError::Kind::Cancelled, "cancelled"});
  }
  if (*finished) co_return std::unexpected(ChildError{ChildError::Kind::Wait, finished->message()});
  reaper.release();
  const int status = streams.wait_status;
  // On Linux, exit code 3 arrives as status 768, and WEXITSTATUS turns it back into 3.
  outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  co_return outcome;
}

}  // namespace rudivir::nodes::code
