"""The reference snapshot of a directory: every regular file (links not followed)
whose content is valid UTF-8, by path, with its SHA-256."""

import hashlib
import json
import os
import stat
import sys

root = json.load(sys.stdin)["root"]
out = {}
for dirpath, dirnames, filenames in os.walk(root, followlinks=False):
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
json.dump(out, sys.stdout)
