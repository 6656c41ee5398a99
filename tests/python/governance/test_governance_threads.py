"""Eight Python threads sharing one engine: verdicts, clearance grants and vacancy
designations interleave, and every thread sees one consistent engine state."""
import json
import threading

from orgs import ACME, envelope, role_envelope
from rudivir import _rudivir as r


def test_eight_threads_on_one_engine():
    engine = r.ZelkGovernanceEngine(ACME)
    engine.set_role_envelope(json.dumps(role_envelope(env=envelope(["read"]))))
    expected = engine.verify_action("D1-R1", "read")
    barrier = threading.Barrier(8)
    failures = []

    def work(index):
        try:
            barrier.wait()
            for round_ in range(200):
                v = engine.verify_action("D1-R1", "read")
                assert (v.zone, v.reason) == (expected.zone, expected.reason)
                engine.grant_clearance("engineer", ["public", "secret"][round_ % 2])
                if index % 2:
                    engine.set_vacancy_designation("D1-R1-R3", "engineer", "head")
                    assert engine.is_role_vacant("D1-R1-R3") in (False, True)
                else:
                    engine.remove_vacancy_designation("D1-R1-R3")
                designation = engine.get_vacancy_designation("D1-R1-R3")
                assert designation is None or designation.acting_occupant == "engineer"
                ctx = engine.get_context("D1-R1-R2", "delegated")
                assert ctx.has_clearance_for("public")
        except Exception as error:  # noqa: BLE001 - reported below
            failures.append(error)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
    engine.remove_vacancy_designation("D1-R1-R3")
    assert engine.is_role_vacant("D1-R1-R3") is True
    assert engine.list_roles()[0].address == "D1-R1"
