// Fuzz target for the spreadsheet readers: the input becomes one sheet part of a small
// workbook written to a temporary file (xlsx sheet XML or ods content XML, the first byte
// choosing, or an xlsb record stream), which is opened and read. Reading must end with
// rows or an error, within the readers' limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <unistd.h>
#include <zip.h>

#include "nodes/file/workbook.h"

namespace {

using rudivir::nodes::workbook::Limits;

// Small limits so that an input near them is found quickly and costs little.
constexpr Limits kLimits{.max_output_bytes = 1 << 20, .max_cells = 100'000};

const char* temp_path(const char* extension) {
  static std::string path;
  path = "/tmp/rudivir-sheet-fuzz-" + std::to_string(::getpid()) + extension;
  return path.c_str();
}

bool add(zip_t* zip, const char* name, std::string_view bytes) {
  // libzip reads the buffer when the archive is closed; the callers' strings outlive that.
  zip_source_t* source = zip_source_buffer(zip, bytes.data(), bytes.size(), 0);
  if (source == nullptr) return false;
  if (zip_file_add(zip, name, source, ZIP_FL_OVERWRITE) < 0) {
    zip_source_free(source);
    return false;
  }
  return true;
}

void read_book(const char* path) {
  auto book = rudivir::nodes::workbook::open_workbook(path, kLimits);
  if (!book) return;
  for (std::size_t i = 0; i < (*book)->sheet_names().size(); ++i) {
    auto rows = (*book)->read_sheet(i);
    if (!rows) continue;
    std::size_t cells = 0;
    for (const auto& row : *rows) cells += row.size();
    if (cells > kLimits.max_cells) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
#ifdef SHEET_FUZZ_XLSB
  const char* path = temp_path(".xlsb");
#else
  const bool ods = !input.empty() && (input[0] & 1) != 0;
  const std::string_view part = input.empty() ? input : input.substr(1);
  const char* path = temp_path(ods ? ".ods" : ".xlsx");
#endif
  int error = 0;
  zip_t* zip = zip_open(path, ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (zip == nullptr) std::abort();
  static const std::string xlsx_book =
      "<workbook xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
      "<sheets><sheet name=\"S\" r:id=\"rId1\"/></sheets></workbook>";
  static const std::string rels =
      "<Relationships><Relationship Id=\"rId1\" Target=\"worksheets/sheet1.PART\"/></Relationships>";
  static const std::string shared = "<sst><si><t>shared</t></si><si><r><t>rich</t></r></si></sst>";
  bool ok = true;
#ifdef SHEET_FUZZ_XLSB
  // BrtBeginBook, BrtBundleSh (rId1, "S"), BrtEndBook.
  static constexpr char kBook[] =
      "\x83\x01\x00"
      "\x9c\x01\x1a\x00\x00\x00\x00\x01\x00\x00\x00\x04\x00\x00\x00r\0I\0d\0" "1\0\x01\x00\x00\x00S\0"
      "\x84\x01\x00";
  static const std::string book(kBook, sizeof kBook - 1);
  static std::string bin_rels = [] {
    std::string r = rels;
    r.replace(r.find("PART"), 4, "bin");
    return r;
  }();
  ok = add(zip, "xl/workbook.bin", book) && add(zip, "xl/_rels/workbook.bin.rels", bin_rels) &&
       add(zip, "xl/worksheets/sheet1.bin", input);
#else
  static std::string xml_rels = [] {
    std::string r = rels;
    r.replace(r.find("PART"), 4, "xml");
    return r;
  }();
  if (ods) {
    ok = add(zip, "content.xml", part);
  } else {
    ok = add(zip, "xl/workbook.xml", xlsx_book) && add(zip, "xl/_rels/workbook.xml.rels", xml_rels) &&
         add(zip, "xl/sharedStrings.xml", shared) && add(zip, "xl/worksheets/sheet1.xml", part);
  }
#endif
  if (!ok || zip_close(zip) != 0) std::abort();
  read_book(path);
  ::unlink(path);
  return 0;
}
