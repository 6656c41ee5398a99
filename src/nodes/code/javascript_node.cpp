/*
 * Runs user JavaScript in a separate Node.js process and returns chosen global variables, console
 * text and the elapsed time. Configuration supplies the timeout and console capture setting, and
 * the inputs of a single run can override both. A run embeds the code in a larger script, hands
 * that to run_script, and unpacks the object that comes back into the output map. Injected
 * variables travel apart from the script, as JSON on stdin, and results return on stdout between
 * two marker lines.
 */
#include <utility>

#include "core/base64.h"
#include "nodes/code/child_process.h"
#include "nodes/code/code_nodes.h"
#include "nodes/code/script_run.h"

namespace rudivir::nodes::code {

using core::NodeError;
using core::ParamType;
using core::Value;
using core::ValueMap;

namespace {

// The same 5000 is written out again as the declared default in js_inputs, so the two have to
// change together.
constexpr std::uint64_t kDefaultTimeoutMs = 5000;

// The last two strings are repeated literally in the text built by javascript_wrapper_script.
// Changing a marker in one place alone would put this description at odds with what the script
// prints.
const ScriptLanguage kJavaScript{
    "node", "JavaScript", "node", "rudivir_js_", ".js", "__RUDIVIR_JS_OUTPUT_START__", "__RUDIVIR_JS_OUTPUT_END__",
};

// metadata() asks for the list without default values and the constructor for the same list with
// them; names and types stay identical because both come from here.
std::vector<core::ParamDef> js_inputs(bool with_defaults) {
  std::vector<core::ParamDef> p;
  p.push_back(make_param("code", ParamType::Kind::String, "JavaScript code to execute", true));
  p.push_back(make_param("inputs", ParamType::Kind::Object, "Variables to inject into the global scope"));
  p.push_back(make_param("output_vars", ParamType::array_of(ParamType::Kind::String),
                         "Variable names to extract after execution", true));
  p.push_back(make_param("timeout_ms", ParamType::Kind::Integer, "Timeout in milliseconds", false,
                         with_defaults ? std::optional<Value>(Value(std::int64_t{5000})) : std::nullopt));
  p.push_back(make_param("console_capture", ParamType::Kind::Boolean, "Whether to capture console output", false,
                         with_defaults ? std::optional<Value>(Value(true)) : std::nullopt));
  return p;
}

std::vector<core::ParamDef> js_outputs() {
  std::vector<core::ParamDef> p;
  p.push_back(make_param("outputs", ParamType::Kind::Object, "Extracted output variables"));
  p.push_back(make_param("console_output", ParamType::Kind::String, "Captured console output"));
  p.push_back(make_param("execution_time_ms", ParamType::Kind::Integer, "Execution time in milliseconds"));
  return p;
}

// Quiet mode still declares _console_lines, because the end of the script joins it whatever the
// mode. The array stays empty, so console_output is "", and console calls keep writing to the real
// streams.
constexpr std::string_view kQuietConsole = "\nconst _console_lines = [];\n";
// Each argument goes through String and is joined with a space, so console.warn('low', 3) is
// stored as "[WARN] low 3". Captured lines stay off stdout until the result object is written, in
// the order of the calls.
constexpr std::string_view kCapturingConsole =
    "\n"
    "const _console_lines = [];\n"
    "const _origLog = console.log;\n"
    "const _origWarn = console.warn;\n"
    "const _origError = console.error;\n"
    "console.log = (...args) => { _console_lines.push(args.map(String).join(' ')); };\n"
    "console.warn = (...args) => { _console_lines.push('[WARN] ' + args.map(String).join(' ')); };\n"
    "console.error = (...args) => { _console_lines.push('[ERROR] ' + args.map(String).join(' ')); };\n";

}  // namespace

// The generated script does its work in the stdin 'end' handler, so nothing runs until the sender
// closes its end of the pipe. Chunks are joined before parsing because JSON may arrive split at
// any point. An exception goes to stderr with exit code 1, before any marker is written if the
// user code threw it.
std::string javascript_wrapper_script(bool console_capture, const std::vector<std::string>& output_vars,
                                      std::string_view code) {
  std::string s;
  // Base64 turns 3 bytes into 4 characters, so 3000 bytes of code need 4000; the other 2500 are
  // for the fixed text.
  s.reserve(2500 + code.size() * 4 / 3);
  s += "\"use strict\";\n"
       "\n"
       "// Remove dangerous globals\n"
       "delete globalThis.require;\n"
       "if (typeof process !== 'undefined') {\n"
       "    // Remove only explicitly dangerous methods; keep internals intact\n"
       "    const _dangerous = ['binding', 'dlopen', 'chdir', 'umask', 'kill',\n"
       "                        'setuid', 'setgid', 'seteuid', 'setegid',\n"
       "                        'setgroups', 'initgroups', 'disconnect'];\n"
       "    for (const k of _dangerous) {\n"
       "        try { delete process[k]; } catch(e) {}\n"
       "    }\n"
       "}\n";
  s += console_capture ? kCapturingConsole : kQuietConsole;
  s += "\n"
       "// Read input from stdin\n"
       "const _chunks = [];\n"
       "process.stdin.setEncoding('utf8');\n"
       "process.stdin.on('data', (chunk) => _chunks.push(chunk));\n"
       "process.stdin.on('end', () => {\n"
       "    try {\n"
       "        const _inputData = JSON.parse(_chunks.join(''));\n"
       "\n"
       "        // Assign inputs as global variables\n"
       "        for (const [k, v] of Object.entries(_inputData)) {\n"
       "            globalThis[k] = v;\n"
       "        }\n"
       "\n"
       "        // Decode and execute user code\n"
       "        const _userCode = Buffer.from('";
  // Base64 has no quotes, backslashes or newlines, so user code of any content fits inside the
  // single-quoted literal without escaping.
  s += core::base64_encode(code);
  // A function made by new Function does not inherit the wrapper's strict mode, so a bare "total =
  // 3" creates a global that can be extracted, while "const total = 3" stays local and comes out
  // as null. Extraction follows as soon as the call returns, so values set later by timers or
  // promises are not in the result.
  s += "', 'base64').toString('utf-8');\n"
       "        const _fn = new Function(_userCode);\n"
       "        _fn.call(globalThis);\n"
       "\n"
       "        // Extract output vars\n"
       "        const _outputVars = [";
  for (std::size_t i = 0; i < output_vars.size(); ++i) {
    if (i > 0) s += ", ";
    append_quoted_literal(s, output_vars[i], LiteralFor::JavaScript);
  }
  // Undefined becomes null because JSON.stringify would drop the key; this way each requested name
  // appears in outputs.
  s += "];\n"
       "        const _result = {};\n"
       "        for (const name of _outputVars) {\n"
       "            _result[name] = globalThis[name] !== undefined ? globalThis[name] : null;\n"
       "        }\n"
       "\n"
       "        // Write output with markers\n"
       "        process.stdout.write('\\n__RUDIVIR_JS_OUTPUT_START__\\n');\n"
       "        process.stdout.write(JSON.stringify({\n"
       "            outputs: _result,\n"
       "            console_output: _console_lines.join('\\n')\n"
       "        }));\n"
       "        process.stdout.write('\\n__RUDIVIR_JS_OUTPUT_END__\\n');\n"
       "    } catch(e) {\n"
       "        process.stderr.write('JavaScript execution error: ' + e.message + '\\n');\n"
       "        if (e.stack) process.stderr.write(e.stack + '\\n');\n"
       "        process.exit(1);\n"
       "    }\n"
       "});\n";
  return s;
}

core::NodeMetadata EmbeddedJSNode::metadata() {
  return library_metadata(kTypeName, "Executes JavaScript code in a sandboxed Node.js subprocess with console capture",
                          "code", js_inputs(false), js_outputs(), {"code", "javascript", "interpreter"});
}

std::expected<std::unique_ptr<core::Node>, NodeError> EmbeddedJSNode::create(ValueMap config) {
  const std::uint64_t timeout = configured_limit(config, "timeout_ms", kDefaultTimeoutMs, kTypeName);
  bool capture = true;
  // A value that is not a boolean is ignored and capture stays on; execute_async treats its own
  // input the same way, falling back to the configured setting.
  if (const Value* v = config.get("console_capture"); v != nullptr && v->is_bool()) capture = v->bool_unchecked();
  return std::make_unique<EmbeddedJSNode>(timeout, capture);
}

EmbeddedJSNode::EmbeddedJSNode(std::uint64_t timeout_ms, bool console_capture)
    : AsyncLibraryNode(js_inputs(true), js_outputs()), timeout_ms_(timeout_ms), console_capture_(console_capture) {}

boost::asio::awaitable<std::expected<ValueMap, NodeError>> EmbeddedJSNode::execute_async(const core::ExecutionContext&,
                                                                                         ValueMap inputs) const {
  // Taken before the inputs are read and passed on to run_script, so the clock starts ahead of the
  // preparation here.
  const auto started = std::chrono::steady_clock::now();
  auto read = read_script_inputs(inputs);
  if (!read) co_return std::unexpected(std::move(read.error()));
  auto limit = limit_input(inputs, "timeout_ms", timeout_ms_);
  if (!limit) co_return std::unexpected(std::move(limit.error()));
  bool capture = console_capture_;
  if (const Value* v = inputs.get("console_capture"); v != nullptr && v->is_bool()) capture = v->bool_unchecked();
  // Drops the input map before the coroutine waits for the process. The rest uses just read, limit
  // and capture, so any new input has to be taken out above this line.
  inputs = ValueMap();

  std::string script = javascript_wrapper_script(capture, read->output_vars, read->code);
  auto running =
      run_script(kJavaScript, std::move(script), std::move(read->inputs_json), limit_from_millis(*limit), started);
  auto ran = co_await std::move(running);
  if (!ran) co_return std::unexpected(std::move(ran.error()));

  // These stand when the run gives no result or one that is not an object, so all three output
  // keys are present after a successful run.
  Value outputs = Value::empty_object();
  Value console_output("");
  if (ran->result) {
    if (const ValueMap* object = ran->result->as_object()) {
      if (const Value* o = object->get("outputs")) outputs = *o;
      if (const Value* c = object->get("console_output"); c != nullptr && c->is_string()) console_output = *c;
    }
  }
  ValueMap out;
  out.insert("outputs", std::move(outputs));
  out.insert("console_output", std::move(console_output));
  out.insert("execution_time_ms", Value(ran->execution_time_ms));
  co_return out;
}

}  // namespace rudivir::nodes::code
