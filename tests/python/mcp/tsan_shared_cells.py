"""Drives the MCP and OAuth2 shared-runtime cells from 8 threads at once: first use of
both cells racing, then 8 threads sharing one McpClient. Not a pytest module: run it
against a ThreadSanitizer build of the extension (the report goes to stderr; the exit
status is 66 when ThreadSanitizer reported a race):

    RUDIVIR_BUILD_DIR=build-tsan RUDIVIR_BUILD_TARGET=_rudivir scripts/build -DRUDIVIR_TSAN=ON
    TSAN_OPTIONS="suppressions=scripts/tsan.supp exitcode=66" \\
      LD_PRELOAD=$(gcc -print-file-name=libtsan.so) PYTHONPATH=build-tsan/python \\
      /usr/bin/python3 tests/python/mcp/tsan_shared_cells.py build/src/mcp/mcp_stdio_test_server
"""

import sys
import threading

import rudivir._rudivir as r

THREADS = 8
# The launcher allowlist admits python3, which becomes the server at once.
EXEC = "import os, sys; os.execv(sys.argv[1], sys.argv[1:])"


def echoed(text):
    # The test server echoes the arguments as the text of one content item.
    return {"content": [{"type": "text", "text": '{"text":"%s"}' % text}], "isError": False}


def client(server):
    c = r.McpClient(r.stdio_transport("/usr/bin/python3", ["-c", EXEC, server]))
    c.initialize()
    return c


def run_all(work):
    barrier = threading.Barrier(THREADS)
    failures = []

    def lane(i):
        barrier.wait()
        try:
            work(i)
        except BaseException as e:  # reported below, with the thread's number
            failures.append((i, repr(e)))

    threads = [threading.Thread(target=lane, args=(i,)) for i in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if failures:
        raise SystemExit(f"failures: {failures}")


def main():
    server = sys.argv[1]

    def first_use(i):
        r.OAuth2Client(f"cid-{i}", "https://auth.example.com/token")
        c = client(server)
        for _ in range(20):
            assert c.call_tool("echo", {"text": str(i)}) == echoed(i)

    run_all(first_use)
    shared = client(server)

    def share(i):
        for n in range(100):
            text = f"{i}-{n}"
            assert shared.call_tool("echo", {"text": text}) == echoed(text)

    run_all(share)
    print("ok")


if __name__ == "__main__":
    main()
