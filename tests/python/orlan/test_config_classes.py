"""The platform's value classes from Python: the full server configuration, the middleware
presets and sections, the enterprise aggregate and the monitoring settings, and where the
application object puts them."""

import pytest

from rudivir import _rudivir
from rudivir._rudivir import (AuditMiddlewareConfig, CsrfConfig, EntAuthConfig, EnterpriseMiddlewareConfig,
                              EnterpriseSecurityHeadersConfig, ErrorHandlerConfig, MetricsConfig, MiddlewareConfig,
                              MonitoringConfig, Orlan, OrlanConfig, Preset, RateLimitConfig)

CONSUMED = ("Orlan.start() has been called; this Orlan instance is no longer mutable. Construct a new "
            "Orlan() to register additional handlers, plugins, or routes.")


# ---- OrlanConfig ------------------------------------------------------------------------


def test_server_config_defaults():
    c = OrlanConfig()
    assert (c.host, c.port, c.cli_name) == ("0.0.0.0", 3000, None)
    assert all([c.enable_api, c.enable_cli, c.enable_mcp, c.enable_a2a, c.enable_builtin_root_route])
    assert not any([c.enable_monitoring, c.mcp_allow_absent_origin, c.a2a_allow_absent_origin])
    assert c.enable_auth is None and c.max_workers is None
    assert (c.graceful_shutdown_timeout_secs, c.max_response_fanout, c.mcp_max_response_fanout,
            c.event_bus_capacity) == (30, 65536, 8192, 256)
    assert c.mcp_allowed_origins == c.mcp_allowed_hosts == c.a2a_allowed_origins == c.a2a_allowed_hosts == []
    assert c.websocket_allowed_origins == []
    assert OrlanConfig(host="::1", port=8080).bind_address() == "::1:8080"
    assert OrlanConfig.__text_signature__.startswith('(host="0.0.0.0", port=3000, api_port=None')


def test_server_config_fields_and_sets():
    c = OrlanConfig("127.0.0.1", 1, None, "cli", False, False, False, ["https://b", "https://a", "https://b"],
                    ("h",), 0, False, True, 0, False, 1, 2, 3, True, enable_a2a=False,
                    a2a_allowed_origins=["https://b", "https://a", "https://b"], a2a_allowed_hosts=["x"],
                    a2a_allow_absent_origin=True, websocket_allowed_origins=["https://b", "https://a", "https://b"])
    assert c.mcp_allowed_origins == c.websocket_allowed_origins == ["https://a", "https://b"]
    assert sorted(c.a2a_allowed_origins) == ["https://a", "https://b"]
    assert (c.cli_name, c.enable_auth, c.enable_monitoring, c.max_workers) == ("cli", False, True, 0)
    assert (c.max_response_fanout, c.mcp_max_response_fanout, c.event_bus_capacity) == (1, 2, 3)
    assert (c.enable_a2a, c.a2a_allowed_hosts, c.a2a_allow_absent_origin, c.mcp_allow_absent_origin) == (
        False, ["x"], True, True)
    # The keyword-only five cannot come by position.
    with pytest.raises(TypeError):
        OrlanConfig(*([None] * 19))


@pytest.mark.parametrize("kwargs, error, text", [
    ({"event_bus_capacity": 0, "max_response_fanout": 0}, ValueError, "event_bus_capacity must be at least 1"),
    ({"mcp_max_response_fanout": 0, "max_response_fanout": 0}, ValueError, "mcp_max_response_fanout must be"),
    ({"max_response_fanout": 0}, ValueError, "max_response_fanout must be at least 1"),
    ({"mcp_allowed_origins": "https://a"}, TypeError, ""),
    ({"mcp_allowed_hosts": ["a", 1]}, TypeError, ""),
    ({"port": 70000}, OverflowError, ""),
    ({"max_workers": -1}, OverflowError, ""),
    ({"enable_auth": 1}, TypeError, ""),
    ({"bogus": 1}, TypeError, "unexpected keyword argument 'bogus'"),
])
def test_server_config_refusals(kwargs, error, text):
    with pytest.raises(error, match=text) as raised:
        OrlanConfig(**kwargs)
    if error is not ValueError and "bogus" not in kwargs:
        assert any("while processing" in n for n in raised.value.__notes__)


def test_config_note_names_the_first_bad_argument():
    with pytest.raises(TypeError) as raised:
        OrlanConfig(host=1, port=None)
    assert raised.value.__notes__ == ["while processing 'host'"]


# ---- presets and MiddlewareConfig -------------------------------------------------------


def test_preset_names():
    assert repr(Preset("saas")) == "Preset.saas"
    assert repr(Preset.none_preset()) == "Preset.none"
    assert [repr(f()) for f in (Preset.lightweight, Preset.standard, Preset.saas, Preset.enterprise)] == [
        "Preset.lightweight", "Preset.standard", "Preset.saas", "Preset.enterprise"]
    with pytest.raises(ValueError) as raised:
        Preset("SaaS")
    assert str(raised.value) == ('unknown preset: "SaaS", must be one of: none, lightweight, standard, saas, '
                                 'enterprise')
    with pytest.raises(TypeError):
        Preset(1)


def test_middleware_enable_methods_change_receiver_and_return_copy():
    c = MiddlewareConfig()
    assert repr(c) == ("MiddlewareConfig(cors=false, logging=false, rate_limit=false, body_limit=false, "
                       "security_headers=false)")
    chained = c.enable_logging().enable_security_headers()
    assert c.logging and not c.has_security_headers
    assert chained.logging and chained.has_security_headers
    assert not any([chained.has_cors, chained.has_rate_limit, chained.has_body_limit])
    copy = c.enable_logging()
    copy.enable_security_headers()
    assert not c.has_security_headers


def test_middleware_builders():
    c = MiddlewareConfig()
    c.with_rate_limit(100)  # the receiver changes even when the copy is dropped
    assert c.has_rate_limit
    assert c.with_rate_limit(60_000_000).has_rate_limit
    assert c.with_body_limit(1 << 30).has_body_limit
    assert c.with_cors(["*"]).has_cors and c.with_cors([]).has_cors
    for call, arg, text in [
        (c.with_rate_limit, 0, "rate_limit: max_requests_per_minute must be > 0"),
        (c.with_rate_limit, 60_000_001, "rate_limit: 60000001 rpm exceeds 60000000 rpm cap"),
        (c.with_body_limit, 0, "body_limit: max_bytes must be > 0"),
        (c.with_body_limit, (1 << 30) + 1, "body_limit: max_bytes 1073741825 exceeds 1 GiB cap (1073741824)"),
        (c.with_cors, ["ftp://x"], 'origin: scheme "ftp" is not allowed (only http/https)'),
    ]:
        with pytest.raises(ValueError) as raised:
            call(arg)
        assert str(raised.value).startswith(text), str(raised.value)
    fresh = MiddlewareConfig()
    with pytest.raises(ValueError):
        fresh.with_cors(["https://ok", "ftp://x"])
    assert not fresh.has_cors
    with pytest.raises(ValueError, match='unknown preset: "Standard"'):
        MiddlewareConfig.from_preset("Standard")
    saas = MiddlewareConfig.from_preset("saas")
    assert saas.has_rate_limit and saas.has_body_limit and saas.has_cors and saas.has_security_headers
    assert repr(MiddlewareConfig.from_preset("lightweight")) == (
        "MiddlewareConfig(cors=true, logging=true, rate_limit=false, body_limit=false, security_headers=false)")
    with pytest.raises(TypeError):
        c.with_enterprise(CsrfConfig())


# ---- sections ---------------------------------------------------------------------------


def test_section_classes():
    assert repr(RateLimitConfig()) == "RateLimitConfig(max_requests=1000, window_secs=60)"
    assert RateLimitConfig.strict().max_requests == 100
    assert RateLimitConfig(max_requests=0, window_secs=0).window_secs == 0
    with pytest.raises(OverflowError):
        RateLimitConfig(max_requests=-1)
    assert repr(CsrfConfig()) == "CsrfConfig(enabled=false, allowed_origins=[])"
    assert CsrfConfig(allowed_origins=["*"]).allowed_origins == ["*"]
    assert CsrfConfig(enabled=True, allowed_origins=[]).enabled
    assert repr(CsrfConfig.with_origins(["https://a", "https://a"])) == (
        'CsrfConfig(enabled=true, allowed_origins=["https://a", "https://a"])')
    with pytest.raises(ValueError, match="origin: must not be empty"):
        CsrfConfig(allowed_origins=[""])
    with pytest.raises(ValueError, match="ftp"):
        CsrfConfig(allowed_origins=["https://a", "ftp://b"])
    w = AuditMiddlewareConfig.writes_only()
    assert (w.enabled, w.log_reads, w.log_writes) == (True, False, True)
    assert repr(AuditMiddlewareConfig.all()) == "AuditMiddlewareConfig(enabled=true, log_reads=true, log_writes=true)"
    d = ErrorHandlerConfig.development()
    assert (d.include_request_id, d.include_stack_trace) == (True, True)
    assert repr(ErrorHandlerConfig()) == "ErrorHandlerConfig(include_request_id=true, include_stack_trace=false)"
    assert repr(EntAuthConfig()) == 'EntAuthConfig(jwt_secret_env="JWT_SECRET", algorithms=["HS256"], required=true)'
    assert EntAuthConfig(algorithms=[]).algorithms == []
    m = MetricsConfig()
    assert (m.enabled, m.endpoint, m.allow_unauthenticated) == (False, "/metrics", False)


def test_security_header_pairs():
    assert EnterpriseSecurityHeadersConfig().to_header_pairs() == [
        ("content-security-policy", "default-src 'self'"),
        ("strict-transport-security", "max-age=31536000; includeSubDomains"),
        ("x-content-type-options", "nosniff"),
        ("x-frame-options", "DENY"),
    ]
    assert EnterpriseSecurityHeadersConfig(csp=None, x_frame_options=None, hsts=False,
                                           x_content_type_options=False).to_header_pairs() == []
    pairs = EnterpriseSecurityHeadersConfig(hsts_include_subdomains=False, hsts_preload=True).to_header_pairs()
    assert ("strict-transport-security", "max-age=31536000; preload") in pairs
    assert EnterpriseSecurityHeadersConfig.permissive().to_header_pairs() == [("x-content-type-options", "nosniff")]
    strict = EnterpriseSecurityHeadersConfig.strict().to_header_pairs()
    assert [n for n, _ in strict] == ["content-security-policy", "strict-transport-security",
                                      "x-content-type-options", "x-frame-options"]
    assert strict[0][1] == "default-src 'none'; script-src 'self'; style-src 'self'"
    custom = EnterpriseSecurityHeadersConfig(csp="x", referrer_policy="no-referrer", permissions_policy="p=()")
    assert custom.to_header_pairs()[-2:] == [("referrer-policy", "no-referrer"), ("permissions-policy", "p=()")]
    with pytest.raises(TypeError):
        EnterpriseSecurityHeadersConfig(csp=...)
    assert repr(EnterpriseSecurityHeadersConfig()) == (
        "EnterpriseSecurityHeadersConfig(hsts=true, x_content_type_options=true)")


def test_enterprise_aggregate():
    assert repr(EnterpriseMiddlewareConfig()) == (
        "EnterpriseMiddlewareConfig(auth_required=true, csrf_enabled=false, audit_enabled=false, "
        "metrics_enabled=false)")
    assert repr(EnterpriseMiddlewareConfig.development()) == (
        "EnterpriseMiddlewareConfig(auth_required=false, csrf_enabled=false, audit_enabled=false, "
        "metrics_enabled=true)")
    assert repr(EnterpriseMiddlewareConfig.production()) == (
        "EnterpriseMiddlewareConfig(auth_required=true, csrf_enabled=false, audit_enabled=true, "
        "metrics_enabled=true)")
    csrf = CsrfConfig(enabled=True, allowed_origins=["https://a"])
    e = EnterpriseMiddlewareConfig(csrf=csrf, metrics=MetricsConfig(enabled=True, endpoint="/m"))
    assert e.csrf.allowed_origins == ["https://a"] and e.metrics.endpoint == "/m"
    assert e.auth is not e.auth
    assert EnterpriseMiddlewareConfig.production().security_headers.csp.startswith("default-src 'none'")
    with pytest.raises(TypeError) as raised:
        EnterpriseMiddlewareConfig(auth=CsrfConfig())
    assert raised.value.__notes__ == ["while processing 'auth'"]


def test_error_handler_register_and_format():
    class Outer:
        class Boom(Exception):
            pass

    c = ErrorHandlerConfig(include_request_id=False)
    c.register_exception(Outer.Boom, 499, "E_BOOM")
    c.register_exception("NoSuchClass", 100, "UPSTREAM_TIMEOUT")
    c.register_exception("NoSuchClass", 999, "A1")
    assert c.format_error("bad", "E", request_id="r1") == {"code": "E", "error": "bad"}
    assert ErrorHandlerConfig().format_error("bad", "E", "r1") == {"code": "E", "error": "bad", "request_id": "r1"}
    for args, text in [
        ((1, 400, "X"), "exception_class must be a string class name or a Python exception type"),
        (("", 400, "X"), "exception_class name must be non-empty"),
        (("X", 99, "X"), "status 99 is not a valid HTTP status code (must be in 100..=999)"),
        (("X", 1000, "X"), "status 1000 is not a valid HTTP status code"),
        (("X", 400, ""), "code must be non-empty"),
        (("X", 400, "upstream-timeout"), 'code "upstream-timeout" must be ASCII upper-snake'),
    ]:
        with pytest.raises(ValueError) as raised:
            c.register_exception(*args)
        assert str(raised.value).startswith("register_exception: " + text), str(raised.value)


def test_error_handler_edges():
    for config in (ErrorHandlerConfig(), ErrorHandlerConfig.development(), ErrorHandlerConfig(False, True)):
        assert config.format_error("bad", "E") == {"code": "E", "error": "bad"}
        assert list(config.format_error("", "", None)) == ["code", "error"]
    assert list(ErrorHandlerConfig.development().format_error("e", "C", "r")) == ["code", "error", "request_id"]

    seen = {}
    c = ErrorHandlerConfig()

    class Names(type):
        # A class whose name reading runs code, to catch what it can reach meanwhile.
        def __getattribute__(cls, name):
            if name != "__qualname__":
                return super().__getattribute__(name)
            for label, call in [("register", lambda: c.register_exception("X", 400, "X")),
                                ("format", lambda: c.format_error("e", "C"))]:
                try:
                    call()
                except RuntimeError as e:
                    seen[label] = str(e)
            raise AttributeError("no qualname")

    class Probe(metaclass=Names):
        pass

    class Unnamed(type):
        def __getattribute__(cls, name):
            fake = {"__qualname__": 5, "__name__": None}
            return fake[name] if name in fake else super().__getattribute__(name)

    class Nameless(metaclass=Unnamed):
        pass

    c.register_exception(Probe, 409, "CONFLICT")  # falls back to __name__
    assert seen == {"register": "Already borrowed", "format": "Already mutably borrowed"}
    c.register_exception(int, 400, "NOT_AN_EXCEPTION_CLASS_9")
    for args, error, text in [
        ((Nameless, 400, "X"), ValueError, "register_exception: could not read the class name from the supplied type"),
        ((Boom(), 400, "X"), ValueError,
         "register_exception: exception_class must be a string class name or a Python exception type"),
        (("X", 400, "UPSTREAM-TIMEOUT"), ValueError, 'register_exception: code "UPSTREAM-TIMEOUT" must be ASCII '
                                                     "upper-snake (only A-Z, 0-9, and underscore are allowed)"),
        (("X", 400, "upstream_timeout"), ValueError, 'register_exception: code "upstream_timeout" must be ASCII '
                                                     "upper-snake (only A-Z, 0-9, and underscore are allowed)"),
        (("X", 400, "A B"), ValueError, 'register_exception: code "A B" must be ASCII upper-snake'),
        (("X", 400, "\u0661"), ValueError, 'register_exception: code "\u0661" must be ASCII upper-snake'),
        (("X", 400, "Q\""), ValueError, 'register_exception: code "Q\\"" must be ASCII upper-snake'),
    ]:
        with pytest.raises(error) as raised:
            c.register_exception(*args)
        assert str(raised.value).startswith(text), str(raised.value)
    for args, error, argument in [(("X", -1, "X"), OverflowError, "status"), (("X", 65536, "X"), OverflowError,
                                                                              "status"),
                                  (("X", "400", "X"), TypeError, "status"), (("X", 400, None), TypeError, "code")]:
        with pytest.raises(error) as raised:
            c.register_exception(*args)
        assert raised.value.__notes__ == [f"while processing '{argument}'"]
    for args, argument in [((1, "C"), "error"), (("e", 1), "code"), (("e", "C", 1), "request_id")]:
        with pytest.raises(TypeError) as raised:
            c.format_error(*args)
        assert raised.value.__notes__ == [f"while processing '{argument}'"]


class Boom(Exception):
    pass


# ---- the application object -------------------------------------------------------------


def test_orlan_takes_presets_middleware_and_monitoring():
    app = Orlan(preset=Preset.saas())
    assert app.monitoring_config() is None
    app.set_monitoring_config(MonitoringConfig(metrics=False, health_path="/hz"))
    m = app.monitoring_config()
    assert (m.metrics, m.audit, m.health_path, m.metrics_path, m.metrics_allow_unauthenticated) == (
        False, True, "/hz", "/metrics", False)
    app.preset(Preset("standard"))
    app.set_middleware(MiddlewareConfig().enable_logging())
    app.add_middleware(MiddlewareConfig())
    for bad in ("saas", 1, None):
        with pytest.raises(TypeError):
            app.preset(bad)
    assert (app.custom_router_count(), app.ws_route_count(), app.sse_route_count(), app.plugin_count(),
            app.extract_handler_count(), app.endpoint_count(), app.scheduled_task_count()) == (0,) * 7
    assert app.plugin_names() == []
    marker = object()
    app.set_state(marker)
    assert app.state() is marker
    app.set_state(None)
    assert app.state() is None


# ---- registration -----------------------------------------------------------------------


def test_registered_classes_keep_their_relative_order():
    order = ["Orlan", "_OrlanOverride", "OrlanConfig", "HandlerParam", "Preset", "JwtConfig", "JwtClaims",
             "ApiKeyConfig", "RbacConfig", "AuthRateLimitConfig", "OrlanAuthPlugin", "MiddlewareConfig", "McpServer",
             "PluginManager", "EventBus", "WorkflowRegistry", "EntAuthConfig", "CsrfConfig", "AuditMiddlewareConfig",
             "MetricsConfig", "MetricsStore", "EnterpriseSecurityHeadersConfig", "ErrorHandlerConfig",
             "EnterpriseMiddlewareConfig", "K8sProbeConfig", "K8sProbeState", "OpenApiGenerator", "HandlerInfo",
             "OrlanEngine", "OrlanEngineBuilder", "BackgroundServiceRegistry", "HealthStatus", "ComponentHealth",
             "HealthReport", "HealthMonitorConfig", "HealthMonitor", "SessionStore", "SessionLease",
             "AuthorityProjection", "OrlanRouter", "HttpMethod", "AuthGuard", "MonitoringConfig", "OrlanScheduler",
             "SessionConfig", "WsBroadcaster", "WsMessage", "RateLimitConfig", "McpAuthenticator", "HttpClient",
             "HttpResponse", "ServiceClient", "JsonServiceClient", "ServiceRegistry", "LoadBalancer"]
    names = _rudivir.__all__
    present = [n for n in order if n in names]
    assert [n for n in names if n in order] == present
    assert Orlan.__text_signature__ == "(config=None, preset=None, state=None)"
    for name in ["Preset", "MiddlewareConfig", "CsrfConfig", "EnterpriseMiddlewareConfig", "MonitoringConfig",
                 "RateLimitConfig", "MetricsConfig"]:
        assert name in present
        cls = getattr(_rudivir, name)
        assert cls.__module__ == "builtins" and cls.__text_signature__ is not None
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})


EXCEPTIONS = ["OrlanError", "NotFoundError", "ValidationError", "OrlanPermissionError", "ConflictError",
              "UnauthorizedError", "HttpClientError", "StaleSessionError", "SessionCustodyHeldError",
              "ForgedProjectionError", "ProjectionNotBoundError", "AuthorityRecordMismatchError",
              "AuthorityCapacityError", "ServiceClientError", "ServiceClientHttpError",
              "ServiceClientHttpStatusError", "ServiceClientSerializeError", "ServiceClientDeserializeError",
              "ServiceClientInvalidPathError", "ServiceClientInvalidHeaderError"]


def test_exception_types_order_and_hierarchy():
    names = _rudivir.__all__
    assert [n for n in names if n in EXCEPTIONS] == EXCEPTIONS
    # The exceptions follow the area's classes.
    assert names.index("OrlanError") > names.index("RateLimitConfig")
    types = {n: getattr(_rudivir, n) for n in EXCEPTIONS}
    for n in EXCEPTIONS[1:6]:
        assert issubclass(types[n], types["OrlanError"])
    assert not issubclass(types["OrlanPermissionError"], PermissionError)
    for n in EXCEPTIONS[14:]:
        assert issubclass(types[n], types["ServiceClientError"])
    assert not issubclass(types["ServiceClientError"], types["HttpClientError"])
    assert not issubclass(types["ServiceClientError"], types["OrlanError"])
    for n in EXCEPTIONS[6:14]:
        assert types[n].__bases__ == (Exception,)
    assert all(t.__module__ == "_rudivir" for t in types.values())

    class Mine(types["NotFoundError"]):  # the exception types may be subclassed
        pass
