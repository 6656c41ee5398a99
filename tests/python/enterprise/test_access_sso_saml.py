"""SSOProvider on SAML 2.0 with responses signed by xmlsec1 (the verifier tests' fixture
writer), as XML and as base64."""

import base64
import os
import shutil
import subprocess
import sys

import pytest

from rudivir._rudivir import SSOProvider

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
FIXTURES = os.path.join(ROOT, "src", "saml_verify", "tests", "saml_fixtures.py")


@pytest.fixture(scope="module")
def fixtures(tmp_path_factory):
    if shutil.which("xmlsec1") is None:
        if os.environ.get("CI") == "true":
            pytest.fail("xmlsec1 is not installed (scripts/install-deps)")
        pytest.skip("xmlsec1 is not installed (scripts/install-deps)")
    out = tmp_path_factory.mktemp("saml")
    subprocess.run([sys.executable, FIXTURES, str(out)], check=True, capture_output=True, timeout=120)
    return lambda name: (out / name).read_text()


def provider(read):
    return SSOProvider({"protocol": "saml2", "provider_name": "corp-idp", "client_id": "sp-entity",
                        "redirect_uri": "https://app.example/acs", "metadata_url": "https://idp.test/sso",
                        "idp_certificate_pem": read("rsa_cert.pem"),
                        "attribute_mapping": {"user_id": "nameId", "email": "email", "roles": "groups"}})


def test_signed_response_as_xml_and_base64(fixtures):
    xml = fixtures("rsa_sha256.xml")
    for payload in (xml, base64.b64encode(xml.encode()).decode()):
        session = provider(fixtures).handle_callback(payload)  # a provider each: no replay
        assert session["user"]["user_id"] == "alice@example.com"
        assert session["user"]["roles"] == ["admins", "ops & dev", "audit"]
        assert session["idp_session_id"] == "sess-9" and session["refresh_token"] is None


def test_altered_attribute_is_refused(fixtures):
    xml = fixtures("rsa_sha256.xml").replace("admins", "admin5", 1)
    with pytest.raises(RuntimeError) as caught:
        provider(fixtures).handle_callback(xml)
    assert str(caught.value).startswith(
        "SSO callback failed: SSO authentication failed: SAML signature verification failed: ")


def test_replayed_response_and_state_paths(fixtures):
    p = provider(fixtures)
    xml = fixtures("rsa_sha256.xml")
    p.handle_callback(xml)
    with pytest.raises(RuntimeError, match="^SSO callback failed: SSO authentication failed: "):
        p.handle_callback(xml)
    # The state-checking path parses JSON, so it refuses a raw SAML response.
    with pytest.raises(RuntimeError, match="failed to parse callback data as JSON for state validation"):
        provider(fixtures).handle_callback_with_state(xml, "_req-1")
    assert provider(fixtures).logout_url(
        {"user": {"user_id": "alice@example.com", "email": "e", "provider": "corp-idp"}, "token": "_a1",
         "expires_at": "2999-01-01T00:00:00Z"}) == "https://idp.test/sso?SAMLRequest=alice%40example.com&RelayState=logout"
