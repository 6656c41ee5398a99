"""run_conformance on real projects, each scenario in a fresh interpreter (the trust
root is read once per process); every anchor a full run leaves is checked with an
independent Ed25519 implementation."""

import json
import os
import subprocess
import sys
import textwrap

import nacl.signing
import pytest

from rudivir._rudivir import ConformanceReport, ConstraintEnvelope, TrustProject, run_conformance


def run_fresh(env, code):
    full_env = {k: v for k, v in os.environ.items() if not k.startswith("TRUSTDIR_")}
    full_env.update(env)
    full_env["PYTHONPATH"] = os.pathsep.join(sys.path)
    proc = subprocess.run(["/usr/bin/python3", "-c", textwrap.dedent(code)], env=full_env, capture_output=True,
                          text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])


RUN = """
    import json, os
    from rudivir._rudivir import run_conformance
    try:
        r = run_conformance(os.environ["PROJ"], os.environ.get("LEVEL", "compatible"))
        print(json.dumps({"level": r.level, "total": r.total, "passed": r.passed, "failed": r.failed,
                          "undetermined": r.undetermined, "repr": repr(r), "results": r.results()}))
    except (RuntimeError, ValueError) as e:
        print(json.dumps({"error": type(e).__name__ + ": " + str(e)}))
"""


def check_results(out):
    results = out["results"]
    assert len(results) == out["total"]
    assert all(list(r) == ["name", "passed", "verdict", "message"] for r in results)
    assert all(r["passed"] is (r["verdict"] == "passed") for r in results)
    verdicts = [r["verdict"] for r in results]
    assert (verdicts.count("passed"), verdicts.count("failed"), verdicts.count("no_basis")) == (
        out["passed"], out["failed"], out["undetermined"])
    assert len({r["name"] for r in results}) == len(results)


@pytest.fixture
def project(tmp_path):
    root = str(tmp_path / "proj")
    p = TrustProject.create(root, "demo", "ann", envelope=ConstraintEnvelope())
    with open(os.path.join(root, "keys/authority.pub")) as f:
        authority = f.read()
    return root, {"PROJ": root, "TRUSTDIR_AUTHORITY_PUBKEY": authority, "TRUSTDIR_TRUST_DIR": root}, \
        p.export_operational_key_hex()


def test_complete_run_with_the_key_and_its_anchors(project):
    root, env, key = project
    out = run_fresh(dict(env, TRUSTDIR_OPERATIONAL_KEY=key, LEVEL="complete"), RUN)
    assert out["level"] == "Complete" and out["passed"] == out["total"] == 26, out
    assert out["repr"] == "ConformanceReport(level=Complete, passed=26/26, failed=0, undetermined=0)"
    check_results(out)
    with open(os.path.join(root, "keys/public.key")) as f:
        verify_key = nacl.signing.VerifyKey(bytes.fromhex(f.read()))
    names = os.listdir(os.path.join(root, "anchors"))
    assert len(names) == 5  # three decisions, a milestone and one posture change
    for name in names:
        with open(os.path.join(root, "anchors", name)) as f:
            anchor = json.load(f)
        verify_key.verify(anchor["record_hash"].encode(), bytes.fromhex(anchor["signature"]))
    with open(os.path.join(root, "manifest.json")) as f:
        assert json.load(f)["trust_posture"] == "Autonomous"


def test_levels_keys_and_refusals(project, tmp_path):
    root, env, key = project
    default = run_fresh(dict(env, TRUSTDIR_OPERATIONAL_KEY=key), RUN)
    assert (default["level"], default["total"]) == ("Compatible", 12)
    unarmed = run_fresh(env, RUN)
    assert unarmed["level"] == "NotAchieved" and unarmed["failed"] > 0
    check_results(unarmed)
    for bad in ("Complete", " complete"):
        out = run_fresh(dict(env, LEVEL=bad), RUN)
        assert out["error"].startswith("ValueError: unknown variant"), out
    other = TrustProject.create(str(tmp_path / "other"), "o", "ann")
    foreign = run_fresh(dict(env, TRUSTDIR_OPERATIONAL_KEY=other.export_operational_key_hex()), RUN)
    assert foreign["error"].startswith("RuntimeError: key not found: the supplied operational signer does not match")
    missing = run_fresh(dict(env, PROJ=str(tmp_path / "nothing")), RUN)
    assert missing["error"].startswith("RuntimeError: ")


def test_a_project_without_an_envelope_lists_its_unchecked_tests_as_no_basis(tmp_path):
    root = str(tmp_path / "bare")
    p = TrustProject.create(root, "bare", "ann")
    with open(os.path.join(root, "keys/authority.pub")) as f:
        env = {"PROJ": root, "TRUSTDIR_AUTHORITY_PUBKEY": f.read(), "TRUSTDIR_TRUST_DIR": root,
               "TRUSTDIR_OPERATIONAL_KEY": p.export_operational_key_hex(), "LEVEL": "complete"}
    out = run_fresh(env, RUN)
    check_results(out)
    unchecked = [r for r in out["results"] if r["verdict"] == "no_basis"]
    assert [r["name"] for r in unchecked] == ["CONST-MUST-001", "CONST-SHOULD-001"]
    assert unchecked[0] == {"name": "CONST-MUST-001", "passed": False, "verdict": "no_basis",
                            "message": "UNDETERMINED - nothing to check: project has no constraint envelope; "
                                       "reflexive tightening was not exercised"}
    assert out["level"] == "NotAchieved"


def test_argument_types():
    with pytest.raises(TypeError):
        run_conformance(5)
    with pytest.raises(TypeError):
        ConformanceReport()
