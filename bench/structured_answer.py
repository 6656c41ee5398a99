"""The structured-output fixture the Python benchmarks share: a JSON schema, a payload that
meets it, a 2 KB model answer holding the payload in a fenced block with prose around it, and
the regular expression a plain-Python peer finds the block with."""

import json
import re

SCHEMA = {"type": "object", "required": ["name", "items"],
          "properties": {"name": {"type": "string"},
                         "items": {"type": "array", "items": {"type": "object", "required": ["id"],
                                                              "properties": {"id": {"type": "integer"},
                                                                             "label": {"type": "string"}}}}}}
PAYLOAD = {"name": "report", "items": [{"id": i, "label": f"item number {i}"} for i in range(50)]}
ANSWER = "Here is the result you asked for.\n```json\n" + json.dumps(PAYLOAD) + "\n```\nLet me know."
FENCE = re.compile(r"```json\n(.*?)```", re.S)
