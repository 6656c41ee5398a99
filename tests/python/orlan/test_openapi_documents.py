"""OpenApiGenerator.generate and with_description: the document's shape and text, the
argument refusals, and every document accepted by the npm OpenAPI schema validator."""

import json
import os

import pytest
from node_peers import run_node

from rudivir._rudivir import HandlerInfo, OpenApiGenerator

HERE = os.path.dirname(os.path.abspath(__file__))


def canonical(text):
    """The same document as Python writes it: two-space indents, sorted keys."""
    return json.dumps(json.loads(text), indent=2, sort_keys=True, ensure_ascii=False)


def test_empty_document_text():
    text = OpenApiGenerator("Orders", "1.0.0").generate([])
    assert isinstance(text, str)
    assert text == ('{\n  "info": {\n    "title": "Orders",\n    "version": "1.0.0"\n  },\n  "openapi": "3.0.3",\n'
                    '  "paths": {},\n  "tags": []\n}')
    assert OpenApiGenerator("Orders", "1.0.0").generate((), custom_routes=None) == text


def routes_and_tags():
    handlers = [
        HandlerInfo("/api/orders", "post", description="Create an order", tags=["orders", "write"]),
        HandlerInfo("/api/orders", "GET", tags=["orders"]),
        HandlerInfo("/api/items/{id}", "get", description="first"),
        HandlerInfo("/api/items/{id}", "GET", description="café, later", tags=["items"]),
        HandlerInfo("/api/items/{id}", "Delete"),
    ]
    custom = [("/custom", ["extra", "orders"]), ("/api/items", ["more"]), ("/plain", [])]
    return handlers, custom


def test_paths_operations_and_tags():
    handlers, custom = routes_and_tags()
    gen = OpenApiGenerator("Shop", "2.1").with_description("The shop")
    text = gen.generate(handlers, custom)
    assert text == canonical(text) and not text.endswith("\n")
    doc = json.loads(text)
    assert doc["openapi"] == "3.0.3"
    assert doc["info"] == {"title": "Shop", "version": "2.1", "description": "The shop"}
    assert sorted(doc["paths"]) == ["/api/items/{...}", "/api/items/{id}", "/api/orders", "/custom/{...}",
                                    "/plain/{...}"]
    assert sorted(doc["paths"]["/api/orders"]) == ["get", "post"]
    items = doc["paths"]["/api/items/{id}"]
    assert sorted(items) == ["delete", "get"] and items["get"]["summary"] == "café, later"
    assert "requestBody" in doc["paths"]["/api/orders"]["post"] and "requestBody" not in items["get"]
    assert doc["paths"]["/custom/{...}"]["get"]["tags"] == ["extra", "orders"]
    # Each tag once, in order of first appearance: handlers first, then custom routes.
    assert doc["tags"] == [{"name": n} for n in ("orders", "write", "items", "extra", "more")]
    # A tuple of handlers and custom routes that are tuples of any sequence work alike.
    assert gen.generate(tuple(handlers), [(p, tuple(t)) for p, t in custom]) == text


def test_a_custom_route_never_replaces_a_handler_path():
    doc = json.loads(OpenApiGenerator("t", "1").generate([HandlerInfo("/x/{...}", "post")], [("/x", ["t"])]))
    assert list(doc["paths"]["/x/{...}"]) == ["post"]


def test_derived_generators_are_independent():
    base = OpenApiGenerator("t", "1")
    first = base.with_description("first")
    second = first.with_description("second")
    infos = [json.loads(g.generate([]))["info"] for g in (base, first, second)]
    assert infos == [{"title": "t", "version": "1"}, {"title": "t", "version": "1", "description": "first"},
                     {"title": "t", "version": "1", "description": "second"}]


@pytest.mark.parametrize("handlers, custom, argument, text", [
    ("abc", None, "handlers", "Can't extract `str` to `Vec`"),
    (5, None, "handlers", None),
    ({HandlerInfo("/a", "get")}, None, "handlers", None),
    ([HandlerInfo("/a", "get"), "/b"], None, "handlers", "HandlerInfo"),
    ([], "abc", "custom_routes", "Can't extract `str` to `Vec`"),
    ([], 5, "custom_routes", None),
    ([], [("/a", ["t"], "x")], "custom_routes", "length 2"),
    ([], [("/a",)], "custom_routes", "length 2"),
    ([], [["/a", ["t"]]], "custom_routes", "tuple"),
    ([], [(1, ["t"])], "custom_routes", "str"),
    ([], [("/a", "t")], "custom_routes", "Can't extract `str` to `Vec`"),
    ([], [("/a", [1])], "custom_routes", "str"),
])
def test_generate_refusals(handlers, custom, argument, text):
    with pytest.raises(TypeError, match=text) as raised:
        OpenApiGenerator("t", "1").generate(handlers, custom)
    assert raised.value.__notes__ == [f"while processing '{argument}'"]


def test_description_must_be_text():
    with pytest.raises(TypeError) as raised:
        OpenApiGenerator("t", "1").with_description(None)
    assert raised.value.__notes__ == ["while processing 'description'"]


def validate(texts):
    done = run_node(os.path.join(HERE, "peers", "openapi_validate.mjs"), packages=["@seriousme/openapi-schema-validator"],
                    input=json.dumps(texts))
    return json.loads(done.stdout)


def test_the_schema_validator_accepts_every_document():
    handlers, custom = routes_and_tags()
    gen = OpenApiGenerator("Shop", "2.1")
    methods = ["get", "post", "put", "patch", "delete", "head", "options", "TRACE"]
    documents = [
        gen.generate([]),
        gen.with_description("d").generate(handlers),
        gen.generate(handlers, custom),
        gen.generate([], [("/only", ["t"])]),
        gen.generate([HandlerInfo("/every", m, description=m, tags=[m]) for m in methods]),
        OpenApiGenerator("", "").generate([HandlerInfo("/", "get", tags=[""])], [("", [])]),
        OpenApiGenerator('quote " and \\ and \n', "ü").generate([HandlerInfo("/\u00e9", "post", "\u2028")]),
    ]
    # The oracle itself refuses a broken document.
    broken = json.loads(documents[0])
    del broken["info"]
    results = validate(documents + [json.dumps(broken)])
    assert [r["valid"] for r in results] == [True] * len(documents) + [False], results
    assert {r["version"] for r in results} == {"3.0"}
