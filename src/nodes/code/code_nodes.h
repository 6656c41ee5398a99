// The code nodes: EmbeddedPythonNode and EmbeddedJSNode run a snippet in a fresh python3 or
// node child behind a generated wrapper script and read its result between output markers;
// SubprocessNode runs one allow-listed program; CodeValidationNode checks source text in
// process. The wrappers' import and global restrictions are guard rails against mistakes,
// not a security sandbox: the snippet runs with the rights of this process's user.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/node.h"
#include "core/node_registry.h"
#include "core/value.h"
#include "nodes/async_library_node.h"
#include "nodes/library_node.h"

namespace rudivir::nodes::code {

// The 22 modules a snippet may import when the configuration names none.
const std::vector<std::string>& default_python_imports();
// The 27 top-level modules no snippet may import.
const std::vector<std::string>& blocked_python_imports();

class EmbeddedPythonNode final : public AsyncLibraryNode {
 public:
  static constexpr std::string_view kTypeName = "EmbeddedPythonNode";
  static core::NodeMetadata metadata();
  static std::expected<std::unique_ptr<core::Node>, core::NodeError> create(core::ValueMap config);

  EmbeddedPythonNode(std::vector<std::string> allowed_imports, std::uint64_t timeout_seconds);
  std::string_view type_name() const noexcept override { return kTypeName; }
  boost::asio::awaitable<std::expected<core::ValueMap, core::NodeError>> execute_async(
      const core::ExecutionContext& ctx, core::ValueMap inputs) const override;

  const std::vector<std::string>& allowed_imports() const noexcept { return allowed_imports_; }
  std::uint64_t timeout_seconds() const noexcept { return timeout_seconds_; }

 private:
  std::vector<std::string> allowed_imports_;
  std::uint64_t timeout_seconds_;
};

class EmbeddedJSNode final : public AsyncLibraryNode {
 public:
  static constexpr std::string_view kTypeName = "EmbeddedJSNode";
  static core::NodeMetadata metadata();
  static std::expected<std::unique_ptr<core::Node>, core::NodeError> create(core::ValueMap config);

  EmbeddedJSNode(std::uint64_t timeout_ms, bool console_capture);
  std::string_view type_name() const noexcept override { return kTypeName; }
  boost::asio::awaitable<std::expected<core::ValueMap, core::NodeError>> execute_async(
      const core::ExecutionContext& ctx, core::ValueMap inputs) const override;

  std::uint64_t timeout_ms() const noexcept { return timeout_ms_; }
  bool console_capture() const noexcept { return console_capture_; }

 private:
  std::uint64_t timeout_ms_;
  bool console_capture_;
};

class SubprocessNode final : public AsyncLibraryNode {
 public:
  static constexpr std::string_view kTypeName = "SubprocessNode";
  static core::NodeMetadata metadata();
  static std::expected<std::unique_ptr<core::Node>, core::NodeError> create(core::ValueMap config);

  SubprocessNode(std::vector<std::string> allowed_commands, std::uint64_t timeout_seconds, bool capture_stderr);
  std::string_view type_name() const noexcept override { return kTypeName; }
  boost::asio::awaitable<std::expected<core::ValueMap, core::NodeError>> execute_async(
      const core::ExecutionContext& ctx, core::ValueMap inputs) const override;

  const std::vector<std::string>& allowed_commands() const noexcept { return allowed_commands_; }
  std::uint64_t timeout_seconds() const noexcept { return timeout_seconds_; }
  bool capture_stderr() const noexcept { return capture_stderr_; }

 private:
  std::vector<std::string> allowed_commands_;
  std::uint64_t timeout_seconds_;
  bool capture_stderr_;
};

class CodeValidationNode final : public LibraryNode {
 public:
  static constexpr std::string_view kTypeName = "CodeValidationNode";
  static core::NodeMetadata metadata();
  static std::expected<std::unique_ptr<core::Node>, core::NodeError> create(core::ValueMap config);

  CodeValidationNode();
  std::string_view type_name() const noexcept override { return kTypeName; }
  std::expected<core::ValueMap, core::NodeError> execute(const core::ExecutionContext& ctx,
                                                         core::ValueMap inputs) const override;
};

// The wrapper scripts, exactly as the children run them.
std::string python_wrapper_script(const std::vector<std::string>& allowed, const std::vector<std::string>& output_vars,
                                  std::string_view code);
std::string javascript_wrapper_script(bool console_capture, const std::vector<std::string>& output_vars,
                                      std::string_view code);

// Whether `command` may run under `allowed`: equal to an entry, or a path whose last
// component equals an entry and whose canonical path is that of the entry as found on
// `path_list`.
bool command_allowed(std::string_view command, const std::vector<std::string>& allowed, std::string_view path_list);

}  // namespace rudivir::nodes::code
