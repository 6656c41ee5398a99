"""The RFC 3161 client from Python against `openssl ts -reply` behind the HTTP peer of the
engine tests (RSA-2048, P-256 and P-384 signers), its failing variants (404, a rejection,
canned bytes), and offline verification with genTime read from the tokens."""

import datetime
import hashlib
import pathlib
import subprocess
import sys
import time

import pytest

from rudivir._rudivir import QorvError, QorvTsaConfig
from trust_peers import peer

PEER = pathlib.Path(__file__).resolve().parents[3] / "src" / "qorv" / "tests" / "peers" / "tsa_peer.py"
PAYLOAD = hashlib.sha256(b"trust block payload").digest()


@pytest.fixture(scope="module")
def material(tmp_path_factory):
    peer("asn1crypto")
    d = tmp_path_factory.mktemp("tsa")
    subprocess.run([sys.executable, str(PEER), "make", str(d)], check=True, capture_output=True)
    return d


@pytest.fixture
def serve(material, tmp_path):
    procs = []

    def start(kind="rsa", mode="ok"):
        portfile = tmp_path / f"port-{len(procs)}"
        proc = subprocess.Popen([sys.executable, str(PEER), "serve", str(material), kind, mode, str(portfile)])
        procs.append(proc)
        deadline = time.monotonic() + 20
        while not portfile.exists():
            assert proc.poll() is None and time.monotonic() < deadline, "the TSA peer did not start"
            time.sleep(0.02)
        return f"http://127.0.0.1:{portfile.read_text()}/tsa"

    yield start
    for proc in procs:
        proc.terminate()
        proc.wait(timeout=10)


def tst_info(token):
    peer("asn1crypto.tsp")  # registers TSTInfo, so the content parses
    cms = peer("asn1crypto.cms")
    return cms.ContentInfo.load(token)["content"]["encap_content_info"]["content"].parsed


def gen_time(token):
    return tst_info(token)["gen_time"].native


def rfc3339(when, delta=0, fraction=""):
    return (when + datetime.timedelta(seconds=delta)).strftime("%Y-%m-%dT%H:%M:%S") + fraction + "Z"


def test_request_building_offline():
    tsp = peer("asn1crypto.tsp")
    config = QorvTsaConfig("http://127.0.0.1:9/unused")
    assert repr(config) == "QorvTsaConfig()"
    der, nonce = config.build_timestamp_request(PAYLOAD)
    req = tsp.TimeStampReq.load(der)
    assert req["version"].native == "v1" and req["cert_req"].native is True
    assert req["message_imprint"]["hash_algorithm"]["algorithm"].native == "sha256"
    assert req["message_imprint"]["hashed_message"].native == PAYLOAD
    assert req["nonce"].native == nonce and 0 <= nonce < 2 ** 64
    assert config.build_timestamp_request(bytearray(PAYLOAD))[1] != nonce
    for length in (31, 33):
        with pytest.raises(ValueError) as info:
            config.build_timestamp_request(b"\0" * length)
        assert str(info.value) == f"payload_hash must be exactly 32 bytes (SHA-256), got {length}"
    with pytest.raises(TypeError) as info:
        config.build_timestamp_request("x" * 32)
    assert info.value.__notes__ == ["while processing 'payload_hash'"]


def test_offline_verification(material):
    config = QorvTsaConfig("http://127.0.0.1:9/unused", gen_time_tolerance_secs=0)
    assert config.verify_timestamp_token(b"not a token", PAYLOAD, "2026-01-01T00:00:00Z") is False
    with pytest.raises(ValueError) as info:
        config.verify_timestamp_token(b"garbage", PAYLOAD[:31], "2026-01-01T00:00:00Z")
    assert str(info.value) == "payload_hash must be exactly 32 bytes (SHA-256), got 31"
    with pytest.raises(ValueError, match="^issued_at is not RFC 3339: "):
        config.verify_timestamp_token(b"garbage", PAYLOAD, "2026-01-01T00:00:00")

    for kind in ("rsa", "p256", "p384", "built"):
        token = (material / f"{kind}.token").read_bytes()
        at = gen_time(token)
        assert config.verify_timestamp_token(token, PAYLOAD, rfc3339(at)), kind
        assert config.verify_timestamp_token(token, PAYLOAD, rfc3339(at, fraction=".999")), kind
        for off in (-1, 1):
            assert not config.verify_timestamp_token(token, PAYLOAD, rfc3339(at, off)), kind
        assert not config.verify_timestamp_token(token, hashlib.sha256(b"other").digest(), rfc3339(at)), kind
    lenient = QorvTsaConfig("u")
    built = (material / "built.token").read_bytes()
    assert lenient.verify_timestamp_token(built, PAYLOAD, rfc3339(gen_time(built), 300))
    assert not lenient.verify_timestamp_token(built, PAYLOAD, rfc3339(gen_time(built), 301))

    nonced = (material / "nonce8.token").read_bytes()
    at = rfc3339(gen_time(nonced))
    assert lenient.verify_timestamp_token(nonced, PAYLOAD, at)
    assert lenient.verify_timestamp_token(nonced, PAYLOAD, at, nonce=8)
    assert not lenient.verify_timestamp_token(nonced, PAYLOAD, at, 9)
    for bad in ("eku_noncritical", "eku_server_only", "bad_signature", "no_certs"):
        assert not lenient.verify_timestamp_token((material / f"{bad}.token").read_bytes(), PAYLOAD, at), bad

    pinned = QorvTsaConfig("u", None, (material / "built.der").read_bytes())
    assert pinned.verify_timestamp_token(built, PAYLOAD, rfc3339(gen_time(built)))
    assert not pinned.verify_timestamp_token((material / "rsa.token").read_bytes(), PAYLOAD,
                                             rfc3339(gen_time((material / "rsa.token").read_bytes())))
    junk = QorvTsaConfig("u", pinned_cert=b"not a certificate")
    assert not junk.verify_timestamp_token(built, PAYLOAD, rfc3339(gen_time(built)))


@pytest.mark.parametrize("kind", ["rsa", "p256", "p384"])
def test_request_against_openssl(serve, kind):
    url = serve(kind)
    issued = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
    stamp = QorvTsaConfig(url).request_timestamp(PAYLOAD, rfc3339(issued))
    assert list(stamp) == ["tsa_response", "tsa_url", "verified"]
    assert stamp["tsa_url"] == url and stamp["verified"] is True
    token = stamp["tsa_response"]
    info = tst_info(token)
    assert info["message_imprint"]["hashed_message"].native == PAYLOAD
    # Accepted offline too, with the nonce the request carried.
    nonce = info["nonce"].native
    offline = QorvTsaConfig("u")
    assert offline.verify_timestamp_token(token, PAYLOAD, rfc3339(issued), nonce)
    assert not offline.verify_timestamp_token(token, PAYLOAD, rfc3339(issued), (nonce + 1) % 2 ** 64)


def test_request_failures(serve, material):
    for url in (serve("rsa", "404"), serve("rsa", f"canned:{material / 'status2.resp'}"),
                serve("rsa", f"canned:{material / 'trailing.resp'}")):
        with pytest.raises(QorvError) as info:
            QorvTsaConfig(url).request_timestamp(PAYLOAD, "2026-01-01T00:00:00Z")
        assert type(info.value) is QorvError
        assert str(info.value).startswith("QorvError: qorv error (fingerprint=")
    # A token that does not verify under the pinned certificate is never returned.
    with pytest.raises(QorvError):
        QorvTsaConfig(serve("rsa"), pinned_cert=b"junk").request_timestamp(
            PAYLOAD, rfc3339(datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)))
    # Argument faults are refused before any request (nothing listens on the port).
    closed = QorvTsaConfig("http://127.0.0.1:9/tsa")
    with pytest.raises(ValueError, match="^issued_at is not RFC 3339: "):
        closed.request_timestamp(PAYLOAD, "yesterday")
    with pytest.raises(ValueError, match="got 0$"):
        closed.request_timestamp(b"", "2026-01-01T00:00:00Z")
    with pytest.raises(QorvError):
        closed.request_timestamp(PAYLOAD, "2026-01-01T00:00:00Z")
