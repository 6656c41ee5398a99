"""The FastAPI side of the platform benchmark: GET /health, POST /api/echo and POST /api/score
(`score` below, the handler that computes: the Orlan side registers the same function), optionally
behind an HS256 JWT dependency (PyJWT), a route permission check and a per-user limiter, the
same checks the platform's authentication plugin makes. Served by uvicorn (httptools, uvloop)
with as many worker processes as the benchmark asks for.

    BENCH_AUTH=1 BENCH_SECRET=... uvicorn orlan_platform_fastapi:app --workers 8 ...
"""
import os
import time

import jwt
from fastapi import Depends, FastAPI, HTTPException, Request

AUTH = os.environ.get("BENCH_AUTH") == "1"
SECRET = os.environ.get("BENCH_SECRET", "")
ROLE_PERMISSIONS = {"caller": {"health:read", "echo:call"}}
ROUTE_PERMISSIONS = {("GET", "/health"): "health:read", ("POST", "/api/echo"): "echo:call"}
LIMIT_PER_MINUTE = 60_000_000
_windows = {}



def score(body):
    """A small computation over the parsed JSON body, answered as a new JSON object."""
    tags = body["tags"]
    return {"id": body["id"], "name": body["name"].upper(), "tags": len(tags), "size": len(body["payload"]),
            "score": (body["id"] * 31 + sum(len(t) for t in tags)) % 1000}


app = FastAPI()


async def authenticate(request: Request):
    if not AUTH:
        return None
    header = request.headers.get("authorization", "")
    if not header.startswith("Bearer "):
        raise HTTPException(status_code=401, detail="missing authorization header")
    try:
        claims = jwt.decode(header[7:], SECRET, algorithms=["HS256"])
    except jwt.PyJWTError:
        raise HTTPException(status_code=401, detail="invalid token")
    user = "user:" + claims["sub"]
    now = int(time.time() // 60)
    window, count = _windows.get(user, (now, 0))
    if window != now:
        window, count = now, 0
    if count >= LIMIT_PER_MINUTE:
        raise HTTPException(status_code=429, detail="rate limited")
    _windows[user] = (window, count + 1)
    needed = ROUTE_PERMISSIONS.get((request.method, request.url.path))
    if needed and needed not in ROLE_PERMISSIONS.get(claims.get("role"), set()):
        raise HTTPException(status_code=403, detail="Forbidden")
    return claims


@app.get("/health")
async def health(_=Depends(authenticate)):
    return {"handlers": ["echo"], "status": "ok", "version": "4.47.2"}


@app.post("/api/echo")
async def echo(body: dict, _=Depends(authenticate)):
    return body


@app.post("/api/score")
async def score_route(body: dict, _=Depends(authenticate)):
    return score(body)
