"""A process that exits while a timed-out run's callback is still running exits cleanly."""
import os
import subprocess
import sys
import textwrap

import rudivir

SCRIPT = textwrap.dedent(
    """
    import time
    import rudivir

    registry = rudivir.NodeRegistry()

    def patient(inputs, ctx):
        while True:
            ctx.check_cancellation()
            time.sleep(0.005)

    registry.register_callback("Patient", patient, [], [])
    b = rudivir.WorkflowBuilder()
    b.add_node("Patient", "slow")
    runtime = rudivir.Runtime(registry, rudivir.RuntimeConfig())
    try:
        runtime.execute_with_opts(b.build(registry), None, rudivir.ExecuteOpts(time_limit=0.02))
    except RuntimeError as error:
        assert "timed out" in str(error), error
    """
)


def test_exit_waits_for_a_callback_left_running_by_a_time_limit():
    env = dict(os.environ)
    package_dir = os.path.dirname(os.path.dirname(rudivir.__file__))
    env["PYTHONPATH"] = package_dir + os.pathsep + env.get("PYTHONPATH", "")
    # The abort came on some exits, not all: several processes make a miss unlikely.
    for _ in range(6):
        done = subprocess.run([sys.executable, "-c", SCRIPT], env=env, capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, done.stderr
        assert "Fatal Python error" not in done.stderr
