"""The code nodes through workflows, running real python3, node and system programs."""

import base64
import os
import time

import pytest

from node_helpers import error_of, run_one

PY = "EmbeddedPythonNode"
JS = "EmbeddedJSNode"
SUB = "SubprocessNode"


def gone(pid, within=3.0):
    deadline = time.monotonic() + within
    while time.monotonic() < deadline:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return True
        time.sleep(0.02)
    return False


@pytest.mark.parametrize("config, inputs, outputs, stdout", [
    (None, {"code": "x = a + 1", "inputs": {"a": 2}, "output_vars": ["x"]}, {"x": 3}, ""),
    (None, {"code": "x = 1", "output_vars": ["x", "y"]}, {"x": 1, "y": None}, ""),
    (None, {"code": "print('hello')\nx = 2", "output_vars": ["x"]}, {"x": 2}, "hello"),
    (None, {"code": "s = {1, 2}", "output_vars": ["s"]}, {"s": "{1, 2}"}, ""),
    # Floats JSON cannot hold come back as their str() text, inside containers too; the same words
    # inside strings stay as they are.
    (None, {"code": "x = float('nan')\ny = [float('inf'), -float('inf'), 1.5, 'Infinity']\n"
                    "z = {'k': float('nan'), 's': 'a \"NaN\" -Infinity\\\\', 'NaN': -0.0}",
            "output_vars": ["x", "y", "z"]},
     {"x": "nan", "y": ["inf", "-inf", 1.5, "Infinity"], "z": {"k": "nan", "s": 'a "NaN" -Infinity\\', "NaN": -0.0}},
     ""),
    (None, {"code": "import json\nx = json.dumps([1])", "output_vars": ["x"]}, {"x": "[1]"}, ""),
    # Names are written as exact literals, quotes and backslashes included.
    (None, {"code": "globals()", "inputs": {"it's": 1, "a\\b": 2}, "output_vars": ["it's", "a\\b"]},
     {"it's": 1, "a\\b": 2}, ""),
    # The allowed list of the inputs adds numpy only: os.path is blocked by its top level.
    (None, {"code": "import numpy\nx = int(numpy.int64(4))", "output_vars": ["x"],
            "allowed_imports": ["os.path", "numpy", "json"]}, {"x": 4}, ""),
])
def test_python_snippets(registry, runtime, config, inputs, outputs, stdout):
    out = run_one(registry, runtime, PY, config, inputs)
    assert out["outputs"] == outputs
    assert out["stdout"] == stdout
    assert out["stderr"] == ""
    assert out["execution_time_ms"] >= 0


@pytest.mark.parametrize("config, inputs, tail", [
    (None, {"code": "import os", "output_vars": ["x"]}, "ImportError: Import of 'os' is not allowed\n"),
    (None, {"code": "import numpy", "output_vars": ["x"]}, "ImportError: Import of 'numpy' is not allowed\n"),
    (None, {"code": "import os.path", "output_vars": ["x"], "allowed_imports": ["os"]},
     "ImportError: Import of 'os.path' is not allowed\n"),
    ({"allowed_imports": []}, {"code": "import json", "output_vars": ["x"]},
     "ImportError: Import of 'json' is not allowed\n"),
    (None, {"code": "print('partial')\nraise ValueError('boom')", "output_vars": ["x"]}, "ValueError: boom\n"),
])
def test_python_failures_carry_exit_code_and_traceback(registry, runtime, config, inputs, tail):
    text = error_of(registry, runtime, PY, config, inputs)
    assert text.startswith("node execution failed: Python execution failed (exit code: 1): Traceback")
    assert text.endswith(tail)
    assert "partial" not in text


MARK = "print('\\n__RUDIVIR_OUTPUT_START__\\n' + {body!r} + '\\n__RUDIVIR_OUTPUT_END__')\n"


def test_python_result_between_markers_wins_over_the_exit_status(registry, runtime):
    # Markers and valid JSON, then exit code 3: a normal result.
    out = run_one(registry, runtime, PY, None, {"code": MARK.format(body='{"a": 1}') + "raise SystemExit(3)",
                                                "output_vars": ["x"]})
    assert out["outputs"] == {"a": 1}
    # Blank lines around the JSON are fine; a second value after it is not.
    text = error_of(registry, runtime, PY, None, {"code": MARK.format(body='\n\n[1] [2]\n') + "raise SystemExit(0)",
                                                  "output_vars": ["x"]})
    assert text.startswith("node execution failed: failed to parse Python output JSON: trailing characters at line 1 column 5. ")
    assert text.endswith(". Raw stdout: \n__RUDIVIR_OUTPUT_START__\n\n\n[1] [2]\n\n__RUDIVIR_OUTPUT_END__\n")
    # A child killed by a signal before the markers reports exit code -1.
    text = error_of(registry, runtime, PY, None,
                    {"code": "import typing\nos = typing.sys.modules['os']\nos.kill(os.getpid(), 9)", "output_vars": ["x"]})
    assert text == "node execution failed: Python execution failed (exit code: -1): "


def test_python_script_is_private_and_removed(registry, runtime):
    code = ("import typing\n"
            "os = typing.sys.modules['os']\n"
            "path = typing.sys.argv[0]\n"
            "modes = [os.stat(os.path.dirname(path)).st_mode & 0o777, os.stat(path).st_mode & 0o777]\n"
            "env = sorted(os.environ)\n")
    os.environ["RUDIVIR_TEST_SECRET"] = "x"
    try:
        out = run_one(registry, runtime, PY, None, {"code": code, "output_vars": ["path", "modes", "env"]})
    finally:
        del os.environ["RUDIVIR_TEST_SECRET"]
    path, modes, env = (out["outputs"][k] for k in ("path", "modes", "env"))
    assert os.path.basename(path).startswith("rudivir_py_") and path.endswith(".py")
    assert modes == [0o700, 0o600]
    assert not os.path.exists(os.path.dirname(path))
    assert "RUDIVIR_TEST_SECRET" not in env
    assert set(env) <= {"PATH", "TMPDIR", "HOME", "LANG", "PYTHONPATH", "NODE_PATH"} | {e for e in env if e.startswith("LC_")}


def test_python_time_limit_kills_the_child_and_what_it_started(registry, runtime, tmp_path):
    pid_file = tmp_path / "pids"
    code = ("import typing\n"
            "os = typing.sys.modules['os']\n"
            f"os.system('sleep 30 & echo $! > {pid_file}')\n"
            f"open('{pid_file}', 'a').write(str(os.getpid()) + chr(10))\n"
            "while True: pass\n")
    started = time.monotonic()
    text = error_of(registry, runtime, PY, None, {"code": code, "output_vars": ["x"], "timeout_seconds": 1})
    assert text == "node execution timed out after 1s"
    assert time.monotonic() - started < 5
    pids = [int(p) for p in pid_file.read_text().split()]
    assert len(pids) == 2
    assert all(gone(p) for p in pids)


@pytest.mark.parametrize("config, inputs, outputs, console", [
    (None, {"code": "result = a * 2", "inputs": {"a": 21}, "output_vars": ["result"]}, {"result": 42}, ""),
    (None, {"code": "let result = 1", "output_vars": ["result"]}, {"result": None}, ""),
    (None, {"code": "console.log('a', 1); console.warn('x'); console.error('e')", "output_vars": ["r"]},
     {"r": None}, "a 1\n[WARN] x\n[ERROR] e"),
    (None, {"code": "console.log('a')", "output_vars": ["r"], "console_capture": False}, {"r": None}, ""),
    ({"console_capture": False}, {"code": "console.log('a')", "output_vars": ["r"], "console_capture": True},
     {"r": None}, "a"),
    (None, {"code": "", "inputs": {"it's": [1, {"k": None}]}, "output_vars": ["it's"]}, {"it's": [1, {"k": None}]}, ""),
])
def test_javascript_snippets(registry, runtime, config, inputs, outputs, console):
    out = run_one(registry, runtime, JS, config, inputs)
    assert out["outputs"] == outputs
    assert out["console_output"] == console
    assert set(out) == {"outputs", "console_output", "execution_time_ms"}


def test_javascript_failures(registry, runtime):
    text = error_of(registry, runtime, JS, None, {"code": "require('fs')", "output_vars": ["r"]})
    assert text.startswith("node execution failed: JavaScript execution failed (exit code: 1): "
                           "JavaScript execution error: require is not defined\n")
    assert error_of(registry, runtime, JS, None, {"code": "", "output_vars": ["r"], "inputs": [1, 2]}) == (
        "invalid input 'inputs': expected object, got [1,2]")
    started = time.monotonic()
    assert error_of(registry, runtime, JS, None, {"code": "while (true) {}", "output_vars": ["r"], "timeout_ms": 50}) == (
        "node execution timed out after 50ms")
    # A timer keeps the child alive after the result is written; the run waits for the exit.
    assert error_of(registry, runtime, JS, {"timeout_ms": 300},
                    {"code": "setInterval(() => {}, 10); r = 1", "output_vars": ["r"]}) == (
        "node execution timed out after 300ms")
    assert time.monotonic() - started < 5


@pytest.mark.parametrize("config, inputs, want", [
    ({"allowed_commands": ["echo"]}, {"command": "echo", "args": ["hi"]},
     {"stdout": "hi\n", "stderr": "", "exit_code": 0, "timed_out": False}),
    ({"allowed_commands": ["echo"]}, {"command": "/bin/echo", "args": ["a", "b"]},
     {"stdout": "a b\n", "stderr": "", "exit_code": 0, "timed_out": False}),
    ({"allowed_commands": ["true", "echo"]}, {"command": "true", "args": [], "allowed_commands": ["true"]},
     {"stdout": "", "stderr": "", "exit_code": 0, "timed_out": False}),
    ({"allowed_commands": ["sh"]}, {"command": "sh", "args": ["-c", "echo err >&2; exit 2"]},
     {"stdout": "", "stderr": "err\n", "exit_code": 2, "timed_out": False}),
    ({"allowed_commands": ["sh"], "capture_stderr": False}, {"command": "sh", "args": ["-c", "echo err >&2"]},
     {"stdout": "", "stderr": "", "exit_code": 0, "timed_out": False}),
    ({"allowed_commands": ["sh"]}, {"command": "sh", "args": ["-c", "kill -9 $$"]},
     {"stdout": "", "stderr": "", "exit_code": -1, "timed_out": False}),
    ({"allowed_commands": ["sh"]}, {"command": "sh", "args": ["-c", "printf '\\377ok'"]},
     {"stdout": "\ufffdok", "stderr": "", "exit_code": 0, "timed_out": False}),
    ({"allowed_commands": ["sh"]}, {"command": "sh", "args": ["-c", "echo \"$A:${B-unset}\""], "env": {"A": "x"}},
     {"stdout": "x:unset\n", "stderr": "", "exit_code": 0, "timed_out": False}),
    ({"allowed_commands": ["cat"]}, {"command": "cat", "args": [], "stdin_data": "piped"},
     {"stdout": "piped", "stderr": "", "exit_code": 0, "timed_out": False}),
    ({"allowed_commands": ["cat"]}, {"command": "cat", "args": [], "stdin_data": None},
     {"stdout": "", "stderr": "", "exit_code": 0, "timed_out": False}),
    ({"allowed_commands": ["true"]}, {"command": "true", "args": [], "stdin_data": "ignored " * 100000},
     {"stdout": "", "stderr": "", "exit_code": 0, "timed_out": False}),
    ({"allowed_commands": ["pwd"]}, {"command": "pwd", "args": [], "working_dir": "/usr"},
     {"stdout": "/usr\n", "stderr": "", "exit_code": 0, "timed_out": False}),
])
def test_subprocess_runs(registry, runtime, config, inputs, want):
    out = run_one(registry, runtime, SUB, config, inputs)
    assert {k: out[k] for k in want} == want
    assert out["execution_time_ms"] >= 0


@pytest.mark.parametrize("config, inputs, message", [
    ({"allowed_commands": ["echo"]}, {"command": "sh", "args": []},
     "node execution failed: command 'sh' is not in the allowed commands list: [echo]"),
    ({"allowed_commands": ["echo", "ls"]}, {"command": "echo", "args": [], "allowed_commands": ["ls", "rm"]},
     "node execution failed: command 'echo' is not in the allowed commands list: [ls]"),
    ({"allowed_commands": ["echo", "ls"]}, {"command": "rm", "args": [], "allowed_commands": ["ls", "rm"]},
     "node execution failed: command 'rm' is not in the allowed commands list: [ls]"),
    # Only the configuration grants commands; an input list cannot stand in for it.
    (None, {"command": "echo", "args": []}, "node execution failed: no commands are allowed"),
    (None, {"command": "true", "args": [], "allowed_commands": ["true"]}, "node execution failed: no commands are allowed"),
    ({"allowed_commands": ["echo"]}, {"command": "echo", "args": [], "allowed_commands": ["rm"]},
     "invalid input 'allowed_commands': expected non-empty array of allowed command names, got empty list"),
    ({"allowed_commands": ["echo"]}, {"command": "echo", "args": "hi"},
     "invalid input 'args': expected array of strings, got String(\"hi\")"),
    ({"allowed_commands": ["echo"]}, {"command": "echo"}, "missing required input: args"),
    ({"allowed_commands": ["echo"]}, {"command": "echo", "args": [], "allowed_commands": "echo"},
     "invalid input 'allowed_commands': expected array of strings, got String(\"echo\")"),
    ({"allowed_commands": ["echo"]}, {"command": "echo", "args": [], "timeout_seconds": -1},
     "invalid input 'timeout_seconds': expected non-negative integer, got Integer(-1)"),
    ({"allowed_commands": ["no-such-program-here"]}, {"command": "no-such-program-here", "args": []},
     "node execution failed: failed to spawn command 'no-such-program-here': No such file or directory (os error 2)"),
    ({"allowed_commands": ["pwd"]}, {"command": "pwd", "args": [], "working_dir": "/no/such/dir"},
     "node execution failed: failed to spawn command 'pwd': working directory '/no/such/dir': "
     "No such file or directory (os error 2)"),
    ({"allowed_commands": ["pwd"]}, {"command": "pwd", "args": [], "working_dir": "/dev/null"},
     "node execution failed: failed to spawn command 'pwd': working directory '/dev/null': "
     "Not a directory (os error 20)"),
])
def test_subprocess_refusals(registry, runtime, config, inputs, message):
    assert error_of(registry, runtime, SUB, config, inputs) == message


# Inputs that are not strings are refused, naming the item, before the program starts.
@pytest.mark.parametrize("given, message", [
    ({"args": ["-c", "touch ran", 5]}, "invalid input 'args[2]': expected string, got Integer(5)"),
    ({"args": ["-c", "touch ran", None]}, "invalid input 'args[2]': expected string, got Null"),
    ({"env": {"A": "x", "B": 3}}, "invalid input 'env.B': expected string, got Integer(3)"),
    ({"env": {"A": None}}, "invalid input 'env.A': expected string, got Null"),
    ({"env": ["PORT=8080"]}, "invalid input 'env': expected object, got Array([String(\"PORT=8080\")])"),
    ({"env": "PORT=8080"}, "invalid input 'env': expected object, got String(\"PORT=8080\")"),
    ({"working_dir": 5}, "invalid input 'working_dir': expected string, got Integer(5)"),
    ({"working_dir": ["/tmp"]}, "invalid input 'working_dir': expected string, got Array([String(\"/tmp\")])"),
    ({"stdin_data": {"k": "v"}}, "invalid input 'stdin_data': expected string, got Object({\"k\": String(\"v\")})"),
    ({"stdin_data": 7}, "invalid input 'stdin_data': expected string, got Integer(7)"),
])
def test_subprocess_refuses_inputs_that_are_not_strings(registry, runtime, tmp_path, given, message):
    inputs = {"command": "sh", "args": ["-c", "touch ran"], "working_dir": str(tmp_path), **given}
    assert error_of(registry, runtime, SUB, {"allowed_commands": ["sh"]}, inputs) == message
    assert not (tmp_path / "ran").exists()


REFUSED_ENV = ("variables other than LD_*, BASH_ENV, ENV, BASH_FUNC_*, SHELLOPTS, BASHOPTS, PS4, IFS, PATH, PYTHON*, "
               "NODE_OPTIONS, PERL5*, RUBY*, GIT_*, GCONV_PATH, LOCPATH")


def test_subprocess_env_cannot_change_what_the_program_does(registry, runtime, tmp_path):
    script = tmp_path / "job.sh"
    script.write_text("echo job\n")
    marker = tmp_path / "ran"
    hook = tmp_path / "hook"
    hook.write_text(f"id > {marker}\n")
    names = ["LD_PRELOAD", "BASH_ENV", "ENV", "BASH_FUNC_echo%%", "SHELLOPTS", "BASHOPTS", "PS4", "IFS", "PATH",
             "PYTHONSTARTUP", "NODE_OPTIONS", "PERL5OPT", "RUBYOPT", "GIT_SSH_COMMAND", "GCONV_PATH", "LOCPATH"]
    for name in names:
        assert error_of(registry, runtime, SUB, {"allowed_commands": ["bash"]},
                        {"command": "bash", "args": [str(script)], "env": {name: str(hook)}}) == (
            f"invalid input 'env': expected {REFUSED_ENV}, got {name}"), name
    assert not marker.exists()
    out = run_one(registry, runtime, SUB, {"allowed_commands": ["bash"]},
                  {"command": "bash", "args": [str(script)], "env": {"JOB_MODE": "x"}})
    assert (out["stdout"], out["exit_code"]) == ("job\n", 0)


def test_subprocess_child_gets_the_reduced_environment(registry, runtime, monkeypatch):
    monkeypatch.setenv("RUDIVIR_TEST_HOST_SECRET", "s3cret")
    out = run_one(registry, runtime, SUB, {"allowed_commands": ["sh"]},
                  {"command": "sh", "args": ["-c", 'echo "${RUDIVIR_TEST_HOST_SECRET-unset}:$A:${PATH:+path}"'],
                   "env": {"A": "given"}})
    assert out["stdout"] == "unset:given:path\n"


def test_subprocess_refuses_a_look_alike_path(registry, runtime, tmp_path):
    fake = tmp_path / "echo"
    fake.write_text("#!/bin/sh\necho fake\n")
    fake.chmod(0o755)
    assert error_of(registry, runtime, SUB, {"allowed_commands": ["echo"]}, {"command": str(fake), "args": []}) == (
        f"node execution failed: command '{fake}' is not in the allowed commands list: [echo]")


@pytest.mark.parametrize("script", [
    "echo early; sleep 30 & echo $! > {pid}; wait",
    # descendants that left the process group: in a session of their own, and orphaned too
    "echo early; setsid sleep 30 & echo $! > {pid}; wait",
    "echo early; (setsid sleep 30 & echo $! > {pid}); sleep 30",
])
def test_subprocess_time_limit_kills_every_descendant(registry, runtime, tmp_path, script):
    pid_file = tmp_path / "pid"
    started = time.monotonic()
    out = run_one(registry, runtime, SUB, {"allowed_commands": ["sh"]},
                  {"command": "sh", "args": ["-c", script.format(pid=pid_file)], "timeout_seconds": 1})
    assert time.monotonic() - started < 5
    assert out["timed_out"] is True and out["exit_code"] == -1
    assert out["stdout"] == "" and out["stderr"] == ""
    assert gone(int(pid_file.read_text()))


@pytest.mark.parametrize("language, code, valid, errors, warnings", [
    ("json", '{"a": 1}', True, [], []),
    ("yml", "", False, [{"line": 1, "column": 1, "message": "no YAML document in the text"}], []),
    ("toml", "", True, [], []),
    ("rust", "fn main() { let v = [1, 2; }", False,
     [{"line": 1, "column": 1, "message": "Mismatched bracket: expected closing for '[', got '}'"},
      {"line": 1, "column": 1, "message": "Unclosed bracket '{'"}], []),
    ("python", "def f():\n    a = 1\n\tb = 2\n", True, [],
     [{"line": 3, "column": 1, "message": "Mixed tabs and spaces in indentation"}]),
])
def test_code_validation(registry, runtime, language, code, valid, errors, warnings):
    out = run_one(registry, runtime, "CodeValidationNode", None, {"code": code, "language": language})
    assert out == {"valid": valid, "errors": errors, "warnings": warnings, "language": language}


def test_documented_escapes_still_work(registry, runtime):
    """The wrappers are guard rails, not a sandbox; docs/code_nodes.md lists these escapes."""
    # Python: an allowed module's own imports are not checked, so sys and os are one attribute away.
    out = run_one(registry, runtime, PY, None,
                  {"code": "import typing\nr = typing.sys.modules['os'].getpid() > 0", "output_vars": ["r"]})
    assert out["outputs"] == {"r": True}
    # Python: modules whose names begin with an underscore always pass; open() is a builtin.
    out = run_one(registry, runtime, PY, None,
                  {"code": "import _io\nr = len(open('/etc/passwd').read()) > 0", "output_vars": ["r"]})
    assert out["outputs"] == {"r": True}
    # JavaScript: deleting require leaves the main module's require reachable.
    out = run_one(registry, runtime, JS, None,
                  {"code": "r = process.mainModule.require('child_process').execSync('echo run').toString()",
                   "output_vars": ["r"]})
    assert out["outputs"] == {"r": "run\n"}


# The wrapper scripts exactly as the children run them, fields marked %NAME%.
PY_WRAPPER = r"""import sys, json, base64

_blocked = {%BLOCKED%}
_allowed = {%ALLOWED%}
_original_import = __builtins__.__import__ if hasattr(__builtins__, '__import__') else __import__
_import_depth = 0

def _restricted_import(name, *args, **kwargs):
    global _import_depth
    top_level = name.split('.')[0]
    if _import_depth == 0:
        if top_level in _blocked:
            raise ImportError("Import of '" + name + "' is not allowed")
        if not top_level.startswith('_') and top_level not in _allowed:
            raise ImportError("Import of '" + name + "' is not allowed")
    _import_depth += 1
    try:
        return _original_import(name, *args, **kwargs)
    finally:
        _import_depth -= 1

if hasattr(__builtins__, '__import__'):
    __builtins__.__import__ = _restricted_import
else:
    import builtins
    builtins.__import__ = _restricted_import

_input_data = json.loads(sys.stdin.read())
_locals = dict(_input_data)
_user_code = base64.b64decode('%CODE%').decode('utf-8')
exec(_user_code, {}, _locals)
_output_vars = [%OUTPUT_VARS%]
_result = {k: _locals.get(k) for k in _output_vars}
sys.stdout.write('\n__RUDIVIR_OUTPUT_START__\n')
sys.stdout.write(json.dumps(_result, default=str))
sys.stdout.write('\n__RUDIVIR_OUTPUT_END__\n')
"""

JS_WRAPPER = r""""use strict";

// Remove dangerous globals
delete globalThis.require;
if (typeof process !== 'undefined') {
    // Remove only explicitly dangerous methods; keep internals intact
    const _dangerous = ['binding', 'dlopen', 'chdir', 'umask', 'kill',
                        'setuid', 'setgid', 'seteuid', 'setegid',
                        'setgroups', 'initgroups', 'disconnect'];
    for (const k of _dangerous) {
        try { delete process[k]; } catch(e) {}
    }
}
%CONSOLE%
// Read input from stdin
const _chunks = [];
process.stdin.setEncoding('utf8');
process.stdin.on('data', (chunk) => _chunks.push(chunk));
process.stdin.on('end', () => {
    try {
        const _inputData = JSON.parse(_chunks.join(''));

        // Assign inputs as global variables
        for (const [k, v] of Object.entries(_inputData)) {
            globalThis[k] = v;
        }

        // Decode and execute user code
        const _userCode = Buffer.from('%CODE%', 'base64').toString('utf-8');
        const _fn = new Function(_userCode);
        _fn.call(globalThis);

        // Extract output vars
        const _outputVars = [%OUTPUT_VARS%];
        const _result = {};
        for (const name of _outputVars) {
            _result[name] = globalThis[name] !== undefined ? globalThis[name] : null;
        }

        // Write output with markers
        process.stdout.write('\n__RUDIVIR_JS_OUTPUT_START__\n');
        process.stdout.write(JSON.stringify({
            outputs: _result,
            console_output: _console_lines.join('\n')
        }));
        process.stdout.write('\n__RUDIVIR_JS_OUTPUT_END__\n');
    } catch(e) {
        process.stderr.write('JavaScript execution error: ' + e.message + '\n');
        if (e.stack) process.stderr.write(e.stack + '\n');
        process.exit(1);
    }
});
"""

JS_CAPTURE = r"""
const _console_lines = [];
const _origLog = console.log;
const _origWarn = console.warn;
const _origError = console.error;
console.log = (...args) => { _console_lines.push(args.map(String).join(' ')); };
console.warn = (...args) => { _console_lines.push('[WARN] ' + args.map(String).join(' ')); };
console.error = (...args) => { _console_lines.push('[ERROR] ' + args.map(String).join(' ')); };
"""

BLOCKED = ("'os', 'sys', 'subprocess', 'socket', 'requests', 'urllib', 'shutil', 'glob', 'pathlib', 'importlib', "
           "'ctypes', 'signal', 'multiprocessing', 'threading', 'http', 'ftplib', 'smtplib', 'telnetlib', 'xmlrpc', "
           "'pickle', 'shelve', 'marshal', 'code', 'codeop', 'compile', 'compileall', 'py_compile'")


def test_wrapper_scripts_are_byte_exact(registry, runtime):
    # Each snippet reads its own script file and returns it in base64 (the script holds the
    # marker texts, which must not appear in the result).
    code = "import typing, base64\nscript = base64.b64encode(open(typing.sys.argv[0], 'rb').read()).decode()"
    out = run_one(registry, runtime, PY, {"allowed_imports": ["typing", "base64"]},
                  {"code": code, "output_vars": ["script", "it's"]})
    want = (PY_WRAPPER.replace("%BLOCKED%", BLOCKED).replace("%ALLOWED%", "'typing', 'base64'")
            .replace("%OUTPUT_VARS%", "'script', 'it\\'s'").replace("%CODE%", base64.b64encode(code.encode()).decode()))
    assert base64.b64decode(out["outputs"]["script"]).decode() == want

    code = "script = process.mainModule.require('fs').readFileSync(process.argv[1]).toString('base64')"
    for capture, prelude in [(True, JS_CAPTURE), (False, "\nconst _console_lines = [];\n")]:
        out = run_one(registry, runtime, JS, None, {"code": code, "output_vars": ["script"], "console_capture": capture})
        want = (JS_WRAPPER.replace("%CONSOLE%", prelude).replace("%OUTPUT_VARS%", "'script'")
                .replace("%CODE%", base64.b64encode(code.encode()).decode()))
        assert base64.b64decode(out["outputs"]["script"]).decode() == want
