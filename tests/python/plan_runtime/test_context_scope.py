"""ContextScope, ScopeProjection and MergeResult."""

import itertools
import os
import threading
import uuid

import pytest

from rudivir._rudivir import ContextScope, MergeResult, ScopeProjection

OWNER = str(uuid.uuid4())


def child_of(parent, allow=("**",), deny=None, write=None):
    return parent.create_child(str(uuid.uuid4()), ScopeProjection(list(allow), deny), write)


def test_projection_permits():
    p = ScopeProjection(["user.*"], ["user.password"])
    assert [p.permits(k) for k in ("user.name", "user.password", "config.debug", "user.a.b", "user.", "user")] == [
        True, False, False, True, True, False]
    u = ScopeProjection.unrestricted()
    assert (u.allow_patterns, u.deny_patterns) == (["**"], [])
    assert u.permits("") and u.permits("a/b.c")
    empty = ScopeProjection([])
    assert not empty.permits("a")
    assert empty.is_subset_of(ScopeProjection(["x"]))
    assert repr(ScopeProjection(['a"b', "c\\d"], ["e"])) == 'ScopeProjection(allow=["a\\"b", "c\\\\d"], deny=["e"])'


@pytest.mark.parametrize(
    "child, parent_allow, parent_deny, expected",
    [
        (["user.name"], ["user.*"], None, True),
        (["user.a*"], ["user.*"], None, True),
        (["u*"], ["user.*"], None, False),
        (["**"], ["user.*"], None, False),
        (["secret.x"], ["**"], ["secret.*"], True),
        (["a"], [], None, False),
    ],
)
def test_is_subset_of(child, parent_allow, parent_deny, expected):
    assert ScopeProjection(child).is_subset_of(ScopeProjection(parent_allow, parent_deny)) is expected


def test_invalid_patterns():
    # The message names the first pattern that fails, allow patterns first, and nothing else.
    cases = ((["[abc"], None, "[abc"), (["ok"], ["[abc"], "[abc"), (["{a,b"], None, "{a,b"),
             (["[x", "{y"], ["[z"], "[x"), (["ok"], ["a}", "[b"], "a}"), (["tail\\"], None, "tail\\"),
             (["{a,{b}}"], None, "{a,{b}}"))
    for allow, deny, pattern in cases:
        with pytest.raises(ValueError) as info:
            ScopeProjection(allow, deny)
        assert str(info.value) == "invalid glob pattern: " + pattern
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
        ScopeProjection("user.*")
    with pytest.raises(TypeError):
        ScopeProjection(["a"], [1])


def test_projection_against_wcmatch():
    if os.environ.get("CI") != "true":
        wcmatch = pytest.importorskip("wcmatch.fnmatch")
    else:
        import wcmatch.fnmatch as wcmatch
    flags = wcmatch.BRACE | wcmatch.DOTMATCH
    patterns = ["user.*", "*.secret", "a?c", "[abc]x", "[!abc]x", "[a-c]*", "{foo,bar}.*", "log/*/err",
                r"\*lit", "x*y*z", "*", "?", "a{b,c}d", "[0-9][0-9]"]
    keys = ["user.name", "user.", "user", "x.secret", ".secret", "abc", "a/c", "ax", "dx", "bz", "foo.1",
            "bar.", "baz.1", "log/a/err", "log/a/b/err", "*lit", "xlit", "xyz", "x1y2z", "a", "abd", "acd",
            "12", "1a", "USER.name"]
    # The empty key is left out: wcmatch matches no empty file name.
    for pattern, key in itertools.product(patterns, keys):
        ours = ScopeProjection([pattern]).permits(key)
        assert ours == wcmatch.fnmatch(key, pattern, flags=flags), (pattern, key)


def test_reads_fall_through_and_writes_stay_local():
    root = ContextScope.root(OWNER.upper())
    assert root.owner_id == OWNER
    root.set("before", 1)
    child = child_of(root)
    root.set("after", 2)
    assert child.get("before") == 1 and child.get("after") is None
    child.set("before", "mine")
    assert (child.get("before"), root.get("before")) == ("mine", 1)
    assert child.remove("before") is True and child.get("before") == 1
    assert child.remove("before") is False and child.get("before") == 1
    child.set("z", {"b": 1, "a": (1, 2)})
    child.set("flag", True)
    assert list(child.get("z")) == ["a", "b"] and child.get("z")["a"] == "(1, 2)"
    assert child.get("flag") is True
    assert child.visible_keys() == ["before", "flag", "z"]
    assert child.snapshot() == {"before": 1, "flag": True, "z": {"a": "(1, 2)", "b": 1}}
    assert repr(child) == f"ContextScope(id={child.scope_id}, keys=3)"
    with pytest.raises(TypeError):
        ContextScope()


def test_projections_filter_reads_and_writes():
    root = ContextScope.root(OWNER)
    root.set("user.name", "n")
    root.set("user.password", "p")
    root.set("config", 1)
    child = child_of(root, ["user.*"], ["user.password"])
    assert child.visible_keys() == ["user.name"]
    assert child.get("user.password") is None and child.get("config") is None
    with pytest.raises(ValueError, match=r"^write projection denied key: config$"):
        child.set("config", 2)
    with pytest.raises(ValueError, match=r"^projection not subset of parent$"):
        child.create_child(str(uuid.uuid4()), ScopeProjection(["**"]))
    with pytest.raises(ValueError, match=r"^invalid UUID: "):
        root.create_child("nope", ScopeProjection(["**"]))


def test_merge():
    parent = ContextScope.root(OWNER)
    child = child_of(parent)
    parent.set("k", 1)
    child.set("k", 2)
    child.set("other", 3)
    result = parent.merge_child_results(child)
    assert (parent.get("k"), sorted(result.merged_keys), result.skipped_keys, result.conflict_count) == (
        2, ["k", "other"], [], 1)
    assert repr(result) == "MergeResult(merged=2, skipped=0, conflicts=1)"
    assert parent.merge_child_results(child).conflict_count == 2  # a second merge recounts
    # Skipped keys appear one level up: the middle scope's write projection refuses what it merged.
    middle = child_of(parent, ["**"], None, ScopeProjection(["a.*"]))
    grandchild = middle.create_child(str(uuid.uuid4()), ScopeProjection(["**"]))
    grandchild.set("a.x", 1)
    grandchild.set("b.y", 2)
    middle.merge_child_results(grandchild)
    up = parent.merge_child_results(middle)
    assert (up.merged_keys, up.skipped_keys) == (["a.x"], ["b.y"])
    with pytest.raises(ValueError) as info:
        parent.merge_child_results(grandchild)
    assert str(info.value) == (f"scope is not a child: expected parent {parent.scope_id}, "
                               f"got Some({middle.scope_id})")
    with pytest.raises(ValueError, match=r"got None$"):
        parent.merge_child_results(ContextScope.root(OWNER))
    with pytest.raises(RuntimeError, match=r"^Already mutably borrowed$"):
        parent.merge_child_results(parent)
    with pytest.raises(TypeError):
        MergeResult()


def test_parent_read_while_children_merge():
    parent = ContextScope.root(OWNER)
    parent.set("seed", 0)
    children = [child_of(parent) for _ in range(8)]
    for i, c in enumerate(children):
        c.set(f"k{i}", i)
    errors = []

    def merge(c):
        for _ in range(50):
            try:
                parent.merge_child_results(c)
                parent.get("seed")
                parent.visible_keys()
            except RuntimeError as e:  # an overlapping call is refused, never torn
                assert str(e) in ("Already borrowed", "Already mutably borrowed")
            except Exception as e:  # noqa: BLE001
                errors.append(e)

    threads = [threading.Thread(target=merge, args=(c,)) for c in children]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    assert parent.get("seed") == 0
