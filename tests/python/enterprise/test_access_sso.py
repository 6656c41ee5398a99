"""SSOProvider from Python: configuration, login URLs, callbacks with pre-fetched tokens
minted by PyJWT, session dicts and the awaitables."""

import asyncio
import base64
import hashlib
import json
import threading
import time
import urllib.parse

import jwt
import pytest

from rudivir._rudivir import SSOProvider

SECRET = "a-client-secret-of-thirty-two-bytes!"
ISSUER = "https://idp.example"
DISCOVERY = {"issuer": ISSUER, "authorization_endpoint": f"{ISSUER}/authorize",
             "token_endpoint": f"{ISSUER}/token", "jwks_uri": f"{ISSUER}/jwks"}
CERT = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"
B64URL = set("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_")


def oidc_config(**changes):
    config = {"protocol": "oidc", "provider_name": "corp", "client_id": "client-1", "client_secret": SECRET,
              "redirect_uri": "https://app.example/cb", "issuer": ISSUER,
              "attribute_mapping": {"user_id": "sub", "email": "email"}}
    config.update(changes)
    return config


def saml_config(**changes):
    config = {"protocol": "SAML", "provider_name": "corp-saml", "client_id": "sp-1",
              "redirect_uri": "https://app.example/acs", "metadata_url": "https://idp.example/sso",
              "idp_certificate_pem": CERT, "attribute_mapping": {"user_id": "uid", "email": "mail"}}
    config.update(changes)
    return config


def provider():
    p = SSOProvider(oidc_config())
    p.set_oidc_discovery(DISCOVERY)
    return p


def token_response(state, nonce=None, **claims):
    now = int(time.time())
    body = {"iss": ISSUER, "sub": "user-7", "aud": "client-1", "exp": now + 600, "iat": now,
            "email": "u@example.com", **claims}
    if nonce:
        body["nonce"] = nonce
    return json.dumps({"id_token": jwt.encode(body, SECRET, algorithm="HS256"), "access_token": "access-1",
                       "token_type": "Bearer", "expires_in": 300, "state": state})


def query(url):
    return dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(url).query))


@pytest.mark.parametrize(
    "changes, error, message",
    [
        ({"protocol": "LDAP"}, ValueError, "SSO configuration error: unknown SSO protocol: ldap (expected 'saml2', "
                                           "'saml', 'oidc', or 'openid_connect')"),
        ({"client_secret": None}, TypeError, None),
        ({"scopes": "openid"}, TypeError, None),
        ({"redirect_uri": "http://app.example/cb"}, ValueError,
         "SSOProvider configuration error: SSO configuration error: redirect_uri must use HTTPS (or "
         "http://localhost for development): http://app.example/cb"),
        ({"attribute_mapping": {"user_id": "", "email": "e"}}, ValueError,
         "SSOProvider configuration error: SSO configuration error: attribute_mapping.user_id must not be empty"),
        ({"attribute_mapping": []}, TypeError, "attribute_mapping must be a dict"),
        ({"attribute_mapping": {"user_id": "s", "email": "e", "custom": []}}, TypeError,
         "attribute_mapping.custom must be a dict"),
    ],
)
def test_config_refusals(changes, error, message):
    with pytest.raises(error) as caught:
        SSOProvider(oidc_config(**changes))
    if message:
        assert caught.value.args[0] == message


def test_missing_keys_in_reading_order():
    config = oidc_config()
    del config["client_id"], config["attribute_mapping"]
    with pytest.raises(KeyError) as caught:
        SSOProvider(config)
    assert caught.value.args == ("config dict missing 'client_id'",)
    no_secret = oidc_config()
    del no_secret["client_secret"]
    with pytest.raises(ValueError, match="client_secret is required for OIDC protocol$"):
        SSOProvider(no_secret)
    with pytest.raises(ValueError, match=r"idp_certificate_pem is required for SAML2 protocol"):
        SSOProvider(saml_config(idp_certificate_pem="   "))
    no_metadata = saml_config(idp_certificate_pem="   ")
    del no_metadata["metadata_url"]
    with pytest.raises(ValueError, match="metadata_url is required for SAML2 protocol$"):
        SSOProvider(no_metadata)
    with pytest.raises(TypeError, match="^SSOProvider config must be a dict$"):
        SSOProvider([])


def test_reprs_and_config():
    assert repr(SSOProvider(oidc_config(protocol="OpenID_Connect"))) == 'SSOProvider(protocol="oidc", provider="corp")'
    saml = SSOProvider(saml_config(redirect_uri="http://localhost:8080/acs"))
    assert repr(saml) == 'SSOProvider(protocol="saml2", provider="corp-saml")' and saml.protocol() == "saml2"
    config = SSOProvider(oidc_config(has_client_secret=False)).config()
    assert list(config) == ["protocol", "provider_name", "client_id", "redirect_uri", "metadata_url", "issuer",
                            "scopes", "has_client_secret"]
    assert config["has_client_secret"] is True and config["scopes"] == ["openid", "profile", "email"]
    assert SSOProvider(oidc_config(scopes=[])).config()["scopes"] == []
    metadata = saml.saml_metadata()
    assert 'entityID="sp-1"' in metadata and 'Location="http://localhost:8080/acs"' in metadata
    with pytest.raises(RuntimeError, match="^failed to build SP metadata: SSO configuration error: SP metadata"):
        provider().saml_metadata()


def test_login_urls():
    p = SSOProvider(oidc_config())
    with pytest.raises(RuntimeError, match="OIDC discovery document not loaded"):
        p.login_url()
    p.set_oidc_discovery(DISCOVERY)
    assert p.login_url().startswith(f"{ISSUER}/authorize?response_type=code&client_id=client-1")
    url, state = p.login_url_with_generated_state()
    assert len(state) == 43 and set(state) <= B64URL and query(url)["state"] == state
    assert p.login_url_with_generated_state()[1] != state
    url, state, verifier = p.login_url_with_pkce()
    digest = base64.urlsafe_b64encode(hashlib.sha256(verifier.encode()).digest()).rstrip(b"=").decode()
    assert len(verifier) == 43 and query(url)["code_challenge"] == digest
    assert query(url)["code_challenge_method"] == "S256"
    url, state, verifier, nonce = p.login_url_with_pkce_and_nonce()
    assert list(query(url))[-1] == "nonce" and query(url)["nonce"] == nonce
    with pytest.raises(RuntimeError) as caught:
        p.login_url_with_state("")
    assert str(caught.value) == ("failed to generate login URL: SSO configuration error: login_url_with_state "
                                 "requires a non-empty state")
    saml = SSOProvider(saml_config())
    _, request_id = saml.login_url_with_generated_state()
    assert request_id.startswith("_req-") and len(request_id) == 41
    with pytest.raises(RuntimeError, match="^failed to generate PKCE login URL: SSO configuration error: PKCE"):
        saml.login_url_with_pkce()


def test_callbacks_with_state_and_nonce():
    p = provider()
    _, state, nonce = p.login_url_with_generated_state_and_nonce()
    session = p.handle_callback_with_state(token_response(state, nonce), state, nonce)
    assert list(session) == ["user", "token", "expires_at", "idp_session_id", "refresh_token", "tokens"]
    assert session["user"]["user_id"] == "user-7" and session["tokens"]["access_token"] == session["token"]
    assert p.validate_session(session)
    wrong = state[:-1] + ("A" if state[-1] != "A" else "B")
    with pytest.raises(RuntimeError, match="rejecting callback$"):
        p.handle_callback_with_state(token_response(wrong), state)
    with pytest.raises(RuntimeError, match="failed to parse callback data as JSON for state validation: "):
        p.handle_callback_with_state("<xml/>", state)
    with pytest.raises(RuntimeError, match="expected state is empty"):
        p.handle_callback_with_state("not json", "")
    with pytest.raises(RuntimeError, match="nonce mismatch"):
        p.handle_callback_with_state(token_response(state, "other"), state, nonce)
    with pytest.raises(RuntimeError, match=r"handle_callback_async\(\.\.\.\)"):
        p.handle_callback(json.dumps({"code": "c", "state": state}))
    forged = json.dumps({"id_token": jwt.encode({"iss": ISSUER, "sub": "x", "aud": "client-1",
                                                  "exp": int(time.time()) + 60, "iat": int(time.time())},
                                                 "another-secret-of-thirty-two-bytes", algorithm="HS256"),
                         "access_token": "a", "state": state})
    with pytest.raises(RuntimeError, match="^SSO callback failed: SSO authentication failed: "):
        p.handle_callback(forged)


def test_session_dicts():
    p = provider()
    session = p.handle_callback(token_response("s"))
    shifted = dict(session, expires_at="2999-01-01T02:00:00+02:00", idp_session_id=None, extra=1)
    del shifted["tokens"]
    assert p.validate_session(shifted)
    assert not p.validate_session(dict(session, token=""))
    past = time.strftime("%Y-%m-%dT%H:%M:%S+00:00", time.gmtime(time.time() - 1))
    assert not p.validate_session(dict(session, expires_at=past))
    with pytest.raises(ValueError, match="^invalid expires_at datetime: "):
        p.validate_session(dict(session, expires_at="2030-01-01"))
    with pytest.raises(TypeError, match="^session.user must be a dict$"):
        p.validate_session(dict(session, user=[]))
    with pytest.raises(TypeError):
        p.validate_session(dict(session, token=None))
    user = {"user_id": "u", "email": "e", "provider": "corp", "attributes": []}
    assert p.validate_session({"user": user, "token": "t", "expires_at": "2999-01-01T00:00:00Z", "tokens": []})
    with pytest.raises(KeyError) as caught:
        p.validate_session({"user": {"user_id": "u", "email": "e"}, "token": "t", "expires_at": past})
    assert caught.value.args == ("user missing 'provider'",)


def test_logout_and_refresh():
    p = SSOProvider(oidc_config())
    p.set_oidc_discovery(dict(DISCOVERY, end_session_endpoint=f"{ISSUER}/logout"))
    session = p.handle_callback(token_response("s"))
    hint = query(p.logout_url(session))["id_token_hint"]
    assert hint == session["tokens"]["id_token"]
    assert query(p.logout_url(dict(session, tokens={"id_token": None})))["id_token_hint"] == session["token"]
    assert provider().logout_url(session) is None
    with pytest.raises(RuntimeError, match="^session refresh failed: SSO session error: cannot refresh OIDC session "
                                           "without a refresh token$"):
        p.refresh_session(session)
    with pytest.raises(RuntimeError, match=r"refresh_session_async\(\.\.\.\)"):
        p.refresh_session(dict(session, refresh_token="rt"))


def test_discovery_and_jwks_refusals():
    p = SSOProvider(oidc_config())
    with pytest.raises(KeyError) as caught:
        p.set_oidc_discovery({k: v for k, v in DISCOVERY.items() if k != "jwks_uri"})
    assert caught.value.args == ("discovery missing 'jwks_uri'",)
    with pytest.raises(TypeError, match="^discovery must be a dict$"):
        p.set_oidc_discovery([])
    with pytest.raises(ValueError, match="^failed to parse JWKS: "):
        p.set_oidc_jwks("not json")


def test_awaitable_callback_and_in_flight_refusal():
    p = provider()
    _, state = p.login_url_with_generated_state()
    pending = p.handle_callback_async(token_response(state), state)
    assert asyncio.iscoroutine(pending)
    with pytest.raises(RuntimeError, match="async callback is in flight"):
        p.set_oidc_jwks(json.dumps({"keys": []}))
    session = asyncio.run(pending)
    del pending
    assert session["user"]["user_id"] == "user-7"
    p.set_oidc_discovery(DISCOVERY)  # no handle is left once the awaitable is done
    with pytest.raises(RuntimeError, match="^SSO async callback failed: SSO authentication failed: OIDC state"):
        asyncio.run(p.handle_callback_async(token_response(state), state + "x"))
    saml = SSOProvider(saml_config())
    fake = {"user": {"user_id": "u", "email": "e", "provider": "p"}, "token": "t",
            "expires_at": "2999-01-01T00:00:00+00:00"}
    with pytest.raises(RuntimeError, match="^SSO async session refresh failed: "):
        asyncio.run(saml.refresh_session_async(fake))
    with pytest.raises(KeyError):
        saml.refresh_session_async({"token": "t"})


def test_eight_threads_await_callbacks():
    p = provider()
    states = [p.login_url_with_generated_state()[1] for _ in range(8)]
    results, errors = [], []
    barrier = threading.Barrier(8)

    def run(state):
        barrier.wait()
        try:
            results.append(asyncio.run(p.handle_callback_async(token_response(state, sub=state), state))["user"])
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=run, args=(s,)) for s in states]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == [] and sorted(u["user_id"] for u in results) == sorted(states)
