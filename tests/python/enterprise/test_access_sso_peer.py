"""SSOProvider against a real OpenID Connect provider (npm oidc-provider on 127.0.0.1):
discovery and key set fetched with httpx, sign-in through redirects and cookies, then the
awaited code exchange, refresh and logout URL."""

import asyncio
import json
import os
import urllib.parse

import httpx
import pytest
from node_peers import NodeServer

from rudivir._rudivir import SSOProvider

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
PEER = os.path.join(ROOT, "src", "enterprise", "tests", "oidc_provider_peer.mjs")


@pytest.fixture(scope="module")
def peer():
    with NodeServer(PEER, packages=["oidc-provider"]) as server:
        yield f"http://127.0.0.1:{server.port}", server.port


def query(url):
    return dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(url).query))


def sign_in(client, url, stop_prefix):
    for _ in range(10):
        location = client.get(url).headers.get("location")
        assert location, f"no redirect from {url}"
        url = urllib.parse.urljoin(url, location)
        if url.startswith(stop_prefix):
            return url
    raise AssertionError("too many redirects")


def test_real_code_flow(peer):
    base, port = peer
    with httpx.Client(follow_redirects=False, timeout=10) as browser:
        discovery = browser.get(f"{base}/.well-known/openid-configuration").json()
        jwks = browser.get(discovery["jwks_uri"]).text
        redirect = f"http://localhost:{port}/cb"
        provider = SSOProvider({
            "protocol": "oidc", "provider_name": "oidc-provider", "client_id": "rp-client",
            "client_secret": "a-client-secret-of-thirty-two-bytes!", "redirect_uri": redirect,
            "issuer": discovery["issuer"], "scopes": ["openid", "email", "profile", "offline_access"],
            "attribute_mapping": {"user_id": "sub", "email": "email", "name": "name"}})
        provider.set_oidc_discovery(discovery)
        provider.set_oidc_jwks(jwks)
        url, state, verifier, nonce = provider.login_url_with_pkce_and_nonce()
        callback = query(sign_in(browser, url, redirect))
        assert callback["state"] == state

        def token_requests():
            return browser.get(f"{base}/token-requests").json()["count"]

        forged = json.dumps({"code": callback["code"], "state": "forged"})
        with pytest.raises(RuntimeError, match="OIDC state mismatch"):
            asyncio.run(provider.handle_callback_async(forged, state, nonce, verifier))
        assert token_requests() == 0

        good = json.dumps({"code": callback["code"], "state": state})
        session = asyncio.run(provider.handle_callback_async(good, state, nonce, verifier))
        assert token_requests() == 1
        assert (session["user"]["email"], session["user"]["name"]) == ("alice@example.com", "Alice")
        assert session["refresh_token"] and session["tokens"]["id_token"]
        assert provider.validate_session(session)

        refreshed = asyncio.run(provider.refresh_session_async(session))
        assert refreshed["token"] != session["token"] and refreshed["user"]["user_id"] == session["user"]["user_id"]

        logout = provider.logout_url(session)
        assert logout.startswith(discovery["end_session_endpoint"] + "?id_token_hint=")
        assert query(logout)["id_token_hint"] == session["tokens"]["id_token"]
        assert query(logout)["post_logout_redirect_uri"] == redirect
