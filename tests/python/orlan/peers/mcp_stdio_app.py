"""A Python McpServer served over standard input and output (the SDK client's peer)."""

from rudivir._rudivir import DataClassification, McpServer, current_clearance_verdict, with_caller_clearance

calls = {"clock": 0}


def add(args):
    return {"sum": args["a"] + args["b"]}


def fail(args):
    raise ValueError("bad")


def clock(uri):
    calls["clock"] += 1
    return f"{uri} read {calls['clock']} time(s)"


def greet(args):
    return [{"role": "user", "content": "Hello, " + args.get("who", "nobody")}]


server = McpServer("py-app", "2.0.0")
server.register_tool("add", "Adds a and b", add,
                     schema={"type": "object", "properties": {"a": {"type": "number"}, "b": {"type": "number"}}})
server.register_tool("fail", "Always fails", fail)
# The tool runs on the transport's thread, under the clearance of the thread that serves
# (the engine's per-thread clearance, which reads mask against).
server.register_tool("clearance", "The caller clearance the tool runs under",
                     lambda args: repr(current_clearance_verdict()))
server.register_dynamic_resource("memo://clock", "clock", clock, description="counts reads", mime_type="text/plain")
server.register_prompt("greet", greet, description="greets", arguments=[{"name": "who", "description": "name"}])
with with_caller_clearance(DataClassification.pii()):
    server.serve_stdio("unauthenticated")
