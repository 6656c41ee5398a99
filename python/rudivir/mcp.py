"""The Model Context Protocol from Python: JSON-RPC and canonical MCP records, the
permission manager and elicitation system, transports and the MCP client, tool
governance, and the OAuth2 client.

    from rudivir.mcp import McpClient, stdio_transport

    client = McpClient(stdio_transport("node", ["server.mjs"]))
    client.initialize()
    client.call_tool("echo", {"text": "hi"})
"""

from . import _rudivir
from ._areas import area_names

# The area's names, in the module's registration order.
__all__ = area_names("JsonRpcId", "OAuth2TokenResponse")
globals().update({name: getattr(_rudivir, name) for name in __all__})
