/*
 * Runs an external command on behalf of a workflow, provided the node's configuration allows it.
 * create turns the configuration into an allow-list, a default timeout and a stderr setting, which
 * the constructor stores and execute_async only reads. Each run checks the command, arguments,
 * environment and other inputs before a child is started, then resolves the program to an absolute
 * path, awaits the child and maps its outcome to output values. The allow-list check and the later
 * program search have to use the same PATH list, so that the program checked is the program run.
 */
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "nodes/code/child_process.h"
#include "nodes/code/code_nodes.h"
#include "nodes/code/script_run.h"
#include "nodes/config_keys.h"
#include "utf8/utf8.h"

namespace rudivir::nodes::code {

using core::NodeError;
using core::ParamType;
using core::Value;
using core::ValueMap;

namespace {

// Used by create when the configuration gives no usable timeout. subprocess_inputs repeats the
// number as the declared parameter default, so the two have to change together.
constexpr std::uint64_t kDefaultTimeoutSeconds = 30;

// The constructor asks for the list with defaults and metadata() for the one without, so the
// published description of the node carries no default values.
std::vector<core::ParamDef> subprocess_inputs(bool with_defaults) {
  std::vector<core::ParamDef> p;
  p.push_back(make_param("command", ParamType::Kind::String, "Command to execute", true));
  p.push_back(make_param("args", ParamType::array_of(ParamType::Kind::String), "Arguments to pass to the command", true));
  p.push_back(make_param("stdin_data", ParamType::Kind::String, "Data to pipe to stdin"));
  p.push_back(make_param("env", ParamType::Kind::Object, "Additional environment variables"));
  p.push_back(make_param("working_dir", ParamType::Kind::String, "Working directory for the command"));
  p.push_back(make_param("timeout_seconds", ParamType::Kind::Integer, "Timeout in seconds", false,
                         with_defaults ? std::optional<Value>(Value(std::int64_t{30})) : std::nullopt));
  p.push_back(make_param("allowed_commands", ParamType::array_of(ParamType::Kind::String), "Whitelist of allowed commands",
                         true));
  p.push_back(make_param("capture_stderr", ParamType::Kind::Boolean, "Whether to capture stderr", false,
                         with_defaults ? std::optional<Value>(Value(true)) : std::nullopt));
  return p;
}

std::vector<core::ParamDef> subprocess_outputs() {
  std::vector<core::ParamDef> p;
  p.push_back(make_param("stdout", ParamType::Kind::String, "Standard output from the command"));
  p.push_back(make_param("stderr", ParamType::Kind::String, "Standard error from the command"));
  p.push_back(make_param("exit_code", ParamType::Kind::Integer, "Process exit code"));
  p.push_back(make_param("timed_out", ParamType::Kind::Boolean, "Whether the process was killed by timeout"));
  p.push_back(make_param("execution_time_ms", ParamType::Kind::Integer, "Execution time in milliseconds"));
  return p;
}

// `array` must already be known to be an array, as array_unchecked does not test it. Items of
// another kind are dropped, which suits allow-lists: a dropped entry can only make the list
// shorter, never grant a command.
std::vector<std::string> strings_of(const Value& array) {
  std::vector<std::string> out;
  for (const Value& item : array.array_unchecked()) {
    if (item.is_string()) out.emplace_back(item.string_unchecked().view());
  }
  return out;
}

// The arguments, every one a String: skipping another kind would run the program with
// other arguments than the workflow gave.
std::expected<std::vector<std::string>, NodeError> argument_list(const Value& array) {
  std::vector<std::string> out;
  const auto& items = array.array_unchecked();
  out.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!items[i].is_string()) {
      // The name in the error carries the position, so a number as the third argument is reported
      // as args[2].
      return std::unexpected(NodeError::invalid_input(fmt::format("args[{}]", i), "string", items[i].debug()));
    }
    out.emplace_back(items[i].string_unchecked().view());
  }
  return out;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += items[i];
  }
  return out;
}

// realpath follows symbolic links and removes "." and ".." parts, so two spellings of one file
// give the same text. It fails for a path that does not exist, which becomes nullopt. With a null
// second argument it allocates the result, which the caller has to free.
std::optional<std::string> canonical(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string out(resolved);
  ::free(resolved);
  return out;
}

// Names that change what an allowed program does rather than the data it works on: the
// dynamic loader, shells' start-up files, functions and options, the program search path,
// interpreters' start-up options and module paths, git's hooks and character-set modules.
constexpr std::string_view kRefusedNames[] = {"BASH_ENV", "ENV", "SHELLOPTS", "BASHOPTS", "PS4", "IFS",
                                              "PATH", "NODE_OPTIONS", "GCONV_PATH", "LOCPATH"};
// A name is refused when it merely begins with one of these, so PYTHONPATH and LD_PRELOAD need no
// entries of their own.
constexpr std::string_view kRefusedPrefixes[] = {"LD_", "BASH_FUNC_", "PYTHON", "PERL5", "RUBY", "GIT_"};
// The "expected" part of the error for a refused name. It is written out by hand from the two
// tables above and has to be kept in step with them.
constexpr std::string_view kRefusedText =
    "variables other than LD_*, BASH_ENV, ENV, BASH_FUNC_*, SHELLOPTS, BASHOPTS, PS4, IFS, PATH, PYTHON*, "
    "NODE_OPTIONS, PERL5*, RUBY*, GIT_*, GCONV_PATH, LOCPATH";

// The comparison is case-sensitive, and the names of the first table must match in full: ENV is
// refused, ENVIRONMENT is not.
bool refused_name(std::string_view name) {
  for (std::string_view n : kRefusedNames) {
    if (name == n) return true;
  }
  for (std::string_view p : kRefusedPrefixes) {
    if (name.starts_with(p)) return true;
  }
  return false;
}

// The extra variables, every value a String. Names that steer the loader, a shell or an
// interpreter, and any NUL, would let the caller change what the allowed program does;
// they are refused, and so is a value of another kind rather than left out.
std::expected<std::vector<std::pair<std::string, std::string>>, NodeError> read_env(const Value* env) {
  std::vector<std::pair<std::string, std::string>> out;
  // Null is no input; another kind than an object is refused, not left out.
  if (env == nullptr || env->is_null()) return out;
  if (!env->is_object()) return std::unexpected(NodeError::invalid_input("env", "object", env->debug()));
  for (const auto& [name, value] : env->object_unchecked()) {
    const std::string_view n = name.view();
    // Tested before the value is looked at, so the error for a refused name quotes the name and
    // not its value.
    if (refused_name(n)) return std::unexpected(NodeError::invalid_input("env", std::string(kRefusedText), std::string(n)));
    if (!value.is_string()) {
      return std::unexpected(NodeError::invalid_input(fmt::format("env.{}", n), "string", value.debug()));
    }
    const std::string_view v = value.string_unchecked().view();
    // Entries are later joined as name=value. A name such as "PATH=/x" would pass the check for
    // refused names, yet the joined entry would set PATH. A NUL would cut the entry short where it
    // is read as a C string.
    if (n.empty() || n.find('=') != std::string_view::npos || n.find('\0') != std::string_view::npos ||
        v.find('\0') != std::string_view::npos) {
      return std::unexpected(
          NodeError::invalid_input("env", "variable names without '=' or NUL and values without NUL", std::string(n)));
    }
    out.emplace_back(std::string(n), std::string(v));
  }
  return out;
}

// The script nodes' reduced environment plus the accepted extra variables: nothing else of
// this process (its secrets, its own interpreter settings) reaches the command.
std::vector<std::string> merged_environment(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> env = script_environment();
  for (const auto& [name, value] : extra) {
    // The '=' belongs to the prefix, so an extra variable LC_M replaces only LC_M and leaves
    // LC_MESSAGES alone.
    const std::string prefix = name + "=";
    // Drops the inherited entry first; with two entries of one name it would be up to the reading
    // program which of them counts.
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(prefix); });
    env.push_back(prefix + value);
  }
  return env;
}

}  // namespace

// Accepts a command in one of two ways: it equals an entry exactly, or it is a path whose last
// part is an entry and which leads to the same file as that entry does on `path_list`. With "echo"
// allowed and found as /usr/bin/echo, the command /bin/echo passes if /bin links to /usr/bin, and
// /tmp/echo passes only if it resolves to that same file.
bool command_allowed(std::string_view command, const std::vector<std::string>& allowed, std::string_view path_list) {
  if (std::find(allowed.begin(), allowed.end(), command) != allowed.end()) return true;
  std::string_view trimmed = command;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  const std::size_t slash = trimmed.rfind('/');
  // A bare name could only have matched exactly, so without a slash the answer is already no.
  if (slash == std::string_view::npos) return false;
  const std::string_view last = trimmed.substr(slash + 1);
  // `last` is empty when the command is just "/", since the trimming loop keeps one character.
  if (last.empty() || last == "." || last == ".." || !utf8::is_valid(last)) return false;
  if (std::find(allowed.begin(), allowed.end(), last) == allowed.end()) return false;
  // A path passes only when it is the very program the entry names on this host's PATH, so
  // a copy called "echo" somewhere else does not.
  const auto entry = find_on_path(last, path_list);
  if (!entry) return false;
  const auto want = canonical(*entry);
  const auto got = canonical(std::string(command));
  // Both paths have to resolve; two failures do not count as equal.
  return want && got && *want == *got;
}

core::NodeMetadata SubprocessNode::metadata() {
  return library_metadata(kTypeName, "Executes allowed external commands as subprocesses with timeout enforcement",
                          "code", subprocess_inputs(false), subprocess_outputs(), {"code", "subprocess", "command"});
}

std::expected<std::unique_ptr<core::Node>, NodeError> SubprocessNode::create(ValueMap config) {
  static constexpr DeclaredKey kKeys[] = {
      {"timeout_seconds", ConfigKind::Integer},
      {"allowed_commands", ConfigKind::Array},
      {"capture_stderr", ConfigKind::Boolean},
  };
  // Runs before any value is read; its error ends the creation.
  if (auto checked = validate_config_keys(kTypeName, config, kKeys); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  const std::uint64_t timeout = configured_limit(config, "timeout_seconds", kDefaultTimeoutSeconds, kTypeName);
  std::vector<std::string> allowed;
  // Without a configured list `allowed` stays empty. The node is still created, but execute_async
  // then refuses each run.
  if (const Value* v = config.get("allowed_commands"); v != nullptr && v->is_array()) allowed = strings_of(*v);
  bool capture = true;
  if (const Value* v = config.get("capture_stderr"); v != nullptr && v->is_bool()) capture = v->bool_unchecked();
  return std::make_unique<SubprocessNode>(std::move(allowed), timeout, capture);
}

SubprocessNode::SubprocessNode(std::vector<std::string> allowed_commands, std::uint64_t timeout_seconds,
                               bool capture_stderr)
    : AsyncLibraryNode(subprocess_inputs(true), subprocess_outputs()),
      allowed_commands_(std::move(allowed_commands)),
      timeout_seconds_(timeout_seconds),
      capture_stderr_(capture_stderr) {}

// Problems found before the child starts, a failed start, a wait error and cancellation come back
// as errors. A child that ran gives outputs, even when it timed out or exited with a code other
// than 0.
boost::asio::awaitable<std::expected<ValueMap, NodeError>> SubprocessNode::execute_async(const core::ExecutionContext&,
                                                                                         ValueMap inputs) const {
  // Taken first, so the reported time includes the checks as well as the child's run.
  const auto started = std::chrono::steady_clock::now();
  const Value* command_value = inputs.get("command");
  if (command_value == nullptr || !command_value->is_string()) co_return std::unexpected(NodeError::missing_input("command"));
  // A copy, because `inputs` is emptied before the child starts while the command is still needed
  // for argv0 and for error texts.
  const std::string command(command_value->string_unchecked().view());
  const Value* args_value = inputs.get("args");
  if (args_value == nullptr) co_return std::unexpected(NodeError::missing_input("args"));
  if (!args_value->is_array()) {
    co_return std::unexpected(NodeError::invalid_input("args", "array of strings", args_value->debug()));
  }
  auto args = argument_list(*args_value);
  if (!args) co_return std::unexpected(std::move(args.error()));

  // Only the node's configuration grants commands: inputs come from whoever runs the
  // workflow (over HTTP, say) and can only narrow the configured list.
  if (allowed_commands_.empty()) co_return std::unexpected(NodeError::execution_failed("no commands are allowed"));
  std::vector<std::string> allowed = allowed_commands_;
  if (const Value* given = inputs.get("allowed_commands")) {
    if (!given->is_array()) {
      co_return std::unexpected(NodeError::invalid_input("allowed_commands", "array of strings", given->debug()));
    }
    std::vector<std::string> collected = strings_of(*given);
    // Keeps only names that the configuration also has: with {git, ls} configured, an input of
    // {ls, rm} leaves {ls}.
    std::erase_if(collected, [&](const std::string& c) {
      return std::find(allowed_commands_.begin(), allowed_commands_.end(), c) == allowed_commands_.end();
    });
    allowed = std::move(collected);
  }
  // Happens when the input list is empty or shares no name with the configured one. It is an
  // error, not a return to the full configured list.
  if (allowed.empty()) {
    co_return std::unexpected(
        NodeError::invalid_input("allowed_commands", "non-empty array of allowed command names", "empty list"));
  }
  // Read once and used for both the allow-list check and the search below, so both see the same
  // directories.
  const std::string path_list = host_path();
  if (!command_allowed(command, allowed, path_list)) {
    co_return std::unexpected(NodeError::execution_failed(
        fmt::format("command '{}' is not in the allowed commands list: [{}]", command, joined(allowed))));
  }

  ChildSpec spec;
  // Null is no input; any other kind than a String is refused, not left out.
  if (const Value* v = inputs.get("stdin_data"); v != nullptr && !v->is_null()) {
    if (!v->is_string()) co_return std::unexpected(NodeError::invalid_input("stdin_data", "string", v->debug()));
    spec.stdin_data = std::string(v->string_unchecked().view());
  }
  auto extra_env = read_env(inputs.get("env"));
  if (!extra_env) co_return std::unexpected(std::move(extra_env.error()));
  if (const Value* v = inputs.get("working_dir"); v != nullptr && !v->is_null()) {
    if (!v->is_string()) co_return std::unexpected(NodeError::invalid_input("working_dir", "string", v->debug()));
    spec.working_dir = std::string(v->string_unchecked().view());
  }
  // An Integer input takes the place of the configured timeout, whether it is shorter or longer.
  auto limit = limit_input(inputs, "timeout_seconds", timeout_seconds_);
  if (!limit) co_return std::unexpected(std::move(limit.error()));
  spec.capture_stderr = capture_stderr_;
  // A Boolean input overrides the configured setting; a value of another kind is ignored here,
  // unlike stdin_data and working_dir, which are refused.
  if (const Value* v = inputs.get("capture_stderr"); v != nullptr && v->is_bool()) spec.capture_stderr = v->bool_unchecked();
  // What is needed has been copied into command, args, spec, extra_env and limit, so the input
  // values need not stay in memory while the child runs. Pointers obtained from `inputs` must not
  // be used from here on.
  inputs = ValueMap();

  // The program is found on this process's PATH, before the caller's env applies.
  const std::optional<std::string> program = find_on_path(command, path_list);
  // Being allowed does not mean being installed: an exact match in command_allowed returns without
  // searching PATH.
  if (!program) {
    co_return std::unexpected(
        NodeError::execution_failed(fmt::format("failed to spawn command '{}': {}", command, os_error_text(ENOENT))));
  }
  // Absolute against this process's working directory, which the allow-list check used:
  // a relative path must not name another program once the child is in working_dir.
  std::error_code absolute_error;
  spec.program = std::filesystem::absolute(*program, absolute_error).string();
  if (absolute_error) spec.program = *program;
  // `program` is the absolute path to run, while argv0 keeps the command as the workflow wrote it.
  spec.argv0 = command;
  spec.args = std::move(*args);
  spec.environment = merged_environment(*extra_env);
  spec.limit = limit_from_seconds(*limit);
  auto running = run_child(std::move(spec));
  auto ran = co_await std::move(running);
  if (!ran) {
    switch (ran.error().kind) {
      case ChildError::Kind::Spawn:
        co_return std::unexpected(
            NodeError::execution_failed(fmt::format("failed to spawn command '{}': {}", command, ran.error().message)));
      case ChildError::Kind::Wait:
        co_return std::unexpected(
            NodeError::execution_failed(fmt::format("command '{}' process error: {}", command, ran.error().message)));
      // Leaves the switch for the cancelled error below it.
      case ChildError::Kind::Cancelled: break;
    }
    co_return std::unexpected(NodeError::cancelled());
  }
  ValueMap out;
  // A timeout is an ordinary output here, whereas run_script makes it an error. The two texts are
  // empty whatever the child had written, and exit_code is -1, so a workflow should look at
  // timed_out first.
  if (ran->timed_out) {
    out.insert("stdout", Value(""));
    out.insert("stderr", Value(""));
    out.insert("exit_code", Value(std::int64_t{-1}));
    out.insert("timed_out", Value(true));
  } else {
    out.insert("stdout", Value(utf8::replace_ill_formed(ran->stdout_bytes)));
    out.insert("stderr", Value(utf8::replace_ill_formed(ran->stderr_bytes)));
    // A code other than 0 is passed on as data; judging it is left to the workflow.
    out.insert("exit_code", Value(std::int64_t{ran->exit_code}));
    out.insert("timed_out", Value(false));
  }
  out.insert("execution_time_ms", Value(elapsed_ms(started)));
  co_return out;
}

}  // namespace rudivir::nodes::code
