"""A model-provider double on 127.0.0.1 for the AI node and language-model client tests: records
every request and answers chat, message, generateContent, embedding (OpenAI, Google, Ollama, Hugging
Face) and model-listing calls in each provider family's wire format. Embedding vectors count three
topic words in each text, so retrieval has something to rank. Queued replies script a status with a
body, or a stalled head ("stall", seconds)."""

import json
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

TOPICS = ("cat", "dog", "fish")


def embed(text):
    return [float(text.count(word)) for word in TOPICS]


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _record(self, body):
        server = self.server
        with server.lock:
            server.requests.append({"method": self.command, "path": self.path, "body": body,
                                    "headers": {k.lower(): v for k, v in self.headers.items()}})
            return server.queued.pop(0) if server.queued else None

    def _send(self, status, reply):
        data = reply.encode() if isinstance(reply, str) else json.dumps(reply).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def _queued(self, queued):
        status, reply = queued
        if status == "stall":
            time.sleep(reply)
            return False
        self._send(status, reply)
        return True

    def do_GET(self):
        queued = self._record(b"")
        if queued is not None:
            self._queued(queued)
        elif self.path.endswith("/api/tags"):
            self._send(200, {"models": [{"name": "llama3:8b"}, {"name": "nomic-embed-text"}]})
        elif self.path.endswith("/models"):
            self._send(200, {"object": "list", "data": [{"id": "gpt-4o", "created": 1715367049},
                                                        {"id": "text-embedding-3-small"}]})
        else:
            self._send(404, {"error": "not found"})

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        queued = self._record(body)
        if queued is not None:
            self._queued(queued)
            return
        if self.path.endswith("/api/embed"):
            status, reply = 200, {"model": json.loads(body)["model"],
                                  "embeddings": [embed(t) for t in json.loads(body)["input"]]}
        elif "/pipeline/feature-extraction/" in self.path:
            status, reply = 200, [embed(t) for t in json.loads(body)["inputs"]]
        elif ":batchEmbedContents" in self.path:
            requests = json.loads(body)["requests"]
            status, reply = 200, {"embeddings": [{"values": embed(r["content"]["parts"][0]["text"])}
                                                 for r in requests]}
        elif self.path.endswith("/embeddings"):
            texts = json.loads(body)["input"]
            texts = [texts] if isinstance(texts, str) else texts
            # Listed last first: readers must order the vectors by "index".
            status, reply = 200, {"data": [{"index": i, "embedding": embed(t)} for i, t in enumerate(texts)][::-1],
                                  "usage": {"prompt_tokens": len(texts), "total_tokens": len(texts)}}
        elif self.path.endswith("/messages"):
            status, reply = 200, {"content": [{"type": "text", "text": "from claude"}], "stop_reason": "end_turn",
                                  "usage": {"input_tokens": 4, "output_tokens": 2}}
        elif self.path.endswith(":generateContent"):
            status, reply = 200, {"candidates": [{"content": {"parts": [{"text": "from gemini"}]}}]}
        else:
            status, reply = 200, {"choices": [{"message": {"content": "from gpt"}, "finish_reason": "stop"}],
                                  "usage": {"prompt_tokens": 5, "completion_tokens": 3, "total_tokens": 8}}
        self._send(status, reply)


def openai_chat_reply(prompt_tokens, completion_tokens, content=None, tool_call=None):
    """A queued OpenAI chat answer with the given usage: a final text, or, with `tool_call`
    (id, tool name, arguments dict), one call of that tool."""
    message = {"content": content}
    if tool_call:
        call_id, name, arguments = tool_call
        message["tool_calls"] = [{"id": call_id, "type": "function",
                                  "function": {"name": name, "arguments": json.dumps(arguments)}}]
    return (200, {"choices": [{"message": message, "finish_reason": "tool_calls" if tool_call else "stop"}],
                  "usage": {"prompt_tokens": prompt_tokens, "completion_tokens": completion_tokens,
                            "total_tokens": prompt_tokens + completion_tokens}})


class ProviderDouble:
    def __init__(self):
        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
        # A stalled handler must not hold up close().
        self.httpd.daemon_threads = True
        self.httpd.block_on_close = False
        self.httpd.lock = threading.Lock()
        self.httpd.requests = []
        self.httpd.queued = []
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    @property
    def origin(self):
        return f"http://127.0.0.1:{self.httpd.server_port}"

    @property
    def requests(self):
        with self.httpd.lock:
            return list(self.httpd.requests)

    def queue(self, *replies):
        """(status, body) pairs answered before the default replies; ("stall", seconds) holds the
        head back that long and then drops the connection."""
        with self.httpd.lock:
            self.httpd.queued.extend(replies)

    def environment(self):
        """Every provider pointed at the double, with a key each."""
        o = self.origin
        return {
            "RUDIVIR_BASE_URL_OVERRIDES": f"openai={o}/v1,anthropic={o}/v1,google={o}/v1beta,mistral={o}/v1,"
                                          f"cohere={o}/v1,deepseek={o}",
            "OPENAI_API_KEY": "sk-openai", "ANTHROPIC_API_KEY": "sk-ant", "GOOGLE_API_KEY": "g-key",
            "MISTRAL_API_KEY": "m-key", "COHERE_API_KEY": "c-key", "DEEPSEEK_API_KEY": "d-key",
        }

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join()
