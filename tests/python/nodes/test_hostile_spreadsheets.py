"""Spreadsheets written to break the reader: indexes past the grid, repeat counts near 2^64,
strings shown by many cells, space runs and sparse or huge sheets. Each runs in a child
interpreter under a 1 GiB address-space limit and must end with the node's error (or its
result) within 5 seconds."""

import struct
import zipfile

import pytest

from child_run import run_in_child
from xlsb_writer import CELL_ISST, CELL_RK, cell, record, rk_int, row, sheet, write_xlsb, END_SHEET, \
    END_SHEET_DATA, BEGIN_SHEET, BEGIN_SHEET_DATA

REL = 'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"'


def write_xlsx(path, sheet_data, shared=None):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("xl/workbook.xml", f'<workbook {REL}><sheets><sheet name="S" r:id="rId1"/></sheets></workbook>')
        z.writestr("xl/_rels/workbook.xml.rels",
                   '<Relationships><Relationship Id="rId1" Target="worksheets/sheet1.xml"/></Relationships>')
        z.writestr("xl/worksheets/sheet1.xml", f"<worksheet><sheetData>{sheet_data}</sheetData></worksheet>")
        if shared is not None:
            z.writestr("xl/sharedStrings.xml", "<sst>" + "".join(f"<si><t>{s}</t></si>" for s in shared) + "</sst>")
    return str(path)


def write_ods(path, table):
    content = ('<office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
               'xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" '
               'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"><office:body><office:spreadsheet>'
               f'<table:table table:name="S">{table}</table:table></office:spreadsheet></office:body>'
               '</office:document-content>')
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("content.xml", content)
    return str(path)


def read(path, config=None, inputs=None):
    outcome = run_in_child("ExcelReaderNode", {"has_header": False, **(config or {})},
                           {"file_path": path, **(inputs or {})})
    assert outcome["seconds"] < 5, outcome
    return outcome


def text_cell(ref, text="x"):
    return f'<c r="{ref}" t="inlineStr"><is><t>{text}</t></is></c>'


def ods_text_cell(text="x", extra=""):
    return f'<table:table-cell office:value-type="string"{extra}><text:p>{text}</text:p></table:table-cell>'


WHOLE = "failed to read sheet 'S': "


@pytest.mark.parametrize("sheet_data, message", [
    # r - 1 once wrapped to the last 64-bit index and the block's span to zero.
    (f'<row r="0">{text_cell("A1")}</row>', "row number '0' is not between 1 and 1048576"),
    (f'<row r="-1">{text_cell("A1")}</row>', "row number '-1' is not between 1 and 1048576"),
    (f'<row r="1048577">{text_cell("A1")}</row>', "row number '1048577' is not between 1 and 1048576"),
    (f'<row r="18446744073709551617">{text_cell("A1")}</row>',
     "row number '18446744073709551617' is not between 1 and 1048576"),
    (f'<row r="1">{text_cell("XFE1")}</row>', "cell reference 'XFE1' lies beyond the sheet's 16384 columns"),
    (f'<row r="1">{text_cell("A" * 40 + "1")}</row>',
     f"cell reference '{'A' * 40}1' lies beyond the sheet's 16384 columns"),
    # Positions that follow the last row or column implicitly.
    (f'<row r="1048576">{text_cell("A1048576")}</row><row>{text_cell("A1")}</row>',
     "cell at row 1048577 column 1 lies beyond the sheet's 1048576 rows and 16384 columns"),
    (f'<row r="1">{text_cell("XFD1")}<c t="inlineStr"><is><t>x</t></is></c></row>',
     "cell at row 1 column 16385 lies beyond the sheet's 1048576 rows and 16384 columns"),
])
def test_xlsx_indexes_past_the_grid(tmp_path, sheet_data, message):
    outcome = read(write_xlsx(tmp_path / "bad.xlsx", sheet_data))
    assert outcome["error"] == f"node execution failed: {WHOLE}{message}"


ROWS_AT_END = '<table:table-row table:number-rows-repeated="1048575"><table:table-cell/></table:table-row>'


@pytest.mark.parametrize("table, message", [
    (f'<table:table-row table:number-rows-repeated="18446744073709551615">{ods_text_cell()}</table:table-row>',
     "18446744073709551615 repeated rows from row 1 pass the sheet's 1048576 rows"),
    ('<table:table-row>' + ods_text_cell(extra=' table:number-columns-repeated="18446744073709551615"') +
     '</table:table-row>', "18446744073709551615 repeated cells from row 1 column 1 pass the sheet's 16384 columns"),
    # Empty repeats may fill the grid; content after them may not.
    (f'<table:table-row>{ods_text_cell()}</table:table-row>{ROWS_AT_END}'
     f'<table:table-row>{ods_text_cell()}</table:table-row>',
     "1 repeated rows from row 1048577 pass the sheet's 1048576 rows"),
    ('<table:table-row>' + ods_text_cell('<text:s text:c="4294967295"/>') + '</table:table-row>',
     "a run of 4294967295 spaces passes the 1024 read in one element"),
    ("<table:table-row-group>" * 100 + "</table:table-row-group>" * 100, "row groups nest more than 64 deep"),
])
def test_ods_repeats_past_the_grid(tmp_path, table, message):
    outcome = read(write_ods(tmp_path / "bad.ods", table))
    assert outcome["error"] == f"node execution failed: {WHOLE}{message}"


def test_ods_empty_repeats_to_the_grid_end_still_read(tmp_path):
    # What office suites write: the used cells, then empty rows and columns to the end.
    table = (f'<table:table-row>{ods_text_cell("a")}<table:table-cell table:number-columns-repeated="16383"/>'
             f'</table:table-row>{ROWS_AT_END}')
    outcome = read(write_ods(tmp_path / "ok.ods", table))
    assert outcome["result"]["data"] == [{"col_0": "a"}]


def test_xlsb_indexes_past_the_grid(tmp_path):
    def part(r, c):
        return (record(BEGIN_SHEET) + record(BEGIN_SHEET_DATA) + row(r) + record(CELL_RK, cell(c) + rk_int(1))
                + record(END_SHEET_DATA) + record(END_SHEET))
    for r, c, message in [(0xFFFFFFFF, 0, "row 4294967296 column 1"), (0, 0xFFFFFFFF, "row 1 column 4294967296"),
                          (1048576, 0, "row 1048577 column 1"), (0, 16384, "row 1 column 16385")]:
        path = tmp_path / f"bad{r}_{c}.xlsb"
        write_xlsb(path, [("S", part(r, c))])
        outcome = read(str(path))
        assert outcome["error"] == (f"node execution failed: {WHOLE}cell at {message} lies beyond the sheet's "
                                    "1048576 rows and 16384 columns")


# ---------------------------------------------------------------------------------
# Output budget and block size

BIG = 20 << 20  # one shared string; a hundred cells show it


def test_xlsx_shared_string_shown_by_many_cells_is_budgeted(tmp_path):
    path = write_xlsx(tmp_path / "shared.xlsx",
                      "".join(f'<row r="{i}"><c r="A{i}" t="s"><v>0</v></c></row>' for i in range(1, 101)),
                      ["a" * BIG])
    assert read(path)["error"] == \
        f"node execution failed: {WHOLE}cells hold more than 268435456 bytes of text (max_output_bytes)"
    # The budget is a setting: three cells of two bytes need six.
    small = write_xlsx(tmp_path / "small.xlsx",
                       "".join(f'<row r="{i}"><c r="A{i}" t="s"><v>0</v></c></row>' for i in range(1, 4)), ["ab"])
    assert read(small, {"max_output_bytes": 6})["result"]["row_count"] == 3
    assert read(small, {"max_output_bytes": 5})["error"] == \
        f"node execution failed: {WHOLE}cells hold more than 5 bytes of text (max_output_bytes)"


def test_xlsb_shared_string_shown_by_many_cells_is_budgeted(tmp_path):
    part = sheet({r: [(CELL_ISST, struct.pack("<I", 0), 0, 0)] for r in range(100)})
    path = tmp_path / "shared.xlsb"
    write_xlsb(path, [("S", part)], ["b" * BIG])
    assert read(str(path))["error"] == \
        f"node execution failed: {WHOLE}cells hold more than 268435456 bytes of text (max_output_bytes)"


@pytest.mark.parametrize("table", [
    # Spaces by the thousand in each of many elements of one cell.
    '<table:table-row>' + ods_text_cell('<text:s text:c="1024"/>' * 50000) + '</table:table-row>',
    # One text cell repeated over columns and rows.
    '<table:table-row table:number-rows-repeated="1000">'
    + ods_text_cell("y" * 100000, ' table:number-columns-repeated="16384"') + '</table:table-row>',
], ids=["space runs", "repeated cell"])
def test_ods_text_is_budgeted(tmp_path, table):
    outcome = read(write_ods(tmp_path / "spaces.ods", table), {"max_output_bytes": 1 << 20, "max_cells": 1 << 40})
    assert outcome["error"] == \
        f"node execution failed: {WHOLE}cells hold more than 1048576 bytes of text (max_output_bytes)"


def test_sparse_and_huge_sheets(tmp_path):
    # Two cells a million rows apart: a block of 8 million cells, over the cell limit.
    sparse = write_xlsx(tmp_path / "sparse.xlsx", f'<row r="1">{text_cell("A1")}</row>'
                                                 f'<row r="1000000">{text_cell("H1000000")}</row>')
    assert read(sparse)["error"] == \
        f"node execution failed: {WHOLE}sheet spans 1000000 rows by 8 columns, more than the 4000000 cells read at once"
    # Many cells, each cheap to write: refused when counted, before the block is built.
    many = write_ods(tmp_path / "many.ods", '<table:table-row table:number-rows-repeated="1000000">'
                     + ods_text_cell(extra=' table:number-columns-repeated="100"') + '</table:table-row>')
    assert read(many)["error"] == f"node execution failed: {WHOLE}sheet holds more than 4000000 cells (max_cells)"
    # A sheet part of tiny elements whose parse tree would cost gigabytes.
    tiny = write_xlsx(tmp_path / "tiny.xlsx", "<row/>" * (10 << 20))
    assert read(tiny)["error"].startswith(
        f"node execution failed: {WHOLE}part xl/worksheets/sheet1.xml would parse into about ")
    # A sheet part past the per-part inflate limit.
    large = write_xlsx(tmp_path / "large.xlsx", " " * (65 << 20))
    assert read(large)["error"] == \
        f"node execution failed: {WHOLE}part xl/worksheets/sheet1.xml inflates to more than 67108864 bytes"


# ---------------------------------------------------------------------------------
# Binary xls (through FreeXL): the same grid, claim and budget rules

def write_xls(path, cells):
    xlwt = pytest.importorskip("xlwt")
    book = xlwt.Workbook()
    s = book.add_sheet("S")
    for (r, c), value in cells.items():
        s.write(r, c, value)
    book.save(str(path))
    return str(path)


def test_xls_claims_and_shared_strings_are_bounded(tmp_path):
    # Two cells far apart: the sheet claims a block of 12 million cells.
    sparse = write_xls(tmp_path / "sparse.xls", {(0, 0): "a", (60000, 200): "b"})
    assert read(sparse)["error"] == \
        f"node execution failed: {WHOLE}sheet spans 60001 rows by 201 columns, more than the 4000000 cells read at once"
    # One shared string shown by two hundred cells (FreeXL opens strings up to about 10,000).
    shared = write_xls(tmp_path / "shared.xls", {(r, 0): "s" * 10000 for r in range(200)})
    assert read(shared, {"max_output_bytes": 1 << 20})["error"] == \
        f"node execution failed: {WHOLE}cells hold more than 1048576 bytes of text (max_output_bytes)"
    assert read(shared)["result"]["row_count"] == 200
