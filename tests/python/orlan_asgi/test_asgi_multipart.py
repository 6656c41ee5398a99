"""Multipart and UploadFile handed to extractor handlers: part order, file and field parts,
spilled content read on demand, and failures that stay on the server."""

import glob
import json
import os
import subprocess
import sys

import httpx
import pytest

from asgi_helpers import call, engine_with
from rudivir._rudivir import Multipart, UploadFile
from rudivir.orlan.extractors import Multipart as MultipartMarker

BIG = 2_097_152


def encoded(fields, files):
    """A multipart body as a real client writes it (httpx's encoder)."""
    request = httpx.Request("POST", "http://127.0.0.1/", data=fields, files=files)
    return request.read(), [(b"content-type", request.headers["content-type"].encode())]


@pytest.fixture()
def kept(monkeypatch, tmp_path):
    """The Multipart objects handlers received; uploads spill into tmp_path."""
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    received = []

    def upload(form: MultipartMarker):
        received.append(form)
        return {"n": len(form), "repr": repr(form), "names": [p.field_name for p in form.fields()]}

    engine = engine_with(lambda app: app.handler_extract("upload", upload))
    return engine, received, tmp_path


def test_fields_and_files_in_the_order_sent(kept):
    engine, received, _ = kept
    body, headers = encoded({"tag": ["a", "b"]}, {"file": ("notes.txt", b"hello", "text/plain")})
    status, _, answer = call(engine, "POST", "/api/upload", body, headers)
    assert status == 200
    assert json.loads(answer) == {"n": 3, "repr": "Multipart(fields=3)", "names": ["tag", "tag", "file"]}
    form = received[0]
    assert isinstance(form, Multipart)
    [upload] = form.files()
    assert (upload.field_name, upload.filename, upload.content_type, upload.size) == ("file", "notes.txt",
                                                                                       "text/plain", 5)
    assert upload.is_file() and upload.read() == b"hello"
    tag = form.field("tag")
    assert (tag.read(), tag.is_file(), tag.filename) == (b"a", False, None)
    assert repr(tag) == 'UploadFile(field_name="tag", filename=None, content_type=None, size=1)'
    assert repr(upload) == ('UploadFile(field_name="file", filename=Some("notes.txt"), content_type=Some("text/plain"), '
                            'size=5)')
    assert [p.read() for p in form.fields_named("tag")] == [b"a", b"b"]
    assert form.field("Tag") is None and form.fields_named("none") == []
    with pytest.raises(TypeError):
        form.field(1)


def test_large_parts_spill_and_are_read_on_demand(kept):
    engine, received, tmp = kept
    payload = os.urandom(BIG)
    body, headers = encoded({}, {"big": ("big.bin", payload, "application/octet-stream")})
    assert call(engine, "POST", "/api/upload", body, headers)[0] == 200
    upload = received[0].field("big")
    [spilled] = glob.glob(str(tmp / "rudivir-orlan-upload-*"))
    assert upload.size == BIG
    assert upload.read() == payload and upload.read() == payload
    os.remove(spilled)
    with pytest.raises(ValueError) as e:
        upload.read()
    assert str(e.value).startswith("multipart field read failed: temp file read failed: ")
    assert upload.size == BIG
    # the file goes with the last holder of its content
    received.clear()
    del upload


@pytest.mark.parametrize("step, size", [(65_521, BIG), (3, 300)])
def test_a_body_in_pieces_gives_what_the_whole_body_gives(kept, step, size):
    # Seams fall anywhere, inside boundary lines and part headers too; bytes and bytearray
    # pieces mix, and empty messages in between carry nothing.
    engine, received, tmp = kept
    payload = os.urandom(size)
    body, headers = encoded({"tag": "a"}, {"big": ("big.bin", payload, "application/octet-stream"),
                                           "small": ("s.txt", b"hello", "text/plain")})
    messages = []
    for n, at in enumerate(range(0, len(body), step)):
        piece = body[at:at + step]
        messages.append({"type": "http.request", "body": bytearray(piece) if n % 3 == 1 else piece, "more_body": True})
        if n % 5 == 2:
            messages.append({"type": "http.request", "body": b"", "more_body": True})
    messages.append({"type": "http.request", "body": b"", "more_body": False})
    scope = {"type": "http", "method": "POST", "path": "/api/upload", "headers": headers, "query_string": b""}
    start, answer = engine.dispatch(scope, messages)
    assert start["status"] == 200, answer
    form = received[0]
    assert [(p.field_name, p.filename, p.size) for p in form.fields()] == [("tag", None, 1), ("big", "big.bin", size),
                                                                 ("small", "s.txt", 5)]
    assert form.field("big").read() == payload and form.field("small").read() == b"hello"
    assert len(glob.glob(str(tmp / "rudivir-orlan-upload-*"))) == (1 if size > 1 << 20 else 0)


def test_temporary_files_go_with_their_last_holder(kept):
    engine, received, tmp = kept
    body, headers = encoded({}, {"big": ("big.bin", b"x" * BIG, "application/octet-stream")})
    call(engine, "POST", "/api/upload", body, headers)
    assert len(glob.glob(str(tmp / "rudivir-orlan-upload-*"))) == 1
    received.clear()
    assert glob.glob(str(tmp / "rudivir-orlan-upload-*")) == []


def test_malformed_bodies_are_refused_with_400(kept):
    engine, received, _ = kept
    status, _, _ = call(engine, "POST", "/api/upload", b"--x\r\nbroken", [(b"content-type", b"multipart/form-data; boundary=x")])
    assert status == 400
    status, _, _ = call(engine, "POST", "/api/upload", b"{}", [(b"content-type", b"application/json")])
    assert status == 400
    assert received == []


def test_the_classes_have_no_constructor():
    for cls in (Multipart, UploadFile):
        with pytest.raises(TypeError):
            cls()


def test_no_upload_file_outlives_the_process(tmp_path):
    # Files kept after emptying and one released just before exit (still waiting to be
    # emptied) all go when the interpreter exits.
    script = r'''
import os, sys, time
from asgi_helpers import call, engine_with
from rudivir.orlan.extractors import Multipart
import httpx

def upload(form: Multipart):
    return {"size": form.field("big").size}

engine = engine_with(lambda app: app.handler_extract("upload", upload))
request = httpx.Request("POST", "http://127.0.0.1/", files={"big": ("big.bin", b"z" * 2_097_152, "application/octet-stream")})
body, headers = request.read(), [(b"content-type", request.headers["content-type"].encode())]
for _ in range(3):
    assert call(engine, "POST", "/api/upload", body, headers)[0] == 200
def kept():
    return [n for n in os.listdir(os.environ["TMPDIR"]) if n.startswith(".rudivir-orlan-spare-")]
deadline = time.monotonic() + 30
while not kept() and time.monotonic() < deadline:
    time.sleep(0.02)
assert kept(), "a kept file"
assert call(engine, "POST", "/api/upload", body, headers)[0] == 200
'''
    env = dict(os.environ, TMPDIR=str(tmp_path), PYTHONPATH=os.pathsep.join([os.path.dirname(__file__)] + sys.path))
    done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert os.listdir(tmp_path) == []
