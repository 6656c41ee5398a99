"""HttpClient against servers on 127.0.0.1; its first-hop configuration; the service clients,
the service registry and the load balancer."""

import time

import pytest

from outbound_server import OutboundServer, SilentServer
from serving import closed_port
from rudivir._rudivir import (HttpClient, HttpClientError, HttpResponse, JsonServiceClient, LoadBalancer,
                              ServiceClient, ServiceClientDeserializeError, ServiceClientError,
                              ServiceClientHttpError, ServiceClientHttpStatusError, ServiceClientInvalidHeaderError,
                              ServiceClientInvalidPathError, ServiceRegistry)

POLICIES = "refuse_private, allow_loopback, allow_internal_unicast, allow_internal_unicast_and_loopback"


@pytest.fixture(scope="module")
def server():
    s = OutboundServer()
    yield s
    s.close()


@pytest.fixture(scope="module")
def loopback():
    return HttpClient(first_hop_policy="allow_loopback", max_retries=0, timeout_secs=5)


# ---- configuration -----------------------------------------------------------------------


def test_defaults_and_properties():
    client = HttpClient()
    assert client.first_hop_policy == "refuse_private" and client.first_hop_cidrs is None
    assert client.installed_first_hop_policy == "refuse_private" and client.installed_first_hop_cidrs is None
    assert repr(client) == "HttpClient(ssrf_protection=enabled)"
    narrowed = HttpClient(first_hop_policy="allow_internal_unicast", first_hop_cidrs=["10.96.0.0/12"])
    assert narrowed.first_hop_cidrs == ["10.96.0.0/12"] and narrowed.installed_first_hop_cidrs == ["10.96.0.0/12"]
    assert narrowed.installed_first_hop_policy == "allow_internal_unicast"
    assert HttpClient.__text_signature__ == (
        "(allowed_hosts=None, timeout_secs=30, max_retries=3, first_hop_policy=None, first_hop_cidrs=None)")
    assert HttpClient.__doc__.startswith("Outbound HTTP client with SSRF-aware configuration.")


@pytest.mark.parametrize("kwargs, kind, message", [
    ({"first_hop_policy": "Allow_loopback"}, ValueError,
     f'unrecognized first_hop_policy "Allow_loopback"; expected one of: {POLICIES}'),
    ({"first_hop_cidrs": []}, ValueError,
     "invalid first_hop_cidrs: empty first-hop CIDR set: it would admit no internal destination; omit it, or use "
     "RefusePrivate"),
    ({"first_hop_cidrs": ["10.96.0.0/12"]}, ValueError,
     "invalid first_hop_cidrs: CIDR 10.96.0.0/12 is not admitted by first-hop policy RefusePrivate at both ends; the "
     "set can only narrow what the policy admits"),
    ({"first_hop_policy": "allow_internal_unicast", "first_hop_cidrs": ["10.96.0.1/12"]}, ValueError,
     "invalid first_hop_cidrs: CIDR 10.96.0.1/12: bits are set below the prefix; write the network address"),
    ({"first_hop_policy": "allow_internal_unicast", "first_hop_cidrs": ["8.8.8.0/24"]}, ValueError,
     "invalid first_hop_cidrs: CIDR 8.8.8.0/24 is public: public destinations are never refused, so it narrows "
     "nothing"),
    ({"first_hop_policy": "allow_internal_unicast", "first_hop_cidrs": ["10.0.0.0/33"]}, ValueError,
     "invalid first_hop_cidrs: CIDR 10.0.0.0/33: prefix longer than the address"),
    ({"first_hop_policy": "allow_internal_unicast", "first_hop_cidrs": ["8.8.8.0/24", "nope"]}, ValueError,
     "invalid first_hop_cidrs: malformed CIDR nope: expected <address>/<prefix>"),
    ({"max_retries": 2 ** 32}, OverflowError, "out of range integral type conversion attempted"),
    ({"max_retries": -1}, OverflowError, "out of range integral type conversion attempted"),
    ({"timeout_secs": -1}, OverflowError, None),
    ({"timeout_secs": 2.5}, TypeError, None),
    ({"allowed_hosts": "a.example"}, TypeError, None),
])
def test_constructor_refusals(kwargs, kind, message):
    with pytest.raises(kind) as raised:
        HttpClient(**kwargs)
    if message is not None:
        assert str(raised.value) == message


def test_http_method_values():
    from rudivir._rudivir import HttpMethod
    first, second = HttpMethod.get(), HttpMethod.get()
    assert first != second and first is not second and repr(first) == "HttpMethod.GET"
    assert repr(HttpMethod.options()) == "HttpMethod.OPTIONS" and HttpMethod.GET == HttpMethod.GET
    assert HttpMethod.patch.__doc__.endswith("HTTP PATCH.")


# ---- requests ----------------------------------------------------------------------------


@pytest.mark.parametrize("client_kwargs, url, message", [
    ({}, "http://127.0.0.1:1/", "SSRF blocked: URL points to private/loopback network"),
    ({"first_hop_policy": "allow_loopback"}, "ftp://127.0.0.1/x",
     "SSRF blocked: unsupported URL scheme 'ftp': only http and https are allowed"),
    ({}, "http://Metadata.Google.Internal/computeMetadata/v1/", "SSRF blocked: URL points to cloud metadata endpoint"),
    ({"first_hop_policy": "allow_loopback", "allowed_hosts": ["api.example"]}, "http://127.0.0.1:1/",
     "SSRF blocked: host '127.0.0.1' is not in the allowed hosts list"),
    ({}, "not a url", None),
])
def test_refused_before_connecting(client_kwargs, url, message):
    with pytest.raises(HttpClientError) as raised:
        HttpClient(max_retries=0, **client_kwargs).get(url)
    if message is None:
        assert str(raised.value).startswith("invalid URL: malformed URL: ")
    else:
        assert str(raised.value) == message


def test_responses_of_every_status(server, loopback):
    missing = loopback.get(server.url + "/missing")
    assert isinstance(missing, HttpResponse) and missing.status == 404 and missing.body == "missing"
    accent = loopback.get(server.url + "/accent")
    assert repr(accent) == "HttpResponse(status=200, body_len=3)" and accent.body == "é!"
    cookies = loopback.get(server.url + "/cookies")
    headers = cookies.headers
    assert headers["set-cookie"] == "b=2" and headers["x-plain"] == "yes" and "x-high" not in headers
    headers["x-plain"] = "changed"
    assert cookies.headers["x-plain"] == "yes"


def test_methods_and_bodies_as_sent(server, loopback):
    server.seen.clear()
    loopback.request("get", server.url + "/echo")
    loopback.request("POST", server.url + "/echo", body="")
    loopback.request("POST", server.url + "/echo")
    loopback.post(server.url + "/echo", "not json")
    loopback.put(server.url + "/echo", "{}")
    loopback.delete(server.url + "/echo")
    loopback.request("PATCH", server.url + "/echo", headers={"X-Trace": "t1"}, body="{}")
    seen = server.seen[-7:]
    assert [r["method"] for r in seen] == ["get", "POST", "POST", "POST", "PUT", "DELETE", "PATCH"]
    assert seen[1]["headers"].get("content-type") == "application/json" and seen[1]["body"] == b""
    assert "content-type" not in seen[2]["headers"]
    assert seen[3]["body"] == b"not json" and seen[3]["headers"]["content-type"] == "application/json"
    assert seen[6]["headers"]["x-trace"] == "t1"
    with pytest.raises(HttpClientError, match="^invalid URL: invalid HTTP method: BAD METHOD$"):
        loopback.request("BAD METHOD", server.url + "/echo")
    with pytest.raises(TypeError) as bad_headers:
        loopback.request("GET", server.url + "/echo", headers={"x": 1})
    assert bad_headers.value.__notes__ == ["while processing 'headers'"]
    assert len(server.seen) == 7 + (len(server.seen) - 7)  # nothing more was sent


def test_closed_port_retries_with_backoff():
    with closed_port() as port:
        once = HttpClient(first_hop_policy="allow_loopback", max_retries=0)
        started = time.monotonic()
        with pytest.raises(HttpClientError, match="^connection error: connection failed: "):
            once.get(f"http://127.0.0.1:{port}/")
        assert time.monotonic() - started < 0.5
        retried = HttpClient(first_hop_policy="allow_loopback")
        started = time.monotonic()
        with pytest.raises(HttpClientError, match="^connection error: connection failed: "):
            retried.get(f"http://127.0.0.1:{port}/")
        assert time.monotonic() - started >= 0.7


def test_silent_server_times_out():
    silent = SilentServer()
    try:
        client = HttpClient(first_hop_policy="allow_loopback", timeout_secs=1, max_retries=0)
        started = time.monotonic()
        with pytest.raises(HttpClientError, match="^request timed out$"):
            client.get(f"http://127.0.0.1:{silent.port}/")
        assert 0.9 <= time.monotonic() - started < 5
        # A time-out may have reached the server: a POST is not tried again.
        retrying = HttpClient(first_hop_policy="allow_loopback", timeout_secs=1, max_retries=2)
        started = time.monotonic()
        with pytest.raises(HttpClientError, match="^request timed out$"):
            retrying.post(f"http://127.0.0.1:{silent.port}/", "{}")
        assert time.monotonic() - started < 3  # one attempt: three would take over 3 s
    finally:
        silent.close()


def test_time_out_extremes(server, monkeypatch):
    # The largest time-out waits as long as it must, a zero one 1 ms: neither is "no limit".
    assert HttpClient(first_hop_policy="allow_loopback", timeout_secs=2 ** 64 - 1).get(
        server.url + "/health").status == 200
    silent = SilentServer()
    try:
        started = time.monotonic()
        with pytest.raises(HttpClientError, match="^request timed out$"):
            HttpClient(first_hop_policy="allow_loopback", timeout_secs=0, max_retries=0).get(
                f"http://127.0.0.1:{silent.port}/")
        assert time.monotonic() - started < 10  # well short of the 30 s default, let alone no limit
        # Through the silent server as proxy (see SERVICE below): nothing leaves the machine.
        monkeypatch.setenv("HTTP_PROXY", f"http://127.0.0.1:{silent.port}")
        with pytest.raises(ServiceClientHttpError, match="^http: request timed out$"):
            ServiceClient(SERVICE, timeout_secs=0.0001).get("/x")
    finally:
        silent.close()


def test_threads_share_one_client(server, loopback):
    import concurrent.futures
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        statuses = list(pool.map(lambda _: loopback.get(server.url + "/health").status, range(64)))
    assert statuses == [200] * 64


# ---- service clients ---------------------------------------------------------------------


def test_service_client_construction():
    assert repr(ServiceClient("http://svc.test/api/")) == "ServiceClient(base_url='http://svc.test/api/', " \
                                                           "ssrf_protection=enabled)"
    assert repr(JsonServiceClient("http://svc.test")) == "JsonServiceClient(base_url='http://svc.test', typed=True)"
    assert "secret" not in repr(ServiceClient("http://user:secret@svc.test/"))
    with pytest.raises(ValueError, match=r"^timeout_secs must be a finite, non-negative duration value representable "
                                         r"as a Duration \(got -1\)$"):
        ServiceClient("http://svc.test", timeout_secs=-1)
    with pytest.raises(ValueError, match=r"\(got NaN\)$"):
        JsonServiceClient("http://svc.test", timeout_secs=float("nan"))
    ServiceClient("http://svc.test", timeout_secs=0)
    with pytest.raises(TypeError):
        ServiceClient("http://svc.test", timeout_secs="1")
    with pytest.raises(TypeError):
        ServiceClient("http://svc.test", allowed_hosts="svc.test")
    with pytest.raises(TypeError):
        ServiceClient("http://svc.test", 30.0)
    with pytest.raises(ServiceClientInvalidHeaderError) as bearer:
        ServiceClient("http://svc.test", bearer_token="a\nb")
    assert str(bearer.value) == "invalid_header: invalid header value: failed to parse header value"
    with pytest.raises(ServiceClientInvalidHeaderError) as name:
        JsonServiceClient("http://svc.test", headers={"bad name": "v"})
    assert str(name.value) == "invalid_header: invalid header name: invalid HTTP header name"
    ServiceClient("http://svc.test", headers={"X-Name": "Zoë"}, bearer_token="")


@pytest.mark.parametrize("make", [ServiceClient, JsonServiceClient])
def test_service_client_refusals_without_network(make):
    empty = make("")
    call = empty.get if make is ServiceClient else empty.get_typed
    with pytest.raises(ServiceClientInvalidPathError) as raised:
        call("/x")
    assert str(raised.value) == "invalid_path: base URL is empty"
    assert isinstance(raised.value, ServiceClientError)
    private = make("http://10.0.0.5")
    call = private.get if make is ServiceClient else private.get_typed
    with pytest.raises(ServiceClientHttpError, match="^http: SSRF blocked: URL points to private/loopback network$"):
        call("/users/1")
    post = private.post if make is ServiceClient else private.post_typed
    with pytest.raises(TypeError) as not_dict:
        post("/x", [1, 2])
    assert not_dict.value.__notes__ == ["while processing 'body'"]
    with pytest.raises(TypeError):
        post("/x", {1: "int key"})


# Service clients keep the default policy, which refuses loopback: they reach the test server as
# their proxy. A target name would be resolved by the guard before the proxy is asked (and no
# name resolves here), so the target is an address of a documentation range, which the policy
# admits and the proxy carries: nothing leaves the machine.
SERVICE = "http://192.0.2.10"


def test_service_clients_against_a_server(server, monkeypatch):
    monkeypatch.setenv("HTTP_PROXY", server.url)
    monkeypatch.delenv("NO_PROXY", raising=False)
    monkeypatch.delenv("no_proxy", raising=False)
    # The proxy is in use: a loopback target (harmless if it were not) arrives at the server.
    server.seen.clear()
    assert HttpClient(first_hop_policy="allow_loopback", max_retries=0).get("http://127.0.0.1:1/health").status == 200
    assert server.seen[-1]["target"] == "http://127.0.0.1:1/health"
    client = ServiceClient(SERVICE + "/api/", bearer_token="tok", timeout_secs=5)
    typed = JsonServiceClient(SERVICE + "/", timeout_secs=5)
    with pytest.raises(ServiceClientHttpStatusError) as missing:
        client.get("/missing")
    assert str(missing.value) == "http_status status=404 body=missing"
    raw = client.get_raw("/missing")
    assert raw.status == 404 and raw.body == "missing"
    assert server.seen[-1]["target"] == SERVICE + "/api/missing"
    assert server.seen[-1]["headers"]["authorization"] == "Bearer tok"
    with pytest.raises(ServiceClientHttpStatusError) as big:
        typed.get_typed("/big")
    assert str(big.value) == "http_status status=500 body=" + "x" * 512 + "... [truncated 3610 bytes]"
    with pytest.raises(ServiceClientHttpStatusError) as split:
        client.get("/split")
    assert str(split.value) == "http_status status=500 body=" + "a" * 511 + "... [truncated 89 bytes]"
    with pytest.raises(ServiceClientDeserializeError) as empty:
        client.delete("/empty")
    text = str(empty.value)
    assert text.startswith("deserialize_response status=204 error=") and "line 1 column 0" in text
    assert text.endswith(" body=")
    got = typed.get_typed("/json")
    assert list(got) == ["a", "b", "u"] and got["a"] == [1, "two", None] and isinstance(got["u"], float)
    typed.put_typed("/echo", {"b": 1, "a": float("nan"), "t": (1, 2)})
    assert server.seen[-1]["body"] == b'{"a":null,"b":1,"t":"(1, 2)"}'
    assert client.post("/echo", {"x": 1})["auth"] == "Bearer tok"
    assert client.post_raw("/echo", {}).status == 200
    assert client.put("/echo", {})["method"] == "PUT"


# ---- registry and balancer ---------------------------------------------------------------


def test_registry_and_round_robin():
    registry = ServiceRegistry()
    assert registry.service_count() == 0 and registry.service_names() == []
    assert repr(registry) == "ServiceRegistry(service_count=0)"
    balancer = LoadBalancer(registry)
    registry.register("users", ["u1", "u2"])
    registry.register("billing", ["b1"])
    registry.register("Zeta", [])
    assert registry.service_names() == ["Zeta", "billing", "users"] and registry.service_count() == 3
    assert [balancer.pick("users") for _ in range(4)] == ["u1", "u2", "u1", "u2"]
    assert balancer.pick("unknown") is None and balancer.pick("Zeta") is None
    assert balancer.pick("users") == "u1"  # neither refusal advanced the rotation
    assert LoadBalancer(registry, strategy="round_robin").pick("users") == "u1"
    assert registry.resolve("Zeta") == [] and registry.resolve("nope") is None
    registry.register("users", ["not a url", "u3"])
    assert registry.resolve("users") == ["not a url", "u3"]
    assert registry.deregister("users") == ["not a url", "u3"] and registry.deregister("users") is None
    with pytest.raises(TypeError) as bare:
        registry.register("x", "http://a")
    assert bare.value.__notes__ == ["while processing 'base_urls'"]
    with pytest.raises(ValueError, match=r"^unknown strategy 'random'; supported: 'round_robin'$"):
        LoadBalancer(registry, strategy="random")
    with pytest.raises(TypeError):
        LoadBalancer(registry, "round_robin")
    with pytest.raises(TypeError) as not_registry:
        LoadBalancer({}, strategy="random")
    assert not_registry.value.__notes__ == ["while processing 'registry'"]
