"""Files and texts written to hang, flood or crash the file nodes: pipes and devices in place
of files, TOML nested past the parser's stack, PDFs with more pages or text than a run may
take. Each runs in a child interpreter under a 1 GiB address-space limit."""

import os
import zlib

import pytest

from child_run import run_in_child


def run(type_name, config, inputs):
    outcome = run_in_child(type_name, config, inputs, timeout=30)
    assert outcome["seconds"] < 5, outcome
    return outcome


@pytest.fixture
def fifo(tmp_path):
    path = tmp_path / "pipe.csv"
    os.mkfifo(path)
    return str(path)


def test_pipes_and_devices_are_refused_not_read(fifo):
    cases = [
        ("CSVProcessorNode", {"action": "read", "source_path": fifo},
         f"node execution failed: failed to read CSV file '{fifo}': not a regular file -> not a regular file"),
        ("CSVProcessorNode", {"action": "read", "source_path": "/dev/zero"},
         "node execution failed: failed to read CSV file '/dev/zero': not a regular file -> not a regular file"),
        ("FileReaderNode", {"path": fifo}, f"node execution failed: cannot access file '{fifo}': not a regular file -> not a regular file"),
        ("FileReaderNode", {"path": "/dev/zero"},
         "node execution failed: cannot access file '/dev/zero': not a regular file -> not a regular file"),
        ("PDFReaderNode", {"file_path": fifo},
         f"node execution failed: failed to read PDF file '{fifo}': not a regular file -> not a regular file"),
        ("ExcelReaderNode", {"file_path": fifo},
         f"node execution failed: cannot access file '{fifo}': not a regular file -> not a regular file"),
    ]
    for type_name, inputs, message in cases:
        assert run(type_name, None, inputs)["error"] == message


def test_csv_read_has_the_file_size_limit(tmp_path):
    path = tmp_path / "rows.csv"
    path.write_text("a,b\n1,2\n3,4\n")
    inputs = {"action": "read", "source_path": str(path)}
    assert run("CSVProcessorNode", {"max_size_bytes": 8}, inputs)["error"] == \
        "resource limit exceeded: file_size (limit: 8 bytes)"
    assert run("CSVProcessorNode", {"max_size_bytes": 12}, inputs)["result"]["row_count"] == 2


DOTTED = "a" + ".a" * 49999


def test_toml_nested_past_the_limit_is_refused_before_parsing(tmp_path):
    path = tmp_path / "deep.toml"
    path.write_text(f"{DOTTED} = 1\n")
    assert run("FileReaderNode", None, {"path": str(path)})["error"] == \
        "node execution failed: TOML parse failed: keys and values nest deeper than 128 levels at line 1 -> " \
        "keys and values nest deeper than 128 levels at line 1"
    for code, line in [(f"x = 1\n{DOTTED} = 1\n", 2), ("v = " + "[" * 50000 + "]" * 50000 + "\n", 1)]:
        out = run("CodeValidationNode", None, {"code": code, "language": "toml"})["result"]
        assert out["valid"] is False
        assert [(e["line"], e["message"]) for e in out["errors"]] == \
            [(line, "keys and values nest deeper than 128 levels")]


# ---------------------------------------------------------------------------------
# PDF

def stream(data, extra=b""):
    data = zlib.compress(data)
    return b"<< /Length %d /Filter /FlateDecode %s >>\nstream\n" % (len(data), extra) + data + b"\nendstream"


def write_pdf(path, pages, text="Hello"):
    """`pages` page objects sharing one content stream: about 80 bytes a page."""
    kids = " ".join(f"{5 + i} 0 R" for i in range(pages))
    objects = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        f"<< /Type /Pages /Kids [{kids}] /Count {pages} >>".encode(),
        b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
        stream(f"BT /F1 12 Tf 72 720 Td ({text}) Tj ET".encode()),
    ] + [b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
         b"/Resources << /Font << /F1 3 0 R >> >> >>"] * pages
    return write_objects(path, objects)


def write_nested_forms_pdf(path, depth=12, fanout=10):
    """One page whose content draws a form that draws the next form `fanout` times, `depth`
    levels down: a file of a few kilobytes that asks for fanout**depth text draws."""
    # Objects: 1 catalog, 2 pages, 3 font, 4 page, 5 page content, 6.. the forms.
    forms = []
    for level in range(depth):
        child = 6 + level + 1
        body = b"q /X Do Q " * fanout if level < depth - 1 else b"BT /F1 12 Tf 72 720 Td (deep) Tj ET"
        resources = b"/Resources << /XObject << /X %d 0 R >> >>" % child if level < depth - 1 else \
            b"/Resources << /Font << /F1 3 0 R >> >>"
        forms.append(stream(body, b"/Type /XObject /Subtype /Form /BBox [0 0 612 792] " + resources))
    objects = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [4 0 R] /Count 1 >>",
        b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 5 0 R "
        b"/Resources << /XObject << /X 6 0 R >> >> >>",
        stream(b"/X Do"),
    ] + forms
    return write_objects(path, objects)


def write_objects(path, objects):
    out = bytearray(b"%PDF-1.4\n")
    offsets = []
    for i, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % i + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    for off in offsets:
        out += b"%010d 00000 n \n" % off
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    path.write_bytes(bytes(out))
    return str(path)


def test_pdf_page_count_text_and_time_are_bounded(tmp_path):
    crowded = write_pdf(tmp_path / "crowded.pdf", 10001)
    assert run("PDFReaderNode", None, {"file_path": crowded})["error"] == \
        "resource limit exceeded: pages (limit: 10000 pages)"

    # Many pages, each cheap: the time limit ends the run between them.
    many = write_pdf(tmp_path / "many.pdf", 9000)
    assert run("PDFReaderNode", {"timeout_seconds": 0.05}, {"file_path": many})["error"] == \
        "resource limit exceeded: time (limit: 0.05 seconds)"

    small = write_pdf(tmp_path / "small.pdf", 9, "Some page text")
    # Only the selected pages are read.
    out = run("PDFReaderNode", None, {"file_path": small, "pages": "2"})["result"]
    assert (out["page_count"], out["text"]) == (9, "Some page text")
    cases = [
        ({"max_pages": 8}, {}, "resource limit exceeded: pages (limit: 8 pages)"),
        ({"max_text_bytes": 20}, {}, "resource limit exceeded: text (limit: 20 bytes)"),
        ({"max_text_bytes": 20}, {"pages": "1"}, None),
    ]
    for config, inputs, message in cases:
        outcome = run("PDFReaderNode", config, {"file_path": small, **inputs})
        if message is None:
            assert outcome["result"]["text"] == "Some page text"
        else:
            assert outcome["error"] == message


def test_one_slow_page_ends_at_the_deadline_or_on_cancellation(tmp_path):
    slow = write_nested_forms_pdf(tmp_path / "nested.pdf")
    assert os.path.getsize(slow) < 4096
    # The node's own time limit stops the page while it is laid out.
    assert run("PDFReaderNode", {"timeout_seconds": 0.5}, {"file_path": slow})["error"] == \
        "resource limit exceeded: time (limit: 0.5 seconds)"
    # Cancelled by the runtime's node time limit, the page stops as well, well before the
    # node's own 30 s: the process is idle right after.
    outcome = run_in_child("PDFReaderNode", None, {"file_path": slow}, timeout=30, node_timeout=0.3)
    assert outcome["error"] == "node execution timed out after 300ms"
    assert outcome["cpu_after"] < 0.3, outcome
    # A shallow copy of the same shape finishes with its text.
    shallow = write_nested_forms_pdf(tmp_path / "shallow.pdf", depth=2, fanout=2)
    assert run("PDFReaderNode", None, {"file_path": shallow})["result"]["text"] == "deep"
