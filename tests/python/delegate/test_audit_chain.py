"""The delegate audit chain from Python: appends and their links, the fail-closed verdict
of an empty chain, retention past 10000 entries, content conversion through json, and the
audit-chain record's JSON form."""

import json
import threading

import pytest

from rudivir import _rudivir as r


def chain(tier="on-prem"):
    return r.DelegateAuditChain(r.DelegateChainId("delegate-spec-1.0", tier))


def entry(record):
    return record.to_dict()["entry"]


def test_empty_chain_and_identity():
    c = chain()
    assert repr(c) == 'DelegateAuditChain(spec_version="delegate-spec-1.0", tier="on-prem")'
    assert c.head_sequence() is None
    verdict = c.verify_integrity()
    assert isinstance(verdict, r.LedgerIntegrity)
    assert not verdict and verdict.status == "not_determined" and verdict.entries_checked is None
    ident = c.chain_id()
    assert isinstance(ident, r.DelegateChainId) and ident is not c.chain_id()
    assert repr(ident) == 'DelegateChainId(spec_version="delegate-spec-1.0", tier="on-prem")'
    assert repr(chain("CLOUD")) == 'DelegateAuditChain(spec_version="delegate-spec-1.0", tier="cloud")'
    with pytest.raises(TypeError) as info:
        r.DelegateAuditChain("x")
    assert info.value.__notes__ == ["while processing 'chain_id'"]
    with pytest.raises(TypeError):
        class Sub(r.DelegateAuditChain):  # noqa: F841
            pass


def test_records_link_and_sort_their_content():
    c = chain()
    first = c.record({"b": 1, "a": 2})
    assert isinstance(first, r.DelegateAuditChainRecord)
    e1 = entry(first)
    assert list(e1) == ["entry_id", "sequence", "prev_entry_hash", "entry_hash", "content", "timestamp"]
    assert e1["sequence"] == 0 and e1["prev_entry_hash"] is None
    assert list(e1["content"]["Evidence"]) == ["a", "b"]
    assert first.to_json().startswith('{"entry":{"entry_id":"')
    e2 = entry(c.record((1, 2)))
    assert e2["sequence"] == 1 and e2["prev_entry_hash"] == e1["entry_hash"]
    assert e2["content"] == {"Evidence": [1, 2]}
    assert entry(c.record({1: "x"}))["content"] == {"Evidence": {"1": "x"}}
    assert c.head_sequence() == 2
    verdict = c.verify_integrity()
    assert verdict and verdict.entries_checked == 3
    assert repr(first).startswith("DelegateAuditChainRecord(AuditChainRecord { entry: LedgerEntry { entry_id: ")
    again = r.DelegateAuditChainRecord.from_json(first.to_json())
    assert again.to_json() == first.to_json()
    assert r.DelegateAuditChainRecord.from_dict(first.to_dict()).to_dict() == first.to_dict()


def test_refused_content_appends_nothing():
    c = chain()
    with pytest.raises(r.DelegateError) as info:
        c.record(float("nan"))
    assert str(info.value).startswith("value is not JSON-serializable: ")
    with pytest.raises(TypeError):
        c.record({1, 2})
    assert c.head_sequence() is None
    with pytest.raises(ValueError) as info:
        r.DelegateAuditChainRecord.from_dict({})
    assert str(info.value).startswith("invalid DelegateAuditChainRecord dict: missing field `entry`")
    assert entry(c.record(2 ** 64 - 1))["content"] == {"Evidence": 2 ** 64 - 1}


def test_retention_keeps_the_newest_ten_thousand():
    c = chain()
    for i in range(10001):
        c.record(i)
    assert c.head_sequence() == 10000
    verdict = c.verify_integrity()
    assert verdict and verdict.entries_checked == 10000
    assert repr(verdict) == "LedgerIntegrity(status=verified, entries_checked=10000)"


def test_records_from_many_threads_share_one_sequence():
    c = chain()

    def work(n):
        for i in range(50):
            c.record({"thread": n, "i": i})

    threads = [threading.Thread(target=work, args=(n,)) for n in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert c.head_sequence() == 399 and c.verify_integrity().entries_checked == 400
    assert json.loads(c.record(None).to_json())["entry"]["sequence"] == 400


STATES = ["Proposed", "Instantiated", "PostureGraded", "Active", "Retired", "Archived"]


def state(name):
    return r.DelegateLifecycleState.from_json(json.dumps(name))


def test_lifecycle_attests_every_move_before_it():
    c = chain()
    life = r.DelegateLifecycle(c)
    assert repr(life) == "DelegateLifecycle(state=Proposed)" and c.head_sequence() is None
    ident = life.delegate_id().to_dict()
    assert life.delegate_id().to_dict() == ident and life.delegate_id() is not life.delegate_id()
    records = [life.transition(state(name)) for name in STATES[1:]]
    assert life.state().to_dict() == "Archived"
    for n, (record, src, dst) in enumerate(zip(records, STATES, STATES[1:])):
        e = entry(record)
        assert e["sequence"] == n
        assert e["content"] == {"Evidence": {"delegate_id": ident, "event": "delegate.lifecycle.transition",
                                             "from": src, "to": dst}}
    assert c.verify_integrity().entries_checked == 5
    with pytest.raises(r.DelegateLifecycleError) as info:
        life.transition(state("Archived"))
    assert str(info.value).endswith("the only legal successor of Archived is None")
    assert c.head_sequence() == 4


@pytest.mark.parametrize("start, target", [(0, 0), (0, 3), (3, 0)])
def test_illegal_moves_write_nothing(start, target):
    c = chain()
    life = r.DelegateLifecycle(c)
    for name in STATES[1:start + 1]:
        life.transition(state(name))
    before = c.head_sequence()
    with pytest.raises(r.DelegateLifecycleError) as info:
        life.transition(state(STATES[target]))
    current = STATES[start]
    assert str(info.value) == (
        f"illegal Delegate lifecycle transition {current} -> {STATES[target]}: the D3 chain is strictly linear "
        f"(no state-skipping, no backward edge); the only legal successor of {current} is "
        f"Some({STATES[start + 1]})")
    assert c.head_sequence() == before and life.state().to_dict() == current
    with pytest.raises(TypeError) as info:
        life.transition("Active")
    assert info.value.__notes__ == ["while processing 'to'"]


def test_lifecycles_share_their_chain():
    c = chain()
    a, b = r.DelegateLifecycle(c), r.DelegateLifecycle(c)
    c.record({"n": 0})
    ea, eb = entry(a.transition(state("Instantiated"))), entry(b.transition(state("Instantiated")))
    assert (ea["sequence"], eb["sequence"]) == (1, 2)
    assert ea["content"]["Evidence"]["delegate_id"] != eb["content"]["Evidence"]["delegate_id"]
    with pytest.raises(TypeError) as info:
        r.DelegateLifecycle(r.DelegateChainId("delegate-spec-1.0", "on-prem"))
    assert info.value.__notes__ == ["while processing 'audit'"]


def test_a_second_thread_during_a_transition_is_refused():
    c = chain()
    life = r.DelegateLifecycle(c)
    for i in range(3000):  # a long chain makes the append of the transition take a while
        c.record(i)
    outcomes = []
    started = threading.Event()

    def other():
        started.wait()
        for _ in range(2000):
            try:
                life.transition(state("PostureGraded"))
            except RuntimeError as e:
                outcomes.append(str(e))
                return
            except r.DelegateLifecycleError:
                pass

    t = threading.Thread(target=other)
    t.start()
    started.set()
    for _ in range(200):
        try:
            life.transition(state("Instantiated"))
        except (r.DelegateLifecycleError, RuntimeError):
            pass
        if outcomes:
            break
    t.join()
    assert outcomes and outcomes[0] in ("Already borrowed", "Already mutably borrowed")
