"""Binary xlsb workbooks through ExcelReaderNode, on workbooks written here record by record
(no Debian tool writes xlsb): they must read exactly as the same workbook saved as xlsx."""

import datetime
import struct
import zipfile

import pytest

from node_helpers import error_of, run_one

# Record types of the binary workbook format.
ROW_HDR, CELL_RK, CELL_ERROR, CELL_BOOL, CELL_REAL, CELL_ST, CELL_ISST = 0, 2, 3, 4, 5, 6, 7
FMLA_STRING, FMLA_NUM = 8, 9
SST_ITEM, FMT, XF = 19, 44, 47
BEGIN_SHEET, END_SHEET, BEGIN_BOOK, END_BOOK = 129, 130, 131, 132
BEGIN_BUNDLE_SHS, END_BUNDLE_SHS, BEGIN_SHEET_DATA, END_SHEET_DATA = 143, 144, 145, 146
BUNDLE_SH, BEGIN_SST, END_SST = 156, 159, 160
BEGIN_CELL_XFS, END_CELL_XFS = 617, 618


def varint(n, limit):
    out = bytearray()
    while True:
        byte = n & 0x7F
        n >>= 7
        out.append(byte | (0x80 if n else 0))
        if not n:
            break
    assert len(out) <= limit
    return bytes(out)


def record(kind, body=b""):
    return varint(kind, 2) + varint(len(body), 4) + body


def wide(text):
    units = text.encode("utf-16-le")
    return struct.pack("<I", len(units) // 2) + units


def cell(col, style=0):
    return struct.pack("<II", col, style)


def rk_int(n, times_100=False):
    return struct.pack("<I", ((n << 2) | 2 | int(times_100)) & 0xFFFFFFFF)


def rk_float(x):
    high = struct.unpack("<Q", struct.pack("<d", x))[0] >> 32
    assert high << 32 == struct.unpack("<Q", struct.pack("<d", x))[0], "not exact as an RK number"
    return struct.pack("<I", high)


def row(r):
    return record(ROW_HDR, struct.pack("<IIHBBBI", r, 0, 300, 0, 0, 0, 0))


def sheet(rows):
    """rows: {row: [(record type, body after the cell header, col, style)]}"""
    out = record(BEGIN_SHEET) + record(BEGIN_SHEET_DATA)
    for r, cells in sorted(rows.items()):
        out += row(r)
        for kind, payload, col, style in cells:
            out += record(kind, cell(col, style) + payload)
    return out + record(END_SHEET_DATA) + record(END_SHEET)


def write_xlsb(path, sheets, shared=(), date_style=True):
    """sheets: [(name, sheet part bytes)]. Style 1 is a date (built-in format 14) when date_style."""
    book = record(BEGIN_BOOK) + record(BEGIN_BUNDLE_SHS)
    rels = ['<?xml version="1.0" encoding="UTF-8"?>'
            '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">']
    for i, (name, _) in enumerate(sheets, 1):
        book += record(BUNDLE_SH, struct.pack("<II", 0, i) + wide(f"rId{i}") + wide(name))
        rels.append(f'<Relationship Id="rId{i}" Type="http://schemas.openxmlformats.org/officeDocument/2006/'
                    f'relationships/worksheet" Target="worksheets/sheet{i}.bin"/>')
    book += record(END_BUNDLE_SHS) + record(END_BOOK)
    rels.append("</Relationships>")
    sst = record(BEGIN_SST, struct.pack("<II", len(shared), len(shared)))
    for text in shared:
        sst += record(SST_ITEM, b"\x00" + wide(text))
    sst += record(END_SST)
    xf = lambda fmt: record(XF, struct.pack("<HH", 0xFFFF, fmt) + bytes(12))  # noqa: E731
    styles = (record(FMT, struct.pack("<H", 164) + wide("0.00")) + record(BEGIN_CELL_XFS, struct.pack("<I", 2))
              + xf(0) + xf(14 if date_style else 164) + record(END_CELL_XFS))
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("xl/workbook.bin", book)
        z.writestr("xl/_rels/workbook.bin.rels", "".join(rels))
        z.writestr("xl/sharedStrings.bin", sst)
        z.writestr("xl/styles.bin", styles)
        for i, (_, part) in enumerate(sheets, 1):
            z.writestr(f"xl/worksheets/sheet{i}.bin", part)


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
def books(tmp_path_factory):
    openpyxl = pytest.importorskip("openpyxl")
    base = tmp_path_factory.mktemp("xlsb")
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "Sheet1"
    ws.append(["id", "name", "score"])
    ws.append([1, "ann", 9.5])
    ws.append([2, "bob"])
    ws["D2"] = "#DIV/0!"
    ws["E2"] = datetime.datetime(2024, 1, 1)
    ws["F2"] = True
    wb.create_sheet("Summary")["B3"] = "offset"
    wb.save(base / "book.xlsx")
    write_xlsb(base / "book.xlsb", book_sheets(), SHARED)
    write_xlsb(base / "book_without_extension", book_sheets(), SHARED)
    return base


@pytest.mark.parametrize("name", ["book.xlsb", "book_without_extension"])
@pytest.mark.parametrize("config, inputs", [
    (None, {}),
    ({"has_header": False}, {"range": "B2:C3"}),
    ({"has_header": False}, {"sheet_index": 1}),
    (None, {"sheet_name": "Summary"}),
])
def test_xlsb_reads_as_the_same_xlsx(registry, runtime, books, name, config, inputs):
    ours = run_one(registry, runtime, "ExcelReaderNode", config, {"file_path": str(books / name), **inputs})
    xlsx = run_one(registry, runtime, "ExcelReaderNode", config, {"file_path": str(books / "book.xlsx"), **inputs})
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
