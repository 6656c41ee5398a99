// Starting an MCP server as a child process with piped standard input and output, and
// stopping and collecting it once nobody holds it any more. Not for use outside the
// stdio transport.
#pragma once

#include <sys/types.h>

#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace rudivir::mcp::internal {

struct SpawnedChild {
  pid_t pid = -1;
  int pidfd = -1;      // close-on-exec; handed to release_child
  int stdin_fd = -1;   // our writing end of the child's standard input
  int stdout_fd = -1;  // our reading end of the child's standard output
};

// The host variables every child gets when they are set; anything else it gets only
// when the caller names it.
inline constexpr std::string_view kChildBaseEnvironment[] = {"PATH", "HOME",    "LANG",  "LC_ALL", "TERM",
                                                             "USER", "LOGNAME", "SHELL", "TMPDIR"};

// Starts `program` (a bare name is looked up on PATH) as `argv0` with `args`, the working
// directory inherited, an environment of the base variables above plus those `pass_env`
// names (each only when set here), standard error on the null device, every other
// descriptor above 2 closed, the signal mask cleared and SIGPIPE at its default. The
// returned descriptors are close-on-exec. Errors: the operating system's text, or
// "invalid environment variable name: <name>".
std::expected<SpawnedChild, std::string> spawn_child(const std::string& program, const std::string& argv0,
                                                     std::span<const std::string> args,
                                                     std::span<const std::string> pass_env = {});

// Sends the child SIGTERM (SIGKILL if it still runs a few seconds later) and hands it
// to the process-wide reaper, which collects its exit status and closes `pidfd`.
void release_child(int pidfd);

}  // namespace rudivir::mcp::internal
