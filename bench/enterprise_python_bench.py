"""The access-control classes from Python against pure-Python and outside yardsticks.

RbacEvaluator.check on 100 roles in three levels (every role inherits one role of the
level above; the top level holds wildcard resources such as "ns3:*" with action "*", the
others plain grants) against a pure-Python dict-and-set check of the same model and against
npm casbin 5.51.1 `enforce` on the same model in its own node process (targets: 3x and 5x
the checks per second). AbacEvaluator.evaluate with 10 policies against a pure-Python
evaluator of the same conditions (target 2x). TokenManager.create_jwt + validate against
PyJWT encode + decode for HS256 (target 5x), RS256 and ES256 (target 1x: the signatures
dominate). Prints one line per comparison; a ratio above 1 means the engine is ahead.

    PYTHONPATH=build/python /usr/bin/python3 bench/enterprise_python_bench.py
"""

import json
import os
import subprocess
import sys
import time
import warnings

import jwt
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from python_bench_timing import rate  # noqa: E402

from rudivir import AbacEvaluator, AbacPolicy, Permission, RbacEvaluator, Role, TokenManager, User  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Level 0: r0..r9 with "ns<k>:*" / "*"; level 1: r10..r39 inherit r(i % 10); level 2:
# r40..r99 inherit r(10 + i % 30). Each role below the top also grants "doc<i>" / "read".
ROLES = []
for i in range(100):
    if i < 10:
        ROLES.append((f"r{i}", [(f"ns{i}:*", "*")], None))
    elif i < 40:
        ROLES.append((f"r{i}", [(f"doc{i}", "read")], f"r{i % 10}"))
    else:
        ROLES.append((f"r{i}", [(f"doc{i}", "read")], f"r{10 + i % 30}"))
REQUESTS = [(f"r{40 + k}", f"ns{(40 + k) % 10}:item{k}", "write") for k in range(0, 60, 7)] + \
    [(f"r{40 + k}", f"doc{40 + k}", "read") for k in range(0, 60, 11)] + \
    [(f"r{40 + k}", "ns99:item", "read") for k in range(0, 60, 13)]


def engine_rbac():
    roles = []
    for name, perms, parent in ROLES:
        role = Role(name)
        for resource, action in perms:
            role = role.with_permission(Permission(resource, action))
        if parent:
            role = role.inherits(parent)
        roles.append(role)
    evaluator = RbacEvaluator(roles)
    users = {name: User(f"u-{name}").with_role(name) for name, _, _ in ROLES}
    requests = [(users[sub], obj, act) for sub, obj, act in REQUESTS]
    check = evaluator.check

    def step():
        for user, obj, act in requests:
            check(user, obj, act)
    return step


def python_rbac():
    perms = {name: set(p) for name, p, _ in ROLES}
    parents = {name: [parent] if parent else [] for name, _, parent in ROLES}

    def matches(pattern, action, resource, requested):
        if action != "*" and action != requested:
            return False
        if pattern == "*":
            return True
        if len(pattern) >= 2 and pattern.endswith(":*"):
            prefix = pattern[:-1]
            return resource == pattern or (resource.startswith(prefix) and len(resource) > len(prefix))
        return pattern == resource

    def check(role, resource, action):
        seen, queue = {role}, [role]
        while queue:
            name = queue.pop(0)
            for pattern, act in perms.get(name, ()):
                if matches(pattern, act, resource, action):
                    return True
            for parent in parents.get(name, ()):
                if parent not in seen:
                    seen.add(parent)
                    queue.append(parent)
        return False

    def step():
        for sub, obj, act in REQUESTS:
            check(sub, obj, act)
    return step


def casbin_rate():
    lines = []
    for name, perms, parent in ROLES:
        for resource, action in perms:
            lines.append(f"p, {name}, {resource.replace(':*', ':*')}, {action}")
        if parent:
            lines.append(f"g, {name}, {parent}")
    env = dict(os.environ, RUDIVIR_TESTS_DIR=os.path.join(ROOT, "tests"))
    out = subprocess.run(["node", os.path.join(ROOT, "bench", "enterprise_python_casbin.cjs"), "\n".join(lines),
                          json.dumps(REQUESTS)], capture_output=True, text=True, env=env, check=True, timeout=120)
    return json.loads(out.stdout)["enforce_per_sec"]


ABAC = [("p%d" % i, "allow" if i % 3 else "deny", "dept", "equals", f"d{i}") for i in range(9)] + \
    [("p9", "allow", "level", "gte", 3)]


def engine_abac():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        policies = [AbacPolicy(pid, effect).with_subject_condition(attr, op, value).with_action("read")
                    for pid, effect, attr, op, value in ABAC]
        evaluator = AbacEvaluator(policies, "first_applicable")
    subject, resource, env = {"dept": "dx", "level": 5}, {"type": "doc"}, {}
    return lambda: evaluator.evaluate(subject, resource, "read", env)


def python_abac():
    ops = {"equals": lambda a, e: a == e, "gte": lambda a, e: isinstance(a, (int, float)) and a >= e}
    subject, resource, env = {"dept": "dx", "level": 5}, {"type": "doc"}, {}

    def evaluate(subject, resource, action, environment):
        for pid, effect, attr, op, value in ABAC:
            if action != "read" or attr not in subject or not ops[op](subject[attr], value):
                continue
            return {"allowed": effect == "allow", "matched_policy_id": pid,
                    "reason": f"policy '{pid}' matched with effect {effect.title()}"}
        return {"allowed": False, "matched_policy_id": None,
                "reason": "no applicable ABAC policy found, denied by default"}
    return lambda: evaluate(subject, resource, "read", env)


def pem(key):
    private = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                serialization.NoEncryption()).decode()
    public = key.public_key().public_bytes(serialization.Encoding.PEM,
                                           serialization.PublicFormat.SubjectPublicKeyInfo).decode()
    return private, public


def token_pair(algorithm):
    claims = {"subject": "user-1", "scopes": ["read", "write"]}
    if algorithm == "HS256":
        secret = "a-shared-secret-of-at-least-32-bytes!"
        manager = TokenManager({"secret": secret})
        sign_key = verify_key = secret
    else:
        key = rsa.generate_private_key(public_exponent=65537, key_size=2048) if algorithm == "RS256" else \
            ec.generate_private_key(ec.SECP256R1())
        private, public = pem(key)
        manager = TokenManager({"algorithm": algorithm, "private_key": private, "public_key": public})
        sign_key, verify_key = key, key.public_key()

    def engine():
        token = manager.create_jwt(claims)
        assert manager.validate(token["value"])["status"] == "valid"

    def pyjwt():
        now = int(time.time())
        token = jwt.encode({"sub": "user-1", "scopes": ["read", "write"], "iat": now, "exp": now + 3600,
                            "jti": "x"}, sign_key, algorithm=algorithm)
        jwt.decode(token, verify_key, algorithms=[algorithm])
    return engine, pyjwt


def report(label, ours, theirs, target, unit):
    ratio = ours / theirs
    verdict = "meets" if ratio >= target else "BELOW"
    print(f"{label}: {ours:,.0f} vs {theirs:,.0f} {unit}/s, ratio {ratio:.2f} ({verdict} target {target}x)")


def main():
    per_step = len(REQUESTS)
    ours = rate(engine_rbac()) * per_step
    report("RbacEvaluator.check vs pure Python", ours, rate(python_rbac()) * per_step, 3, "checks")
    report("RbacEvaluator.check vs casbin enforce", ours, casbin_rate(), 5, "checks")
    report("AbacEvaluator.evaluate vs pure Python", rate(engine_abac()), rate(python_abac()), 2, "decisions")
    for algorithm, target in (("HS256", 5), ("RS256", 1), ("ES256", 1)):
        engine, pyjwt = token_pair(algorithm)
        report(f"create_jwt+validate vs PyJWT {algorithm}", rate(engine), rate(pyjwt), target, "round trips")


if __name__ == "__main__":
    main()
