"""A plain-Python knowledge access check over the dict forms of the records: the
oracle of the native check in tests and its peer in the benchmark. Covers no
vacancy, time windows or bridge path lists (the generated inputs have none)."""

import random
from datetime import datetime, timezone

LEVELS = ["public", "restricted", "confidential", "secret", "top_secret"]
POSTURES = ["pseudo_agent", "supervised", "shared_planning", "continuous_insight", "delegated"]


def addr(text):
    kinds = {"D": "Department", "T": "Team", "R": "Role"}
    return {"segments": [{"node_type": kinds[p[0]], "sequence": int(p[1:])} for p in text.split("-")]}


def text_of(address):
    return "-".join(s["node_type"][0] + str(s["sequence"]) for s in address["segments"])


def segs(address):
    return [(s["node_type"][0], s["sequence"]) for s in address["segments"]]


def unit(s):
    for i in range(len(s) - 1, -1, -1):
        if s[i][0] != "R":
            return s[: i + 2] if i + 1 < len(s) else None
    return None


def prefix(a, b, proper):
    return len(a) <= len(b) and a == b[: len(a)] and not (proper and len(a) == len(b))


def team_inherits(role, owner):
    return (any(k == "T" for k, _ in role) and not any(k == "T" for k, _ in owner) and len(role) >= 2
            and len(owner) >= 2 and role[0][0] == "D" and role[1][0] == "R" and role[:2] == owner[:2])


def side(u, who):
    if prefix(u, who, False):
        return True
    wu = unit(who)
    return wu is not None and (prefix(u, wu, False) or prefix(wu, u, False))


def expired(text, now):
    return text is not None and datetime.fromisoformat(text.replace("Z", "+00:00")) < now


def can_access(role_id, item, posture, org_id, addresses, clearances, ksps, bridges, now=None):
    """(allowed, step, reason, access_path) as the native check decides them."""
    now = now or datetime.now(timezone.utc)
    if role_id not in addresses:
        return False, 0, f"role not found in compiled org: '{role_id}'", None
    if item["org_id"] != org_id:
        return False, 0, f"org mismatch: role org '{org_id}' != knowledge org '{item['org_id']}'", None
    level = LEVELS.index(item["classification"])
    if level == 0:
        return True, 1, "public knowledge is accessible org-wide", "1: public"
    clearance = clearances.get(role_id)
    if clearance is None:
        return False, 2, f"no clearance record for role '{role_id}'", None
    effective = min(LEVELS.index(clearance["max_clearance"]), POSTURES.index(posture))
    failures = []
    if clearance["vetting_status"] != "active":
        failures.append(f"clearance vetting status is {clearance['vetting_status'].upper()} (must be ACTIVE)")
    if effective < level:
        failures.append(f"insufficient clearance: effective {LEVELS[effective]} < required {item['classification']}")
    missing = sorted(set(item["compartments"]) - set(clearance["compartments"]))
    if level >= 3 and missing:
        quoted = ", ".join(f'"{m}"' for m in missing)
        failures.append(f"missing compartments for {item['classification']} access: [{quoted}]")
    if failures:
        return False, 2, "; ".join(failures), None
    role, owner = segs(addr(addresses[role_id])), segs(item["owner_address"])
    ru, ou = unit(role), unit(owner)
    if ru is not None and ru == ou:
        return True, 3, "same organizational unit", "3a: same_unit"
    if prefix(role, owner, True):
        return True, 3, "downward visibility (supervisor)", "3b: downward"
    if team_inherits(role, owner):
        return True, 3, "team inherits department knowledge", "3c: t_inherits_d"
    denial = None
    for ksp in ksps:
        if not ksp["is_active"] or expired(ksp.get("expires_at"), now):
            continue
        if LEVELS.index(ksp["max_classification"]) < level:
            continue
        if not (side(segs(ksp["source_unit_address"]), owner) and side(segs(ksp["target_unit_address"]), role)):
            continue
        code = None
        if ksp.get("shared_types") and item.get("knowledge_type") not in ksp["shared_types"]:
            code = "ksp_type_scope"
        elif ksp.get("shared_classifications") and item["classification"] not in ksp["shared_classifications"]:
            code = "ksp_classification_scope"
        elif ksp.get("min_clearance") and LEVELS.index(clearance["max_clearance"]) < LEVELS.index(ksp["min_clearance"]):
            code = "ksp_min_clearance"
        if code is None:
            return True, 3, f"knowledge share policy '{ksp['id']}' grants access", "3d: ksp"
        denial = denial or (False, 3, f"knowledge share policy '{ksp['id']}' denies access (scope: {code})", None)
    if denial:
        return denial
    for b in bridges:
        if not b["active"] or b.get("approval_status", "approved") != "approved" or expired(b.get("expires_at"), now):
            continue
        if LEVELS.index(b["max_classification"]) < level:
            continue
        a_to_b = role == segs(b["role_a_address"]) and owner == segs(b["role_b_address"])
        b_to_a = role == segs(b["role_b_address"]) and owner == segs(b["role_a_address"])
        if b["bilateral"] and (a_to_b or b_to_a):
            return True, 3, f"bilateral bridge '{b['id']}' grants access", "3e: bridge"
        if not b["bilateral"] and a_to_b:
            return True, 3, f"unilateral bridge '{b['id']}' grants access (A->B)", "3e: bridge"
    return False, 4, "no access path found — default deny", None


# ---- generated organisations ----------------------------------------------------------

def organisation(departments, teams_per_department=0, org_id="acme"):
    """An organisation definition of department heads and team leads, with the
    addresses the compiler gives them."""
    defs, addresses = [], {}
    for d in range(1, departments + 1):
        head = f"d{d}"
        addresses[head] = f"D{d}-R1"
        teams = []
        for t in range(1, teams_per_department + 1):
            lead = f"d{d}t{t}"
            addresses[lead] = f"D{d}-R1-T{t}-R1"
            teams.append({"id": f"team{d}.{t}", "name": "T", "lead_role_id": lead, "roles": [{"id": lead, "name": "L"}]})
        defs.append({"id": f"dep{d}", "name": "D", "head_role_id": head, "roles": [{"id": head, "name": "H"}],
                     "teams": teams})
    return {"org_id": org_id, "name": "Org", "departments": defs}, addresses


def item(owner, classification, compartments=(), org_id="acme", knowledge_type=None, kid="k"):
    return {"id": kid, "owner_address": addr(owner), "classification": classification,
            "compartments": sorted(set(compartments)), "org_id": org_id, "name": None,
            "created_at": "2025-01-01T00:00:00Z", "knowledge_type": knowledge_type}


def clearance(role, level="top_secret", status="active", compartments=()):
    return {"role_id": role, "max_clearance": level, "compartments": sorted(set(compartments)),
            "vetting_status": status, "granted_by": None, "nda_signed": True}


def ksp(pid, source, target, max_classification="top_secret", active=True, expires_at=None, **scope):
    return {"id": pid, "source_unit_address": addr(source), "target_unit_address": addr(target),
            "max_classification": max_classification, "is_active": active, "expires_at": expires_at,
            "created_by": None, **scope}


def bridge(bid, a, b, bilateral=False, max_classification="top_secret", active=True, expires_at=None,
           approval_status="approved"):
    return {"id": bid, "role_a_address": addr(a), "role_b_address": addr(b), "bridge_type": "Standing",
            "bilateral": bilateral, "scope": None, "expires_at": expires_at, "max_classification": max_classification,
            "active": active, "created_by": None, "approval_status": approval_status}


def random_case(rng: random.Random, addresses):
    roles = list(addresses)
    places = list(addresses.values())
    comps = ["alpha", "beta", "gamma"]
    role = rng.choice(roles + ["ghost"])
    it = item(rng.choice(places), rng.choice(LEVELS), rng.sample(comps, rng.randint(0, 2)),
              org_id=rng.choice(["acme"] * 9 + ["other"]), knowledge_type=rng.choice([None, "doc", "code"]))
    clearances = {r: clearance(r, rng.choice(LEVELS), rng.choice(["active"] * 4 + ["pending", "revoked"]),
                               rng.sample(comps, rng.randint(0, 3)))
                  for r in roles if rng.random() < 0.8}
    units = sorted({p.split("-T")[0] for p in places})
    ksps = []
    for i in range(rng.randint(0, 3)):
        scope = rng.choice([{}, {"shared_types": ["doc"]}, {"shared_classifications": ["secret"]},
                            {"min_clearance": rng.choice(LEVELS)}])
        ksps.append(ksp(f"p{i}", rng.choice(units + places), rng.choice(units + places), rng.choice(LEVELS),
                        rng.random() < 0.8, rng.choice([None, "2000-01-01T00:00:00Z"]), **scope))
    bridges = [bridge(f"b{i}", rng.choice(places), rng.choice(places), rng.random() < 0.5, rng.choice(LEVELS),
                      rng.random() < 0.8, rng.choice([None, None, "2000-01-01T00:00:00Z"]),
                      rng.choice(["approved"] * 3 + ["pending"]))
               for i in range(rng.randint(0, 3))]
    return role, it, rng.choice(POSTURES), clearances, ksps, bridges
