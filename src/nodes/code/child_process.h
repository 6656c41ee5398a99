// Running one child process for a code node: started in its own process group with chosen
// standard streams, environment and working directory; standard input fed, and standard
// output and error drained, at the same time as the exit is awaited, all under a time limit.
// The child runs under a reaper process of its own (see reaper.h). When the limit passes,
// or the waiting coroutine is cancelled or destroyed, its process group and every
// descendant the reaper holds (those that left the group with setsid() too) are killed
// with SIGKILL and collected.
// Include only from .cpp files (pulls in Asio).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace rudivir::nodes::code {

struct ChildSpec {
  // A path to the program (resolve bare names with find_on_path first).
  std::string program;
  // The child's argv[0]; the program when absent.
  std::optional<std::string> argv0;
  std::vector<std::string> args;
  // Piped and then closed when present; otherwise standard input is the null device.
  std::optional<std::string> stdin_data;
  // Piped when true; otherwise standard error goes to the null device.
  bool capture_stderr = true;
  // The child's whole environment, "NAME=value" each.
  std::vector<std::string> environment;
  std::optional<std::string> working_dir;
  std::chrono::nanoseconds limit{0};
};

struct ChildOutcome {
  bool timed_out = false;
  std::string stdout_bytes;
  std::string stderr_bytes;
  // The exit code, or -1 when a signal ended the child (or the limit did).
  int exit_code = -1;
  bool exited_successfully() const noexcept { return !timed_out && exit_code == 0; }
};

struct ChildError {
  enum class Kind : std::uint8_t { Spawn, Wait, Cancelled };
  Kind kind;
  std::string message;  // the operating system's text
};

boost::asio::awaitable<std::expected<ChildOutcome, ChildError>> run_child(ChildSpec spec);

// The first executable regular file named `name` in the directories of `path_list`
// (colon-separated; an empty entry is the working directory). A name holding a slash is
// returned as it is. Nothing when none is found.
std::optional<std::string> find_on_path(std::string_view name, std::string_view path_list);

// The PATH of this process ("" when unset).
std::string host_path();

// The environment of this process, "NAME=value" each.
std::vector<std::string> host_environment();

// "strerror text (os error N)".
std::string os_error_text(int err);

// A limit in whole units, capped far in the future so that adding it to a clock reading
// cannot overflow.
std::chrono::nanoseconds limit_from_seconds(std::uint64_t seconds) noexcept;
std::chrono::nanoseconds limit_from_millis(std::uint64_t millis) noexcept;

}  // namespace rudivir::nodes::code
