// Starting an MCP server as a child process with piped standard input and output, and
// collecting its exit status once nobody holds it any more. Not for use outside the
// stdio transport.
#pragma once

#include <sys/types.h>

#include <expected>
#include <span>
#include <string>

namespace rudivir::mcp::internal {

struct SpawnedChild {
  pid_t pid = -1;
  int stdin_fd = -1;   // our writing end of the child's standard input
  int stdout_fd = -1;  // our reading end of the child's standard output
};

// Starts `program` (a bare name is looked up on PATH) with `args`, the environment and
// working directory inherited, standard error on the null device, the signal mask cleared
// and SIGPIPE at its default. Both returned descriptors are close-on-exec. Errors: the
// operating system's text.
std::expected<SpawnedChild, std::string> spawn_child(const std::string& program, std::span<const std::string> args);

// Hands the child's exit status to the process-wide reaper; the child is not signalled.
void release_child(pid_t pid);

}  // namespace rudivir::mcp::internal
