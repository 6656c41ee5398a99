"""OrlanAsgiApp against FastAPI, both on uvicorn (httptools, uvloop), with 1 and 8 worker
processes, measured by wrk in the same run on loopback (`wrk -t4 -c64 -d10s --latency`):

- echo: POST /echo/{item_id}?q=... with a JSON body and an x-token header (Path, Query,
  TypedHeader and the body);
- deps: GET /deps through a cached chain of three dependencies;
- upload: POST /upload, a 2 MiB file as multipart/form-data (python3-multipart on the peer).

    PYTHONPATH=build/python /usr/bin/python3 bench/orlan_asgi_bench.py [--seconds 10] [--workers 1,8]
        [--rows echo,deps,upload]

Needs wrk, python3-fastapi, python3-uvicorn, python3-httptools, python3-uvloop and
python3-multipart. Prints req/s and the 99th percentile for each row, and the ratios.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

from python_bench_serving import free_port, run_wrk, wait_until_up

HERE = os.path.dirname(os.path.abspath(__file__))
BOUNDARY = "rudivirbenchboundary"


def serve(app, workers):
    port = free_port()
    env = dict(os.environ)
    paths = [HERE] + [os.path.abspath(p) for p in env.get("PYTHONPATH", "").split(os.pathsep) if p]
    env["PYTHONPATH"] = os.pathsep.join(paths)
    proc = subprocess.Popen(
        [sys.executable, "-m", "uvicorn", f"orlan_asgi_bench_apps:{app}", "--host", "127.0.0.1", "--port", str(port),
         "--workers", str(workers), "--log-level", "warning", "--no-access-log", "--loop", "uvloop", "--http",
         "httptools"],
        env=env, cwd=HERE)
    wait_until_up(port)
    time.sleep(1.0 if workers > 1 else 0.3)
    return proc, port


SCRIPTS = {
    "echo": """wrk.method = "POST"
wrk.path = "/echo/42?q=search"
wrk.body = '{"name":"bench","tags":[1,2,3]}'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["x-token"] = "abc"
""",
    "deps": """wrk.path = "/deps"
""",
    "upload": """local payload = string.rep("x", 2097152)
wrk.method = "POST"
wrk.path = "/upload"
wrk.headers["Content-Type"] = "multipart/form-data; boundary=%s"
wrk.body = "--%s\\r\\nContent-Disposition: form-data; name=\\"file\\"; filename=\\"a.bin\\"\\r\\n" ..
  "Content-Type: application/octet-stream\\r\\n\\r\\n" .. payload .. "\\r\\n--%s--\\r\\n"
""" % (BOUNDARY, BOUNDARY, BOUNDARY),
}


def run_row(port, row, seconds, folder):
    script = os.path.join(folder, row + ".lua")
    with open(script, "w") as f:
        f.write(SCRIPTS[row])
    rps, p99, _, bad, _ = run_wrk(f"http://127.0.0.1:{port}", script, seconds)
    return rps, p99, bad


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=int, default=10)
    parser.add_argument("--workers", default="1,8")
    parser.add_argument("--rows", default="echo,deps,upload")
    args = parser.parse_args()
    rows = [r for r in args.rows.split(",") if r]
    for row in rows:
        if row not in SCRIPTS:
            parser.error(f"unknown row {row!r}")
    results = {}
    with tempfile.TemporaryDirectory() as folder:
        for workers in [int(w) for w in args.workers.split(",")]:
            for app in ("orlan_app", "fastapi_app"):
                proc, port = serve(app, workers)
                try:
                    for row in rows:
                        results[(app, workers, row)] = run_row(port, row, args.seconds, folder)
                finally:
                    proc.terminate()
                    proc.wait(30)
    print(f"{'row':<8}{'workers':>8}{'orlan req/s':>14}{'fastapi req/s':>15}{'ratio':>8}"
          f"{'orlan p99 ms':>14}{'fastapi p99 ms':>16}")
    for workers in [int(w) for w in args.workers.split(",")]:
        for row in rows:
            o, f = results[("orlan_app", workers, row)], results[("fastapi_app", workers, row)]
            flag = "  (errors seen)" if o[2] or f[2] else ""
            print(f"{row:<8}{workers:>8}{o[0]:>14.0f}{f[0]:>15.0f}{o[0] / f[0]:>8.2f}{o[1]:>14.2f}{f[1]:>16.2f}{flag}")


if __name__ == "__main__":
    main()
