/*
 * Reports what system the program was built for and a few facts about the running process. The
 * operating system, architecture, family and file suffixes are constants chosen by the
 * preprocessor, so they describe the build target. The CPU count and environment variables are
 * read anew on each run. The operation input selects which of these go into the result, and
 * outputs that do not belong to it are left out instead of being set to null.
 */
#include <unistd.h>

#include <cstdlib>
#include <utility>

#include "nodes/edge/edge_nodes.h"
#include "nodes/edge/edge_support.h"
#include "utf8/utf8.h"

namespace rudivir::nodes::edge {

using core::NodeError;
using core::ParamType;
using core::Value;
using core::ValueMap;

namespace {

// What this build targets, fixed at compile time.
#if defined(__APPLE__)
constexpr std::string_view kOs = "macos";
#elif defined(_WIN32)
constexpr std::string_view kOs = "windows";
#elif defined(__FreeBSD__)
constexpr std::string_view kOs = "freebsd";
#else
// Catch-all: a target matched by none of the tests above also reports linux.
constexpr std::string_view kOs = "linux";
#endif

#if defined(__x86_64__) || defined(_M_X64)
// Two macros are tested because GCC and Clang define the first and MSVC the second; the same holds
// for aarch64 below.
constexpr std::string_view kArch = "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
constexpr std::string_view kArch = "aarch64";
#elif defined(__i386__)
constexpr std::string_view kArch = "x86";
#elif defined(__arm__)
constexpr std::string_view kArch = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
// The width test is needed because __riscv is defined for 32-bit targets as well; those fall
// through to unknown.
constexpr std::string_view kArch = "riscv64";
#elif defined(__powerpc64__)
constexpr std::string_view kArch = "powerpc64";
#elif defined(__s390x__)
constexpr std::string_view kArch = "s390x";
#else
constexpr std::string_view kArch = "unknown";
#endif

#if defined(_WIN32)
constexpr std::string_view kFamily = "windows";
constexpr std::string_view kExeSuffix = ".exe";
constexpr std::string_view kDllSuffix = ".dll";
#elif defined(__APPLE__)
constexpr std::string_view kFamily = "unix";
constexpr std::string_view kExeSuffix = "";
// macOS has its own branch only for this suffix; its family and empty executable suffix match the
// other Unix systems.
constexpr std::string_view kDllSuffix = ".dylib";
#else
constexpr std::string_view kFamily = "unix";
constexpr std::string_view kExeSuffix = "";
constexpr std::string_view kDllSuffix = ".so";
#endif

// sysconf returns -1 on failure, so anything below 1 becomes 1 and callers can divide by the
// result. It counts processors online now, which can change between runs.
std::int64_t online_cpus() {
  const long count = ::sysconf(_SC_NPROCESSORS_ONLN);
  return count >= 1 ? static_cast<std::int64_t>(count) : 1;
}

}  // namespace

// Lists three of the seven outputs that the constructor declares; the constructor has the full
// set.
core::NodeMetadata PlatformNode::metadata() {
  return edge_metadata(kTypeName, "Platform and system information detection",
                       {summary_param("operation", ParamType::Kind::String, true),
                        summary_param("env_var", ParamType::Kind::String)},
                       {summary_param("os", ParamType::Kind::String), summary_param("arch", ParamType::Kind::String),
                        summary_param("cpus", ParamType::Kind::Integer)},
                       {"platform", "system", "edge"});
}

// The node has no settings, so the config is ignored and creation returns no error of its own.
std::expected<std::unique_ptr<core::Node>, NodeError> PlatformNode::create(ValueMap /*config*/) {
  return std::make_unique<PlatformNode>();
}

PlatformNode::PlatformNode()
    : LibraryNode({make_param("operation", ParamType::Kind::String, "Operation: info, os, arch, cpus, env", true),
                   make_param("env_var", ParamType::Kind::String, "Environment variable name for env operation")},
                  {make_param("os", ParamType::Kind::String, "Operating system name"),
                   make_param("arch", ParamType::Kind::String, "CPU architecture"),
                   make_param("family", ParamType::Kind::String, "OS family (unix, windows)"),
                   make_param("cpus", ParamType::Kind::Integer, "Number of available CPUs"),
                   make_param("exe_suffix", ParamType::Kind::String, "Executable file suffix"),
                   make_param("dll_suffix", ParamType::Kind::String, "Dynamic library suffix"),
                   make_param("value", ParamType::Kind::String, "Environment variable value")}) {}

std::expected<ValueMap, NodeError> PlatformNode::execute(const core::ExecutionContext& /*ctx*/, ValueMap inputs) const {
  auto operation = require_string_input(inputs, "operation");
  if (!operation) return std::unexpected(std::move(operation.error()));
  const std::string_view op = *operation;
  ValueMap out;
  if (op == "info") {
    out.insert("os", Value(kOs));
    out.insert("arch", Value(kArch));
    out.insert("family", Value(kFamily));
    out.insert("cpus", Value(online_cpus()));
    out.insert("exe_suffix", Value(kExeSuffix));
    out.insert("dll_suffix", Value(kDllSuffix));
  } else if (op == "os") {
    out.insert("os", Value(kOs));
  } else if (op == "arch") {
    out.insert("arch", Value(kArch));
  } else if (op == "cpus") {
    out.insert("cpus", Value(online_cpus()));
  } else if (op == "env") {
    // env_var is declared optional because the other operations do not use it, so its presence is
    // enforced here.
    auto name = require_string_input(inputs, "env_var");
    if (!name) return std::unexpected(std::move(name.error()));
    std::string value;
    // A name with NUL cannot name a variable; a value that is not UTF-8 reads as unset.
    if (name->find('\0') == std::string_view::npos) {
      // The view is copied into a string because getenv needs a terminating NUL. The result points
      // into the environment, not into that temporary, and is copied into value straight away.
      if (const char* raw = std::getenv(std::string(*name).c_str()); raw != nullptr && utf8::is_valid(raw)) value = raw;
    }
    // Inserted in every case, so an unset variable gives an empty string, the same as one set to
    // nothing, and not an error.
    out.insert("value", Value(value));
  } else {
    return std::unexpected(unknown_operation(op, "info, os, arch, cpus, env"));
  }
  return out;
}

}  // namespace rudivir::nodes::edge
