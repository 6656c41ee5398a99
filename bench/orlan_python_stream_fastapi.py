"""The functions both sides of the stream benchmark serve, and the FastAPI app serving them.

`echo` is a WebSocket message callback in the platform's form (connection id, text) -> reply;
`ticks` is an SSE generator factory yielding EVENTS text items, each starting with the
monotonic time it was made. The Orlan side registers these two functions as they are; the
FastAPI app calls the same two from a WebSocket route and a `StreamingResponse` route, on
uvicorn (httptools, uvloop, the websockets implementation) with as many workers as the
benchmark asks for.

    uvicorn orlan_python_stream_fastapi:app --workers 8 ...
"""
import os
import time

EVENTS = int(os.environ.get("BENCH_EVENTS", "100"))
PAD = "x" * 80


def echo(connection_id, text):
    return text


def ticks(ctx):
    for i in range(EVENTS):
        yield f"{time.monotonic_ns()} {i} {PAD}"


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

    @app.get("/events")
    async def events(request: Request):
        ctx = {"correlation_id": request.headers.get("x-correlation-id"),
               "last_event_id": request.headers.get("last-event-id")}

        # The generator does not block, so it is iterated on the event loop rather than
        # through the thread pool a sync iterator would take: FastAPI's faster form.
        async def frames():
            for item in ticks(ctx):
                yield f"data: {item}\n\n"

        return StreamingResponse(frames(), media_type="text/event-stream")
