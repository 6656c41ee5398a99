"""1,000 HTTP requests through HTTPBatchNode at concurrency 1, 8 and 64 against a local server,
compared with the same requests from urllib.request in a thread pool of the same size.

    PYTHONPATH=build/python /usr/bin/python3 bench/python_http_batch_bench.py [--requests N] [--repeat R]
"""

import argparse
import threading
import urllib.request
from concurrent.futures import ThreadPoolExecutor
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import rudivir
from python_bench_timing import best_of


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    body = b'{"ok": true}'

    def log_message(self, *args):
        pass

    def do_GET(self):
        # One write: a head and body in separate segments meet Nagle and delayed ACKs on
        # kept-alive connections and would time the network stack, not the client.
        self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                         + str(len(self.body)).encode() + b"\r\n\r\n" + self.body)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--requests", type=int, default=1000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    ThreadingHTTPServer.request_queue_size = 256  # 64 clients connecting at once overflow the default 5
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = f"http://127.0.0.1:{server.server_port}/"

    registry = rudivir.NodeRegistry()
    runtime = rudivir.Runtime(registry)
    requests = [{"id": str(i), "url": url} for i in range(args.requests)]

    def fetch(_):
        with urllib.request.urlopen(url) as response:
            return response.read()

    print(f"{'concurrency':<12}{'rudivir ms':>12}{'urllib ms':>12}{'ratio':>8}")
    for concurrency in (1, 8, 64):
        b = rudivir.WorkflowBuilder()
        b.add_node("HTTPBatchNode", "batch", {"max_concurrent": concurrency})
        workflow = b.build(registry)

        def run_batch():
            out = runtime.execute(workflow, {"requests": requests})["results"]["batch"]
            assert out["success_count"] == args.requests, out["error_count"]

        def run_urllib():
            with ThreadPoolExecutor(max_workers=concurrency) as pool:
                list(pool.map(fetch, range(args.requests)))

        ours = best_of(args.repeat, run_batch)
        theirs = best_of(args.repeat, run_urllib)
        print(f"{concurrency:<12}{ours * 1e3:>12.1f}{theirs * 1e3:>12.1f}{theirs / ours:>8.2f}")
    server.shutdown()


if __name__ == "__main__":
    main()
