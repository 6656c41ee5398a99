"""Bind-address, origin and classification-level checks (through the test hooks)."""

import pytest

hooks = pytest.importorskip("_rudivir_testhooks")

PORT_NOT_U16 = "bind address: port is not a valid u16 integer"
ZONE = "bind address: IPv6 zone-ids ('%scope') are not supported"
EMPTY_HOST = "bind address: host portion is empty"
NOT_HTTP = "origin: must be 'http://...' or 'https://...' (or '*')"


@pytest.mark.parametrize("addr", [
    "0.0.0.0:3000", "127.0.0.1:8080", "[::1]:8080", "[::]:443", "127.0.0.1:+80", "localhost:65535",
    "127.0.0.1:" + "0" * 1012 + "80", "h" * 253 + ":1",
])
def test_bind_addresses_accepted(addr):
    assert hooks.validate_bind_address(addr) is None


@pytest.mark.parametrize("addr, message", [
    ("", "bind address: must not be empty"),
    ("127.0.0.1:80\0", "bind address: input contains NUL byte (rejected)"),
    ("a" * 1019 + ":65535", "bind address: input exceeds 1024-char limit (len=1025)"),
    ("::1:8080", "bind address: unbracketed IPv6 literals are ambiguous; use '[ipv6]:port' form"),
    ("[::1", "bind address: IPv6 literal missing closing ']'"),
    ("[::1]", "bind address: IPv6 literal missing ':port' suffix"),
    ("[::1]8080", "bind address: IPv6 literal missing ':port' suffix"),
    ("[]:80", EMPTY_HOST),
    (":80", EMPTY_HOST),
    ("localhost", "bind address: missing ':port' separator"),
    ("h" * 254 + ":1", "bind address: host exceeds DNS limit of 253 chars (len=254)"),
    ("[fe80::1%eth0]:80", ZONE),
    ("fe80%eth0:80", ZONE),
    ("127.0.0.1:0", "bind address: port 0 is out of range (must be 1..=65535)"),
    ("127.0.0.1:65536", "bind address: port 65536 exceeds u16 max of 65535"),
    ("127.0.0.1:4294967295", "bind address: port 4294967295 exceeds u16 max of 65535"),
    ("127.0.0.1:4294967296", PORT_NOT_U16),
    ("127.0.0.1:", PORT_NOT_U16),
    ("127.0.0.1:-1", PORT_NOT_U16),
    ("127.0.0.1:http", PORT_NOT_U16),
    ("127.0.0.1:+", PORT_NOT_U16),
    ("127.0.0.1:++80", PORT_NOT_U16),
    ("127.0.0.1: 80", PORT_NOT_U16),
])
def test_bind_addresses_refused(addr, message):
    with pytest.raises(ValueError) as info:
        hooks.validate_bind_address(addr)
    assert str(info.value) == message


@pytest.mark.parametrize("origins", [
    [], ["*"], ["http://localhost:3000"], ["https://example.com/app/path"], ["http://:8080"],
    ["https://" + "h" * 253 + ":443"], ["*", "http://a", "https://b:1/c"],
])
def test_origins_accepted(origins):
    assert hooks.validate_allowed_origins(origins) is None


@pytest.mark.parametrize("origins, message", [
    ([""], "origin: must not be empty"),
    (["http://a\0"], "origin: input contains NUL byte (rejected)"),
    (["http://" + "a" * 1018], "origin: input exceeds 1024-char limit (len=1025)"),
    (["HTTP://example.com"], 'origin: scheme "HTTP" is not allowed (only http/https)'),
    (["ftp://example.com"], 'origin: scheme "ftp" is not allowed (only http/https)'),
    (["://example.com"], 'origin: scheme "" is not allowed (only http/https)'),
    (['a"b://x'], 'origin: scheme "a\\"b" is not allowed (only http/https)'),
    (["example.com:8080"], 'origin: scheme "example.com" is not allowed (only http/https)'),
    (["example.com"], NOT_HTTP),
    (["1host:80"], NOT_HTTP),
    ([":80"], NOT_HTTP),
    (["http://"], "origin: host portion is empty"),
    (["https:///path"], "origin: host portion is empty"),
    (["https://" + "h" * 254], "origin: host exceeds DNS limit of 253 chars"),
    # The first refused entry of the list is the one reported.
    (["*", "ftp://a", "example.com"], 'origin: scheme "ftp" is not allowed (only http/https)'),
])
def test_origins_refused(origins, message):
    with pytest.raises(ValueError) as info:
        hooks.validate_allowed_origins(origins)
    assert str(info.value) == message


@pytest.mark.parametrize("text, level", [
    ("public", 0), ("Restricted", 1), ("Confidential", 2), ("SECRET", 3), ("top_secret", 4), ("TopSecret", 4),
])
def test_classification_levels(text, level):
    assert hooks.parse_classification_level(text) == level


@pytest.mark.parametrize("text", ["top-secret", "internal", "", " public", "PUBLİC"])
def test_unknown_classification_level_quotes_the_text_as_given(text):
    with pytest.raises(ValueError) as info:
        hooks.parse_classification_level(text)
    assert str(info.value) == f"unknown classification level: '{text}'"


PREFIX = ("{} must be a valid SQL identifier of at most 63 bytes (invalid SQL identifier: field name must be a "
          "valid SQL identifier (")


@pytest.mark.parametrize("name", ["_tenant_id", "tenant_id", "T", "_", "a" * 63])
def test_model_field_names_accepted(name):
    assert hooks.check_model_field_name(name, "tenant column") is None


@pytest.mark.parametrize("name, label, fingerprint", [
    ("1abc", "tenant column", "len=4+h=b088ff87"),
    ("", "row classification column", "len=0+h=23c53def"),
    ("a" * 64, "tenant column", None),
    ("tenant-id", "tenant column", None),
    ("tenant id; drop", "row classification column", None),
    ("t\u00e9nant", "tenant column", None),
])
def test_model_field_names_refused_show_only_the_fingerprint(name, label, fingerprint):
    with pytest.raises(ValueError) as info:
        hooks.check_model_field_name(name, label)
    message = str(info.value)
    assert message.startswith(PREFIX.format(label) + f"len={len(name.encode())}+h=")
    assert message.endswith(", must match [a-zA-Z_][a-zA-Z0-9_]* and be <= 63 chars))")
    if fingerprint:
        assert fingerprint in message
    if name:
        assert name not in message
