
from rudivir import McpServer
s = McpServer("t", "1")
try:
    s.serve_stdio("unauthenticated")
except Exception as e:
    import sys; print(type(e).__name__, e, file=sys.stderr)
