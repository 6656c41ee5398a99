/*
 * Runs user Python code in a separate interpreter process and returns chosen variables, the
 * printed text, stderr and the elapsed time. A generated script installs an import hook, loads the
 * input variables from stdin, executes the code and prints the requested variables as JSON between
 * two markers. The configured import list is the base for each run, and a run's own inputs can add
 * to it but not lift a blocked name. Afterwards the text ahead of the first marker is separated
 * from the result and returned as the stdout output.
 */
#include <algorithm>
#include <utility>

#include "core/base64.h"
#include "nodes/code/code_nodes.h"
#include "nodes/code/child_process.h"
#include "nodes/code/script_run.h"
#include "nodes/data/params.h"
#include "utf8/utf8.h"

namespace rudivir::nodes::code {

using core::NodeError;
using core::ParamType;
using core::Value;
using core::ValueMap;

namespace {

// The marker text also stands literally in python_wrapper_script and in the search in
// execute_async, so a change here has to be made in both.
constexpr std::string_view kStartMarker = "__RUDIVIR_OUTPUT_START__";
// In seconds, and equal to the default declared in python_inputs; keep the two the same.
constexpr std::uint64_t kDefaultTimeoutSeconds = 30;

// The interpreter the Python node runs: the system's own, whatever a user's PATH puts first.
constexpr std::string_view kPythonProgram = "/usr/bin/python3";

const ScriptLanguage kPython{
    kPythonProgram, "Python", "python3", "rudivir_py_", ".py", kStartMarker, "__RUDIVIR_OUTPUT_END__", true,
};

std::vector<core::ParamDef> python_inputs(bool with_defaults) {
  std::vector<core::ParamDef> p;
  p.push_back(make_param("code", ParamType::Kind::String, "Python code to execute", true));
  p.push_back(make_param("inputs", ParamType::Kind::Object, "Variables to inject into the Python namespace"));
  p.push_back(make_param("output_vars", ParamType::array_of(ParamType::Kind::String),
                         "Variable names to extract after execution", true));
  p.push_back(make_param("timeout_seconds", ParamType::Kind::Integer, "Timeout in seconds", false,
                         with_defaults ? std::optional<Value>(Value(std::int64_t{30})) : std::nullopt));
  p.push_back(make_param("allowed_imports", ParamType::array_of(ParamType::Kind::String),
                         "Additional allowed import module names"));
  return p;
}

std::vector<core::ParamDef> python_outputs() {
  std::vector<core::ParamDef> p;
  p.push_back(make_param("outputs", ParamType::Kind::Object, "Extracted output variables"));
  p.push_back(make_param("stdout", ParamType::Kind::String, "Captured standard output"));
  p.push_back(make_param("stderr", ParamType::Kind::String, "Captured standard error"));
  p.push_back(make_param("execution_time_ms", ParamType::Kind::Integer, "Execution time in milliseconds"));
  return p;
}

// Gives quoted literals separated by commas and leaves the brackets to the caller, which uses both
// braces and square brackets. No names give an empty string, so an empty allow list is written as
// {}, a dict in Python, on which the hook's "in" test still works.
std::string python_list(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    append_quoted_literal(out, names[i], LiteralFor::Python);
  }
  return out;
}

// Without a dot, find returns npos and substr keeps the whole name: "os.path" gives "os", "json"
// gives "json".
std::string_view top_level(std::string_view name) { return name.substr(0, name.find('.')); }

}  // namespace

// Used when the configuration holds no allowed_imports array; a configured array replaces this
// list rather than extending it.
const std::vector<std::string>& default_python_imports() {
  static const std::vector<std::string> names = {
      "json",      "math",       "datetime", "time",   "re",         "collections", "itertools", "functools",
      "string",    "typing",     "hashlib",  "base64", "decimal",    "fractions",   "statistics", "operator",
      "copy",      "enum",       "dataclasses", "textwrap", "unicodedata", "pprint"};
  return names;
}

// Consulted twice: execute_async drops these names from a run's additions, and the generated hook
// refuses them ahead of its allow test. A name in both lists is therefore refused. Entries are
// top-level names, since both checks compare the part before the first dot.
const std::vector<std::string>& blocked_python_imports() {
  static const std::vector<std::string> names = {
      "os",      "sys",       "subprocess", "socket",   "requests", "urllib",    "shutil",    "glob",  "pathlib",
      "importlib", "ctypes",  "signal",     "multiprocessing", "threading", "http", "ftplib", "smtplib", "telnetlib",
      "xmlrpc",  "pickle",    "shelve",     "marshal",  "code",     "codeop",    "compile",   "compileall",
      "py_compile"};
  return names;
}

// The order of the script matters. Its own imports come first, as sys is on the blocked list and
// the hook would refuse it. The hook must be in place before exec, which runs the user code with
// the replaced builtins. An exception in that code is not caught, so the traceback goes to stderr
// and no marker is printed.
std::string python_wrapper_script(const std::vector<std::string>& allowed, const std::vector<std::string>& output_vars,
                                  std::string_view code) {
  std::string s;
  s.reserve(1500 + code.size() * 4 / 3);
  s += "import sys, json, base64\n\n_blocked = {";
  s += python_list(blocked_python_imports());
  s += "}\n_allowed = {";
  s += python_list(allowed);
  // The depth counter limits the checks to the outermost import. While an allowed module loads,
  // the depth is 1 or more, so the modules it imports itself need not be listed. The finally block
  // brings the count back when an import fails, or later imports would skip the checks.
  s += "}\n"
       "_original_import = __builtins__.__import__ if hasattr(__builtins__, '__import__') else __import__\n"
       "_import_depth = 0\n"
       "\n"
       "def _restricted_import(name, *args, **kwargs):\n"
       "    global _import_depth\n"
       "    top_level = name.split('.')[0]\n"
       "    if _import_depth == 0:\n"
       "        if top_level in _blocked:\n"
       "            raise ImportError(\"Import of '\" + name + \"' is not allowed\")\n"
       "        if not top_level.startswith('_') and top_level not in _allowed:\n"
       "            raise ImportError(\"Import of '\" + name + \"' is not allowed\")\n"
       "    _import_depth += 1\n"
       "    try:\n"
       "        return _original_import(name, *args, **kwargs)\n"
       "    finally:\n"
       "        _import_depth -= 1\n"
       "\n"
       "if hasattr(__builtins__, '__import__'):\n"
       "    __builtins__.__import__ = _restricted_import\n"
       "else:\n"
       "    import builtins\n"
       "    builtins.__import__ = _restricted_import\n"
       "\n"
       "_input_data = json.loads(sys.stdin.read())\n"
       "_locals = dict(_input_data)\n"
       "_user_code = base64.b64decode('";
  // Base64 keeps quotes, backslashes and newlines of the user code out of the Python literal.
  s += core::base64_encode(code);
  // Inputs and the top-level names the code assigns share _locals, so an input can also be
  // requested as an output. The fresh globals dict keeps the wrapper's own variables out of the
  // code's namespace.
  s += "').decode('utf-8')\n"
       "exec(_user_code, {}, _locals)\n"
       "_output_vars = [";
  s += python_list(output_vars);
  // A name that was never set becomes null, and a value JSON has no form for is written as its
  // str(). With total = 3 and output_vars of total and when, the line is {"total": 3, "when":
  // null}.
  s += "]\n"
       "_result = {k: _locals.get(k) for k in _output_vars}\n"
       "sys.stdout.write('\\n__RUDIVIR_OUTPUT_START__\\n')\n"
       "sys.stdout.write(json.dumps(_result, default=str))\n"
       "sys.stdout.write('\\n__RUDIVIR_OUTPUT_END__\\n')\n";
  return s;
}

core::NodeMetadata EmbeddedPythonNode::metadata() {
  return library_metadata(kTypeName, "Executes Python code in a sandboxed subprocess with import restrictions", "code",
                          python_inputs(false), python_outputs(), {"code", "python", "interpreter"});
}

std::expected<std::unique_ptr<core::Node>, NodeError> EmbeddedPythonNode::create(ValueMap config) {
  const std::uint64_t timeout = configured_limit(config, "timeout_seconds", kDefaultTimeoutSeconds, kTypeName);
  std::vector<std::string> allowed;
  // An empty array counts as configured and leaves no allowed names; items that are not strings
  // are skipped.
  if (const Value* v = config.get("allowed_imports"); v != nullptr && v->is_array()) {
    for (const Value& item : v->array_unchecked()) {
      if (item.is_string()) allowed.emplace_back(item.string_unchecked().view());
    }
  } else {
    allowed = default_python_imports();
  }
  return std::make_unique<EmbeddedPythonNode>(std::move(allowed), timeout);
}

EmbeddedPythonNode::EmbeddedPythonNode(std::vector<std::string> allowed_imports, std::uint64_t timeout_seconds)
    : AsyncLibraryNode(python_inputs(true), python_outputs()),
      allowed_imports_(std::move(allowed_imports)),
      timeout_seconds_(timeout_seconds) {}

boost::asio::awaitable<std::expected<ValueMap, NodeError>> EmbeddedPythonNode::execute_async(
    const core::ExecutionContext&, ValueMap inputs) const {
  const auto started = std::chrono::steady_clock::now();
  auto read = read_script_inputs(inputs);
  if (!read) co_return std::unexpected(std::move(read.error()));
  auto limit = limit_input(inputs, "timeout_seconds", timeout_seconds_);
  if (!limit) co_return std::unexpected(std::move(limit.error()));

  // A copy, because the member is shared by all runs of this node and additions must last for one
  // run only.
  std::vector<std::string> allowed = allowed_imports_;
  if (const Value* extra = inputs.get("allowed_imports"); extra != nullptr && extra->is_array()) {
    const auto& blocked = blocked_python_imports();
    for (const Value& item : extra->array_unchecked()) {
      if (!item.is_string()) continue;
      const std::string_view name = item.string_unchecked().view();
      // Compares the first segment, so "os.path" is dropped along with "os". The name is skipped
      // without an error.
      if (std::find(blocked.begin(), blocked.end(), top_level(name)) != blocked.end()) continue;
      if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) allowed.emplace_back(name);
    }
  }
  // Must come after the loop, where extra and name still point into this map; emplace_back has
  // copied the accepted names by then.
  inputs = ValueMap();

  std::string script = python_wrapper_script(allowed, read->output_vars, read->code);
  auto running = run_script(kPython, std::move(script), std::move(read->inputs_json), limit_from_seconds(*limit), started);
  auto ran = co_await std::move(running);
  if (!ran) co_return std::unexpected(std::move(ran.error()));

  ValueMap out;
  // Here the parsed result is itself the map of variables, so it is moved out whole; without a
  // result the output is an empty object.
  out.insert("outputs", ran->result ? std::move(*ran->result) : Value::empty_object());
  std::string_view printed = ran->stdout_text;
  // User output "hi\n" is followed by the newline that opens the marker line, so the match is at
  // index 3 and "hi\n" is trimmed to "hi". Without a marker, as after an exception in the user
  // code, the whole text is kept untrimmed.
  const std::size_t framed = printed.find("\n__RUDIVIR_OUTPUT_START__\n");
  if (framed != std::string_view::npos) printed = utf8::trim_white_space_end(printed.substr(0, framed));
  out.insert("stdout", Value(printed));
  out.insert("stderr", Value(ran->stderr_text));
  out.insert("execution_time_ms", Value(ran->execution_time_ms));
  co_return out;
}

}  // namespace rudivir::nodes::code
