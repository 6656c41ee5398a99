"""TrustProject on real directories: creation, loading under a trust root, key
binding, decisions and postures with signed anchors checked by an independent
Ed25519 implementation, and verification."""

import hashlib
import json
import os
import subprocess
import sys
import textwrap

import nacl.exceptions
import nacl.signing
import pytest

from rudivir._rudivir import ConstraintEnvelope, TrustProject


def canonical(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()


def read(path):
    with open(path, "rb") as f:
        return f.read()


def anchors(root):
    out = {}
    for name in os.listdir(os.path.join(root, "anchors")):
        with open(os.path.join(root, "anchors", name)) as f:
            a = json.load(f)
        out[a["anchor_id"]] = a
    return out


@pytest.fixture
def project(tmp_path):
    root = str(tmp_path / "proj")
    return root, TrustProject.create(root, "demo", "ann")


def test_created_files_and_signatures_check_with_an_independent_verifier(project):
    root, p = project
    assert len(read(os.path.join(root, "keys/public.key"))) == 64
    assert len(read(os.path.join(root, "genesis-authority.sig"))) == 128
    assert not os.path.exists(os.path.join(root, "keys/private.key"))
    manifest = read(os.path.join(root, "manifest.json")).decode()
    assert manifest.count("\n") == 12 and not manifest.endswith("\n")
    with open(os.path.join(root, "genesis.json")) as f:
        genesis = json.load(f)
    authority = nacl.signing.VerifyKey(bytes.fromhex(read(os.path.join(root, "keys/authority.pub")).decode()))
    authority.verify(canonical(genesis), bytes.fromhex(read(os.path.join(root, "genesis-authority.sig")).decode()))

    anchor_id = p.record_decision("use x", "fast", "architecture", confidence=0.5, alternatives=["y"])
    p.transition_posture("Autonomous", "earned")
    operational = nacl.signing.VerifyKey(bytes.fromhex(read(os.path.join(root, "keys/public.key")).decode()))
    all_anchors = anchors(root)
    for a in all_anchors.values():
        operational.verify(a["record_hash"].encode(), bytes.fromhex(a["signature"]))
    first = all_anchors[anchor_id]
    pre = {"parent_anchor_id": None, "record_hash": first["record_hash"]}
    assert anchor_id == "anc-" + hashlib.sha256(canonical(pre)).hexdigest()[:12]
    with open(os.path.join(root, "decisions", first["record_id"] + ".json")) as f:
        decision = json.load(f)
    body = {k: v for k, v in decision.items() if k != "id"}
    assert first["record_hash"] == hashlib.sha256(canonical(body)).hexdigest()
    assert decision["id"] == "dec-" + first["record_hash"][:12]
    posture = [a for a in all_anchors.values() if a["anchor_type"] == "posture_transition"][0]
    assert posture["record_id"] == "posture-Supervised-to-Autonomous"
    assert posture["anchor_id"].startswith("anc-posture-")
    assert p.posture() == "Autonomous"

    # A forged anchor signed by another key cannot move the tip; verify reports it.
    forger = nacl.signing.SigningKey.generate()
    forged = dict(first, anchor_id="anc-forged00000", parent_anchor_id=posture["anchor_id"])
    forged["signature"] = forger.sign(forged["record_hash"].encode()).signature.hex()
    with open(os.path.join(root, "anchors", "anc-forged00000.json"), "w") as f:
        json.dump(forged, f)
    report = p.verify()
    assert not report.is_valid
    assert [(i.severity, i.issue_type) for i in report.issues] == [("critical", "signature_invalid")]
    assert report.issues[0].file.endswith("anc-forged00000.json")
    with pytest.raises(nacl.exceptions.BadSignatureError):
        operational.verify(forged["record_hash"].encode(), bytes.fromhex(forged["signature"]))


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"confidentiality": "classified"}, "unknown variant `classified`"),
        ({"review_requirement": "Standard"}, "unknown variant `Standard`"),
    ],
)
def test_bad_names_raise_value_error_and_record_nothing(project, kwargs, message):
    root, p = project
    with pytest.raises(ValueError, match=message):
        p.record_decision("d", "r", "testing", **kwargs)
    assert os.listdir(os.path.join(root, "decisions")) == []


def test_argument_forms(project):
    root, p = project
    p.record_decision("d", "r", "Architecture", confidentiality="secret", review_requirement="quick")
    (name,) = os.listdir(os.path.join(root, "decisions"))
    with open(os.path.join(root, "decisions", name)) as f:
        d = json.load(f)
    assert (d["decision_type"], d["confidentiality"], d["review_requirement"]) == ("Architecture", "Secret", "quick")
    with pytest.raises(TypeError):
        p.record_decision("d", "r", "testing", alternatives="single")
    with pytest.raises(ValueError, match="invalid trust level: 'root'; expected one of"):
        p.transition_posture("root", "x")
    with pytest.raises(RuntimeError, match="^invalid posture transition from Supervised to Full$"):
        p.transition_posture("FULL", "x")
    with pytest.raises(RuntimeError, match="^I/O error: trust directory already exists: "):
        TrustProject.create(root, "demo", "ann")
    with pytest.raises(RuntimeError, match="^QORV error: organization ID must not be empty$"):
        TrustProject.create(root + "2", "", "ann")


def test_envelope_project_blocks_through_the_enforcer(tmp_path):
    env = ConstraintEnvelope()
    env.set_blocked_actions(["record_milestone"])
    p = TrustProject.create(str(tmp_path / "e"), "demo", "ann", envelope=env)
    assert len(read(str(tmp_path / "e/constraint-envelope.sig"))) == 128
    with pytest.raises(RuntimeError, match="^constraint violation: action blocked by enforcer: record_milestone$"):
        p.record_milestone("1", "m")


def run_fresh(env, code):
    """Runs `code` in a fresh interpreter: the trust root is read once per process."""
    full_env = {k: v for k, v in os.environ.items() if not k.startswith("TRUSTDIR_")}
    full_env.update(env)
    full_env["PYTHONPATH"] = os.pathsep.join(sys.path)
    proc = subprocess.run(["/usr/bin/python3", "-c", textwrap.dedent(code)], env=full_env, capture_output=True,
                          text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.strip()


def test_trust_root_scenarios_each_in_a_fresh_process(project, tmp_path):
    root, p = project
    key = p.export_operational_key_hex()
    authority = read(os.path.join(root, "keys/authority.pub")).decode()
    code = """
        import os
        from rudivir._rudivir import TrustProject
        def attempt(f):
            try:
                f(); return "ok"
            except RuntimeError as e:
                return str(e)
        q = None
        def load():
            global q
            q = TrustProject.load(os.environ["PROJ"])
        print(attempt(load))
        print(attempt(lambda: q.set_operational_key_hex(os.environ["KEY"])) if q else "-")
        print(q.export_operational_key_hex() if q else "-")
        print(attempt(lambda: q.record_decision("d", "r", "testing")) if q else "-")
    """
    base = {"PROJ": root, "KEY": key, "TRUSTDIR_AUTHORITY_PUBKEY": authority}
    exact = run_fresh(dict(base, TRUSTDIR_TRUST_DIR=root), code).splitlines()
    assert exact == ["ok", "ok", "None", "ok"]
    parent = run_fresh(dict(base, TRUSTDIR_TRUST_DIR=str(tmp_path)), code).splitlines()
    assert parent[0] == "ok" and "is not the configured trust project" in parent[1]
    slash = run_fresh(dict(base, TRUSTDIR_TRUST_DIR="/"), code).splitlines()
    assert "resolves to the filesystem root" in slash[0]
    none = run_fresh(base, code).splitlines()
    assert none[1].startswith("constraint violation: an OPERATIONAL signing key")
    assert none[3].startswith("key not found: cannot record a decision")

    key_file = tmp_path / "op.key"
    key_file.write_text(key + "\n")
    os.chmod(key_file, 0o640)
    env_code = """
        import os
        from rudivir._rudivir import TrustProject
        q = TrustProject.load(os.environ["PROJ"])
        try:
            print(q.resolve_operational_key_from_env())
        except RuntimeError as e:
            print(e)
    """
    loose = run_fresh(dict(base, TRUSTDIR_TRUST_DIR=root, TRUSTDIR_OPERATIONAL_KEY_FILE=str(key_file)), env_code)
    assert "(mode 0640); refusing to read private key material. Run: chmod 600 " + str(key_file) in loose
    os.chmod(key_file, 0o600)
    tight = run_fresh(dict(base, TRUSTDIR_TRUST_DIR=root, TRUSTDIR_OPERATIONAL_KEY_FILE=str(key_file)), env_code)
    assert tight == "True"
    assert run_fresh(dict(base, TRUSTDIR_TRUST_DIR=root), env_code) == "False"
