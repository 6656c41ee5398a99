"""A minimal MCP server over standard input and output (one JSON message per line).
`tools/call` answers with the arguments it received, untouched, so a client can check
that integers beyond 64-bit floats come back exactly; `sleep` delays its answer,
`environment` answers with the names of the variables the server was started with, and
`huge` answers with a text of `bytes` bytes (or a line of `line` bytes), written in two parts
`pause` seconds apart."""
import json
import os
import sys
import time

for line in sys.stdin:
    message = json.loads(line)
    if "id" not in message:
        continue
    method = message.get("method")
    params = message.get("params") or {}
    if method == "initialize":
        result = {"protocolVersion": "2025-06-18", "serverInfo": {"name": "stub", "version": "0.1"},
                  "capabilities": {"tools": {"listChanged": False}}}
    elif method == "tools/list":
        result = {"tools": [{"name": "echo", "inputSchema": {"type": "object", "maximum": 18446744073709551615}}]}
    elif method == "tools/call":
        if params.get("name") == "sleep":
            time.sleep(params.get("arguments", {}).get("secs", 0))
        result = {"content": [], "structuredContent": {"received": params.get("arguments")}}
        if params.get("name") == "environment":
            result["structuredContent"]["environment"] = sorted(os.environ)
    else:
        result = {}
    line = json.dumps({"jsonrpc": "2.0", "id": message["id"], "result": result}) + "\n"
    if method == "tools/call" and params.get("name") == "huge":
        arguments = params.get("arguments", {})
        result["content"] = [{"type": "text", "text": ""}]
        if "line" in arguments:  # the whole line, its line feed counted, is that long
            bare = len(json.dumps({"jsonrpc": "2.0", "id": message["id"], "result": result})) + 1
            result["content"][0]["text"] = "x" * (arguments["line"] - bare)
        else:
            result["content"][0]["text"] = "x" * arguments["bytes"]
        line = json.dumps({"jsonrpc": "2.0", "id": message["id"], "result": result}) + "\n"
        half = len(line) - 1024
        sys.stdout.write(line[:half])
        sys.stdout.flush()
        time.sleep(arguments.get("pause", 0))
        line = line[half:]
    sys.stdout.write(line)
    sys.stdout.flush()
