"""ToolParam, ToolDef, ToolRegistry, ToolExecutor, ToolOutputConfig, PathSandbox and the
hydrator's configuration."""

import gc
import os
import pathlib
import threading

import pytest

from rudivir import _rudivir as r


def names_argument(info, name):
    return f"'{name}'" in " ".join([str(info.value)] + list(getattr(info.value, "__notes__", [])))


def echo(args):
    return args


@pytest.mark.parametrize("given,canonical", [
    ("string", "string"), ("int", "integer"), ("integer", "integer"), ("float", "number"), ("number", "number"),
    ("bool", "boolean"), ("boolean", "boolean"), ("object", "object"), ("list", "array"), ("array", "array"),
])
def test_param_types_take_their_aliases(given, canonical):
    p = r.ToolParam("q", given, required=True)
    assert p.param_type == canonical
    assert repr(p) == str(p) == f'ToolParam("q", "{canonical}", required=true)'


def test_params_and_definitions():
    assert (r.ToolParam("q").description, r.ToolParam("q").required) == (None, False)
    assert r.ToolParam("q", description="Search query").description == "Search query"
    for bad in ("String", "str", " string", 'x"y'):
        with pytest.raises(ValueError) as info:
            r.ToolParam("q", bad)
        assert str(info.value) == "unknown param type: " + '"' + bad.replace('"', '\\"') + '"'
    tool = r.ToolDef("echo", "Echo input", echo)
    assert (tool.name, tool.description, tool.param_count, repr(tool)) == ("echo", "Echo input", 0,
                                                                            'ToolDef("echo", params=0)')
    assert r.ToolDef("t", "d", echo, None).param_count == r.ToolDef("t", "d", echo, []).param_count == 0
    assert r.ToolDef("t", "d", echo, (r.ToolParam("a"),)).param_count == 1
    assert repr(r.ToolDef("", "", 42)) == 'ToolDef("", params=0)'
    assert repr(r.ToolDef('say "hi"\n', "d", echo)) == 'ToolDef("say \\"hi\\"\\n", params=0)'
    for params, text in [("query", "Can't extract `str` to `Vec`"), ([r.ToolParam("a"), "b"], None), (7, None)]:
        with pytest.raises(TypeError) as info:
            r.ToolDef("t", "d", echo, params)
        assert names_argument(info, "params")
        if text:
            assert text in str(info.value)
    schema = r.ToolDef("search", "Search", echo, [r.ToolParam("query", "string", "Query", True)]).to_openai_schema()
    assert schema["function"]["parameters"]["required"] == ["query"]
    assert r.ToolDef("search", "Search", echo).to_anthropic_schema()["name"] == "search"


def test_registry_replaces_by_name():
    registry = r.ToolRegistry()
    assert repr(registry) == "ToolRegistry(count=0)"
    registry.register(r.ToolDef("echo", "first", echo))
    registry.register(r.ToolDef("echo", "second", echo))
    registry.register(r.ToolDef("add", "adds", echo))
    assert (registry.count(), sorted(registry.list_tools()), str(registry)) == (2, ["add", "echo"],
                                                                                "ToolRegistry(count=2)")
    assert registry.get("echo").description == "second" and registry.get("missing") is None
    with pytest.raises(TypeError) as info:
        registry.register("echo")
    assert names_argument(info, "tool")


def test_executor_runs_a_snapshot_of_the_registry():
    calls = []

    def add(args):
        calls.append(threading.current_thread().name)
        return {"sum": args["a"] + args["b"]}

    def broken(args):
        raise KeyError("nope")

    registry = r.ToolRegistry()
    registry.register(r.ToolDef("add", "adds", add))
    registry.register(r.ToolDef("broken", "fails", broken))
    executor = r.ToolExecutor(registry)
    registry.register(r.ToolDef("late", "registered afterwards", echo))
    assert repr(executor) == str(executor) == "ToolExecutor()"
    requests = [r.ToolCallRequest("c1", "add", {"a": 1, "b": 2}), r.ToolCallRequest("c2", "broken", {}),
                r.ToolCallRequest("c3", "late", {})]
    for run in (executor.execute, executor.execute_parallel):
        results = run(requests)
        assert [(x.call_id, x.is_error) for x in results] == [("c1", False), ("c2", True), ("c3", True)]
        assert results[0].content == {"sum": 3}
        assert results[1].content == "tool execution error: Python callback raised: 'nope'"
    assert calls  # the handler ran
    assert r.ToolExecutor(registry, None, None).execute([]) == []
    # The handlers live as long as a copy of their tool does, and go with the last one.
    del registry, executor
    gc.collect()


def test_executor_argument_checks():
    registry = r.ToolRegistry()
    with pytest.raises(TypeError) as info:
        r.ToolExecutor(object())
    assert names_argument(info, "registry")
    with pytest.raises(TypeError) as info:
        r.ToolExecutor(registry, governance="x", role_address="D1-R1")
    assert names_argument(info, "governance")
    with pytest.raises(ValueError, match=r"^governance and role_address must be provided together \(or both omitted\)$"):
        r.ToolExecutor(registry, role_address="D1-R1")
    with pytest.raises(TypeError) as info:
        r.ToolExecutor(registry, role_address=5)
    assert names_argument(info, "role_address")
    with pytest.raises(TypeError) as info:
        r.ToolExecutor(registry).execute(["call"])
    assert names_argument(info, "calls")


def test_output_config():
    assert repr(r.ToolOutputConfig()) == "ToolOutputConfig(max_output_bytes=10000, wrap_delimiters=true)"
    cfg = r.ToolOutputConfig(wrap_delimiters=False)
    assert (repr(cfg), cfg.max_output_bytes, cfg.wrap_delimiters) == (
        "ToolOutputConfig(max_output_bytes=10000, wrap_delimiters=false)", 10000, False)
    assert cfg.process("file_read", "call-1", "some file contents") == "some file contents"
    wrapped = r.ToolOutputConfig(max_output_bytes=5000).process("file_read", "call-1", "x")
    assert wrapped.startswith('<tool_output source="file_read" tool_call_id="call-1">') and "</tool_output>" in wrapped
    with pytest.raises(OverflowError):
        r.ToolOutputConfig(-1)


def test_sandbox_root_resolution(tmp_path, monkeypatch):
    real = tmp_path / "real"
    (real / "src").mkdir(parents=True)
    (tmp_path / "link").symlink_to(real)
    for given in (str(tmp_path / "link"), str(tmp_path / "link") + "/", str(real / "src" / "..")):
        box = r.PathSandbox(given)
        assert box.project_root == str(real.resolve())
        assert repr(box) == str(box) == f"PathSandbox('{real.resolve()}')"
    monkeypatch.chdir(real)
    assert r.PathSandbox(".").project_root == str(real.resolve())
    for root in ("/definitely/missing", ""):
        with pytest.raises(RuntimeError) as info:
            r.PathSandbox(root)
        assert str(info.value).startswith(f"sandbox creation failed: path resolution failed: {root}: ")
        assert "No such file or directory" in str(info.value)
    with pytest.raises(TypeError) as info:
        r.PathSandbox(pathlib.Path("/tmp"))
    assert names_argument(info, "project_root")


def test_sandbox_refuses_keys_behind_a_linked_home(tmp_path, monkeypatch):
    # HOME is a link; its .ssh links to a folder elsewhere.
    (tmp_path / "realhome").mkdir()
    (tmp_path / "keys").mkdir()
    (tmp_path / "keys" / "id_ed25519").write_text("secret")
    (tmp_path / "realhome" / "notes.txt").write_text("ok")
    (tmp_path / "realhome" / ".ssh").symlink_to(tmp_path / "keys")
    (tmp_path / "home").symlink_to(tmp_path / "realhome")
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    box = r.PathSandbox(str(tmp_path))
    for secret in ("home/.ssh/id_ed25519", "realhome/.ssh/id_ed25519", "keys/id_ed25519"):
        with pytest.raises(PermissionError, match="^access denied: "):
            box.validate(str(tmp_path / secret))
    assert box.validate(str(tmp_path / "home" / "notes.txt")) == str(tmp_path.resolve() / "realhome" / "notes.txt")
    monkeypatch.chdir(tmp_path / "realhome")
    assert box.validate("notes.txt") == str(tmp_path.resolve() / "realhome" / "notes.txt")  # from the working dir
    assert box.validate(str(tmp_path / "realhome" / "new.txt")) == str(tmp_path.resolve() / "realhome" / "new.txt")
    with pytest.raises(PermissionError, match="resolves outside project root"):
        box.validate("/etc/hostname" if os.path.exists("/etc/hostname") else "/")
    with pytest.raises(RuntimeError, match="^path resolution failed: "):
        box.validate(str(tmp_path / "nowhere" / "missing.txt"))
    with pytest.raises(RuntimeError, match="^path resolution failed: no filename: "):
        box.validate(str(tmp_path / "realhome" / "notes.txt" / ".."))
    # HOME changed afterwards does not change an existing sandbox.
    monkeypatch.setenv("HOME", "/nowhere")
    with pytest.raises(PermissionError):
        box.validate(str(tmp_path / "keys" / "id_ed25519"))


def test_hydrator_config():
    cfg = r.ToolHydratorConfig()
    assert (cfg.always_active, cfg.max_hydrated, cfg.auto_include_search_tool) == (set(), 50, True)
    assert repr(cfg) == "ToolHydratorConfig(always_active=0, max_hydrated=50, auto_search=true)"
    cfg = r.ToolHydratorConfig(always_active={"read_file", "execute_code"}, max_hydrated=20)
    assert str(cfg) == "ToolHydratorConfig(always_active=2, max_hydrated=20, auto_search=true)"
    names = cfg.always_active
    names.add("more")
    assert cfg.always_active == {"read_file", "execute_code"}
    assert r.ToolHydratorConfig(max_hydrated=0, auto_include_search_tool=False).max_hydrated == 0
    for bad in (["a"], frozenset({"a"}), ("a",)):
        with pytest.raises(TypeError) as info:
            r.ToolHydratorConfig(always_active=bad)
        assert names_argument(info, "always_active")
    with pytest.raises(TypeError) as info:
        r.ToolHydratorConfig(always_active={"a", 1})
    assert not names_argument(info, "always_active")
    with pytest.raises(OverflowError):
        r.ToolHydratorConfig(max_hydrated=-1)
    with pytest.raises(TypeError):
        r.ToolSearchResult()


def test_hydrator_searches_hydrates_and_prints():
    import _rudivir_testhooks as hooks

    registry = r.ToolRegistry()
    for name, description in [("db_query", "Run a database query"), ("db_schema", "Describe the database schema"),
                              ("read_file", "Read a file from disk"), ("send_mail", "Send an email")]:
        registry.register(r.ToolDef(name, description, echo))
    hydrator = hooks.make_tool_hydrator(registry, r.ToolHydratorConfig(always_active={"read_file"}, max_hydrated=1))
    assert type(hydrator) is r.ToolHydrator
    assert repr(hydrator) == "ToolHydrator(active=2, total=5)"  # read_file and the search meta-tool
    hits = hydrator.search("database query")
    assert [h.name for h in hits] == ["db_query", "db_schema"] and hits[0].relevance > hits[1].relevance
    assert hits[0].description == "Run a database query"
    assert repr(hits[0]) == f'ToolSearchResult(name="db_query", relevance={hits[0].relevance:.3f})'
    assert len(hydrator.search("database", limit=1)) == 1
    hydrator.hydrate([h.name for h in hits] + ["unknown"])
    assert (hydrator.active_tool_count, hydrator.total_tool_count) == (3, 5)  # the older hit was evicted
    hydrator.hydrate([])
    hydrator.dehydrate()
    assert hydrator.active_tool_count == 2
    with pytest.raises(TypeError) as info:
        hydrator.hydrate("db_query")
    assert names_argument(info, "tool_names")
    with pytest.raises(OverflowError):
        hydrator.search("x", -1)
    with pytest.raises(TypeError):
        r.ToolHydrator()
    assert "_tool_hydrator_capi" not in r.__all__


def test_executor_shared_by_threads_while_tools_go_away():
    registry = r.ToolRegistry()
    registry.register(r.ToolDef("double", "doubles", lambda args: args["n"] * 2))
    executor = r.ToolExecutor(registry)
    del registry  # the executor's snapshot keeps the handler alive
    errors = []

    def worker(k):
        try:
            for i in range(50):
                calls = [r.ToolCallRequest(f"c{j}", "double", {"n": j + k}) for j in range(4)]
                out = executor.execute_parallel(calls) if i % 2 else executor.execute(calls)
                assert [x.content for x in out] == [2 * (j + k) for j in range(4)]
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    del executor
    gc.collect()
