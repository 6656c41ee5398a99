/*
 * Maps a transport name to its enum value by lower-casing it and comparing it with three fixed
 * names, so "SSE" and "sse" agree.
 */
#include "orlan/pipeline/mcp_transport.h"

#include "core/debug_text.h"
#include "core/unicode_case.h"

namespace rudivir::orlan::pipeline {

std::expected<McpTransportKind, OrlanError> parse_mcp_transport(std::string_view name) {
  // If lower-casing fails, the name is compared as given.
  std::string lower = core::unicode_to_lower(name).value_or(std::string(name));
  if (lower == "stdio") return McpTransportKind::Stdio;
  if (lower == "sse") return McpTransportKind::Sse;
  if (lower == "http") return McpTransportKind::Http;
  std::string text = "unknown transport: ";
  core::append_debug_str(text, lower);
  return std::unexpected(OrlanError::invalid_input(text + ", expected one of: stdio, sse, http"));
}

}  // namespace rudivir::orlan::pipeline
