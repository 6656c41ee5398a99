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

def write_pdf(path, pages, text="Hello"):
    """`pages` page objects sharing one content stream: about 80 bytes a page."""
    content = zlib.compress(f"BT /F1 12 Tf 72 720 Td ({text}) Tj ET".encode())
    kids = " ".join(f"{5 + i} 0 R" for i in range(pages))
    objects = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        f"<< /Type /Pages /Kids [{kids}] /Count {pages} >>".encode(),
        b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
        b"<< /Length %d /Filter /FlateDecode >>\nstream\n" % len(content) + content + b"\nendstream",
    ] + [b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
         b"/Resources << /Font << /F1 3 0 R >> >> >>"] * pages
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
