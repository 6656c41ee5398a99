"""Exclusive C14N (without comments) of each document's root by lxml, as an oracle.

Reads a JSON list of [document, prefix-list] pairs on standard input and writes the JSON
list of canonical texts.
"""
import json
import sys

from lxml import etree

cases = json.load(sys.stdin)
out = []
for doc, prefixes in cases:
    root = etree.fromstring(doc.encode())
    out.append(etree.tostring(root, method="c14n", exclusive=True, with_comments=False,
                              inclusive_ns_prefixes=prefixes or None).decode())
json.dump(out, sys.stdout)
