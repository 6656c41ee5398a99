"""Python peers of bench/trust_directory_tools_bench.cpp, doing the same work with json
and hashlib. `bundle DIR`: read genesis, anchors, public decisions and milestones, hash the
compact sorted-key array, write the pretty bundle text, read it back and hash it again.
`snapshot DIR`: os.walk + hashlib over every regular UTF-8 file, links not followed.
Prints the seconds of the best of three runs."""

import hashlib
import json
import os
import stat
import sys
import time


def read_dir(path):
    if not os.path.isdir(path):
        return []
    out = []
    for name in sorted(n for n in os.listdir(path) if n.endswith(".json") and n != ".json"):
        with open(os.path.join(path, name), encoding="utf-8") as f:
            out.append(json.load(f))
    return out


def digest(records):
    text = json.dumps(records, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def bundle(root):
    with open(os.path.join(root, "genesis.json"), encoding="utf-8") as f:
        genesis = json.load(f)
    anchors = read_dir(os.path.join(root, "anchors"))
    decisions = [d for d in read_dir(os.path.join(root, "decisions")) if d["confidentiality"] == "Public"]
    milestones = read_dir(os.path.join(root, "milestones"))
    text = json.dumps({"genesis": genesis, "anchors": anchors, "decisions": decisions, "milestones": milestones,
                       "bundle_hash": digest([genesis, *anchors, *decisions, *milestones])}, indent=2,
                      ensure_ascii=False)
    back = json.loads(text)
    assert digest([back["genesis"], *back["anchors"], *back["decisions"], *back["milestones"]]) == back["bundle_hash"]


def snapshot(root):
    out = {}
    for dirpath, _, filenames in os.walk(root, followlinks=False):
        for name in filenames:
            path = os.path.join(dirpath, name)
            try:
                if not stat.S_ISREG(os.lstat(path).st_mode):
                    continue
                with open(path, "rb") as f:
                    data = f.read()
                data.decode("utf-8")
            except (OSError, UnicodeDecodeError):
                continue
            out[path] = hashlib.sha256(data).hexdigest()
    return out


def main():
    work = {"bundle": bundle, "snapshot": snapshot}[sys.argv[1]]
    best = None
    for _ in range(3):
        t = time.perf_counter()
        work(sys.argv[2])
        elapsed = time.perf_counter() - t
        best = elapsed if best is None else min(best, elapsed)
    print(best)


main()
