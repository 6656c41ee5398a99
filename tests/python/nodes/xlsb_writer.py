"""Binary xlsb workbooks written record by record, for the spreadsheet reader's tests
(no Debian tool writes xlsb)."""

import struct
import zipfile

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
