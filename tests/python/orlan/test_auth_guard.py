"""AuthGuard: the route-guard rules made by its static methods, their reprs and
argument errors."""

import inspect

import pytest

from rudivir._rudivir import AuthGuard


@pytest.mark.parametrize("guard, expected", [
    (AuthGuard.require_auth(), "RequireAuth"),
    (AuthGuard.require_role("admin"), 'RequireRole("admin")'),
    (AuthGuard.require_permission(perm="write"), 'RequirePermission("write")'),
    (AuthGuard.require_any_role(["a", "b"]), 'RequireAnyRole(["a", "b"])'),
    (AuthGuard.require_any_role(("owner",)), 'RequireAnyRole(["owner"])'),
    (AuthGuard.require_all_permissions([]), "RequireAllPermissions([])"),
    # Quotes, backslashes and control characters are escaped; single quotes are not.
    (AuthGuard.require_role('a"b\\c'), r'RequireRole("a\"b\\c")'),
    (AuthGuard.require_permission("x\ny\t'z'"), r'''RequirePermission("x\ny\t'z'")'''),
    (AuthGuard.require_all_permissions(["r\r", "é"]), r'RequireAllPermissions(["r\r", "é"])'),
])
def test_repr(guard, expected):
    assert type(guard) is AuthGuard
    assert repr(guard) == expected


@pytest.mark.parametrize("method, name, bad", [
    ("require_role", "role", 5),
    ("require_role", "role", b"admin"),
    ("require_role", "role", None),
    ("require_permission", "perm", ["read"]),
    ("require_any_role", "roles", "admin"),  # a bare str is not a list of roles
    ("require_any_role", "roles", 3),
    ("require_any_role", "roles", ["admin", 1]),
    ("require_all_permissions", "perms", "read"),
    ("require_all_permissions", "perms", {"read": 1}),
    ("require_all_permissions", "perms", [b"read"]),
])
def test_argument_errors_name_the_argument(method, name, bad):
    with pytest.raises(TypeError) as info:
        getattr(AuthGuard, method)(bad)
    assert f"while processing '{name}'" in info.value.__notes__


def test_class_shape():
    with pytest.raises(TypeError):
        AuthGuard()
    with pytest.raises(TypeError):
        type("Sub", (AuthGuard,), {})
    assert AuthGuard.__doc__ == "Authentication guard for handlers and endpoints."
    assert AuthGuard.__module__ == "builtins"
    for method, params in [("require_auth", "()"), ("require_role", "(role)"), ("require_permission", "(perm)"),
                           ("require_any_role", "(roles)"), ("require_all_permissions", "(perms)")]:
        assert str(inspect.signature(getattr(AuthGuard, method))) == params
    # A value without equality of its own: compared and hashed by identity.
    a = AuthGuard.require_auth()
    assert a != AuthGuard.require_auth()
    assert hash(a) == hash(a)
