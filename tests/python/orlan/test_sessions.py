"""SessionStore: generic sessions with custody leases, authority sessions with projections,
and SessionConfig."""

import re
import threading
import time

import pytest

from rudivir import _rudivir
from rudivir._rudivir import (AuthorityCapacityError, AuthorityProjection, AuthorityRecordMismatchError,
                              ForgedProjectionError, ProjectionNotBoundError, SessionConfig, SessionCustodyHeldError,
                              SessionLease, SessionStore, StaleSessionError)


# ---- generic sessions --------------------------------------------------------------------


def test_ids_data_round_trip_and_merge():
    store = SessionStore()
    sid = store.create({})
    assert re.fullmatch(r"sess_[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}", sid)
    assert store.create({}) != sid
    assert store.get(sid) == {}
    other = store.create({"a": 1, "b": 2, "t": (1, 2), "nan": float("nan"), "big": 2 ** 63,
                          "nested": {"z": 1, "a": [None, True]}})
    got = store.get(other)
    assert got["t"] == "(1, 2)" and got["nan"] is None and isinstance(got["big"], float)
    assert list(got["nested"]) == ["a", "z"] and got["nested"]["a"] == [None, True]
    store.update(other, {"b": 3, "c": 4})
    got = store.get(other)
    assert (got["a"], got["b"], got["c"]) == (1, 3, 4)
    assert store.get("sess_missing") is None
    with pytest.raises(KeyError, match='session "sess_missing" not found'):
        store.update("sess_missing", {})
    with pytest.raises(TypeError):
        store.create({1: "x"})
    with pytest.raises(TypeError, match="dict"):
        store.create([("a", 1)])
    assert store.delete(other) is True and store.delete(other) is False


def test_zero_ttl_expires_at_once():
    store = SessionStore(default_ttl_secs=0)
    assert repr(store) == "SessionStore(sessions=0, default_ttl=0s)"
    first = store.create({"k": 1})
    time.sleep(0.002)
    assert store.get(first) is None
    second = store.create({})
    time.sleep(0.002)
    with pytest.raises(KeyError, match=re.escape(f'session "{second}" has expired')):
        store.update(second, {})
    third = store.create({})
    time.sleep(0.002)
    with pytest.raises(KeyError, match=re.escape(f'session "{third}" not found')):
        store.acquire_lease(third)
    lasting = SessionStore()
    keep = lasting.create({}, ttl_secs=3600)
    gone = lasting.create({}, ttl_secs=0)
    time.sleep(0.002)
    assert repr(lasting) == "SessionStore(sessions=2, default_ttl=3600s)"
    assert len(lasting) == 1 and lasting.purge_expired() == 0 and lasting.count() == 1
    assert lasting.delete(gone) is False and lasting.get(keep) == {}
    lasting.clear()
    assert len(lasting) == 0
    with pytest.raises(OverflowError):
        SessionStore(default_ttl_secs=-1)
    with pytest.raises(OverflowError):
        lasting.create({}, ttl_secs=-1)


def test_leases_rotate_and_refuse_the_stale():
    store = SessionStore()
    sid = store.create({"n": 0})
    lease = store.acquire_lease(sid)
    assert isinstance(lease, SessionLease) and lease.generation == 1 and lease.session_id == sid
    assert repr(lease) == f'SessionLease(session_id="{sid}", generation=1, secret=<redacted>)'
    with pytest.raises(SessionCustodyHeldError) as held:
        store.acquire_lease(sid)
    assert str(held.value) == (f'session "{sid}" already holds an active custody lease; present it via '
                               "`transition` or use `steal_lease` to seize custody")
    nxt = store.transition(lease, {"n": 1})
    assert nxt.generation == 2
    with pytest.raises(StaleSessionError) as stale:
        store.transition(lease, {"n": 99})
    assert str(stale.value) == f'stale session lease for session "{sid}": lease generation 1 is no longer current'
    assert store.get(sid) == {"n": 1}
    stolen = store.steal_lease(sid)
    assert stolen.generation == 3
    with pytest.raises(StaleSessionError):
        store.transition(nxt, {})
    assert store.transition(stolen, {}).generation == 4
    assert store.steal_lease(store.create({})).generation == 1
    with pytest.raises(TypeError, match="SessionLease"):
        store.transition("lease", {})
    with pytest.raises(TypeError):
        SessionLease()
    with pytest.raises(TypeError):
        type("Sub", (SessionStore,), {})


def test_one_winner_among_threads_presenting_one_lease():
    store = SessionStore()
    for _ in range(5):
        sid = store.create({})
        lease = store.acquire_lease(sid)
        barrier = threading.Barrier(8)
        outcomes = []

        def present():
            barrier.wait()
            try:
                outcomes.append(store.transition(lease, {"by": threading.get_ident()}).generation)
            except StaleSessionError:
                outcomes.append("stale")

        threads = [threading.Thread(target=present) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert sorted(outcomes, key=str) == [2] + ["stale"] * 7


# ---- authority sessions ------------------------------------------------------------------


def test_authority_lifecycle():
    store = SessionStore()
    sid, lease, generation = store.create_authority_session({"principal": "p1", "tenant": "t1"})
    assert len(sid) == 36 and [sid[i] for i in (8, 13, 18, 23)] == ["-"] * 4 and sid[14] == "4"
    assert lease.generation == 0 and generation == 0
    with pytest.raises(ProjectionNotBoundError, match=f"^no authority projection is bound to session {sid}$"):
        store.read_authority_session(sid, lease, _bound_elsewhere(store))
    gen, first = store.bind_authority_projection(sid, lease, {"b": "2", "a": "1"})
    assert gen == 0 and isinstance(first, AuthorityProjection)
    assert list(first.payload) == ["a", "b"] and first.session_id == sid and first.generation == 0
    assert repr(first) == f'AuthorityProjection(session_id="{sid}", generation=0, secret=<redacted>)'
    _, second = store.bind_authority_projection(sid, lease, {"view": "v2"})
    with pytest.raises(ForgedProjectionError) as forged:
        store.read_authority_session(sid, lease, first)
    assert str(forged.value) == (f"forged or stale authority projection for session {sid}: the presented projection "
                                 "is not the one currently bound")
    assert store.read_authority_session(sid, lease, second) == {"principal": "p1", "tenant": "t1"}
    with pytest.raises(AuthorityRecordMismatchError):
        store.transition_authority_session(sid, lease, second, {"principal": "p2"}, {}, {})
    assert store.read_authority_session(sid, lease, second) == {"principal": "p1", "tenant": "t1"}
    new_lease, new_gen, new_proj = store.transition_authority_session(
        sid, lease, second, {"tenant": "t1", "principal": "p1"}, {"principal": "p2"}, {"view": "v3"})
    assert new_gen == 1 and new_lease.generation == 1 and new_proj.generation == 1
    with pytest.raises(StaleSessionError, match=f"^stale session lease for session {sid}: lease generation 0 "):
        store.read_authority_session(sid, lease, new_proj)
    with pytest.raises(ForgedProjectionError):
        store.read_authority_session(sid, new_lease, second)
    assert store.read_authority_session(sid, new_lease, new_proj) == {"principal": "p2"}
    # Generic and authority sessions never meet.
    assert len(store) == 0
    with pytest.raises(KeyError, match=f"session \"{sid}\" not found"):
        store.transition(new_lease, {})
    generic = store.acquire_lease(store.create({}))
    with pytest.raises(TypeError, match="generic-session lease, not an authority-session lease"):
        store.read_authority_session(sid, generic, new_proj)
    with pytest.raises(KeyError, match="session not found: nope"):
        store.bind_authority_projection("nope", new_lease, {})


def _bound_elsewhere(store):
    sid, lease, _ = store.create_authority_session({})
    return store.bind_authority_projection(sid, lease, {})[1]


def test_authority_text_maps_and_expiry():
    store = SessionStore(default_ttl_secs=0)
    with pytest.raises(TypeError, match=r'^authority record / projection value for key "k" must be str$'):
        store.create_authority_session({"k": 1})
    with pytest.raises(TypeError, match="^authority record / projection keys must be str$"):
        store.create_authority_session({1: "v"})
    with pytest.raises(TypeError) as not_dict:
        store.create_authority_session([("k", "v")])
    assert not_dict.value.__notes__ == ["while processing 'record'"]
    sid, lease, _ = store.create_authority_session({})
    time.sleep(0.01)  # a TTL of 0: any inactivity at all expires it
    with pytest.raises(KeyError, match=f"session not found: {sid}"):
        store.bind_authority_projection(sid, lease, {})


def test_authority_capacity_under_threads():
    store = SessionStore()
    created, refused, errors = [], [], []
    lock = threading.Lock()

    def worker():
        for _ in range(300):
            try:
                made = store.create_authority_session({})
                with lock:
                    created.append(made[0])
            except AuthorityCapacityError as e:
                with lock:
                    refused.append(str(e))
            except Exception as e:  # pragma: no cover - reported below
                errors.append(e)

    threads = [threading.Thread(target=worker) for _ in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    assert len(created) == 4096 and len(set(created)) == 4096
    assert len(refused) == 16 * 300 - 4096
    assert refused[0] == "authority session store at capacity (4096); create refused"


# ---- SessionConfig -----------------------------------------------------------------------


def test_session_config():
    config = SessionConfig()
    assert repr(config) == "SessionConfig(cookie=orlan_session, secure=false)"
    assert config.secure is False and config.http_only is True and config.set_cookie is True
    assert (config.cookie_name, config.header_name, config.same_site) == ("orlan_session", "X-Session-Id", "Lax")
    odd = SessionConfig(cookie_name="sid", same_site="Bogus", secure=True)
    assert odd.same_site == "Bogus" and repr(odd) == "SessionConfig(cookie=sid, secure=true)"
    with pytest.raises(TypeError) as not_bool:
        SessionConfig(secure=1)
    assert not_bool.value.__notes__ == ["while processing 'secure'"]
    assert SessionConfig.__text_signature__.startswith("(cookie_name=")
    assert "SessionConfig" in _rudivir.__all__
