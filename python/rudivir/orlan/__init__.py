"""The Python side of the service platform: extractor markers and the ASGI application."""
