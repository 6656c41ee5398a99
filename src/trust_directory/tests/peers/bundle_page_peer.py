"""Reads a verification bundle page with lxml and recomputes the bundle hash the way
the page's script describes; answers what it found as JSON on standard output."""

import hashlib
import json
import sys

import lxml.html

request = json.load(sys.stdin)
with open(request["page"], encoding="utf-8") as f:
    text = f.read()
doc = lxml.html.document_fromstring(text)
status = doc.get_element_by_id("verify-status")
bundle_text = doc.get_element_by_id("bundle-json").text_content()
bundle = json.loads(bundle_text)
records = [bundle["genesis"], *bundle["anchors"], *bundle["decisions"], *bundle["milestones"]]
canonical = json.dumps(records, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
script = doc.xpath("//script")[0].text_content()
json.dump({
    "title": doc.findtext(".//title"),
    "dt": [e.text_content() for e in doc.xpath("//dl[@class='meta']/dt")],
    "dd": [e.text_content() for e in doc.xpath("//dl[@class='meta']/dd")],
    "status_text": status.text_content(),
    "status_class": status.get("class"),
    "script_lines": script.strip("\n").split("\n"),
    "bundle_json": bundle_text,
    "hash": hashlib.sha256(canonical.encode("utf-8")).hexdigest(),
    "stored_hash": bundle["bundle_hash"],
}, sys.stdout)
