import threading

import pytest

from rudivir import _rudivir as r

VARIABLES = ["RUDIVIR_DATABASE_URL", "RUDIVIR_CHECKPOINT_POLICY", "RUDIVIR_IDEMPOTENCY", "RUDIVIR_WORKERS",
             "RUDIVIR_WORKER_ID", "RUDIVIR_DB_MAX_CONNECTIONS", "RUDIVIR_VISIBILITY_TIMEOUT_SECS"]


@pytest.fixture
def clean_env(monkeypatch):
    for name in VARIABLES:
        monkeypatch.delenv(name, raising=False)
    return monkeypatch


def test_full_configuration_hands_the_runtime_over_once(clean_env):
    clean_env.setenv("RUDIVIR_WORKER_ID", 'w"1')
    infra = r.configure_from_env_full(registry=r.NodeRegistry())
    assert infra.level == r.InfraLevel.in_memory() and infra.worker_id == 'w"1'
    assert repr(infra) == str(infra) == 'ConfiguredInfra(level="in_memory", worker_id="w\\"1", runtime_available=true)'
    runtime = infra.runtime
    assert isinstance(runtime, r.Runtime)
    with pytest.raises(RuntimeError, match=r"^runtime already taken from ConfiguredInfra$"):
        infra.runtime
    assert repr(infra).endswith("runtime_available=false)") and infra.level.kind == "in_memory"
    builder = r.WorkflowBuilder()
    builder.add_node("NoOpNode", "a")
    wf = builder.build(r.NodeRegistry())
    assert "results" in runtime.execute(wf)


def test_local_file_level(clean_env, tmp_path):
    clean_env.setenv("RUDIVIR_DATABASE_URL", f"sqlite://{tmp_path / 'cp.db'}")
    infra = r.configure_from_env_full(r.NodeRegistry())
    assert infra.level.kind == "local_file"


def test_configure_from_env_returns_distinct_runtimes_across_threads(clean_env):
    results, errors = [], []

    def run():
        try:
            results.append(r.configure_from_env(r.NodeRegistry()))
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    threads = [threading.Thread(target=run) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == [] and len(results) == 2 and results[0] is not results[1]
    assert all(isinstance(rt, r.Runtime) for rt in results)


@pytest.mark.parametrize("function", [r.configure_from_env, r.configure_from_env_full])
def test_registry_argument_is_checked_first(function, clean_env):
    clean_env.setenv("RUDIVIR_DATABASE_URL", "postgres://u:p@127.0.0.1:1/db")
    with pytest.raises(TypeError) as info:
        function(5)
    assert "while processing 'registry'" in getattr(info.value, "__notes__", [])


def test_unreachable_database_is_a_runtime_error_without_credentials(clean_env):
    clean_env.setenv("RUDIVIR_DATABASE_URL", "postgres://user:s3cret-pw@127.0.0.1:1/db")
    with pytest.raises(RuntimeError, match=r"^database error: ") as info:
        r.configure_from_env(r.NodeRegistry())
    assert "s3cret-pw" not in str(info.value)


def test_shared_state_level_on_postgres(clean_env):
    import os
    import subprocess
    import uuid

    base = os.environ.get("RUDIVIR_TEST_POSTGRES_URL")
    if not base:
        if os.environ.get("CI") == "true":
            pytest.fail("RUDIVIR_TEST_POSTGRES_URL is not set")
        pytest.skip("RUDIVIR_TEST_POSTGRES_URL is not set")
    schema = f"rudivir_py_cfg_{uuid.uuid4().hex[:12]}"
    subprocess.run(["psql", base, "-c", f"CREATE SCHEMA {schema}"], check=True, capture_output=True)
    try:
        sep = "&" if "?" in base else "?"
        clean_env.setenv("RUDIVIR_DATABASE_URL", f"{base}{sep}options=-csearch_path%3D{schema}")
        infra = r.configure_from_env_full(r.NodeRegistry())
        assert infra.level == r.InfraLevel.shared_state()
        clean_env.setenv("RUDIVIR_WORKERS", "2")
        assert r.configure_from_env_full(r.NodeRegistry()).level.kind == "multi_worker"
    finally:
        subprocess.run(["psql", base, "-c", f"DROP SCHEMA IF EXISTS {schema} CASCADE"], check=True,
                       capture_output=True)


@pytest.mark.parametrize(
    "target, params",
    [
        (r.configure_from_env, ["registry"]),
        (r.WorkflowTask, ["task_id", "workflow_hash", "inputs", "priority", "queue", "metadata"]),
        (r.SqlxTaskQueue, ["database_url", "worker_id", "visibility_timeout_secs"]),
        (r.EventLoopWatchdog, ["check_interval_ms", "warn_threshold_ms", "error_threshold_ms", "startup_grace_ms"]),
        (r.InProcessTaskQueue().claim, ["worker_id"]),
        (r.SqlxTaskQueue.extend_visibility, ["self", "task_id", "additional_secs"]),
    ],
)
def test_text_signatures(target, params):
    import inspect

    assert list(inspect.signature(target).parameters) == params
