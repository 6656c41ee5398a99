"""PDF and spreadsheet readers run through workflows, on fixtures written at test time."""

import datetime
import struct
import zipfile

import pytest

from node_helpers import error_of, run_one
from xlsb_writer import (CELL_BOOL, CELL_ERROR, CELL_ISST, CELL_REAL, CELL_RK, CELL_ST, END_SHEET, END_SHEET_DATA,
                         FMLA_NUM, FMLA_STRING, cell, record, rk_float, rk_int, sheet, wide, write_xlsb)

# ---------------------------------------------------------------------------------
# PDF

@pytest.fixture(scope="module")
def five_pages(tmp_path_factory):
    canvas = pytest.importorskip("reportlab.pdfgen.canvas")
    path = tmp_path_factory.mktemp("pdf") / "five.pdf"
    c = canvas.Canvas(str(path))
    c.setAuthor("Ann Author")
    c.setTitle("Five pages")
    for i in range(1, 6):
        if i != 3:  # page 3 stays blank
            c.drawString(72, 720, f"Page {i} text")
        c.showPage()
    c.save()
    return str(path)


@pytest.mark.parametrize("config, inputs, numbers, text", [
    (None, {}, [1, 2, 3, 4, 5], "Page 1 text\nPage 2 text\nPage 4 text\nPage 5 text"),
    (None, {"pages": "2"}, [2], "Page 2 text"),
    (None, {"pages": " 3 ,, 1 "}, [1, 3], "Page 1 text"),
    (None, {"pages": "3,1,1-2"}, [1, 2, 3], "Page 1 text\nPage 2 text"),
    (None, {"pages": ""}, [], ""),
    ({"pages": "5"}, {"pages": 2}, [5], "Page 5 text"),  # a non-text input yields to the configuration
])
def test_pdf_pages_and_text(registry, runtime, five_pages, config, inputs, numbers, text):
    out = run_one(registry, runtime, "PDFReaderNode", config, {"file_path": five_pages, **inputs})
    assert out["page_count"] == 5
    assert [p["page_number"] for p in out["pages"]] == numbers
    assert out["text"] == text
    assert out["metadata"] is None
    if 3 in numbers:
        assert out["pages"][numbers.index(3)]["text"] == ""


def test_pdf_metadata_on_request(registry, runtime, five_pages):
    out = run_one(registry, runtime, "PDFReaderNode", {"extract_metadata": True}, {"file_path": five_pages, "pages": "1"})
    assert out["metadata"]["Author"] == "Ann Author"
    assert out["metadata"]["Title"] == "Five pages"
    assert all(isinstance(v, str) for v in out["metadata"].values())
    out = run_one(registry, runtime, "PDFReaderNode", {"extract_metadata": True},
                  {"file_path": five_pages, "extract_metadata": False})
    assert out["metadata"] is None


@pytest.mark.parametrize("pages, message", [
    ("5-2", "invalid input 'pages': expected start <= end in range, got 5-2"),
    ("0-2", "invalid input 'pages': expected 1-based page numbers, got 0-2"),
    ("6", "invalid input 'pages': expected page number between 1 and 5, got 6"),
    ("0", "invalid input 'pages': expected page number between 1 and 5, got 0"),
    ("2-9", "invalid input 'pages': expected page number <= 5, got 9"),
    ("x", "invalid input 'pages': expected valid page number, got x"),
    ("1-3-5", "invalid input 'pages': expected valid page number, got 3-5"),
    ("+-2", "invalid input 'pages': expected valid page number, got +"),
])
def test_pdf_page_selection_errors(registry, runtime, five_pages, pages, message):
    assert error_of(registry, runtime, "PDFReaderNode", None, {"file_path": five_pages, "pages": pages}) == message


def test_pdf_file_errors(registry, runtime, tmp_path, five_pages):
    bogus = tmp_path / "not.pdf"
    bogus.write_text("plain text, not a PDF")
    assert error_of(registry, runtime, "PDFReaderNode", None, {"file_path": str(bogus)}).startswith(
        f"node execution failed: failed to parse PDF '{bogus}': ")
    assert error_of(registry, runtime, "PDFReaderNode", None, {"file_path": str(tmp_path / "gone.pdf")}).startswith(
        f"node execution failed: failed to read PDF file '{tmp_path / 'gone.pdf'}': ")
    assert error_of(registry, runtime, "PDFReaderNode", None, {}) == "missing required input: file_path"
    # The PDF reader has the size limit of the other readers.
    assert error_of(registry, runtime, "PDFReaderNode", {"max_file_size_bytes": 100}, {"file_path": five_pages}) == \
        "resource limit exceeded: file_size (limit: 100 bytes)"


# ---------------------------------------------------------------------------------
# Spreadsheets

@pytest.fixture(scope="module")
def books(tmp_path_factory):
    openpyxl = pytest.importorskip("openpyxl")
    base = tmp_path_factory.mktemp("books")
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "Sheet1"
    ws.append(["id", "name", "score"])
    ws.append([1, "ann", 9.5])
    ws.append([2, "bob"])
    ws["D2"] = "#DIV/0!"  # stored as an error cell
    ws["E2"] = datetime.datetime(2024, 1, 1)
    ws["F2"] = True
    wb.create_sheet("Summary")["B3"] = "offset"
    wb.save(base / "book.xlsx")
    wb.save(base / "book.XLSX")

    from odf.opendocument import OpenDocumentSpreadsheet
    from odf.table import Table, TableCell, TableRow
    from odf.text import P
    doc = OpenDocumentSpreadsheet()
    for sheet_name, rows in [("Sheet1", [["id", "name", "score"], [1, "ann", 9.5], [2, "bob"]]), ("Summary", [])]:
        table = Table(name=sheet_name)
        for row in rows:
            tr = TableRow()
            for value in row:
                if isinstance(value, str):
                    cell = TableCell(valuetype="string")
                else:
                    cell = TableCell(valuetype="float", value=value)
                cell.addElement(P(text=str(value)))
                tr.addElement(cell)
            table.addElement(tr)
        doc.spreadsheet.addElement(table)
    doc.save(str(base / "book.ods"))

    xlwt = pytest.importorskip("xlwt")
    book = xlwt.Workbook()
    sheet = book.add_sheet("Sheet1")
    for r, row in enumerate([["id", "name", "score"], [1, "ann", 9.5], [2, "bob"]]):
        for c, value in enumerate(row):
            sheet.write(r, c, value)
    book.add_sheet("Summary")
    book.save(str(base / "book.xls"))
    return base


@pytest.mark.parametrize("name", ["book.xlsx", "book.XLSX", "book.ods", "book.xls"])
def test_spreadsheet_rows_by_header(registry, runtime, books, name):
    out = run_one(registry, runtime, "ExcelReaderNode", None, {"file_path": str(books / name), "range": "A1:C3"})
    assert out["headers"] == ["id", "name", "score"]
    assert out["sheet_names"] == ["Sheet1", "Summary"]
    assert out["row_count"] == 2
    first, second = out["data"]
    assert first["name"] == "ann" and first["score"] == 9.5
    assert first["id"] == 1 and type(first["id"]) in (int, float)
    assert second == {"id": second["id"], "name": "bob", "score": None}


def test_xlsx_cell_kinds_headers_and_ranges(registry, runtime, books):
    path = str(books / "book.xlsx")
    out = run_one(registry, runtime, "ExcelReaderNode", None, {"file_path": path})
    assert out["headers"] == ["id", "name", "score", "col_3", "col_4", "col_5"]
    assert out["data"][0] == {"id": 1, "name": "ann", "score": 9.5, "col_3": "#ERROR: Div0", "col_4": "45292",
                              "col_5": True}

    plain = run_one(registry, runtime, "ExcelReaderNode", {"has_header": False}, {"file_path": path, "range": "a1:b2"})
    assert plain["headers"] == ["col_0", "col_1"]
    assert plain["data"] == [{"col_0": "id", "col_1": "name"}, {"col_0": 1, "col_1": "ann"}]

    # B2:C3 counts from the first used cell; A1:1D reads as A1:D1.
    part = run_one(registry, runtime, "ExcelReaderNode", {"has_header": False}, {"file_path": path, "range": "B2:C3"})
    assert part["data"] == [{"col_0": "ann", "col_1": 9.5}, {"col_0": "bob", "col_1": None}]
    row = run_one(registry, runtime, "ExcelReaderNode", None, {"file_path": path, "range": "A1:1D"})
    assert row["headers"] == ["id", "name", "score", "col_3"] and row["row_count"] == 0

    # The Summary sheet's block starts at its first used cell (B3).
    summary = run_one(registry, runtime, "ExcelReaderNode", {"has_header": False},
                      {"file_path": path, "sheet_index": 1})
    assert summary["data"] == [{"col_0": "offset"}]


@pytest.mark.parametrize("config, inputs, message", [
    (None, {"sheet_name": "Data"}, "invalid input 'sheet_name': expected one of: Sheet1, Summary, got Data"),
    (None, {"sheet_index": 2}, "invalid input 'sheet_index': expected index < 2, got 2"),
    (None, {"sheet_index": -1}, "invalid input 'sheet_index': expected index < 2, got 18446744073709551615"),
    (None, {"range": "A1"}, "invalid input 'range': expected format like A1:D10, got A1"),
    (None, {"range": "A-1:B2"}, "invalid input 'range': expected valid cell reference (e.g. A1), got A-1"),
    (None, {"range": "A1:B99999999999999999999"}, "invalid input 'range': expected valid row number, got 99999999999999999999"),
    ({"max_file_size_bytes": 10}, {}, "resource limit exceeded: file_size (limit: 10 bytes)"),
    (None, {"file_path": 3}, "missing required input: file_path"),
])
def test_spreadsheet_errors(registry, runtime, books, config, inputs, message):
    inputs = {"file_path": str(books / "book.xlsx"), **inputs}
    assert error_of(registry, runtime, "ExcelReaderNode", config, inputs) == message


def test_spreadsheet_file_errors(registry, runtime, tmp_path):
    junk = tmp_path / "junk.bin"
    junk.write_bytes(b"not a workbook at all")
    assert error_of(registry, runtime, "ExcelReaderNode", None, {"file_path": str(junk)}) == \
        f"node execution failed: failed to open workbook '{junk}': Cannot detect file format"
    assert error_of(registry, runtime, "ExcelReaderNode", None, {"file_path": str(tmp_path / "no.xlsx")}).startswith(
        f"node execution failed: cannot access file '{tmp_path / 'no.xlsx'}': ")


def test_xlsx_inflation_is_bounded(registry, runtime, tmp_path):
    # A small archive whose shared strings inflate past the cap is refused, not loaded.
    path = tmp_path / "bomb.xlsx"
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("xl/workbook.xml", '<workbook><sheets><sheet name="S" r:id="rId1" '
                   'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"/></sheets></workbook>')
        z.writestr("xl/_rels/workbook.xml.rels",
                   '<Relationships><Relationship Id="rId1" Target="worksheets/sheet1.xml"/></Relationships>')
        z.writestr("xl/worksheets/sheet1.xml", "<worksheet><sheetData/></worksheet>")
        z.writestr("xl/sharedStrings.xml", "<sst>" + " " * (300 << 20) + "</sst>")
    assert path.stat().st_size < 2 << 20
    message = error_of(registry, runtime, "ExcelReaderNode", None, {"file_path": str(path)})
    assert message.startswith(f"node execution failed: failed to open workbook '{path}': workbook inflates to more than")


def test_sparse_sheet_spanning_the_whole_grid_is_refused(registry, runtime, tmp_path):
    # Two cells at opposite corners would make a block of 17 billion cells in memory.
    openpyxl = pytest.importorskip("openpyxl")
    wb = openpyxl.Workbook()
    wb.active["A1"] = 1
    wb.active["XFD1048576"] = 2
    path = tmp_path / "corners.xlsx"
    wb.save(path)
    message = error_of(registry, runtime, "ExcelReaderNode", None, {"file_path": str(path)})
    assert message.startswith("node execution failed: failed to read sheet 'Sheet': sheet spans 1048576 rows by 16384 columns")


# ---------------------------------------------------------------------------------
# xlsb: must read exactly as the same workbook saved as xlsx

SHARED = ["id", "name", "score", "ann"]


def book_sheets():
    """The workbook of the xlsx fixture below, cell for cell."""
    first = sheet({
        0: [(CELL_ISST, struct.pack("<I", i), i, 0) for i in range(3)],
        1: [(CELL_RK, rk_int(1), 0, 0), (CELL_ISST, struct.pack("<I", 3), 1, 0),
            (CELL_REAL, struct.pack("<d", 9.5), 2, 0), (CELL_ERROR, b"\x07", 3, 0),
            (CELL_RK, rk_int(45292), 4, 1), (CELL_BOOL, b"\x01", 5, 0)],
        2: [(CELL_REAL, struct.pack("<d", 2.0), 0, 0), (CELL_ST, wide("bob"), 1, 0)],
    })
    summary = sheet({2: [(FMLA_STRING, wide("offset") + b"\x00\x00", 1, 0)]})
    return [("Sheet1", first), ("Summary", summary)]


@pytest.fixture(scope="module")
def xlsb_books(books):
    """The xlsx fixture's workbook as xlsb, once with and once without an extension."""
    write_xlsb(books / "book.xlsb", book_sheets(), SHARED)
    write_xlsb(books / "book_without_extension", book_sheets(), SHARED)
    return books


@pytest.mark.parametrize("name", ["book.xlsb", "book_without_extension"])
@pytest.mark.parametrize("config, inputs", [
    (None, {}),
    ({"has_header": False}, {"range": "B2:C3"}),
    ({"has_header": False}, {"sheet_index": 1}),
    (None, {"sheet_name": "Summary"}),
])
def test_xlsb_reads_as_the_same_xlsx(registry, runtime, xlsb_books, name, config, inputs):
    ours = run_one(registry, runtime, "ExcelReaderNode", config, {"file_path": str(xlsb_books / name), **inputs})
    xlsx = run_one(registry, runtime, "ExcelReaderNode", config,
                   {"file_path": str(xlsb_books / "book.xlsx"), **inputs})
    assert ours == xlsx
    assert [type(v) for r in ours["data"] for v in r.values()] == [type(v) for r in xlsx["data"] for v in r.values()]


def test_xlsb_cell_encodings(registry, runtime, tmp_path):
    errors = [0x00, 0x07, 0x0F, 0x17, 0x1D, 0x24, 0x2A, 0x2B]
    part = sheet({
        3: [(CELL_RK, rk_int(-7), 2, 0), (CELL_RK, rk_int(12345, times_100=True), 3, 0),
            (CELL_RK, rk_float(1.25), 4, 0), (CELL_RK, rk_float(2.0), 5, 0),
            (CELL_REAL, struct.pack("<d", 1e300), 6, 0), (FMLA_NUM, struct.pack("<d", 0.5) + b"\x00\x00", 7, 0),
            (CELL_REAL, struct.pack("<d", 45292.5), 8, 1), (CELL_ST, wide("z\U0001F600\u00e9"), 9, 0),
            (CELL_ISST, struct.pack("<I", 99), 10, 0), (CELL_BOOL, b"\x00", 11, 0)],
        4: [(CELL_ERROR, bytes([code]), 2 + i, 0) for i, code in enumerate(errors)],
    })
    path = tmp_path / "kinds.xlsb"
    write_xlsb(path, [("Kinds", part)])
    out = run_one(registry, runtime, "ExcelReaderNode", {"has_header": False}, {"file_path": str(path)})
    first, second = out["data"]
    # The block starts at the first used cell (C4); an index past the shared strings is empty.
    assert list(first.values()) == [-7, 123.45, 1.25, 2, 1e300, 0.5, "45292.5", "z\U0001F600\u00e9", None, False]
    assert type(first["col_3"]) is int
    assert list(second.values())[:8] == [f"#ERROR: {n}" for n in
                                        ["Null", "Div0", "Value", "Ref", "Name", "Num", "NA", "GettingData"]]
    assert out["sheet_names"] == ["Kinds"]


def test_xlsb_broken_parts(registry, runtime, tmp_path):
    good = sheet({0: [(CELL_RK, rk_int(1), 0, 0)]})
    truncated = good[:-len(record(END_SHEET_DATA) + record(END_SHEET))] + record(CELL_REAL, cell(1) + b"\x00\x00")
    cut_header = good + b"\x85"
    cases = [
        ("truncated.xlsb", truncated, "failed to read sheet 'S': malformed part xl/worksheets/sheet1.bin: "
                                      f"truncated record {CELL_REAL}"),
        ("cut.xlsb", cut_header, "failed to read sheet 'S': malformed part xl/worksheets/sheet1.bin: "
                                 f"bad record header at byte {len(good)}"),
    ]
    for name, part, message in cases:
        path = tmp_path / name
        write_xlsb(path, [("S", part)])
        assert error_of(registry, runtime, "ExcelReaderNode", None, {"file_path": str(path)}) == \
            f"node execution failed: {message}"

    # A sheet whose relationship is missing, and a zip that is no workbook at all.
    path = tmp_path / "norel.xlsb"
    write_xlsb(path, [("S", good)])
    with zipfile.ZipFile(path) as z:
        parts = {n: z.read(n) for n in z.namelist()}
    parts["xl/_rels/workbook.bin.rels"] = b"<Relationships/>"
    with zipfile.ZipFile(path, "w") as z:
        for n, data in parts.items():
            z.writestr(n, data)
    assert error_of(registry, runtime, "ExcelReaderNode", None, {"file_path": str(path)}) == \
        f"node execution failed: failed to open workbook '{path}': sheet S has no part"
    other = tmp_path / "other.xlsb"
    with zipfile.ZipFile(other, "w") as z:
        z.writestr("hello.txt", "hi")
    assert error_of(registry, runtime, "ExcelReaderNode", None, {"file_path": str(other)}) == \
        f"node execution failed: failed to open workbook '{other}': not an xlsb workbook"
