"""The team and tool classes against plain-Python peers doing the same work:

- MultiAgentOrchestrator over 10, 100 and 1,000 trivial callables in one level (limit 8)
  against Debian python3-dask's threaded scheduler (8 workers) and a ThreadPoolExecutor(8),
  each building the same per-agent results and combined text (targets 5x and 1.5x from 100 on);
- an 8-member EnsembleAgent vote against ThreadPoolExecutor.map + collections.Counter (1.5x);
- ToolExecutor.execute of 100 calls against plain-Python dispatch with the same JSON
  conversions of arguments and results (1x);
- PathSandbox.validate against os.path.realpath + os.path.commonpath + the deny loop (3x).

    PYTHONPATH=build/python /usr/bin/python3 bench/agent_teams_python_bench.py [--repeat R]
"""

import argparse
import collections
import concurrent.futures
import json
import os
import tempfile
import uuid

import dask.threaded

from python_bench_timing import best_of
from rudivir import _rudivir as r

results = []


def report(name, ours, peer, target):
    ratio = peer / ours
    results.append((name, ratio, target))
    shown = f"(target {target}x)" if target else "(reported)"
    print(f"{name:60s} ours {ours * 1e6:10.1f} us  peer {peer * 1e6:10.1f} us  {ratio:6.2f}x {shown}")


def trivial(text):
    return text


def agent_result(response):
    return {"response": response, "iterations": 1, "tool_calls_made": 0, "total_tokens": 0, "prompt_tokens": 0,
            "completion_tokens": 0, "duration_ms": 0, "session_id": str(uuid.uuid4())}


def combined(per_agent):
    if len(per_agent) == 1:
        return next(iter(per_agent.values()))["response"]
    return "\n\n".join(f"--- {name} ---\n{result['response']}" for name, result in per_agent.items())


def bench_orchestrator(repeat, pool):
    for n in (10, 100, 1000):
        names = [f"agent{i}" for i in range(n)]
        o = r.MultiAgentOrchestrator()
        for name in names:
            o.add_agent(name, trivial)
            o.add_route("always", name)
        o.set_concurrency_limit(8)
        assert o.orchestrate("task")["total_iterations"] == n

        def with_pool():
            per_agent = {}
            futures = {pool.submit(trivial, "task"): name for name in names}
            for future in concurrent.futures.as_completed(futures):
                per_agent[futures[future]] = agent_result(future.result())
            return {"final_output": combined(per_agent), "total_iterations": len(per_agent), "agent_results": per_agent}

        graph = {name: (trivial, "task") for name in names}

        def with_dask():
            values = dask.threaded.get(graph, names, num_workers=8)
            per_agent = {name: agent_result(value) for name, value in zip(names, values)}
            return {"final_output": combined(per_agent), "total_iterations": len(per_agent), "agent_results": per_agent}

        ours = best_of(repeat, lambda: o.orchestrate("task"))
        report(f"orchestrate {n} callables (limit 8) vs dask threaded", ours, best_of(repeat, with_dask),
               5 if n >= 100 else 0)
        report(f"orchestrate {n} callables (limit 8) vs ThreadPoolExecutor(8)", ours, best_of(repeat, with_pool),
               1.5 if n >= 100 else 0)


def bench_ensemble(repeat, pool):
    answers = ["yes", "no", "yes", "yes", "no", "yes", "no", "yes"]
    team = r.EnsembleAgent("vote")
    for i, text in enumerate(answers):
        team.add_member(r.WorkerAgent(f"member{i}", lambda _t, text=text: text))
    assert team.run("q")["response"] == "yes"
    members = [lambda _t, text=text: text for text in answers]

    def peer():
        votes = collections.Counter(pool.map(lambda member: member("q"), members))
        return agent_result(votes.most_common(1)[0][0])

    rounds = 200
    ours = best_of(repeat, lambda: [team.run("q") for _ in range(rounds)]) / rounds
    theirs = best_of(repeat, lambda: [peer() for _ in range(rounds)]) / rounds
    report("8-member ensemble vote vs ThreadPoolExecutor.map + Counter", ours, theirs, 1.5)


def bench_tools(repeat):
    def add(args):
        return {"sum": args["a"] + args["b"], "label": args["label"]}

    registry = r.ToolRegistry()
    registry.register(r.ToolDef("add", "adds", add, [r.ToolParam("a", "int", required=True),
                                                    r.ToolParam("b", "int", required=True)]))
    executor = r.ToolExecutor(registry)
    calls = [r.ToolCallRequest(f"call-{i}", "add", {"a": i, "b": 2, "label": f"n{i}"}) for i in range(100)]
    assert executor.execute(calls)[99].content == {"sum": 101, "label": "n99"}
    handlers = {"add": add}
    requests = [(f"call-{i}", "add", json.dumps({"a": i, "b": 2, "label": f"n{i}"})) for i in range(100)]

    def peer():
        out = []
        for call_id, name, arguments in requests:
            handler = handlers.get(name)
            if handler is None:
                out.append((call_id, name, f"tool not found: {name}", True))
                continue
            try:
                content = json.loads(json.dumps(handler(json.loads(arguments))))
                out.append((call_id, name, content, False))
            except Exception as error:  # noqa: BLE001 - a tool failure is a result
                out.append((call_id, name, f"tool execution error: Python callback raised: {error}", True))
        return out

    report("ToolExecutor.execute of 100 calls vs plain dispatch + json", best_of(repeat, lambda: executor.execute(calls)),
           best_of(repeat, peer), 1)


def bench_sandbox(repeat):
    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.realpath(tmp)
        os.makedirs(os.path.join(root, "src", "pkg"))
        for i in range(10):
            open(os.path.join(root, "src", "pkg", f"m{i}.py"), "w").close()
        paths = [os.path.join(root, "src", "pkg", f"m{i}.py") for i in range(10)]
        paths += [os.path.join(root, "src", "pkg", f"new{i}.py") for i in range(10)]
        box = r.PathSandbox(root)
        home = os.path.expanduser("~")
        deny = [os.path.join(home, d) for d in (".ssh", ".gnupg", ".aws", ".kube")]
        deny += [os.path.realpath(d) for d in ("/etc", "/proc", "/sys", "/dev") if os.path.exists(d)]

        def peer_validate(path):
            resolved = os.path.realpath(path)
            if os.path.commonpath([resolved, root]) != root:
                raise PermissionError(f"path traversal blocked: {path} resolves outside project root {root}")
            for entry in deny:
                if os.path.commonpath([resolved, entry]) == entry:
                    raise PermissionError(f"access denied: {path} matches deny pattern {entry}")
            return resolved

        for path in paths:
            assert box.validate(path) == peer_validate(path)
        rounds = 50
        ours = best_of(repeat, lambda: [box.validate(p) for _ in range(rounds) for p in paths]) / (rounds * len(paths))
        theirs = best_of(repeat, lambda: [peer_validate(p) for _ in range(rounds) for p in paths]) / (
            rounds * len(paths))
        report("PathSandbox.validate vs realpath + commonpath + deny loop", ours, theirs, 3)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        bench_orchestrator(args.repeat, pool)
        bench_ensemble(args.repeat, pool)
    bench_tools(args.repeat)
    bench_sandbox(args.repeat)
    missed = [name for name, ratio, target in results if target and ratio < target]
    print("targets missed: " + (", ".join(missed) if missed else "none"))


if __name__ == "__main__":
    main()
