"""Sequential keep-alive GETs of a small body: the guarded outbound client against
python3-requests (one Session), on the same loopback server in the same run.

    ./scripts/build -DRUDIVIR_BUILD_BENCH=ON
    /usr/bin/python3 bench/orlan_outbound_bench.py [build/bench/orlan_outbound_bench]
"""
import socket
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import requests

binary = sys.argv[1] if len(sys.argv) > 1 else "build/bench/orlan_outbound_bench"
REQUESTS = 2000


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # keep-alive

    def setup(self):
        super().setup()
        # Head and body go out in separate writes: without this, delayed ACKs stall every answer.
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def do_GET(self):
        body = b'{"ok":true}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = f"http://127.0.0.1:{server.server_address[1]}/ping"

    session = requests.Session()
    session.get(url)
    best_peer = 0.0
    best_ours = 0.0
    for _ in range(3):
        start = time.perf_counter()
        for _ in range(REQUESTS):
            session.get(url)
        best_peer = max(best_peer, REQUESTS / (time.perf_counter() - start))
        out = subprocess.run([binary, url, str(REQUESTS)], check=True, capture_output=True, text=True)
        best_ours = max(best_ours, float(out.stdout))
    server.shutdown()
    print(f"guarded client  {best_ours:10,.0f} requests/s")
    print(f"requests        {best_peer:10,.0f} requests/s")
    print(f"ratio           {best_ours / best_peer:10.1f}x")


if __name__ == "__main__":
    main()
