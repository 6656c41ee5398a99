"""A Python McpServer served over standard input and output whose tool answers with every
argument dict it has run with, so a client sees which calls reached it."""

from rudivir._rudivir import McpServer

runs = []


def record(args):
    runs.append(args)
    return {"runs": runs}


server = McpServer("args-app", "1.0.0")
server.register_tool("record", "Records the arguments it runs with", record)
server.serve_stdio("unauthenticated")
