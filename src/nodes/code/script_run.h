// What the two embedded-code nodes share: reading code, output_vars and inputs; writing the
// wrapper into a private per-run directory; running the interpreter with a reduced
// environment; and reading the result between the output markers. Include only from .cpp
// files (pulls in Asio).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/node.h"
#include "core/value.h"

namespace rudivir::nodes::code {

struct ScriptInputs {
  std::string code;
  std::vector<std::string> output_vars;
  std::string inputs_json;  // the inputs object as JSON text
};

// code, then output_vars, then inputs, each failing as the embedded nodes document.
std::expected<ScriptInputs, core::NodeError> read_script_inputs(const core::ValueMap& inputs);

// A time limit input in whole units: the Integer when given (negative refused), else the
// configured one.
std::expected<std::uint64_t, core::NodeError> limit_input(const core::ValueMap& inputs, std::string_view name,
                                                          std::uint64_t configured);
// A configured limit: the Integer under `key`, else the default; a negative one is logged
// and replaced by the default.
std::uint64_t configured_limit(const core::ValueMap& config, std::string_view key, std::uint64_t fallback,
                               std::string_view node_type);

// The failures name the language ("failed to write Python wrapper script: ...", "Python
// execution failed (exit code: ...") or its process ("failed to spawn python3 process: ...").
struct ScriptLanguage {
  std::string_view program;       // a path, or a bare name found on PATH
  std::string_view name;          // "Python"
  std::string_view process;       // "python3"
  std::string_view file_prefix;   // "rudivir_py_"
  std::string_view file_suffix;   // ".py"
  std::string_view start_marker;
  std::string_view end_marker;
  // Python's json module writes NaN, Infinity and -Infinity, which JSON has no room for;
  // when set, such words outside strings are read as the texts str() gives them.
  bool non_finite_words_as_text = false;
};

struct ScriptResult {
  // The JSON value between the markers; absent when the child exited with 0 without them.
  std::optional<core::Value> result;
  std::string stdout_text;
  std::string stderr_text;
  std::int64_t execution_time_ms = 0;
};

boost::asio::awaitable<std::expected<ScriptResult, core::NodeError>> run_script(
    const ScriptLanguage& language, std::string script, std::string inputs_json, std::chrono::nanoseconds limit,
    std::chrono::steady_clock::time_point started);

// The environment a script child gets: PATH, TMPDIR, HOME, LANG, LC_*, PYTHONPATH and
// NODE_PATH of this process, when set; nothing else.
std::vector<std::string> script_environment();

// Appends `text` as a single-quoted string literal that Python and JavaScript both read as
// exactly `text`: backslash, quote and control characters escaped, and for JavaScript also
// U+2028 and U+2029, which end a line there.
enum class LiteralFor : bool { Python, JavaScript };
void append_quoted_literal(std::string& out, std::string_view text, LiteralFor language);

// Milliseconds from `started` to now, 0 if the clock reads earlier.
std::int64_t elapsed_ms(std::chrono::steady_clock::time_point started);

}  // namespace rudivir::nodes::code
