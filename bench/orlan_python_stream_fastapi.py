"""The functions both sides of the stream benchmark serve, and the FastAPI app serving them.

`echo` is a WebSocket message callback in the platform's form (connection id, text) -> reply;
`ticks` and `short_ticks` are SSE generator factories yielding EVENTS (1000) and SHORT_EVENTS
(10) items, each a small JSON text holding the monotonic time it was made and its index. The
Orlan side registers these functions as they are (at /ws, /events and /short); the FastAPI app
calls the same ones from a WebSocket route and two `StreamingResponse` routes, on uvicorn
(httptools, uvloop, the websockets implementation) with as many workers as the benchmark asks
for.

    uvicorn orlan_python_stream_fastapi:app --workers 8 ...
"""
import os
import time

EVENTS = int(os.environ.get("BENCH_EVENTS", "1000"))
SHORT_EVENTS = int(os.environ.get("BENCH_SHORT_EVENTS", "10"))
PAD = "x" * 64


def echo(connection_id, text):
    return text


def _ticks(count):
    for i in range(count):
        yield f'{{"t":{time.monotonic_ns()},"i":{i},"pad":"{PAD}"}}'


def ticks(ctx):
    return _ticks(EVENTS)


def short_ticks(ctx):
    return _ticks(SHORT_EVENTS)


try:
    from fastapi import FastAPI, Request, WebSocket, WebSocketDisconnect
    from fastapi.responses import StreamingResponse
except ImportError:  # the Orlan side imports the two functions only
    app = None
else:
    app = FastAPI()

    @app.websocket("/ws")
    async def websocket_echo(websocket: WebSocket):
        await websocket.accept()
        connection_id = str(id(websocket))
        try:
            while True:
                reply = echo(connection_id, await websocket.receive_text())
                if isinstance(reply, str):
                    await websocket.send_text(reply)
        except WebSocketDisconnect:
            pass

    def stream_of(factory, request):
        ctx = {"correlation_id": request.headers.get("x-correlation-id"),
               "last_event_id": request.headers.get("last-event-id")}

        # The generator does not block, so it is iterated on the event loop rather than
        # through the thread pool a sync iterator would take: FastAPI's faster form.
        async def frames():
            for item in factory(ctx):
                yield f"data: {item}\n\n"

        return StreamingResponse(frames(), media_type="text/event-stream")

    @app.get("/events")
    async def events(request: Request):
        return stream_of(ticks, request)

    @app.get("/short")
    async def short(request: Request):
        return stream_of(short_ticks, request)
