/*
 * Checks the nodes that run or validate code, and the child process runner. The runner tests start
 * real shells and look at process ids to prove that a time-out or a cancellation leaves no
 * descendant behind. The node tests go through the run helper, which picks the asynchronous or the
 * direct path, or call execute on the node themselves. Scripts report the pid of a background
 * process through a file in a temporary directory, which the test reads after the run has ended.
 * The tests need a POSIX system with /bin/sh, and the Python tests need an interpreter.
 */
#include "nodes/code/code_nodes.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/async/block_on.h"
#include "core/async/executor_host.h"
#include "core/async/race.h"
#include "core/node_registry.h"
#include "nodes/code/child_process.h"
#include "nodes/registration.h"

namespace rudivir::nodes::code {
namespace {

using core::NodeError;
using core::Value;
using core::ValueMap;
using namespace std::chrono_literals;

// Drives a coroutine to its end on the shared thread pool while the test thread waits. It uses
// EXPECT because the ASSERT macros work only in functions returning void.
template <class T>
T block(boost::asio::awaitable<T> work) {
  auto done = core::async::block_on(core::async::ThreadPoolHost::shared(), std::move(work));
  EXPECT_TRUE(done.has_value());
  return std::move(*done);
}

// Takes the asynchronous path whenever the node offers one. The context may live in this frame
// because block returns only after the coroutine has finished.
std::expected<ValueMap, NodeError> run(const core::Node& node, ValueMap inputs) {
  if (const auto* async = node.as_async()) {
    const core::ExecutionContext ctx;
    return block(async->execute_async(ctx, std::move(inputs)));
  }
  return node.execute({}, std::move(inputs));
}

// Maps success to a fixed word, so comparing the result with an expected error message also fails
// when the node unexpectedly succeeds.
std::string text(const std::expected<ValueMap, NodeError>& r) { return r ? std::string("ok") : r.error().message(); }

Value strings(std::initializer_list<std::string_view> items) {
  core::ValueArray out;
  for (auto s : items) out.emplace_back(s);
  return Value(std::move(out));
}

// Builds a child that runs the script through sh. The runner passes on just the environment it is
// given, so the host's is copied here to let the shell find programs such as sleep through PATH.
ChildSpec shell(std::string script, std::chrono::nanoseconds limit) {
  ChildSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", std::move(script)};
  spec.environment = host_environment();
  spec.limit = limit;
  return spec;
}

// True once `pid` is gone (polled, since the killed grandchild is reaped by init).
bool gone_within(pid_t pid, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < until) {
    // Signal 0 delivers nothing and only asks whether the pid exists. A killed process that has
    // not been reaped still exists, and a refusal for lack of permission also means it exists, so
    // only ESRCH counts as gone.
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// A directory of its own for one test, removed with its contents at scope exit, which includes the
// early return of a failed ASSERT.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "code-test-XXXXXX").string();
    // mkdtemp writes the chosen name over the six X characters, so it needs the mutable buffer.
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Waits up to about 2 s (100 tries of 20 ms) for the script to write its pid, and returns 0 if
// none appears. Callers must rule out 0 before using the result, because kill with pid 0 addresses
// the test's own process group.
pid_t read_pid(const std::filesystem::path& file) {
  for (int i = 0; i < 100; ++i) {
    std::ifstream in(file);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(20ms);
  }
  return 0;
}

TEST(ChildRunner, KillsTheWholeGroupAtTheLimit) {
  TempDir dir;
  const auto pid_file = dir.path() / "grandchild";
  const auto started = std::chrono::steady_clock::now();
  // The shell puts sleep in the background, records its pid from $! and then waits, so both
  // processes are still running when the 300 ms limit strikes.
  auto outcome = block(run_child(shell("sleep 30 & echo $! > " + pid_file.string() + "; wait", 300ms)));
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_TRUE(outcome->timed_out);
  // Well under the 30 s of the sleep, so the run cannot have ended by the sleep finishing.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  const pid_t grandchild = read_pid(pid_file);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(gone_within(grandchild, 3000ms));
}

TEST(ChildRunner, CancellationKillsTheGroupToo) {
  TempDir dir;
  const auto pid_file = dir.path() / "grandchild";
  // The caller gives up first: its own time-out cancels the run.
  auto raced = block(core::async::with_timeout(
      run_child(shell("sleep 30 & echo $! > " + pid_file.string() + "; wait", 60s)), 300ms));
  // An empty result means that the outer 300 ms won; the child's own limit of 60 s is far away, so
  // the kill below must come from the cancellation.
  EXPECT_FALSE(raced.has_value());
  const pid_t grandchild = read_pid(pid_file);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(gone_within(grandchild, 3000ms));
}

// A descendant that calls setsid() leaves the process group; one whose parent exits is
// an orphan. Neither outlives a run that ends at the limit or by cancellation.
TEST(ChildRunner, DescendantsThatLeftTheGroupDieToo) {
  struct Case {
    const char* name;
    const char* script;  // writes the escaped descendant's pid to $1
  };
  const Case cases[] = {
      {"new session, parent alive", R"(setsid sleep 30 & echo $! > "$1"; wait)"},
      // fork, setsid, exec sleep, and the parent exits: an orphan in a session of its own
      {"new session, orphaned", R"((setsid sleep 30 & echo $! > "$1"); sleep 30)"},
  };
  for (const Case& c : cases) {
    // Runs each script twice: once ended by its own limit of 500 ms, once by an outer time-out of
    // 500 ms with the limit moved out to 60 s.
    for (const bool cancel : {false, true}) {
      TempDir dir;
      const auto pid_file = dir.path() / "escaped";
      ChildSpec spec = shell(c.script, cancel ? 60s : 500ms);
      // The word after the script becomes $0 and the next one $1, so the path reaches the script
      // as an argument and needs no quoting inside its text.
      spec.args = {"-c", c.script, "sh", pid_file.string()};
      const auto started = std::chrono::steady_clock::now();
      if (cancel) {
        auto raced = block(core::async::with_timeout(run_child(std::move(spec)), 500ms));
        EXPECT_FALSE(raced.has_value()) << c.name;
      } else {
        auto outcome = block(run_child(std::move(spec)));
        ASSERT_TRUE(outcome) << c.name << ": " << outcome.error().message;
        EXPECT_TRUE(outcome->timed_out) << c.name;
      }
      EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << c.name;
      const pid_t escaped = read_pid(pid_file);
      // Also guards the kill calls below against pid 0.
      ASSERT_GT(escaped, 0) << c.name;
      // Collected before the run returned: no polling needed.
      EXPECT_TRUE(::kill(escaped, 0) != 0 && errno == ESRCH) << c.name << (cancel ? " (cancelled)" : "");
      // Clean-up for a failed expectation, so that a surviving sleep does not outlive the test.
      if (::kill(escaped, 0) == 0) ::kill(escaped, SIGKILL);
    }
  }
}

TEST(ChildRunner, FeedsAndDrainsAtOnce) {
  // More than any pipe holds in both directions: written in full before reading, this
  // would stall until the limit.
  std::string big(4 << 20, 'x');
  // Breaks the 4 MiB of x with line feeds. As 997 is odd, they fall at different offsets in
  // neighbouring blocks of a power-of-two size, so a lost or swapped block shows up in the
  // comparison.
  for (std::size_t i = 0; i < big.size(); i += 997) big[i] = '\n';
  // cat ends only at the end of its input, so the word on stderr also proves that the runner
  // closes stdin after the last byte.
  ChildSpec cat = shell("cat; echo done >&2", 20s);
  cat.stdin_data = big;
  auto outcome = block(run_child(std::move(cat)));
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_FALSE(outcome->timed_out);
  EXPECT_EQ(outcome->exit_code, 0);
  EXPECT_EQ(outcome->stdout_bytes, big);
  EXPECT_EQ(outcome->stderr_bytes, "done\n");

  // A child that never reads its input still finishes normally.
  ChildSpec deaf = shell("exit 3", 20s);
  deaf.stdin_data = big;
  // The child exits with most of the input unwritten, which breaks the pipe on the writing side.
  // That must neither turn into an error nor hide the exit code 3.
  auto ignored = block(run_child(std::move(deaf)));
  ASSERT_TRUE(ignored);
  EXPECT_EQ(ignored->exit_code, 3);
}

TEST(ChildRunner, ExitCodesAndStartFailures) {
  // $$ is the shell's own pid. A process ended by a signal has no exit code, so -1 stands in, and
  // timed_out stays false because the limit was not the cause.
  auto signalled = block(run_child(shell("kill -9 $$", 20s)));
  ASSERT_TRUE(signalled);
  EXPECT_FALSE(signalled->timed_out);
  EXPECT_EQ(signalled->exit_code, -1);

  ChildSpec quiet = shell("echo out; echo err >&2", 20s);
  // With capture off the bytes of stderr are left out of the outcome, while stdout is still
  // collected.
  quiet.capture_stderr = false;
  auto q = block(run_child(std::move(quiet)));
  ASSERT_TRUE(q);
  EXPECT_EQ(q->stdout_bytes, "out\n");
  EXPECT_EQ(q->stderr_bytes, "");

  ChildSpec missing = shell("true", 20s);
  missing.program = "/nonexistent/program";
  auto m = block(run_child(std::move(missing)));
  ASSERT_FALSE(m);
  // A program that cannot be started is an error of the runner, not an outcome with an exit code,
  // so callers can tell it from a program that ran and failed.
  EXPECT_EQ(m.error().kind, ChildError::Kind::Spawn);
  EXPECT_EQ(m.error().message, "No such file or directory (os error 2)");

  ChildSpec nowhere = shell("true", 20s);
  nowhere.working_dir = "/nonexistent/dir";
  auto w = block(run_child(std::move(nowhere)));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, ChildError::Kind::Spawn);
  // The system error is the same as for a missing program, so the message has to name the
  // directory to tell the two apart.
  EXPECT_EQ(w.error().message, "working directory '/nonexistent/dir': No such file or directory (os error 2)");

  // The environment is exactly the one given.
  ChildSpec env = shell("echo \"$ONLY:$HOME\"", 20s);
  // HOME is absent from this list, so it expands to nothing and the output ends at the colon.
  env.environment = {"ONLY=this"};
  auto e = block(run_child(std::move(env)));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->stdout_bytes, "this:\n");
}

TEST(SubprocessAllowList, PathsMustBeTheProgramTheEntryNames) {
  TempDir dir;
  const auto fake = dir.path() / "echo";
  std::filesystem::copy_file("/bin/echo", fake);
  const std::string path = "/usr/bin:/bin";
  struct Case {
    std::string command;
    std::vector<std::string> allowed;
    bool want;
  };
  // For the entry echo, the paths in /usr/bin and /bin pass because the search path leads there,
  // while the copy in the temporary directory fails despite its equal file name. A bare name
  // passes when it equals the entry, even for two dots, but a path ending in dots or a slash names
  // no program and fails.
  const Case cases[] = {
      {"echo", {"echo"}, true},
      {"/bin/echo", {"echo"}, true},
      {"/usr/bin/echo", {"echo"}, true},
      {"/usr/bin//echo", {"echo"}, true},
      {"/usr/bin/echo", {"/usr/bin/echo"}, true},
      {fake.string(), {"echo"}, false},
      {"sh", {"echo"}, false},
      {"/bin/sh", {"echo"}, false},
      {"..", {".."}, true},
      {"/usr/bin/..", {".."}, false},
      {"./", {"."}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(command_allowed(c.command, c.allowed, path), c.want) << c.command;
}

TEST(SubprocessAllowList, ARelativePathRunsTheProgramThatWasChecked) {
  // The check resolves "bin/echo" against this process's directory; the child starts in
  // another one holding its own bin/echo, which must not be what runs.
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "bin");
  {
    // The inner scope closes the stream, so the script is complete on disk and no longer open for
    // writing before anything could run it.
    std::ofstream fake(dir.path() / "bin" / "echo");
    fake << "#!/bin/sh\necho fake\n";
  }
  // Without the execute bit the fake could not start at all, and the test would not show which of
  // the two programs was chosen.
  std::filesystem::permissions(dir.path() / "bin" / "echo", std::filesystem::perms::owner_all);
  const auto previous = std::filesystem::current_path();
  // Makes bin/echo resolve to /usr/bin/echo for the check. The current directory belongs to the
  // whole process, so the old one is saved first.
  std::filesystem::current_path("/usr");
  auto node = SubprocessNode::create(ValueMap{{"allowed_commands", strings({"echo"})}});
  ASSERT_TRUE(node);
  auto r = run(**node, ValueMap{{"command", Value("bin/echo")}, {"args", strings({"real"})},
                                {"working_dir", Value(dir.path().string())}});
  // Comes before the assertions on the result, because a failed ASSERT would leave the function
  // without restoring it.
  std::filesystem::current_path(previous);
  ASSERT_TRUE(r) << text(r);
  EXPECT_EQ(*r->get("stdout"), Value("real\n"));
}

TEST(CodeNodeConfiguration, DefaultsAndRefusals) {
  // This node ignores a timeout of the wrong type and an unknown key and falls back to its
  // default; SubprocessNode below refuses both.
  auto py = EmbeddedPythonNode::create(ValueMap{{"timeout_seconds", Value("5")}, {"other", Value(true)}});
  ASSERT_TRUE(py);
  const auto& p = static_cast<const EmbeddedPythonNode&>(**py);
  EXPECT_EQ(p.timeout_seconds(), 30u);
  EXPECT_EQ(p.allowed_imports().size(), 22u);
  // An empty list is a valid choice that forbids the imports, not a request for the 22 defaults.
  auto bare = EmbeddedPythonNode::create(ValueMap{{"allowed_imports", Value::empty_array()}});
  EXPECT_TRUE(static_cast<const EmbeddedPythonNode&>(**bare).allowed_imports().empty());
  auto negative = EmbeddedPythonNode::create(ValueMap{{"timeout_seconds", Value(std::int64_t{-1})}});
  EXPECT_EQ(static_cast<const EmbeddedPythonNode&>(**negative).timeout_seconds(), 30u);

  auto js = EmbeddedJSNode::create(ValueMap{});
  EXPECT_EQ(static_cast<const EmbeddedJSNode&>(**js).timeout_ms(), 5000u);
  EXPECT_TRUE(static_cast<const EmbeddedJSNode&>(**js).console_capture());

  // Entries that are not strings are dropped, leaving ls, and a null timeout counts as not set.
  auto sub = SubprocessNode::create(ValueMap{{"allowed_commands", Value(core::ValueArray{Value(std::int64_t{1}), Value("ls"), Value(true)})},
                                            {"timeout_seconds", Value()}});
  ASSERT_TRUE(sub);
  EXPECT_EQ(static_cast<const SubprocessNode&>(**sub).allowed_commands(), std::vector<std::string>{"ls"});
  EXPECT_EQ(static_cast<const SubprocessNode&>(**sub).timeout_seconds(), 30u);
  EXPECT_FALSE(SubprocessNode::create(ValueMap{{"timeout_seconds", Value("5")}}));
  EXPECT_FALSE(SubprocessNode::create(ValueMap{{"retries", Value(std::int64_t{1})}}));
  EXPECT_TRUE(SubprocessNode::create(ValueMap{{"retries", Value(std::int64_t{1})}, {"allow_unknown_config_keys", Value(true)}}));
  EXPECT_TRUE(CodeValidationNode::create(ValueMap{{"anything", Value(std::int64_t{1})}}));

  core::NodeRegistry registry;
  register_all_nodes(registry);
  const core::NodeMetadata* validation = registry.get("CodeValidationNode");
  ASSERT_EQ(validation->inputs.size(), 2u);
  ASSERT_EQ(validation->outputs.size(), 4u);
  // The registry's metadata carries no description, while the parameters of a created node do, so
  // a caller wanting the text must ask the node.
  EXPECT_FALSE(validation->inputs[0].description.has_value());
  auto node = registry.create("CodeValidationNode", ValueMap{});
  EXPECT_EQ((*node)->input_params()[0].description, "Source code to validate");
  for (std::string_view name : {"EmbeddedPythonNode", "EmbeddedJSNode", "SubprocessNode", "CodeValidationNode"}) {
    auto created = registry.create(name, ValueMap{});
    ASSERT_TRUE(created) << name;
    EXPECT_EQ((*created)->type_name(), name);
    for (const auto& param : registry.get(name)->inputs) EXPECT_FALSE(param.default_value.has_value()) << name;
  }
}

TEST(CodeValidation, FindsErrorsByLanguage) {
  CodeValidationNode node;
  // One expected finding; lines and columns count from 1.
  struct Finding {
    std::int64_t line;
    std::int64_t column;
    std::string message;
  };
  struct Case {
    std::string language;
    std::string code;
    std::vector<Finding> errors;
    std::vector<Finding> warnings;
  };
  const Case cases[] = {
      {"json", R"({"a": 1})", {}, {}},
      {"json", "{\n  \"a\": }", {{2, 8, "expected value"}}, {}},
      {"yml", "", {{1, 1, "no YAML document in the text"}}, {}},
      {"toml", "", {}, {}},
      {"yaml", "a: 1\n", {}, {}},
      {"yaml", "a: 1\n---\nb: 2\n", {{1, 1, "expected a single YAML document, found more at line 2 column 1"}}, {}},
      {"toml", "a = 1\nb = 2\nc = = 3\n", {{3, 1, "Error while parsing value: could not determine value type"}}, {}},
      {"rust", "fn main() { let v = [1, 2; }",
       {{1, 1, "Mismatched bracket: expected closing for '[', got '}'"}, {1, 1, "Unclosed bracket '{'"}}, {}},
      {"js", ")", {{1, 1, "Unexpected closing parenthesis ')'"}}, {}},
      {"javascript", "]\n}", {{1, 1, "Unexpected closing bracket ']'"}, {2, 1, "Unexpected closing brace '}'"}}, {}},
      {"js", "let s = \"open\n(x)\n", {{3, 1, "Unclosed string literal"}}, {}},
      {"rs", "let s = \"a\\\"(b\";", {}, {}},
      {"py", "def f():\n    x = 1\n\ty = 2\n", {}, {{3, 1, "Mixed tabs and spaces in indentation"}}},
      {"python", "(\n", {{1, 1, "Unclosed bracket '('"}}, {}},
  };
  for (const Case& c : cases) {
    auto r = node.execute({}, ValueMap{{"code", Value(c.code)}, {"language", Value(c.language)}});
    ASSERT_TRUE(r) << c.language << ": " << text(r);
    EXPECT_EQ(*r->get("valid"), Value(c.errors.empty())) << c.code;
    EXPECT_EQ(*r->get("language"), Value(c.language));
    const auto check = [&](std::string_view key, const std::vector<Finding>& want) {
      const core::ValueArray& got = r->get(key)->array_unchecked();
      // Stops this lambda on a differing count, so the loop never indexes past the end of the
      // findings.
      ASSERT_EQ(got.size(), want.size()) << c.language << " " << c.code;
      for (std::size_t i = 0; i < want.size(); ++i) {
        const ValueMap& f = got[i].object_unchecked();
        EXPECT_EQ(*f.get("line"), Value(want[i].line)) << c.code;
        EXPECT_EQ(*f.get("column"), Value(want[i].column)) << c.code;
        EXPECT_EQ(*f.get("message"), Value(want[i].message)) << c.code;
      }
    };
    check("errors", c.errors);
    check("warnings", c.warnings);
  }
  // Language names are case-sensitive, so Python with a capital is refused.
  EXPECT_EQ(text(node.execute({}, ValueMap{{"code", Value("x")}, {"language", Value("Python")}})),
            "invalid input 'language': expected rust, python, javascript, json, yaml, or toml, got Python");
  EXPECT_EQ(text(node.execute({}, ValueMap{{"language", Value("json")}})), "missing required input: code");
  // A language of the wrong type is reported like an absent one.
  EXPECT_EQ(text(node.execute({}, ValueMap{{"code", Value("x")}, {"language", Value(std::int64_t{1})}})),
            "missing required input: language");
}

TEST(EmbeddedPython, TimeOutKillsTheInterpreterAndItsChildren) {
  TempDir dir;
  const auto pid_file = dir.path() / "pid";
  auto node = EmbeddedPythonNode::create(ValueMap{});
  ASSERT_TRUE(node);
  // The import guard checks only the snippet's own imports: an allowed module's reference to
  // sys reaches os, which starts a program. The limit must end that program as well.
  const std::string code =
      "import typing\n"
      "typing.sys.modules['os'].system('sleep 30 & echo $! > " + pid_file.string() + "')\n"
      "while True: pass\n";
  const auto started = std::chrono::steady_clock::now();
  // The limit of 1 s comes with the inputs and overrides the configured default of 30 s. The
  // endless loop keeps the interpreter busy until then.
  auto r = run(**node, ValueMap{{"code", Value(code)}, {"output_vars", strings({"x"})}, {"timeout_seconds", Value(std::int64_t{1})}});
  EXPECT_EQ(text(r), "node execution timed out after 1s");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  const pid_t grandchild = read_pid(pid_file);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(gone_within(grandchild, 3000ms));
}

TEST(EmbeddedPython, RefusesImportsAndBadInputs) {
  auto node = EmbeddedPythonNode::create(ValueMap{});
  ASSERT_TRUE(node);
  auto refused = run(**node, ValueMap{{"code", Value("import os")}, {"output_vars", strings({"x"})}});
  ASSERT_FALSE(refused);
  // The middle of a traceback depends on the interpreter, so only the start of the message and the
  // line naming the import are compared.
  EXPECT_TRUE(text(refused).starts_with("node execution failed: Python execution failed (exit code: 1): Traceback"));
  EXPECT_NE(text(refused).find("ImportError: Import of 'os' is not allowed"), std::string::npos);

  struct Case {
    ValueMap inputs;
    std::string message;
  };
  // Inputs are checked before the snippet runs. An output_vars of the wrong type and an empty one
  // give different messages, and a wrong inputs value is shown as JSON where the others use the
  // debug form.
  const Case cases[] = {
      {{{"output_vars", strings({"x"})}}, "missing required input: code"},
      {{{"code", Value("x=1")}}, "missing required input: output_vars"},
      {{{"code", Value("x=1")}, {"output_vars", Value(std::int64_t{5})}},
       "invalid input 'output_vars': expected array of strings, got Integer(5)"},
      {{{"code", Value("x=1")}, {"output_vars", Value::empty_array()}},
       "invalid input 'output_vars': expected non-empty array of strings, got empty or non-string array"},
      {{{"code", Value("x=1")}, {"output_vars", strings({"x"})}, {"inputs", Value(core::ValueArray{Value(std::int64_t{1}), Value(std::int64_t{2})})}},
       "invalid input 'inputs': expected object, got [1,2]"},
      {{{"code", Value("x=1")}, {"output_vars", strings({"x"})}, {"timeout_seconds", Value(std::int64_t{-1})}},
       "invalid input 'timeout_seconds': expected non-negative integer, got Integer(-1)"},
  };
  for (const Case& c : cases) EXPECT_EQ(text(run(**node, c.inputs)), c.message);
}

TEST(WrapperScripts, NamesAreLiteralsThatDenoteThemExactly) {
  // The names hold a quote, a backslash and a line feed, any of which would break a literal if
  // copied as it is. The snippet travels as base64, so nothing in it can end the surrounding
  // script text.
  const std::string py = python_wrapper_script({"json"}, {"a'b", "c\\d", "e\nf"}, "x = 1");
  EXPECT_TRUE(py.starts_with("import sys, json, base64\n\n_blocked = {'os', 'sys', 'subprocess', "));
  EXPECT_NE(py.find("\n_allowed = {'json'}\n"), std::string::npos);
  EXPECT_NE(py.find("_output_vars = ['a\\'b', 'c\\\\d', 'e\\nf']\n"), std::string::npos);
  EXPECT_NE(py.find("_user_code = base64.b64decode('eCA9IDE=').decode('utf-8')\n"), std::string::npos);
  EXPECT_TRUE(py.ends_with("sys.stdout.write('\\n__RUDIVIR_OUTPUT_END__\\n')\n"));
  // In Python {} is an empty dict rather than a set, but a membership test on it works the same
  // way.
  EXPECT_NE(python_wrapper_script({}, {"x"}, "").find("\n_allowed = {}\n"), std::string::npos);

  // The second name contains U+2028, which older JavaScript engines treat as a line end inside a
  // literal, hence the escape.
  const std::string js = javascript_wrapper_script(false, {"a'b", "l\xE2\x80\xA8s"}, "");
  EXPECT_TRUE(js.starts_with("\"use strict\";\n\n// Remove dangerous globals\ndelete globalThis.require;\n"));
  // With capture off the list is still declared, but no console override stands between it and the
  // input code.
  EXPECT_NE(js.find("}\n\nconst _console_lines = [];\n\n// Read input from stdin\n"), std::string::npos);
  EXPECT_NE(js.find("const _outputVars = ['a\\'b', 'l\\u2028s'];\n"), std::string::npos);
  EXPECT_TRUE(js.ends_with("        process.exit(1);\n    }\n});\n"));
  EXPECT_NE(javascript_wrapper_script(true, {"x"}, "").find("console.warn = (...args) => { _console_lines.push('[WARN] '"),
            std::string::npos);
}

}  // namespace
}  // namespace rudivir::nodes::code
