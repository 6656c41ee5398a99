"""The FastAPI side of the channel benchmark: POST /mcp/message answering a JSON-RPC
tools/call of a native echo behind the same Origin gate the platform's MCP endpoint keeps,
and GET /.well-known/agent-card.json serving the card bytes the platform serves (read from
BENCH_CARD, its entity tag from BENCH_ETAG) with the same If-None-Match handling. Served by
uvicorn (httptools, uvloop) with as many worker processes as the benchmark asks for.
"""
import json
import os

from fastapi import FastAPI, Request, Response
from fastapi.responses import JSONResponse, PlainTextResponse

ALLOWED_ORIGINS = {"https://app.example"}
CARD = open(os.environ["BENCH_CARD"], "rb").read() if os.environ.get("BENCH_CARD") else b"{}"
ETAG = os.environ.get("BENCH_ETAG", '"none"')
TOOLS = {"echo": lambda arguments: arguments}

app = FastAPI()


def _etag_matches(header):
    if header.strip() == "*":
        return True
    return any(tag.strip() == ETAG for tag in header.split(","))


@app.post("/mcp/message")
async def mcp_message(request: Request):
    origin = request.headers.get("origin")
    if origin is None:
        return PlainTextResponse("origin required", status_code=403)
    if origin not in ALLOWED_ORIGINS:
        return PlainTextResponse("origin not allowed", status_code=403)
    message = await request.json()
    if not isinstance(message, dict) or message.get("jsonrpc") != "2.0":
        return PlainTextResponse("Failed to deserialize the JSON body into the target type", status_code=422)
    ident = message.get("id")
    if message.get("method") != "tools/call":
        return JSONResponse({"jsonrpc": "2.0", "id": ident, "error": {"code": -32601, "message": "method not found"}})
    params = message.get("params") or {}
    tool = TOOLS.get(params.get("name"))
    if tool is None:
        return JSONResponse({"jsonrpc": "2.0", "id": ident,
                             "error": {"code": -32602, "message": "tool not found: %s" % params.get("name")}})
    output = tool(params.get("arguments") or {})
    text = json.dumps(output, separators=(",", ":"))
    return JSONResponse({"jsonrpc": "2.0", "id": ident, "result": {"content": [{"text": text, "type": "text"}]}})


@app.get("/.well-known/agent-card.json")
async def agent_card(request: Request):
    headers = {"ETag": ETAG, "Cache-Control": "public, max-age=300"}
    condition = request.headers.get("if-none-match")
    if condition is not None and _etag_matches(condition):
        return Response(status_code=304, headers=headers)
    return Response(CARD, media_type="application/json", headers=headers)
