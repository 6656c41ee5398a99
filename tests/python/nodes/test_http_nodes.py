"""HTTP request, batch, rate-limited and GraphQL nodes run through workflows against a server on 127.0.0.1."""

import json
import time

import pytest

from http_test_server import LocalServer
from node_helpers import build_error, error_of, loopback_host_name, run_one
from rudivir._rudivir import WorkflowBuilder

@pytest.fixture(scope="module")
def server():
    s = LocalServer()
    yield s
    s.close()


@pytest.fixture(autouse=True)
def fresh(server):
    server.reset()


# ---------------------------------------------------------------------------------
# HTTPRequestNode

def test_request_sends_method_headers_auth_query_and_json_body(registry, runtime, server):
    out = run_one(registry, runtime, "HTTPRequestNode",
                  {"method": "post", "default_headers": {"X-Default": "d", "X-Both": "default", "n": 1},
                   "auth_type": "Basic", "auth_credentials": "user:pa:ss"},
                  {"url": server.url("/echo?x=0"), "headers": {"X-Both": "input"}, "body": {"a": 1},
                   "query_params": {"a": 1, "b": [1], "c": 1.0, "s": "a b&"}})
    assert out["status_code"] == 200
    assert out["headers"]["content-type"] == "application/json"
    assert isinstance(out["elapsed_ms"], int)
    echo = out["body"]
    assert echo["method"] == "POST"
    assert echo["query"] == [["x", "0"], ["a", "1"], ["c", "1"], ["s", "a b&"]]
    assert echo["body"] == '{"a":1}'
    assert echo["headers"]["content-type"] == "application/json"
    assert echo["headers"]["x-default"] == "d" and echo["headers"]["x-both"] == "input"
    assert echo["headers"]["authorization"] == "Basic dXNlcjpwYTpzcw=="  # user / pa:ss


@pytest.mark.parametrize("body, sent, content_type", [
    ("plain text", "plain text", None),
    (None, "null", "application/json"),
    ([1, "a"], '[1,"a"]', "application/json"),
])
def test_request_body_kinds(registry, runtime, server, body, sent, content_type):
    echo = run_one(registry, runtime, "HTTPRequestNode", {"method": "PUT"},
                   {"url": server.url("/echo"), "body": body})["body"]
    assert echo["body"] == sent
    assert echo["headers"].get("content-type") == content_type


def test_request_keeps_a_given_content_type_and_bearer_needs_credentials(registry, runtime, server):
    echo = run_one(registry, runtime, "HTTPRequestNode", {"method": "POST", "auth_type": "bearer"},
                   {"url": server.url("/echo"), "body": {"a": 1}, "headers": {"Content-Type": "text/x-custom"}})["body"]
    assert echo["headers"]["content-type"] == "text/x-custom"
    assert "authorization" not in echo["headers"]


def test_request_retries_5xx_with_backoff_and_returns_4xx_at_once(registry, runtime, server):
    out = run_one(registry, runtime, "HTTPRequestNode", {"max_retries": 2, "retry_backoff_ms": 50},
                  {"url": server.url("/flaky/2")})
    assert out["status_code"] == 200 and out["body"] == {"attempts": 3}
    times = [r["at"] for r in server.requests]
    assert times[1] - times[0] >= 0.045 and times[2] - times[1] >= 0.11  # 0.9 x 50 ms, then 2.2 x 50 ms
    server.reset()
    out = run_one(registry, runtime, "HTTPRequestNode", {"max_retries": 2, "retry_backoff_ms": 1},
                  {"url": server.url("/status/503")})
    assert out["status_code"] == 503 and len(server.requests) == 3
    server.reset()
    out = run_one(registry, runtime, "HTTPRequestNode", {"max_retries": 0}, {"url": server.url("/status/404")})
    assert out["status_code"] == 404 and out["body"] == "status body" and len(server.requests) == 1


def test_request_connection_failure_is_retried_then_reported(registry, runtime, server):
    from serving import closed_port
    with closed_port() as port:  # a port nobody listens on
        url = f"http://user:secret@127.0.0.1:{port}/x"
        message = error_of(registry, runtime, "HTTPRequestNode", {"max_retries": 1, "retry_backoff_ms": 1}, {"url": url})
    assert message.startswith(f"node execution failed: HTTP GET http://***@127.0.0.1:{port}/x failed: ")
    assert "secret" not in message


def test_request_redirects(registry, runtime, server):
    # Followed redirects are judged hop by hop: a hop to an internal address is refused, without retry.
    message = error_of(registry, runtime, "HTTPRequestNode", None, {"url": server.url("/redirect-local")})
    assert message.startswith(f"node execution failed: HTTP GET {server.url('/redirect-local')} refused: ")
    assert "redirect refused" in message
    assert len(server.requests) == 1
    out = run_one(registry, runtime, "HTTPRequestNode", {"follow_redirects": False},
                  {"url": server.url("/redirect-local")})
    assert out["status_code"] == 302 and out["headers"]["location"] == server.url("/echo")


def test_request_response_reading(registry, runtime, server):
    assert run_one(registry, runtime, "HTTPRequestNode", None, {"url": server.url("/json-broken")})["body"] == "{not json"
    assert run_one(registry, runtime, "HTTPRequestNode", None, {"url": server.url("/bad-utf8")})["body"] == "ok \ufffd end"
    headers = run_one(registry, runtime, "HTTPRequestNode", None, {"url": server.url("/two-cookies")})["headers"]
    assert headers["set-cookie"] == "b=2"


@pytest.mark.parametrize("config, inputs, message", [
    (None, {"url": 5}, "missing required input: url"),
    ({"allow_private_targets": True}, {"url": "{base}/echo", "method": "trace"},
     "invalid input 'method': expected one of: GET, POST, PUT, PATCH, DELETE, HEAD, OPTIONS, got TRACE"),
    ({"allow_private_targets": True}, {"url": "{base}/echo", "headers": {"X-Bad": "a\nb"}},
     "invalid input 'headers': expected valid HTTP header value, got invalid header value for 'X-Bad': "),
    ({"allow_private_targets": True}, {"url": "{base}/echo", "headers": {"bad name": "x"}},
     "invalid input 'headers': expected valid HTTP header name, got invalid header name 'bad name': "),
    ({"allow_private_targets": False}, {"url": "http://2130706433/"},
     "invalid input 'url': expected a public destination, or `allow_private_targets: true` on this node, "
     "got the internal network address '127.0.0.1'"),
    ({"allow_private_targets": False}, {"url": "http://0x7f.1/"},
     "invalid input 'url': expected a public destination, or `allow_private_targets: true` on this node, "
     "got the internal network address '127.0.0.1'"),
])
def test_request_input_errors(registry, runtime, server, monkeypatch, config, inputs, message):
    # Internal targets are refused only under the refuse-private posture.
    monkeypatch.setenv("RUDIVIR_EGRESS_REFUSE_PRIVATE", "1")
    inputs = {k: v.replace("{base}", server.base) if isinstance(v, str) else v for k, v in inputs.items()}
    assert error_of(registry, runtime, "HTTPRequestNode", config, inputs).startswith(message)
    assert server.requests == []


def test_request_input_method_of_another_kind_is_ignored(registry, runtime, server):
    out = run_one(registry, runtime, "HTTPRequestNode", {"method": "DELETE"}, {"url": server.url("/echo"), "method": 7})
    assert out["body"]["method"] == "DELETE"


@pytest.mark.parametrize("config, fragment", [
    ({"max_retries": "3"}, "max_retries"),
    ({"max_retries": -1}, "max_retries"),
    ({"timeout_ms": -5}, "timeout_ms"),
    ({"retry_backoff_ms": -1}, "retry_backoff_ms"),
    ({"auth_type": "token"}, "expected one of: basic, bearer, api_key, got token"),
    ({"auth_type": "API-Key"}, "expected non-empty header name for api_key auth, got empty or missing"),
    ({"metod": "GET"}, "metod"),
])
def test_request_configuration_errors(registry, config, fragment):
    message = build_error(registry, "HTTPRequestNode", config)
    assert message.startswith("workflow build failed: failed to create node 'n' ")
    assert fragment in message


# ---------------------------------------------------------------------------------
# HTTPBatchNode

def test_batch_results_in_order_with_per_request_failures(registry, runtime, server):
    requests = [
        1,  # skipped, not counted
        {"id": "a", "url": server.url("/echo"), "method": "put", "body": "x"},
        {"id": 7, "url": server.url("/status/500")},
        {"id": "c"},
        {"id": "d", "url": server.url("/echo"), "method": "TRACE"},
        {"id": "e", "url": server.url("/echo"), "headers": {"X-Bad": "a\nb"}},
    ]
    out = run_one(registry, runtime, "HTTPBatchNode", {"max_concurrent": 3}, {"requests": requests})
    results = out["results"]
    assert [r["id"] for r in results] == ["a", "", "c", "d", "e"]
    assert results[0]["status_code"] == 200 and results[0]["body"]["method"] == "PUT"
    assert results[1]["status_code"] == 500 and "error" not in results[1]
    assert results[2]["error"] == "missing url"
    assert results[3]["error"] == "unsupported method: TRACE"
    assert results[4]["error"].startswith("invalid headers: invalid input 'headers': expected valid HTTP header value")
    assert (out["success_count"], out["error_count"]) == (2, 3)


def test_batch_runs_concurrently_up_to_the_limit(registry, runtime, server):
    requests = [{"id": str(i), "url": server.url("/slower")} for i in range(8)]
    started = time.monotonic()
    out = run_one(registry, runtime, "HTTPBatchNode", {"max_concurrent": 8}, {"requests": requests})
    assert out["success_count"] == 8
    assert time.monotonic() - started < 6  # eight 1.5 s requests side by side, not one after another (12 s)
    requests = [{"id": str(i), "url": server.url("/slow")} for i in range(3)]
    serial = run_one(registry, runtime, "HTTPBatchNode", {"max_concurrent": 1}, {"requests": requests})
    assert serial["total_elapsed_ms"] >= 850


def test_batch_fail_fast_cancels_requests_not_started(registry, runtime, server):
    requests = [{"id": "bad"}] + [{"id": str(i), "url": server.url("/echo")} for i in range(3)]
    out = run_one(registry, runtime, "HTTPBatchNode", {"max_concurrent": 1, "error_mode": "FAIL_FAST"},
                  {"requests": requests})
    assert [r.get("error") for r in out["results"]] == ["missing url", "cancelled", "cancelled", "cancelled"]
    assert out["error_count"] == 4 and server.requests == []
    collect = run_one(registry, runtime, "HTTPBatchNode", {"max_concurrent": 1, "error_mode": "bogus"},
                      {"requests": requests})
    assert (collect["success_count"], collect["error_count"]) == (3, 1)


def test_batch_input_and_configuration_errors(registry, runtime, server):
    assert error_of(registry, runtime, "HTTPBatchNode", None, {}) == "missing required input: requests"
    assert error_of(registry, runtime, "HTTPBatchNode", None, {"requests": {"url": "x"}}) == \
        "invalid input 'requests': expected array of request objects, got non-array value"
    empty = run_one(registry, runtime, "HTTPBatchNode", None, {"requests": []})
    assert (empty["results"], empty["success_count"], empty["error_count"]) == ([], 0, 0)
    for bad in (0, -1):
        assert "max_concurrent" in build_error(registry, "HTTPBatchNode", {"max_concurrent": bad})
    # A non-integer falls back to the default.
    assert run_one(registry, runtime, "HTTPBatchNode", {"max_concurrent": "x"}, {"requests": []})["error_count"] == 0


# ---------------------------------------------------------------------------------
# RateLimitedAPINode

def test_rate_limited_sends_and_returns_text(registry, runtime, server):
    out = run_one(registry, runtime, "RateLimitedAPINode", None,
                  {"url": server.url("/echo"), "method": "delete", "body": {"k": 1}, "headers": {"X-T": "v"}})
    assert out["status_code"] == 200 and out["rate_limited"] is False
    assert isinstance(out["body"], str)
    echo = json.loads(out["body"])
    assert echo["method"] == "DELETE" and echo["body"] == '{"k":1}' and echo["headers"]["x-t"] == "v"
    no_body = run_one(registry, runtime, "RateLimitedAPINode", None,
                      {"url": server.url("/echo"), "method": "POST", "body": [1, 2]})
    assert json.loads(no_body["body"])["body"] == ""
    assert run_one(registry, runtime, "RateLimitedAPINode", None, {"url": server.url("/status/503")})["status_code"] == 503


def test_rate_limited_bucket_carries_over_and_answers_429(registry, runtime, server):
    b = WorkflowBuilder()
    b.add_node("RateLimitedAPINode", "n", {"requests_per_second": 1, "burst_size": 1, "max_wait_ms": 0})
    wf = b.build(registry)
    first = runtime.execute(wf, {"url": server.url("/echo")})["results"]["n"]
    second = runtime.execute(wf, {"url": server.url("/echo")})["results"]["n"]
    assert first["rate_limited"] is False and first["status_code"] == 200
    assert second == {"body": "Rate limit exceeded", "headers": {}, "rate_limited": True, "status_code": 429,
                      "wait_time_ms": second["wait_time_ms"]}
    assert len(server.requests) == 1
    # Waiting long enough is admitted.
    third = runtime.execute(wf, {"url": server.url("/echo"), "max_wait_ms": 2000})["results"]["n"]
    assert third["rate_limited"] is True and third["status_code"] == 200 and third["wait_time_ms"] > 0


def test_rate_limited_errors(registry, runtime, server, monkeypatch):
    assert error_of(registry, runtime, "RateLimitedAPINode", None, {"url": server.url("/echo"), "method": "OPTIONS"}) == \
        "invalid input 'method': expected GET, POST, PUT, DELETE, PATCH, or HEAD, got OPTIONS"
    assert error_of(registry, runtime, "RateLimitedAPINode", None, {}) == "missing required input: url"
    # The first hop is checked like the other request nodes'.
    monkeypatch.setenv("RUDIVIR_EGRESS_REFUSE_PRIVATE", "1")
    assert error_of(registry, runtime, "RateLimitedAPINode", {"allow_private_targets": False},
                    {"url": "http://2130706433/"}).startswith("invalid input 'url': expected a public destination")
    assert "max_wait_ms" in build_error(registry, "RateLimitedAPINode", {"max_wait_ms": -1})


def test_wired_request_nodes_keep_the_private_target_permission(registry, runtime, server, monkeypatch):
    """Under a refusing posture, the permission in a wired node's configuration still admits 127.0.0.1."""
    monkeypatch.setenv("RUDIVIR_EGRESS_REFUSE_PRIVATE", "1")
    cases = [("RateLimitedAPINode", {}, "url", server.url("/echo"), "status_code", 200),
             ("GraphQLNode", {"endpoint": server.url("/graphql")}, "query", "{ a }", "data", {"echo": {"query": "{ a }", "variables": None}})]
    for type_name, config, wired_input, value, output, want in cases:
        b = WorkflowBuilder()
        b.add_node("NoOpNode", "src")
        b.add_node(type_name, "n", {**config, "allow_private_targets": True})
        b.connect("src", wired_input, "n", wired_input)
        assert runtime.execute(b.build(registry), {wired_input: value})["results"]["n"][output] == want, type_name


# ---------------------------------------------------------------------------------
# GraphQLNode

def test_graphql_request_shape_and_envelope(registry, runtime, server):
    out = run_one(registry, runtime, "GraphQLNode",
                  {"endpoint": server.url("/graphql"), "auth_type": "bearer", "auth_credentials": "tok"},
                  {"query": "{ a }", "variables": {"v": 1}, "operation_name": "Op"})
    assert out == {"data": {"echo": {"operationName": "Op", "query": "{ a }", "variables": {"v": 1}}}}
    sent = server.requests[-1]
    assert sent["body"] == b'{"operationName":"Op","query":"{ a }","variables":{"v":1}}'
    assert sent["headers"]["authorization"] == "Bearer tok"
    assert sent["headers"]["content-type"] == "application/json"
    plain = run_one(registry, runtime, "GraphQLNode", {"endpoint": server.url("/graphql")},
                    {"query": "{ b }", "variables": ["not", "an", "object"]})
    assert server.requests[-1]["body"] == b'{"query":"{ b }","variables":null}'
    assert plain["data"]["echo"]["variables"] is None


@pytest.mark.parametrize("answer, outputs, message", [
    ((200, '{"data":null}'), {"data": None}, None),
    ((200, '{"data":{"a":1},"errors":[{"message":"x"}],"extensions":{"t":2}}'),
     {"data": {"a": 1}, "errors": [{"message": "x"}], "extensions": {"t": 2}}, None),
    ((200, '[1,2]'), {"data": None}, None),
    ((500, '{"data":{"a":1}}'), {"data": {"a": 1}}, None),
    ((200, '{"errors":[{"message":"boom"}]}'), None, 'node execution failed: GraphQL errors: [{"message":"boom"}]'),
    ((200, '{"data":null,"errors":[]}'), None, "node execution failed: GraphQL errors: []"),
    ((502, "<html>bad gateway</html>"), None, "node execution failed: GraphQL response is not valid JSON (status 502): "),
])
def test_graphql_envelopes(registry, runtime, server, answer, outputs, message):
    server.httpd.graphql_answers["q"] = answer
    config = {"endpoint": server.url("/graphql")}
    if message is None:
        assert run_one(registry, runtime, "GraphQLNode", config, {"query": "q"}) == outputs
    else:
        assert error_of(registry, runtime, "GraphQLNode", config, {"query": "q"}).startswith(message)


def test_graphql_configuration_and_input_errors(registry, runtime, server):
    assert "missing required input: endpoint" in build_error(registry, "GraphQLNode", {})
    assert error_of(registry, runtime, "GraphQLNode", {"endpoint": server.url("/graphql")}, {}) == \
        "missing required input: query"
    assert error_of(registry, runtime, "GraphQLNode", {"endpoint": "http://127.0.0.1:1/graphql"},
                    {"query": "q"}).startswith("node execution failed: GraphQL request to http://127.0.0.1:1/graphql failed: ")


def test_refuse_private_posture_guards_names_at_connect_time(registry, runtime, server, monkeypatch):
    # A plain host name passes the text check; under the refuse-private posture its loopback
    # answer is refused when the name is resolved, before anything connects.
    name = loopback_host_name()
    monkeypatch.setenv("RUDIVIR_EGRESS_REFUSE_PRIVATE", "1")
    url = f"http://{name}:{server.httpd.server_port}/echo"
    message = error_of(registry, runtime, "HTTPRequestNode", {"max_retries": 0}, {"url": url})
    assert message.startswith(f"node execution failed: HTTP GET {url} failed: ")
    assert "returned only private/blocked IP addresses" in message
    assert server.requests == []
    out = run_one(registry, runtime, "HTTPRequestNode", {"allow_private_targets": True}, {"url": url})
    assert out["status_code"] == 200


# ---------------------------------------------------------------------------------
# WebScrapingNode

PAGE = '<html><body><h1 class="t">Title</h1><ul><li><a href="/a">A</a></li><li><a href="/b">B</a></li></ul></body></html>'


def test_scraping_fetches_a_page(registry, runtime, server):
    server.httpd.page = PAGE
    out = run_one(registry, runtime, "WebScrapingNode", None,
                  {"url": server.url("/page"), "selector": "ul > li a", "extract": "href"})
    assert out == {"count": 2, "results": ["/a", "/b"], "success": True}
    assert server.requests[-1]["headers"]["user-agent"] == "rudivir-scraper/0.1"


@pytest.mark.parametrize("inputs, outputs", [
    ({"html": "<p>a<b>b</b></p><p>c</p>", "selector": "p"}, {"count": 2, "results": ["ab", "c"], "success": True}),
    ({"html": "<p>a<b>b</b></p><p>c</p>", "selector": "p", "extract": "html"},
     {"count": 2, "results": ["a<b>b</b>", "c"], "success": True}),
    ({"html": "<p>a</p><p>b</p>", "selector": "p", "limit": 1}, {"count": 1, "results": ["a"], "success": True}),
    ({"html": "<p>a</p><p>b</p>", "selector": "p", "limit": 2.0}, {"count": 2, "results": ["a", "b"], "success": True}),
    ({"html": "<p>a</p>", "selector": "div"}, {"count": 0, "results": [], "success": True}),
    # html wins: no request is made, even to an internal address
    ({"html": "<i>x</i>", "url": "http://10.0.0.1/", "selector": "i"}, {"count": 1, "results": ["x"], "success": True}),
])
def test_scraping_given_html(registry, runtime, server, inputs, outputs):
    assert run_one(registry, runtime, "WebScrapingNode", None, inputs) == outputs
    assert server.requests == []


def test_scraping_failures_are_outputs(registry, runtime, server):
    bad = run_one(registry, runtime, "WebScrapingNode", None, {"html": "<p>", "selector": "p["})
    assert bad["success"] is False and bad["count"] == 0 and bad["results"] == []
    assert bad["error"].startswith("Invalid CSS selector: ")
    missing = run_one(registry, runtime, "WebScrapingNode", None, {"url": server.url("/nothing"), "selector": "p"})
    assert missing["error"] == f"HTTP 404 from {server.url('/nothing')}" and missing["success"] is False
    refused = run_one(registry, runtime, "WebScrapingNode", None, {"url": server.url("/redirect-local"), "selector": "p"})
    assert refused["error"].startswith("HTTP request failed: ") and "redirect refused" in refused["error"]
    assert error_of(registry, runtime, "WebScrapingNode", None, {"html": "<p>"}) == "missing required input: selector"
    assert error_of(registry, runtime, "WebScrapingNode", None, {"selector": "p"}) == "missing required input: url or html"
