"""HTTP requests of OrlanAsgiApp on the engine's dispatch threads (OrlanAsgiEngine.dispatch_soon):
the answers equal those of a dispatch on the calling thread, a handler that blocks holds back
no other request, an answer whose awaiter went away is dropped, and the threads end cleanly
with the process, with a fork, and with a loop closed under them."""

import asyncio
import json
import os
import subprocess
import sys
import textwrap
import threading

import pytest

from rudivir._rudivir import Orlan, OrlanAsgiEngine
from rudivir.orlan.asgi import OrlanAsgiApp
from rudivir.orlan.extractors import Bytes, Multipart, Path

BOUNDARY = "poolboundary"
FORM = {"content-type": f"multipart/form-data; boundary={BOUNDARY}".encode()}
INCOMPLETE = ("ASGI dispatch failed: incomplete request body: the request-message stream ended while more_body was "
              "still true (terminal http.request event missing)")


def form_body(payload):
    return (f"--{BOUNDARY}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n"
            f"Content-Type: application/octet-stream\r\n\r\n").encode() + payload + f"\r\n--{BOUNDARY}--\r\n".encode()


def register(app, gate=None):
    def upload(form: Multipart):
        f = form.field("file")
        return {"size": f.size, "name": f.filename, "head": f.read()[:4].decode()}

    def item_upload(n: Path[int], form: Multipart):
        return {"n": n, "fields": len(form)}

    def raw(b: Bytes):
        return {"len": len(b)}

    def fails():
        raise KeyError("handler failed")

    def unavailable():
        return 500, {"down": True}

    def blocks():
        gate.wait(30)
        return {"blocked": True}

    async def later(b: Bytes):
        await asyncio.sleep(0)
        return {"async": len(b)}

    app.endpoint_extract("upload", "/upload", ["POST"], upload)
    app.endpoint_extract("item_upload", "/items/{n}/upload", ["POST"], item_upload)
    app.handler_extract("raw", raw)
    app.handler_extract("fails", fails)
    app.handler_extract("unavailable", unavailable)
    app.handler_extract("later", later)
    app.handler("legacy", lambda d: {"echo": d.get("v")})
    app.register_sse("/events", lambda ctx: iter(["a"]), 4)
    if gate is not None:
        app.handler_extract("blocks", blocks)


def make_app(gate=None, **kwargs):
    app = Orlan()
    register(app, gate)
    return OrlanAsgiApp(app, **kwargs)


def scope_of(method, path, headers=None):
    return {"type": "http", "method": method, "path": path, "query_string": b"",
            "headers": [(k.encode() if isinstance(k, str) else k, v) for k, v in (headers or {}).items()]}


def chunked(body, size):
    pieces = [body[i:i + size] for i in range(0, len(body), size)] or [b""]
    return [{"type": "http.request", "body": p, "more_body": i < len(pieces) - 1} for i, p in enumerate(pieces)]


async def serve_one(asgi_app, method, path, body=b"", headers=None, chunk=65536):
    """One request through the ASGI application: the messages it sent."""
    messages = chunked(body, chunk)
    sent = []

    async def receive():
        return messages.pop(0) if messages else {"type": "http.disconnect"}

    async def send(message):
        sent.append(message)

    await asgi_app(scope_of(method, path, headers), receive, send)
    return sent


def envelope(status, code, message):
    body = json.dumps({"error": {"code": code, "message": message}}, separators=(",", ":")).encode()
    return [{"type": "http.response.start", "status": status,
             "headers": [(b"content-type", b"application/json"), (b"content-length", str(len(body)).encode())]},
            {"type": "http.response.body", "body": body, "more_body": False}]


PAYLOAD = (bytes(range(32, 127)) * 22_076)[:2_097_152]

# (method, path, body, headers, expected status): each answered through the pool and by a
# dispatch on this thread, which must agree message for message.
CASES = [
    ("POST", "/upload", form_body(PAYLOAD), FORM, 200),
    ("POST", "/upload", form_body(b"tiny"), FORM, 200),
    ("POST", "/upload", b"--nope\r\n", FORM, 400),
    ("POST", "/upload", form_body(b"x"), {"content-type": b"text/plain"}, 400),
    # the path parameter is judged before the form, as on every road
    ("POST", "/items/abc/upload", b"not a form", FORM, 400),
    ("POST", "/items/3/upload", form_body(b"y"), FORM, 200),
    ("POST", "/api/raw", b"abc" * 1000, {}, 200),
    ("POST", "/api/fails", b"", {}, 500),
    ("POST", "/api/unavailable", b"", {}, 500),
    ("POST", "/api/later", b"four", {}, 200),
    ("POST", "/api/legacy", b'{"v": 5}', {"content-type": b"application/json"}, 200),
    ("GET", "/no/such/route", b"", {}, 404),
]


@pytest.mark.parametrize("method,path,body,headers,status", CASES, ids=[f"{c[1]}-{c[4]}-{i}" for i, c in enumerate(CASES)])
def test_pool_answers_equal_a_dispatch_on_the_calling_thread(method, path, body, headers, status):
    asgi_app = make_app()
    reference = make_app().engine
    sent = asyncio.run(serve_one(asgi_app, method, path, body, headers))
    expected = reference.dispatch(scope_of(method, path, headers), chunked(body, 65536), None)
    assert sent[0]["status"] == status
    assert sent == expected


def test_envelopes_of_refused_and_failed_requests():
    asgi_app = make_app(max_body_bytes=1000)
    assert asyncio.run(serve_one(asgi_app, "POST", "/api/raw", b"x" * 1001, chunk=100)) == envelope(
        413, "Payload Too Large", "request body exceeds the size limit")
    assert asyncio.run(serve_one(asgi_app, "GET", "/events")) == envelope(
        501, "Not Implemented", "event streams are not served through ASGI; serve them with Orlan.start")

    class Unfinished:
        """An engine whose requests reach the router without their terminal message."""

        def __init__(self, engine):
            self.engine = engine

        def dispatch_soon(self, scope, messages, loop, future):
            messages[-1]["more_body"] = True
            self.engine.dispatch_soon(scope, messages, loop, future)

    asgi_app.engine = Unfinished(asgi_app.engine)
    assert asyncio.run(serve_one(asgi_app, "POST", "/api/raw", b"abc")) == envelope(
        500, "Internal Server Error", "Internal server error")


def test_dispatch_soon_fails_the_future_with_the_text_dispatch_raises():
    engine = make_app().engine

    async def main():
        loop = asyncio.get_running_loop()
        future = loop.create_future()
        engine.dispatch_soon({"method": "POST", "path": "/api/raw"},
                             [{"type": "http.request", "body": b"a", "more_body": True}], loop, future)
        with pytest.raises(RuntimeError) as e:
            await asyncio.wait_for(future, 10)
        assert str(e.value) == INCOMPLETE
        # malformed requests are refused before anything is queued
        with pytest.raises(ValueError, match="missing required key 'method'"):
            engine.dispatch_soon({"path": "/"}, [], loop, loop.create_future())

    asyncio.run(main())


def thread_names():
    names = []
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                names.append(f.read().strip())
        except OSError:
            pass
    return names


def test_a_blocking_handler_holds_back_no_other_request():
    gate = threading.Event()
    asgi_app = make_app(gate)

    async def main():
        blocked = [asyncio.create_task(serve_one(asgi_app, "POST", "/api/blocks")) for _ in range(3)]
        try:
            for _ in range(5):
                sent = await asyncio.wait_for(serve_one(asgi_app, "POST", "/api/raw", b"abc"), 20)
                assert json.loads(sent[1]["body"]) == {"len": 3}
            assert not any(t.done() for t in blocked)
        finally:
            gate.set()
        for sent in await asyncio.wait_for(asyncio.gather(*blocked), 30):
            assert json.loads(sent[1]["body"]) == {"blocked": True}

    asyncio.run(main())


def test_threads_stay_within_the_executor_bound_and_waiting_requests_run_later():
    # In a process of its own: threads that engine work starts from a dispatch thread begin
    # with its name.
    out = run_script("""
        import json
        from test_asgi_dispatch_pool import thread_names
        gate = threading.Event()
        app = make_app(gate)
        bound = min(32, (os.cpu_count() or 1) + 4)

        async def main():
            blocked = [asyncio.create_task(serve_one(app, "POST", "/api/blocks")) for _ in range(bound + 4)]
            late = asyncio.create_task(serve_one(app, "POST", "/api/raw", b"late"))
            try:
                await asyncio.sleep(0.5)
                print("threads", thread_names().count("rudivir-asgi") <= bound)
                # every thread is held: the request after them waits for one
                print("waits", not late.done())
            finally:
                gate.set()
            answers = await asyncio.wait_for(asyncio.gather(*blocked), 60)
            print("blocked", all(json.loads(a[1]["body"]) == {"blocked": True} for a in answers))
            print("late", json.loads((await asyncio.wait_for(late, 30))[1]["body"]))

        asyncio.run(main())
    """)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split("\n")[:4] == ["threads True", "waits True", "blocked True", "late {'len': 4}"]


def test_a_cancelled_requests_answer_is_dropped(monkeypatch):
    gate = threading.Event()
    asgi_app = make_app(gate)
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", seen.append)

    async def main():
        loop = asyncio.get_running_loop()
        loop.set_exception_handler(lambda loop, context: seen.append(context))
        task = asyncio.create_task(serve_one(asgi_app, "POST", "/api/blocks"))
        future = loop.create_future()
        asgi_app.engine.dispatch_soon(scope_of("POST", "/api/blocks"), chunked(b"", 10), loop, future)
        await asyncio.sleep(0.2)
        task.cancel()
        future.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        gate.set()
        # the next answers come through the same relay after the dropped ones
        for _ in range(3):
            sent = await asyncio.wait_for(serve_one(asgi_app, "POST", "/api/raw", b"ab"), 20)
            assert json.loads(sent[1]["body"]) == {"len": 2}
        await asyncio.sleep(0.2)
        assert future.cancelled()

    asyncio.run(main())
    assert seen == []


# (method, path, body, headers): routes whose handlers report the thread they ran on.
WHERE_CASES = [
    ("POST", "/where/form", form_body(PAYLOAD), FORM),
    ("POST", "/where/form", b"--nope\r\n", FORM),
    ("POST", "/api/where", b"abc" * 1000, {}),
    ("POST", "/api/where_async", b"", {}),
    ("POST", "/api/where_legacy", b"{}", {"content-type": b"application/json"}),
]


def test_handlers_never_run_on_the_loops_thread():
    # The loop routes and parses a request itself; the handler, which may block, must still
    # run elsewhere, also while other requests of the loop are under way.
    app = Orlan()
    register(app)

    def where_form(form: Multipart):
        return {"thread": threading.get_ident(), "fields": len(form)}

    def where(b: Bytes):
        return {"thread": threading.get_ident(), "len": len(b)}

    async def where_async(b: Bytes):
        # a coroutine of a handler runs on the serving loop, as it always has
        return {"thread": threading.get_ident(), "len": len(b)}

    app.endpoint_extract("where_form", "/where/form", ["POST"], where_form)
    app.handler_extract("where", where)
    app.handler_extract("where_async", where_async)
    app.handler("where_legacy", lambda d: {"thread": threading.get_ident()})
    asgi_app = OrlanAsgiApp(app)

    async def main():
        here = threading.get_ident()
        for method, path, body, headers in WHERE_CASES:
            answers = await asyncio.wait_for(
                asyncio.gather(*[serve_one(asgi_app, method, path, body, headers) for _ in range(4)]), 30)
            for sent in answers:
                reply = json.loads(sent[1]["body"])
                if path == "/where/form" and body.startswith(b"--nope"):
                    assert sent[0]["status"] == 400, reply
                    continue
                assert sent[0]["status"] == 200, reply
                if path == "/api/where_async":
                    assert reply["thread"] == here
                else:
                    assert reply["thread"] != here, path

    asyncio.run(main())


def test_loops_without_descriptor_watching_are_answered_through_call_soon_threadsafe():
    class NoReaders(asyncio.SelectorEventLoop):
        def add_reader(self, fd, callback, *args):
            raise NotImplementedError

    asgi_app = make_app()
    loop = NoReaders()
    try:
        for _ in range(3):
            sent = loop.run_until_complete(asyncio.wait_for(serve_one(asgi_app, "POST", "/api/raw", b"abcd"), 20))
            assert json.loads(sent[1]["body"]) == {"len": 4}
        sent = loop.run_until_complete(serve_one(asgi_app, "GET", "/events"))
        assert sent[0]["status"] == 501
    finally:
        loop.close()


def test_many_loops_on_threads_of_their_own():
    asgi_app = make_app()
    failures = []

    def worker(k):
        try:
            async def main():
                for i in range(20):
                    body = b"z" * (k * 100 + i)
                    sent = await asyncio.wait_for(serve_one(asgi_app, "POST", "/api/raw", body, chunk=7), 20)
                    assert json.loads(sent[1]["body"]) == {"len": len(body)}
            asyncio.run(main())
        except BaseException as e:  # reported below
            failures.append(e)

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not any(t.is_alive() for t in threads)
    assert failures == []


def run_script(body):
    script = textwrap.dedent("""
        import asyncio, os, sys, threading, time
        sys.path.insert(0, {here!r})
        from test_asgi_dispatch_pool import make_app, serve_one
    """).format(here=os.path.dirname(os.path.abspath(__file__))) + textwrap.dedent(body)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120, env=env)


def test_the_process_ends_cleanly_with_requests_in_flight():
    out = run_script("""
        gate = threading.Event()
        app = make_app(gate)

        async def main():
            tasks = [asyncio.create_task(serve_one(app, "POST", "/api/blocks")) for _ in range(4)]
            tasks += [asyncio.create_task(serve_one(app, "POST", "/api/raw", b"x" * 100000)) for _ in range(20)]
            await asyncio.sleep(0.3)
            # the handlers go on after the loop has gone: their answers have nobody to reach
            threading.Timer(0.3, gate.set).start()

        loop = asyncio.new_event_loop()
        loop.run_until_complete(main())
        loop.close()
        print("exiting", flush=True)
    """)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "exiting"
    assert "Fatal" not in out.stderr and "Traceback" not in out.stderr, out.stderr


def test_a_forked_child_dispatches_on_threads_of_its_own():
    out = run_script("""
        app = make_app()
        assert asyncio.run(serve_one(app, "POST", "/api/raw", b"abc"))[0]["status"] == 200
        pid = os.fork()
        if pid == 0:
            try:
                sent = asyncio.run(asyncio.wait_for(serve_one(app, "POST", "/api/raw", b"abcd"), 20))
                os._exit(0 if sent[1]["body"] == b'{"len":4}' else 3)
            except BaseException:
                os._exit(4)
        _, status = os.waitpid(pid, 0)
        assert asyncio.run(serve_one(app, "POST", "/api/raw", b"ab"))[1]["body"] == b'{"len":2}'
        print("child", os.waitstatus_to_exitcode(status), flush=True)
    """)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "child 0"
