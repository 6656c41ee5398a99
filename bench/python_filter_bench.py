"""Filtering 1,000,000 records with a filter expression, compared with the same predicate as a
Python list comprehension. `filter_records` evaluates the expression over the Python records in
place; the FilterNode workflow (converting every record into the engine and back) is shown for
information, with a NoOpNode workflow for what that crossing alone costs.

    PYTHONPATH=build/python /usr/bin/python3 bench/python_filter_bench.py [--records N] [--repeat R]
"""

import argparse

import rudivir
from python_bench_timing import best_of


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--records", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    records = [{"id": i, "age": i % 90, "country": ("de", "fr", "us")[i % 3], "name": f"user{i}"}
               for i in range(args.records)]
    expression = {"and": [{"field": "age", "op": "gte", "value": 18},
                          {"or": [{"field": "country", "op": "equals", "value": "de"},
                                  {"field": "name", "op": "regex", "value": "7$"}]}]}

    registry = rudivir.NodeRegistry()
    runtime = rudivir.Runtime(registry)
    b = rudivir.WorkflowBuilder()
    b.add_node("FilterNode", "f", {"expression": expression})
    workflow = b.build(registry)

    import re
    ends_in_7 = re.compile("7$")
    expected = [r for r in records
                if r["age"] >= 18 and (r["country"] == "de" or ends_in_7.search(r["name"]))]

    kept = rudivir.filter_records(records, expression)
    assert len(kept) == len(expected) and all(a is b for a, b in zip(kept, expected))

    def run_filter_records():
        kept = rudivir.filter_records(records, expression)
        assert len(kept) == len(expected)

    def run_node():
        out = runtime.execute(workflow, {"data": records})["results"]["f"]
        assert out["count"] == len(expected)

    def run_python():
        kept = [r for r in records if r["age"] >= 18 and (r["country"] == "de" or ends_in_7.search(r["name"]))]
        assert len(kept) == len(expected)

    # The same records through a node that does nothing: what crossing into the engine and
    # back costs, apart from filtering.
    b = rudivir.WorkflowBuilder()
    b.add_node("NoOpNode", "f")
    passthrough = b.build(registry)

    def run_passthrough():
        runtime.execute(passthrough, {"data": records})

    # The two compared runs alternate, so that a busy machine weighs on both alike.
    ours = theirs = float("inf")
    for _ in range(args.repeat):
        ours = min(ours, best_of(1, run_filter_records))
        theirs = min(theirs, best_of(1, run_python))
    node = best_of(args.repeat, run_node)
    crossing = best_of(args.repeat, run_passthrough)
    # ratio: the list comprehension's time over filter_records' (above 1: ahead).
    print(f"{'records':<10}{'filter_records ms':>19}{'Python ms':>12}{'ratio':>8}{'FilterNode ms':>15}{'NoOpNode ms':>13}")
    print(f"{args.records:<10}{ours * 1e3:>19.1f}{theirs * 1e3:>12.1f}{theirs / ours:>8.2f}{node * 1e3:>15.1f}"
          f"{crossing * 1e3:>13.1f}")


if __name__ == "__main__":
    main()
