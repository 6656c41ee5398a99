"""Markers for the parameters of extractor handlers (``Orlan.handler_extract`` and
``Orlan.endpoint_extract``).

Each parameter of such a handler is filled from the request by its annotation::

    from rudivir.orlan.extractors import Path, Query, TypedHeader, Depends

    def get_item(item_id: Path[int], q: Query, user_agent: TypedHeader, db=Depends(open_db)):
        return {"id": item_id, "q": q, "agent": user_agent}

``Path[int]``, ``Query[Model]`` and ``TypedHeader[int]`` carry a converter (or a model class
called with the query dict as keyword arguments) in ``__type_arg__``; without one the
handler receives the raw text (or the raw query dict). A parameter whose annotation is none
of the markers receives the JSON object of the body as a dict.
"""

from __future__ import annotations

__all__ = [
    "Headers",
    "Bytes",
    "State",
    "Request",
    "Multipart",
    "Path",
    "Query",
    "TypedHeader",
    "Depends",
    "OrlanDependencyCycleError",
]


class _Marker:
    """Base of the markers; the handler machinery recognises them by ``__name__``."""

    __type_arg__ = None

    def __init__(self, *args, **kwargs):
        raise TypeError(f"{type(self).__name__} is an annotation marker, not a value")


class _TypedMarker(_Marker):
    """A marker that takes one type argument: ``Path[int]``."""

    _subscripted: dict = {}

    def __class_getitem__(cls, type_arg):
        key = (cls, type_arg)
        try:
            return _TypedMarker._subscripted[key]
        except (KeyError, TypeError):
            pass
        sub = type(cls.__name__, (cls,), {"__type_arg__": type_arg, "__module__": cls.__module__})
        sub.__qualname__ = f"{cls.__qualname__}[{getattr(type_arg, '__qualname__', repr(type_arg))}]"
        try:
            _TypedMarker._subscripted[key] = sub
        except TypeError:  # an unhashable argument: not cached
            pass
        return sub


class Headers(_Marker):
    """Every request header, as a case-insensitive ``multidict.CIMultiDict``."""


class Bytes(_Marker):
    """The raw request body as ``bytes``."""


class State(_Marker):
    """The application state object bound when the handler was registered, or None."""


class Multipart(_Marker):
    """The parsed ``multipart/form-data`` body (a ``rudivir.Multipart``)."""


class Path(_TypedMarker):
    """One path capture named like the parameter; ``Path[int]`` converts it."""


class Query(_TypedMarker):
    """The query parameters as a dict; ``Query[Model]`` builds ``Model(**query)``."""


class TypedHeader(_TypedMarker):
    """One header named like the parameter ("user_agent" reads "user-agent")."""


class Request:
    """The request as one object; also the marker of a parameter that receives it."""

    __slots__ = ("method", "path", "raw_query", "query", "headers", "cookies", "path_params")
    __type_arg__ = None

    def __class_getitem__(cls, item):
        return cls

    def __init__(self, *, method, path, raw_query, query, headers, cookies, path_params):
        if not isinstance(method, str) or not method:
            raise ValueError("request method must be a non-empty str")
        if not isinstance(path, str) or not path.startswith("/"):
            raise ValueError("request path must be a str beginning with '/'")
        self.method = method
        self.path = path
        self.raw_query = raw_query
        self.query = query
        self.headers = headers
        self.cookies = cookies
        self.path_params = path_params

    def __repr__(self):
        return f"Request(method={self.method!r}, path={self.path!r})"


class Depends:
    """A parameter default naming a dependable: ``db=Depends(open_db)``.

    The dependable is called once per request (once per request for all parameters naming
    it while ``use_cache`` is True); its own parameters whose defaults are ``Depends`` are
    resolved first. An application's dependency overrides replace it by id().
    """

    __slots__ = ("dependable", "use_cache")

    def __init__(self, dependable, use_cache=True):
        if not callable(dependable):
            raise TypeError("Depends() needs a callable dependable")
        self.dependable = dependable
        self.use_cache = use_cache

    def __repr__(self):
        name = getattr(self.dependable, "__qualname__", None) or repr(self.dependable)
        return f"Depends({name}, use_cache={self.use_cache!r})"


class OrlanDependencyCycleError(Exception):
    """A dependable depends on itself through its own ``Depends`` parameters."""
