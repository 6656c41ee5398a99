"""Whom the audit layer records as the actor of a served request: the identity an
authentication plugin verified, with the client's own x-user-id kept apart as the claimed
actor; without a plugin, the header as before."""

import logging

import pytest
from app_serving import Served, new_app, wait_for

from rudivir._rudivir import (ApiKeyConfig, AuditMiddlewareConfig, EntAuthConfig, EnterpriseMiddlewareConfig,
                              JwtConfig, MiddlewareConfig, OrlanAuthPlugin, RbacConfig)

AUDIT_LOGGER = "rudivir_orlan.middleware.audit_mw"
SECRET = "an-audit-test-secret-of-32-bytes!!"


def audited(app, plugin=None):
    audit = AuditMiddlewareConfig(enabled=True, log_reads=True, log_writes=True)
    app.set_middleware(MiddlewareConfig().with_enterprise(
        EnterpriseMiddlewareConfig(auth=EntAuthConfig(required=False), audit=audit)))
    if plugin is not None:
        app.with_auth(plugin)
    app.handler("echo", lambda d: d)
    app.handler("admin", lambda d: d)


def audit_records(served, caplog, headers, path="/api/echo"):
    caplog.clear()
    r = served.client.post(path, json={}, headers=headers)
    assert wait_for(lambda: any(rec.name == AUDIT_LOGGER for rec in caplog.records))
    [record] = [rec for rec in caplog.records if rec.name == AUDIT_LOGGER]
    return r.status_code, getattr(record, "audit.actor"), getattr(record, "audit.claimed_actor", None)


def test_verified_identity_is_the_actor(caplog):
    caplog.set_level(logging.INFO, logger=AUDIT_LOGGER)
    jwt = JwtConfig(secret=SECRET)
    rbac = RbacConfig(roles={"admin": ["admin:call", "echo:call"], "user": ["echo:call"]},
                      route_permissions={"POST /api/admin": "admin:call", "POST /api/echo": "echo:call"})
    app = new_app(enable_mcp=False)
    audited(app, OrlanAuthPlugin(jwt=jwt, rbac=rbac))
    served = Served(app)
    try:
        alice = {"authorization": "Bearer " + jwt.create_jwt({"sub": "alice", "role": "user"})}
        cases = [
            # A token's subject is the actor, whatever the client claims.
            (dict(alice, **{"x-user-id": "mallory"}), (200, "alice", "mallory")),
            (alice, (200, "alice", None)),
            # Refused before anyone was verified.
            ({"x-user-id": "mallory"}, (401, "anonymous", "mallory")),
            ({"authorization": "Bearer not-a-token", "x-user-id": "alice"}, (401, "anonymous", "alice")),
        ]
        for headers, expected in cases:
            assert audit_records(served, caplog, headers) == expected, headers
        # Verified, then refused by the route's permission: still the verified caller.
        assert audit_records(served, caplog, dict(alice, **{"x-user-id": "root"}), "/api/admin") == (
            403, "alice", "root")
    finally:
        served.stop()


def test_api_key_identity_is_the_actor(caplog):
    caplog.set_level(logging.INFO, logger=AUDIT_LOGGER)
    app = new_app(enable_mcp=False)
    audited(app, OrlanAuthPlugin(api_key=ApiKeyConfig(["ci-bot-key-0001"])))
    served = Served(app)
    try:
        assert audit_records(served, caplog, {"x-api-key": "ci-bot-key-0001", "x-user-id": "admin"}) == (
            200, "ci-bot-k", "admin")
        assert audit_records(served, caplog, {"x-api-key": "wrong", "x-user-id": "admin"}) == (
            403, "anonymous", "admin")
    finally:
        served.stop()


@pytest.mark.parametrize("headers, actor", [({"x-user-id": "mallory"}, "mallory"), ({}, "anonymous"),
                                            ({"x-user-id": "caf\u00e9"}, "anonymous")])
def test_without_authentication_the_header_names_the_actor(caplog, headers, actor):
    caplog.set_level(logging.INFO, logger=AUDIT_LOGGER)
    app = new_app(enable_mcp=False)
    audited(app)
    served = Served(app)
    try:
        encoded = {k: v.encode() for k, v in headers.items()}
        assert audit_records(served, caplog, encoded) == (200, actor, None)
    finally:
        served.stop()
