"""A Python application built by OrlanEngineBuilder behind OrlanAuthPlugin against FastAPI
with the same checks on uvicorn, in the same run.

The Orlan app: HS256 JWT, route permissions (POST /api/echo needs "echo:call", which the
token's role "caller" grants) and a per-user limit far above the load, in front of a Python
echo handler (`lambda d: d`), served by Orlan.start() on a thread of this process. FastAPI
(orlan_platform_fastapi.py beside this file, BENCH_AUTH=1) makes the same checks with PyJWT in
a dependency, on uvicorn with httptools and uvloop, with 1 and with 8 worker processes. Every
row is `wrk -t4 -c64 -d10s` on loopback with a 200-byte JSON body and one PyJWT-minted token.

    PYTHONPATH=build/python /usr/bin/python3 bench/orlan_python_auth_bench.py [--seconds 10]

Needs wrk, python3-jwt, python3-fastapi, python3-uvicorn, python3-httptools, python3-uvloop.
"""

import argparse
import json
import os
import secrets
import shutil
import sys
import threading
import time

import jwt

from python_bench_serving import free_port, platform_fastapi, wait_until_up, wrk_json
from rudivir._rudivir import (AuthRateLimitConfig, JwtConfig, OrlanAuthPlugin, OrlanConfig, OrlanEngineBuilder,
                              RbacConfig)

_BASE = {"id": 12345, "name": "bench", "tags": ["a", "b", "c"], "payload": ""}
BODY = json.dumps(dict(_BASE, payload="x" * (200 - len(json.dumps(_BASE)))))  # 200 bytes
SECRET = secrets.token_hex(32)
LIMIT_PER_MINUTE = 60_000_000


def bearer():
    now = int(time.time())
    return jwt.encode({"sub": "bench-user", "role": "caller", "iat": now, "exp": now + 3600}, SECRET,
                      algorithm="HS256")


def wrk(url, token, seconds):
    rps, p99, _ = wrk_json(url, seconds, BODY, {"Authorization": "Bearer " + token})
    return rps, p99


def orlan_row(seconds):
    port = free_port()
    builder = OrlanEngineBuilder()
    builder.config(OrlanConfig(host="127.0.0.1", port=port, enable_mcp=False, graceful_shutdown_timeout_secs=2))
    app = builder.build()
    rbac = RbacConfig(roles={"caller": ["health:read", "echo:call"]},
                      route_permissions={"POST /api/echo": "echo:call", "GET /health": "health:read"})
    app.with_auth(OrlanAuthPlugin(jwt=JwtConfig(secret=SECRET), rbac=rbac,
                                  rate_limit=AuthRateLimitConfig(authenticated_rpm=4_000_000_000)))
    app.handler("echo", lambda d: d)
    thread = threading.Thread(target=app.start, daemon=True)
    thread.start()
    wait_until_up(port)
    try:
        url = f"http://127.0.0.1:{port}/api/echo"
        token = bearer()
        wrk(url, token, 1)  # warm-up
        return wrk(url, token, seconds)
    finally:
        app.shutdown()
        thread.join(15)


def fastapi_row(workers, seconds):
    with platform_fastapi(workers, BENCH_AUTH="1", BENCH_SECRET=SECRET) as port:
        url = f"http://127.0.0.1:{port}/api/echo"
        token = bearer()
        wrk(url, token, 1)
        return wrk(url, token, seconds)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=int, default=10)
    args = parser.parse_args()
    if shutil.which("wrk") is None:
        raise SystemExit("wrk is required")
    print("load average before: %.2f %.2f %.2f" % os.getloadavg(), flush=True)
    rows = {"Orlan + OrlanAuthPlugin": orlan_row(args.seconds)}
    for workers in (1, 8):
        rows[f"FastAPI + PyJWT, {workers} worker(s)"] = fastapi_row(workers, args.seconds)
    print("load average after:  %.2f %.2f %.2f" % os.getloadavg())
    print(f"{'server':<32} {'req/s':>10} {'p99 ms':>8}")
    for name, (rps, p99) in rows.items():
        print(f"{name:<32} {rps:10.0f} {p99:8.2f}")
    orlan = rows["Orlan + OrlanAuthPlugin"]
    eight = rows["FastAPI + PyJWT, 8 worker(s)"]
    print(f"Orlan / FastAPI 8 workers = {orlan[0] / eight[0]:.2f}x req/s, p99 {orlan[1]:.2f} vs {eight[1]:.2f} ms")


if __name__ == "__main__":
    sys.exit(main())
