/*
 * Runs a generated script in an external interpreter and turns the JSON it prints between two
 * markers into a Value. The input and limit readers check a node's values first, and
 * append_quoted_literal builds string literals for the script text. run_script then writes the
 * script into a private directory, starts the program with the inputs on stdin and a reduced
 * environment, waits, and reads the captured stdout. The directory belongs to a local object of
 * the coroutine, so the script exists for as long as the child needs it and goes away on each way
 * out.
 */
#include "nodes/code/script_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "core/json.h"
#include "core/log.h"
#include "core/uuid.h"
#include "nodes/code/child_process.h"
#include "utf8/utf8.h"

namespace rudivir::nodes::code {

using core::NodeError;
using core::Value;

namespace {

// A directory only this user can enter, holding the one script of a run; removed with
// everything in it when the run ends, however it ends.
class PrivateScriptDir {
 public:
  PrivateScriptDir() = default;
  // Two objects holding the same path would both remove it, the first one while the other's script
  // may still be needed, so copying is disabled.
  PrivateScriptDir(const PrivateScriptDir&) = delete;
  PrivateScriptDir& operator=(const PrivateScriptDir&) = delete;
  ~PrivateScriptDir() {
    // path_ stays empty until mkdtemp has succeeded, so a failed creation leaves nothing to
    // remove.
    if (path_.empty()) return;
    // With this overload a failed removal is reported through the argument; an exception leaving a
    // destructor would end the process.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  // Creates the directory (0700) and writes `text` to a new file (0600) in it; the path.
  std::expected<std::string, std::string> write(const std::string& file_name, std::string_view text) {
    // mkdtemp replaces the six X characters in place, so the pattern has to be a writable string
    // of our own.
    std::string pattern = temp_dir() + "/rudivir-script-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(os_error_text(errno));
    // Recorded before the file is opened, so the destructor also removes the directory when
    // opening or writing fails.
    path_ = pattern;
    const std::string file = path_ + "/" + file_name;
    // O_EXCL makes the call fail if the name already exists, and O_CLOEXEC keeps the descriptor
    // out of programs that other threads may start meanwhile.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(os_error_text(errno));
    std::size_t done = 0;
    // write() may take fewer bytes than asked for: if 4096 of 10000 are taken, the next call
    // starts at offset 4096. An empty text skips the loop and leaves an empty file.
    while (done < text.size()) {
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        // close() may overwrite errno, so the write error is saved first.
        const int e = errno;
        ::close(fd);
        return std::unexpected(os_error_text(e));
      }
      done += static_cast<std::size_t>(n);
    }
    // close() can report a write error that was delayed until now; going on would run a script
    // that may be incomplete.
    if (::close(fd) != 0) return std::unexpected(os_error_text(errno));
    return file;
  }

 private:
  static std::string temp_dir() {
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset, since the pattern would otherwise begin at the root
    // directory.
    if (tmp != nullptr && *tmp != '\0') return tmp;
    return "/tmp";
  }
  std::string path_;
};

NodeError write_failed(const ScriptLanguage& language, std::string_view error) {
  return NodeError::execution_failed(fmt::format("failed to write {} wrapper script: {}", language.name, error));
}

NodeError spawn_failed(const ScriptLanguage& language, std::string_view error) {
  return NodeError::execution_failed(fmt::format("failed to spawn {} process: {}", language.process, error));
}

// The JSON text with each bare NaN, Infinity and -Infinity outside strings replaced by
// the string "nan", "inf" or "-inf" (Python's str() of those floats); nothing when there
// is none, so the common case copies nothing.
std::optional<std::string> non_finite_words_as_text(std::string_view json) {
  static constexpr std::pair<std::string_view, std::string_view> kWords[] = {
      {"NaN", "\"nan\""}, {"Infinity", "\"inf\""}, {"-Infinity", "\"-inf\""}};
  std::optional<std::string> out;
  // Index of the first input byte not yet copied to `out`; it moves only when a word is replaced.
  std::size_t copied = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so that \" does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      continue;
    }
    for (const auto& [word, text] : kWords) {
      // At a minus sign only "-Infinity" can match, so the sign is replaced together with its
      // word. In `[1, -Infinity]` the match is at 4: `[1, ` is copied, "-inf" is appended in
      // quotes, and i moves to 12 and copied to 13, the closing bracket.
      if (!json.substr(i).starts_with(word)) continue;
      if (!out) out.emplace();
      out->append(json.substr(copied, i - copied));
      out->append(text);
      i += word.size() - 1;
      copied = i + 1;
      break;
    }
  }
  if (out) out->append(json.substr(copied));
  return out;
}

}  // namespace

void append_quoted_literal(std::string& out, std::string_view text, LiteralFor language) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '\'';
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Without the unsigned conversion, bytes from 0x80 up could be negative and pass for control
    // characters.
    const auto u = static_cast<unsigned char>(c);
    if (c == '\\' || c == '\'') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u == 0x7f) {
      // The two hex digits are the high and low half of the byte: 0x1b gives \x1b.
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 0xf];
    } else if (language == LiteralFor::JavaScript && u == 0xE2 && i + 2 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      // U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8. All three bytes are compared, so
      // other characters starting with E2 are copied unchanged.
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  out += '\'';
}

std::int64_t elapsed_ms(std::chrono::steady_clock::time_point started) {
  const auto now = std::chrono::steady_clock::now();
  if (now < started) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - started).count();
}

std::expected<ScriptInputs, NodeError> read_script_inputs(const core::ValueMap& inputs) {
  ScriptInputs out;
  const Value* code = inputs.get("code");
  if (code == nullptr || !code->is_string()) return std::unexpected(NodeError::missing_input("code"));
  out.code = std::string(code->string_unchecked().view());

  const Value* vars = inputs.get("output_vars");
  if (vars == nullptr) return std::unexpected(NodeError::missing_input("output_vars"));
  if (!vars->is_array()) return std::unexpected(NodeError::invalid_input("output_vars", "array of strings", vars->debug()));
  // Items that are not strings are skipped: ["a", 1] yields one name, while [1] yields none and is
  // refused below.
  for (const Value& v : vars->array_unchecked()) {
    if (v.is_string()) out.output_vars.emplace_back(v.string_unchecked().view());
  }
  if (out.output_vars.empty()) {
    return std::unexpected(
        NodeError::invalid_input("output_vars", "non-empty array of strings", "empty or non-string array"));
  }

  const Value* given = inputs.get("inputs");
  if (given == nullptr) {
    // Only an absent input becomes an empty object; a value that is present but not an object,
    // null included, is refused.
    out.inputs_json = "{}";
  } else {
    out.inputs_json = core::to_json(*given);
    if (!given->is_object()) return std::unexpected(NodeError::invalid_input("inputs", "object", out.inputs_json));
  }
  return out;
}

std::expected<std::uint64_t, NodeError> limit_input(const core::ValueMap& inputs, std::string_view name,
                                                    std::uint64_t configured) {
  const Value* v = inputs.get(name);
  // A value of another kind, such as the string "5", is ignored in favour of the configured limit;
  // only a negative Integer is an error.
  if (v == nullptr || !v->is_integer()) return configured;
  if (v->integer_unchecked() < 0) {
    return std::unexpected(NodeError::invalid_input(std::string(name), "non-negative integer", v->debug()));
  }
  return static_cast<std::uint64_t>(v->integer_unchecked());
}

std::uint64_t configured_limit(const core::ValueMap& config, std::string_view key, std::uint64_t fallback,
                               std::string_view node_type) {
  const Value* v = config.get(key);
  if (v == nullptr || !v->is_integer()) return fallback;
  if (v->integer_unchecked() < 0) {
    RUDIVIR_LOG(core::LogLevel::Warn, "rudivir_nodes::code", "negative time limit replaced by the default",
                {"node_type", node_type}, {"key", key}, {"configured", v->integer_unchecked()},
                {"default", fallback});
    return fallback;
  }
  return static_cast<std::uint64_t>(v->integer_unchecked());
}

std::vector<std::string> script_environment() {
  std::vector<std::string> out;
  for (const std::string& entry : host_environment()) {
    // An entry without '=' is taken whole, because substr accepts npos as a length. Names are
    // compared in full, so PATHEXT does not pass as PATH.
    const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    if (name == "PATH" || name == "TMPDIR" || name == "HOME" || name == "LANG" || name.starts_with("LC_") ||
        name == "PYTHONPATH" || name == "NODE_PATH") {
      out.push_back(entry);
    }
  }
  return out;
}

// `language` is held by reference and read again after the child has ended, so the caller must
// keep it alive until the awaitable completes. The strings are taken by value and live in the
// coroutine frame.
boost::asio::awaitable<std::expected<ScriptResult, NodeError>> run_script(const ScriptLanguage& language,
                                                                          std::string script, std::string inputs_json,
                                                                          std::chrono::nanoseconds limit,
                                                                          std::chrono::steady_clock::time_point started) {
  auto id = core::Uuid::new_v4();
  if (!id) co_return std::unexpected(write_failed(language, id.error()));
  const std::string file_name =
      std::string(language.file_prefix) + id->hyphenated() + std::string(language.file_suffix);
  PrivateScriptDir dir;
  auto path = dir.write(file_name, script);
  if (!path) co_return std::unexpected(write_failed(language, path.error()));

  ChildSpec spec;
  const std::optional<std::string> program = find_on_path(language.program, host_path());
  if (!program) {
    co_return std::unexpected(spawn_failed(language, os_error_text(ENOENT)));
  }
  spec.program = *program;
  spec.args.push_back(*path);
  spec.stdin_data = std::move(inputs_json);
  spec.capture_stderr = true;
  spec.environment = script_environment();
  spec.limit = limit;
  auto running = run_child(std::move(spec));
  auto ran = co_await std::move(running);
  if (!ran) {
    switch (ran.error().kind) {
      case ChildError::Kind::Spawn:
        co_return std::unexpected(spawn_failed(language, ran.error().message));
      case ChildError::Kind::Wait:
        co_return std::unexpected(NodeError::execution_failed(
            fmt::format("{} process error: {}", language.process, ran.error().message)));
      case ChildError::Kind::Cancelled: break;
    }
    co_return std::unexpected(NodeError::cancelled());
  }
  // Checked before stdout is read, so a run that timed out yields no result even if it had already
  // printed one.
  if (ran->timed_out) co_return std::unexpected(NodeError::timeout(limit));

  ScriptResult result;
  result.execution_time_ms = elapsed_ms(started);
  result.stdout_text = utf8::replace_ill_formed(ran->stdout_bytes);
  result.stderr_text = utf8::replace_ill_formed(ran->stderr_bytes);
  // A view into result.stdout_text, which must not change until parsing is done.
  const std::string_view out = result.stdout_text;
  const std::size_t start = out.find(language.start_marker);
  std::size_t end = std::string_view::npos;
  // The search begins after the start marker, so an end marker printed earlier is not taken for
  // the closing one.
  if (start != std::string_view::npos) end = out.find(language.end_marker, start + language.start_marker.size());
  // The markers are looked at before the exit code: a complete pair decides the outcome by itself.
  if (start != std::string_view::npos && end != std::string_view::npos) {
    const std::size_t body = start + language.start_marker.size();
    std::string_view between = utf8::trim_white_space(out.substr(body, end - body));
    // Declared outside the branch because `between` may point into it until the JSON is parsed.
    std::optional<std::string> rewritten;
    if (language.non_finite_words_as_text) {
      rewritten = non_finite_words_as_text(between);
      if (rewritten) between = *rewritten;
    }
    auto parsed = core::read_json_value(between);
    if (!parsed) {
      co_return std::unexpected(NodeError::execution_failed(
          fmt::format("failed to parse {} output JSON: {}. Raw stdout: {}", language.name, parsed.error().to_string(),
                      result.stdout_text)));
    }
    result.result = std::move(*parsed);
    co_return result;
  }
  // Reached only without a complete pair of markers; a successful exit then returns the captured
  // text with `result` left empty.
  if (!ran->exited_successfully()) {
    co_return std::unexpected(NodeError::execution_failed(
        fmt::format("{} execution failed (exit code: {}): {}", language.name, ran->exit_code, result.stderr_text)));
  }
  co_return result;
}

}  // namespace rudivir::nodes::code
