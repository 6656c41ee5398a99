"""The Starlette side of the event fan-out benchmark: GET /events/stream is a
StreamingResponse fed by one asyncio queue per client; POST /publish?count=K puts K events
into every queue from a task of the same event loop; GET /subscribers says how many clients
are attached. One uvicorn worker (httptools, uvloop). Frames are byte for byte the
platform's: "event: tick" and the event's JSON.
"""
import asyncio

from starlette.applications import Starlette
from starlette.responses import PlainTextResponse, StreamingResponse
from starlette.routing import Route

queues = set()


def frame(i):
    return ('event: tick\ndata: {"Custom":{"data":%d,"event_type":"tick"},"type":"tick"}\n\n' % i).encode()


async def stream(request):
    queue = asyncio.Queue()

    async def events():
        queues.add(queue)
        try:
            while True:
                item = await queue.get()
                if item is None:
                    return
                yield item
        finally:
            queues.discard(queue)

    return StreamingResponse(events(), media_type="text/event-stream", headers={"Cache-Control": "no-cache"})


async def publish(request):
    count = int(request.query_params["count"])

    async def run():
        for i in range(count):
            data = frame(i)
            for queue in list(queues):
                queue.put_nowait(data)
            if i % 32 == 31:
                await asyncio.sleep(0)

    asyncio.get_running_loop().create_task(run())
    return PlainTextResponse("ok")


async def subscribers(request):
    return PlainTextResponse(str(len(queues)))


app = Starlette(routes=[
    Route("/events/stream", stream),
    Route("/publish", publish, methods=["POST"]),
    Route("/subscribers", subscribers),
])
