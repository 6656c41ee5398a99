"""Dependency levels of graphs by python3-toposort, one JSON graph per input line
({"node": ["dependency", ...]}); prints the levels as sorted lists, or "cycle"."""
import json
import sys

from toposort import CircularDependencyError, toposort

for line in sys.stdin:
    graph = {node: set(deps) for node, deps in json.loads(line).items()}
    try:
        print(json.dumps([sorted(level) for level in toposort(graph)]))
    except CircularDependencyError:
        print("cycle")
