"""The agent-to-agent (A2A) protocol from Python: the record classes with their wire
validators, the A2A client, the A2A service around a synchronous Python handler, and
the built-in conformance vectors.

    from rudivir.a2a import A2AClient, A2AMessage, A2APart

    client = A2AClient("https://agent.example.com")
    endpoint = client.rpc_endpoint(client.fetch_agent_card())
    client.send_message(endpoint, A2AMessage("m1", "ROLE_USER", [A2APart.text("hi")]).to_dict())
"""

from . import _rudivir
from ._areas import area_names

# The area's names, in the module's registration order.
__all__ = area_names("A2AAuthorizationPolicy", "a2a_conformance_validate_vectors_json")
globals().update({name: getattr(_rudivir, name) for name in __all__})
