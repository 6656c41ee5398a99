"""Load client of the stream benchmark: one process holding CONNS loopback connections on
uvloop, run by orlan_python_stream_bench.py as several processes at once.

    orlan_python_stream_client.py ws|sse PORT PATH CONNS START END

Both times are time.monotonic() values (the clock every process shares). Connections open
at once and run until END; what completes inside [START, END] is counted.

- ws: each connection sends a 100-byte text message, waits for the echo and sends the next;
  counted: messages echoed, and each round trip.
- sse: each connection asks for the event stream on a kept-alive connection, reads it to its
  end (chunked or close-delimited), then asks again; counted: events (frames ending in a
  blank line), each stream's time from request to last byte, and its time from request to
  the end of its first event.

Prints one JSON line: {"count": n, "times_us": [...], "first_us": [...] (sse only),
"error": null or the first refusal}.
"""
import asyncio
import json
import sys
import time

import uvloop

MESSAGE = b"m" * 100
# A client frame must be masked: a zero key leaves the payload as it is.
FRAME = bytes([0x81, 0x80 | len(MESSAGE)]) + b"\0\0\0\0" + MESSAGE
HANDSHAKE = ("GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
STREAM_REQUEST = "GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nAccept: text/event-stream\r\n\r\n"


class Tally:
    def __init__(self, start, end):
        self.start, self.end = start, end
        self.count = 0
        self.times = []
        self.firsts = []
        self.error = None

    def fail(self, transport, text):
        self.error = self.error or text
        self.end = 0.0  # every connection stops
        transport.close()

    def record(self, began, done, items, first=None):
        if self.start <= began and done <= self.end:
            self.count += items
            self.times.append((done - began) * 1e6)
            if first is not None:
                self.firsts.append((first - began) * 1e6)


class WsEcho(asyncio.Protocol):
    def __init__(self, tally, handshake, finished):
        self.tally, self.handshake, self.finished = tally, handshake, finished
        self.buf = bytearray()
        self.open = False

    def connection_made(self, transport):
        self.transport = transport
        transport.write(self.handshake)

    def send(self):
        if time.monotonic() >= self.tally.end:
            self.transport.close()
            return
        self.sent = time.monotonic()
        self.transport.write(FRAME)

    def data_received(self, data):
        self.buf += data
        if not self.open:
            head = self.buf.find(b"\r\n\r\n")
            if head < 0:
                return
            if not self.buf.startswith(b"HTTP/1.1 101"):
                return self.tally.fail(self.transport, "websocket upgrade refused: " +
                                       self.buf[:head].decode(errors="replace"))
            del self.buf[:head + 4]
            self.open = True
            self.send()
        while len(self.buf) >= 2:
            size, at = self.buf[1] & 0x7F, 2
            if size == 126:
                if len(self.buf) < 4:
                    return
                size, at = int.from_bytes(self.buf[2:4], "big"), 4
            elif size == 127:
                if len(self.buf) < 10:
                    return
                size, at = int.from_bytes(self.buf[2:10], "big"), 10
            if len(self.buf) < at + size:
                return
            opcode = self.buf[0] & 0x0F
            del self.buf[:at + size]
            if opcode == 0x1:
                self.tally.record(self.sent, time.monotonic(), 1)
                self.send()

    def connection_lost(self, exc):
        self.finished.set_result(None)


class SseReader(asyncio.Protocol):
    """Reads one stream after another; de-chunks the body and counts blank-line frame ends."""

    def __init__(self, tally, request, finished):
        self.tally, self.request, self.finished = tally, request, finished

    def connection_made(self, transport):
        self.transport = transport
        self.ask()

    def ask(self):
        if time.monotonic() >= self.tally.end:
            self.transport.close()
            return
        self.buf = bytearray()
        self.state = "head"
        self.chunk_left = 0
        self.events = 0
        self.first = None
        self.last = b""
        self.began = time.monotonic()
        self.transport.write(self.request)

    def count(self, body):
        text = self.last + body
        self.events += text.count(b"\n\n")
        if self.first is None and self.events:
            self.first = time.monotonic()
        self.last = text[-1:]

    def data_received(self, data):
        self.buf += data
        while self.buf:
            if self.state == "head":
                end = self.buf.find(b"\r\n\r\n")
                if end < 0:
                    return
                head = bytes(self.buf[:end]).lower()
                if not head.startswith(b"http/1.1 200"):
                    return self.tally.fail(self.transport, "stream refused: " + head.decode(errors="replace"))
                del self.buf[:end + 4]
                self.state = "size" if b"transfer-encoding: chunked" in head else "until-close"
            elif self.state == "until-close":
                self.count(bytes(self.buf))
                self.buf.clear()
            elif self.state == "data":
                take = min(self.chunk_left, len(self.buf))
                self.count(bytes(self.buf[:take]))
                del self.buf[:take]
                self.chunk_left -= take
                if self.chunk_left == 0:
                    self.state = "crlf"
            elif self.state in ("crlf", "last-crlf"):
                if len(self.buf) < 2:
                    return
                del self.buf[:2]
                if self.state == "crlf":
                    self.state = "size"
                else:  # no trailers are sent
                    self.tally.record(self.began, time.monotonic(), self.events, self.first)
                    self.ask()
                    return
            else:
                line = self.buf.find(b"\r\n")
                if line < 0:
                    return
                self.chunk_left = int(bytes(self.buf[:line]).split(b";")[0], 16)
                del self.buf[:line + 2]
                self.state = "data" if self.chunk_left else "last-crlf"

    def eof_received(self):
        if self.state == "until-close":
            self.tally.record(self.began, time.monotonic(), self.events, self.first)
        return False

    def connection_lost(self, exc):
        self.finished.set_result(None)


async def connection(loop, proto, tally, text, port):
    """One client connection, opened again whenever the server closes it, until the end."""
    while time.monotonic() < tally.end:
        done = loop.create_future()
        await loop.create_connection(lambda: proto(tally, text, done), "127.0.0.1", port)
        await done


async def run(kind, port, path, conns, start, end):
    loop = asyncio.get_running_loop()
    tally = Tally(start, end)
    text = (HANDSHAKE if kind == "ws" else STREAM_REQUEST).format(path=path, port=port).encode()
    proto = WsEcho if kind == "ws" else SseReader
    await asyncio.gather(*(connection(loop, proto, tally, text, port) for _ in range(conns)))
    return tally


def main():
    kind, port, path, conns, start, end = sys.argv[1:7]
    uvloop.install()
    tally = asyncio.run(run(kind, int(port), path, int(conns), float(start), float(end)))
    print(json.dumps({"count": tally.count, "times_us": tally.times, "first_us": tally.firsts, "error": tally.error}))


if __name__ == "__main__":
    main()
