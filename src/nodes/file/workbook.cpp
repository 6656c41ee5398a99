/*
 * Reads xls, xlsx, xlsb and ods spreadsheets into rectangular blocks of typed cells behind the
 * Workbook interface. open_workbook picks a reader by file extension, or tries them in turn when
 * it does not know the extension. Opening gathers the sheet names and, for xlsx and xlsb, the
 * shared strings and date styles that cells refer to by index. read_sheet then turns one sheet
 * into sparse cells; SheetCells checks them against the grid, the cell limit and the text budget,
 * and block() lays them out as rows. Failures travel as text in std::expected.
 */
#include "nodes/file/workbook.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <freexl.h>
#include <fmt/format.h>
#include <pugixml.hpp>
#include <zip.h>

namespace rudivir::nodes::workbook {
namespace {

using Kind = Cell::Kind;

// Text placed into cells, counted against the sheet's output budget as it is made, so a
// string shown by many cells or spaces repeated by a count cannot grow past it.
class Budget {
 public:
  // Both counters start at the limit but only left_ shrinks, so refusal() can still name the full
  // limit after text has been charged.
  explicit Budget(std::uint64_t limit) : left_(limit), limit_(limit) {}
  // Whether that many more bytes fit; once one does not, the budget stays exceeded.
  bool fits(std::uint64_t bytes) {
    // Compares with what is left and charges nothing. With 4 bytes left, asking for 5 sets the
    // flag, and a later request for 1 is refused too, so shorter text cannot slip in after longer
    // text was left out.
    if (bytes > left_) exceeded_ = true;
    return !exceeded_;
  }
  bool take(std::uint64_t bytes) {
    // Because fits() runs first, bytes is at most left_ and the subtraction cannot wrap.
    if (!fits(bytes)) return false;
    left_ -= bytes;
    return true;
  }
  bool exceeded() const { return exceeded_; }
  std::string refusal() const {
    return fmt::format("cells hold more than {} bytes of text (max_output_bytes)", limit_);
  }

 private:
  std::uint64_t left_;
  std::uint64_t limit_;
  bool exceeded_ = false;
};

// Takes zero-based positions and reports them from 1, so row 0 and column 27 appear as row 1
// column 28.
std::string grid_refusal(std::uint64_t row, std::uint64_t col) {
  return fmt::format("cell at row {} column {} lies beyond the sheet's {} rows and {} columns", row + 1, col + 1,
                     kMaxRows, kMaxColumns);
}

// Cells of one sheet arrive sparse (row, column, cell); the block is their bounding box.
// Positions past the grid, more cells than the limit and text past the budget are
// refused as they arrive, before anything is allocated for them.
class SheetCells {
 public:
  explicit SheetCells(const Limits& limits) : budget_(limits.max_output_bytes), max_cells_(limits.max_cells) {}

  // Lent to the code that builds a cell's text, so that a long string can be turned down before it
  // is copied; the charge itself is made in add().
  Budget& budget() { return budget_; }

  // The checks come before the cell is copied or moved in.
  template <typename C>
  std::expected<void, std::string> add(std::uint64_t row, std::uint64_t col, C&& cell) {
    // Empty cells are dropped before the grid is checked, so they cost nothing, do not widen the
    // bounding box and are not refused even past the grid's end.
    if (cell.kind == Kind::Empty) return {};
    if (row >= kMaxRows || col >= kMaxColumns) return std::unexpected(grid_refusal(row, col));
    // Tested before the push, so cells_.size() never passes max_cells_; reserve() relies on that
    // for its subtraction.
    if (cells_.size() >= max_cells_) return std::unexpected(too_many());
    // The text is charged once per stored cell: a 100-byte shared string shown by 50 cells costs
    // 5,000 bytes.
    if (!budget_.take(cell.text.size())) return std::unexpected(budget_.refusal());
    cells_.push_back({row, col, std::forward<C>(cell)});
    return {};
  }

  // Room for `count` more cells, asked before a repeat makes them.
  std::expected<void, std::string> reserve(std::uint64_t count) {
    // Compares with the room left instead of adding to the size, so a huge count cannot wrap.
    // Nothing is allocated or set aside here; add() still makes its own checks.
    if (count > max_cells_ - cells_.size()) return std::unexpected(too_many());
    return {};
  }

  // Needs an rvalue because it moves the cells out. One pass finds the bounding box and a second
  // places the cells: cells at (4,2) and (6,3) give 3 rows by 2 columns, and the second lands at
  // rows[2][1]. Blank rows and columns before the first cell are thus lost from the positions. No
  // cells give empty Rows.
  std::expected<Rows, std::string> block() && {
    Rows rows;
    if (cells_.empty()) return rows;
    std::uint64_t min_row = UINT64_MAX, max_row = 0, min_col = UINT64_MAX, max_col = 0;
    for (const SparseCell& c : cells_) {
      min_row = std::min(min_row, c.row);
      max_row = std::max(max_row, c.row);
      min_col = std::min(min_col, c.col);
      max_col = std::max(max_col, c.col);
    }
    // Every index is inside the grid, so neither span wraps and their product fits.
    const std::uint64_t height = max_row - min_row + 1;
    const std::uint64_t width = max_col - min_col + 1;
    // Two cells in opposite corners are only two against the cell count but need a block as large
    // as the grid, so the area is tested as well, before assign() allocates it.
    if (height * width > max_cells_) {
      return std::unexpected(fmt::format("sheet spans {} rows by {} columns, more than the {} cells read at once",
                                         height, width, max_cells_));
    }
    rows.assign(height, std::vector<Cell>(width));
    // When two cells name the same position, the one that arrived later replaces the earlier.
    for (SparseCell& c : cells_) rows[c.row - min_row][c.col - min_col] = std::move(c.cell);
    return rows;
  }

 private:
  struct SparseCell {
    std::uint64_t row;
    std::uint64_t col;
    Cell cell;
  };

  std::string too_many() const { return fmt::format("sheet holds more than {} cells (max_cells)", max_cells_); }

  // In arrival order, with zero-based positions and no Empty cells.
  std::vector<SparseCell> cells_;
  Budget budget_;
  std::uint64_t max_cells_;
};

// A number's text: an integer literal gives Int, anything else Float.
std::optional<Cell> number_cell(std::string_view text) {
  Cell cell;
  // The integer attempt counts only if it uses up the whole text. "12" gives Int 12, "1e3" goes
  // straight to Float 1000, and "99999999999999999999" does not fit an integer and falls through
  // to Float.
  if (text.find_first_of(".eE") == std::string_view::npos) {
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), cell.integer);
    if (ec == std::errc() && ptr == text.data() + text.size()) {
      cell.kind = Kind::Int;
      return cell;
    }
  }
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), cell.number);
  // Trailing characters, an empty text or a value out of range give nothing. The xlsx reader then
  // keeps the text as Text, while the ods reader leaves the cell Empty.
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  cell.kind = Kind::Float;
  return cell;
}

// Uses the same names as binary_error_name(), so xlsx and xlsb sheets report an error alike. Codes
// outside the list fall to the last name.
std::string error_name(std::string_view code) {
  if (code == "#DIV/0!") return "Div0";
  if (code == "#N/A") return "NA";
  if (code == "#NAME?") return "Name";
  if (code == "#NULL!") return "Null";
  if (code == "#NUM!") return "Num";
  if (code == "#REF!") return "Ref";
  if (code == "#VALUE!") return "Value";
  return "GettingData";
}

// ---------------------------------------------------------------------------------
// zip containers

class ZipArchive {
 public:
  static std::expected<ZipArchive, std::string> open(const std::string& path) {
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
    if (archive == nullptr) {
      // zip_open fails with a bare code, so the message is made through a zip_error_t and copied
      // into a string before zip_error_fini releases it.
      zip_error_t e;
      zip_error_init_with_code(&e, error);
      std::string text = zip_error_strerror(&e);
      zip_error_fini(&e);
      return std::unexpected(text);
    }
    return ZipArchive(archive);
  }
  // The moved-from archive gives up its handle, so one destructor alone discards it. The inflated
  // total goes along, so bytes read before the move still count.
  ZipArchive(ZipArchive&& other) noexcept
      : archive_(std::exchange(other.archive_, nullptr)), inflated_(other.inflated_) {}
  ZipArchive(const ZipArchive&) = delete;
  ~ZipArchive() {
    // zip_discard closes the archive without writing anything back.
    if (archive_ != nullptr) zip_discard(archive_);
  }

  // Index 0 is a valid entry, so presence is told by >= 0.
  bool has(const std::string& name) const { return zip_name_locate(archive_, name.c_str(), 0) >= 0; }

  // The entry's inflated bytes; the total over the archive is bounded, and the entry
  // itself by `part_limit`.
  std::expected<std::string, std::string> read(const std::string& name, std::uint64_t part_limit = UINT64_MAX) {
    // Inflates in chunks of up to 64 KiB and tests both limits before appending, so neither
    // depends on a size declared in the archive. Every return after a successful open closes the
    // file.
    zip_file_t* file = zip_fopen(archive_, name.c_str(), 0);
    if (file == nullptr) return std::unexpected(fmt::format("missing part {}", name));
    std::string out;
    char buffer[65536];
    for (;;) {
      const zip_int64_t n = zip_fread(file, buffer, sizeof buffer);
      if (n < 0) {
        std::string text = zip_error_strerror(zip_file_get_error(file));
        zip_fclose(file);
        return std::unexpected(fmt::format("cannot read part {}: {}", name, text));
      }
      if (n == 0) break;
      if (out.size() + static_cast<std::uint64_t>(n) > part_limit) {
        zip_fclose(file);
        return std::unexpected(fmt::format("part {} inflates to more than {} bytes", name, part_limit));
      }
      // The total runs for the archive's life and not per part, so reading the same sheet again
      // counts again.
      inflated_ += static_cast<std::uint64_t>(n);
      if (inflated_ > kMaxInflatedBytes) {
        zip_fclose(file);
        return std::unexpected(fmt::format("workbook inflates to more than {} bytes", kMaxInflatedBytes));
      }
      out.append(buffer, static_cast<std::size_t>(n));
    }
    zip_fclose(file);
    return out;
  }

  std::expected<pugi::xml_document, std::string> xml(const std::string& name, std::uint64_t part_limit = UINT64_MAX) {
    auto bytes = read(name, part_limit);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    // A parse tree costs far more than its text for tiny elements ("<c/>" is 4 bytes of
    // text and a 64-byte node): its cost is estimated from the text and refused first.
    if (const std::uint64_t tree = tree_estimate(*bytes); tree > kMaxTreeBytes) {
      return std::unexpected(fmt::format("part {} would parse into about {} bytes, more than {}", name, tree, kMaxTreeBytes));
    }
    pugi::xml_document doc;
    // parse_ws_pcdata_single keeps a text of blanks when it is an element's only child, such as a
    // shared string of one space; the default parse would drop it. load_buffer copies the text, so
    // bytes may go when this returns.
    const pugi::xml_parse_result parsed = doc.load_buffer(bytes->data(), bytes->size(), pugi::parse_default | pugi::parse_ws_pcdata_single);
    if (!parsed) return std::unexpected(fmt::format("malformed part {}: {}", name, parsed.description()));
    return doc;
  }

 private:
  static constexpr std::uint64_t kMaxTreeBytes = 512ull << 20;

  // At most one element and one text node per opening tag, one attribute per '='.
  static std::uint64_t tree_estimate(std::string_view text) {
    // Scans the bytes without parsing. With 8-byte pointers an opening tag costs 128 bytes and an
    // attribute 40, so a cell element with one attribute around a value element with none gives 2
    // * 128 + 40 = 296. Comments, declarations and '=' inside text are counted too, which only
    // raises the estimate.
    std::uint64_t elements = 0;
    std::uint64_t attributes = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '<' && (i + 1 == text.size() || text[i + 1] != '/')) ++elements;
      else if (text[i] == '=') ++attributes;
    }
    return elements * 2 * sizeof(void*) * 8 + attributes * sizeof(void*) * 5;
  }

  explicit ZipArchive(zip_t* archive) : archive_(archive) {}
  // Owned; null only after a move.
  zip_t* archive_;
  std::uint64_t inflated_ = 0;
};

// Local name without a namespace prefix.
std::string_view local(const char* name) {
  // "x:row" gives "row" and "row" stays as it is, so elements match whatever prefix a file uses.
  // The view points into the caller's name and lives no longer than it.
  std::string_view n(name);
  const std::size_t colon = n.find(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// The first child with that local name, or an empty node. An empty node has no children, so
// lookups can be nested without checks, and a missing element ends as a loop that runs zero times.
pugi::xml_node child_local(pugi::xml_node node, std::string_view name) {
  for (pugi::xml_node c : node.children()) {
    if (local(c.name()) == name) return c;
  }
  return {};
}

// ---------------------------------------------------------------------------------
// xlsx

// Workbook relationship ids and the archive paths of their parts.
std::expected<std::unordered_map<std::string, std::string>, std::string> relationship_targets(ZipArchive& zip,
                                                                                           const std::string& name) {
  auto rels = zip.xml(name);
  if (!rels) return std::unexpected(std::move(rels.error()));
  std::unordered_map<std::string, std::string> targets;
  for (pugi::xml_node rel : child_local(*rels, "Relationships").children()) {
    std::string target = rel.attribute("Target").as_string();
    // Zip entry names have no leading slash, so "/xl/worksheets/sheet1.xml" loses it. A relative
    // "worksheets/sheet1.xml" is taken from the xl folder and becomes the same
    // "xl/worksheets/sheet1.xml".
    if (target.starts_with("/")) target.erase(0, 1);
    else target = "xl/" + target;
    // emplace keeps the first target when an Id occurs twice.
    targets.emplace(rel.attribute("Id").as_string(), std::move(target));
  }
  return targets;
}

// A zip workbook whose presence is told by one part; `Book` loads the rest.
template <typename Book>
std::expected<std::unique_ptr<Workbook>, std::string> open_zip_book(const std::string& path, const std::string& marker,
                                                                    const char* refusal, const Limits& limits) {
  auto zip = ZipArchive::open(path);
  if (!zip) return std::unexpected(std::move(zip.error()));
  if (!zip->has(marker)) return std::unexpected(refusal);
  // The constructor and load() of the book types are private, which is why those types name this
  // function a friend and make_unique is not used. If load() fails the half-filled book is
  // destroyed, so a caller gets a fully loaded book or an error.
  auto book = std::unique_ptr<Book>(new Book(std::move(*zip), limits));
  if (auto loaded = book->load(); !loaded) return std::unexpected(std::move(loaded.error()));
  return book;
}

// A number in a date format is a serial date.
void apply_date_style(Cell& cell, const std::vector<bool>& date_styles, std::size_t style) {
  // The style is a position in date_styles; one past its end leaves the number as it is.
  if (style >= date_styles.size() || !date_styles[style]) return;
  // A DateSerial is kept in number, so an Int is converted first: integer 45000 becomes 45000.0.
  // The kind must change last, because it decides which field is read here.
  cell.number = cell.kind == Kind::Int ? static_cast<double>(cell.integer) : cell.number;
  cell.kind = Kind::DateSerial;
}


// Text of a shared or inline string: its <t> runs in order.
std::string string_item_text(pugi::xml_node item) {
  // Formatting runs are joined, so runs "Hel" and "lo" give "Hello". Children with other names,
  // such as phonetic hints, are passed over and do not mix into the value.
  std::string out;
  for (pugi::xml_node n : item.children()) {
    const std::string_view name = local(n.name());
    if (name == "t") {
      out += n.text().get();
    } else if (name == "r") {
      for (pugi::xml_node t : n.children()) {
        if (local(t.name()) == "t") out += t.text().get();
      }
    }
  }
  return out;
}

// Looks for a date or time letter outside double quotes and square brackets. "yyyy-mm-dd" is a
// date at its first letter; "[Red]0.00" is not, since the letters of the colour name are skipped.
bool is_date_format_code(std::string_view code) {
  bool quoted = false;
  bool bracket = false;
  for (char c : code) {
    if (c == '"') quoted = !quoted;
    else if (!quoted && c == '[') bracket = true;
    else if (!quoted && c == ']') bracket = false;
    else if (!quoted && !bracket) {
      // Setting bit 0x20 turns an ASCII capital into its small letter, so "YYYY" matches as well.
      const char l = static_cast<char>(c | 0x20);
      if (l == 'd' || l == 'm' || l == 'y' || l == 'h' || l == 's') return true;
    }
  }
  return false;
}

// Both ranges are inclusive. Other ids count as dates only through the custom format codes
// gathered from the styles part.
bool is_builtin_date_format(unsigned id) { return (id >= 14 && id <= 22) || (id >= 45 && id <= 47); }

// The column of a cell reference such as "AB12": nothing when it has no letters, an
// error when its letters (of any length) name a column past the grid.
std::expected<std::optional<std::uint64_t>, std::string> column_of_reference(std::string_view ref) {
  // Reads the letters as base-26 digits with A as 1 and Z as 26. "AB12" gives 1, then 1 * 26 + 2 =
  // 28, returned as the zero-based column 27.
  std::uint64_t col = 0;
  std::size_t i = 0;
  for (; i < ref.size() && ref[i] >= 'A' && ref[i] <= 'Z'; ++i) {
    col = col * 26 + static_cast<std::uint64_t>(ref[i] - 'A' + 1);
    // Tested after each letter, so col stops growing long before it could overflow, however many
    // letters follow.
    if (col > kMaxColumns) {
      return std::unexpected(fmt::format("cell reference '{}' lies beyond the sheet's {} columns", ref, kMaxColumns));
    }
  }
  // No capital letter at the start, which covers a missing attribute too; the caller then places
  // the cell after the previous one.
  if (i == 0) return std::nullopt;
  return col - 1;
}

// A row's 1-based number as written: digits only, within the grid.
std::expected<std::uint64_t, std::string> row_of_number(std::string_view text) {
  std::uint64_t number = 0;
  // For an unsigned number from_chars takes no sign or leading blank, and stopping short of the
  // end is an error. "7" gives 6, while "-7", "7a" and "0" are refused.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || number == 0 || number > kMaxRows) {
    return std::unexpected(fmt::format("row number '{}' is not between 1 and {}", text, kMaxRows));
  }
  return number - 1;
}

// The archive stays open for the book's life: load() reads the names, strings and styles once, and
// sheet parts are inflated and parsed anew on each read_sheet() call.
class XlsxWorkbook final : public Workbook {
 public:
  static std::expected<std::unique_ptr<Workbook>, std::string> open(const std::string& path, const Limits& limits) {
    return open_zip_book<XlsxWorkbook>(path, "xl/workbook.xml", "not an xlsx workbook", limits);
  }

  const std::vector<std::string>& sheet_names() const override { return names_; }

  std::expected<Rows, std::string> read_sheet(std::size_t index) const override {
    // index must be below sheet_names().size(); it is not checked here.
    auto doc = zip_.xml(parts_[index], kMaxSheetXmlBytes);
    if (!doc) return std::unexpected(std::move(doc.error()));
    pugi::xml_node data = child_local(child_local(*doc, "worksheet"), "sheetData");
    SheetCells cells(limits_);
    std::uint64_t next_row = 0;
    for (pugi::xml_node row : data.children()) {
      if (local(row.name()) != "row") continue;
      // A written row number wins; without one the row follows the previous. After a row numbered
      // 5, an unnumbered row is row 6.
      std::uint64_t r = next_row;
      if (pugi::xml_attribute number = row.attribute("r")) {
        auto parsed = row_of_number(number.value());
        if (!parsed) return std::unexpected(std::move(parsed.error()));
        r = *parsed;
      }
      next_row = r + 1;  // at most one past the grid; a row placed there is refused
      std::uint64_t next_col = 0;
      for (pugi::xml_node c : row.children()) {
        if (local(c.name()) != "c") continue;
        auto from_ref = column_of_reference(c.attribute("r").as_string());
        if (!from_ref) return std::unexpected(std::move(from_ref.error()));
        // Columns work like rows: after a cell at "C1", which is column 2, a cell without a
        // reference goes to column 3.
        const std::uint64_t col = from_ref->value_or(next_col);
        next_col = col + 1;
        Cell cell = cell_of(c, cells.budget());
        // A shared string that did not fit comes back as an Empty cell, which add() would drop
        // without a word, so the budget is asked first.
        if (cells.budget().exceeded()) return std::unexpected(cells.budget().refusal());
        if (auto added = cells.add(r, col, std::move(cell)); !added) return std::unexpected(added.error());
      }
    }
    return std::move(cells).block();
  }

 private:
  friend std::expected<std::unique_ptr<Workbook>, std::string> open_zip_book<XlsxWorkbook>(const std::string&,
                                                                                           const std::string&,
                                                                                           const char*,
                                                                                           const Limits&);
  XlsxWorkbook(ZipArchive zip, Limits limits) : zip_(std::move(zip)), limits_(limits) {}

  std::expected<void, std::string> load() {
    // Relationships are read first, because the sheets name their parts only by id.
    auto targets = relationship_targets(zip_, "xl/_rels/workbook.xml.rels");
    if (!targets) return std::unexpected(std::move(targets.error()));
    auto book = zip_.xml("xl/workbook.xml");
    if (!book) return std::unexpected(std::move(book.error()));
    for (pugi::xml_node sheet : child_local(child_local(*book, "workbook"), "sheets").children()) {
      std::string id;
      for (pugi::xml_attribute a : sheet.attributes()) {
        // The whole local name is compared, so "r:id" is found under any prefix, while "sheetId"
        // is not mistaken for it.
        if (local(a.name()) == "id") id = a.value();
      }
      auto it = targets->find(id);
      if (it == targets->end()) return std::unexpected(fmt::format("sheet {} has no part", sheet.attribute("name").as_string()));
      // names_ and parts_ grow together, so one index means the same sheet in both.
      names_.emplace_back(sheet.attribute("name").as_string());
      parts_.push_back(it->second);
    }
    // Shared strings and styles are optional parts. Without them the vectors stay empty: cells
    // that refer to a shared string stay Empty, and numbers keep their plain kind.
    if (zip_.has("xl/sharedStrings.xml")) {
      auto strings = zip_.xml("xl/sharedStrings.xml");
      if (!strings) return std::unexpected(std::move(strings.error()));
      for (pugi::xml_node si : child_local(*strings, "sst").children()) {
        // An empty string is stored too, because cells refer to strings by position.
        if (local(si.name()) == "si") shared_.push_back(string_item_text(si));
      }
    }
    if (zip_.has("xl/styles.xml")) {
      auto styles = zip_.xml("xl/styles.xml");
      if (!styles) return std::unexpected(std::move(styles.error()));
      pugi::xml_node root = child_local(*styles, "styleSheet");
      // Custom ids are gathered before the cell formats, which only name an id. date_styles_ then
      // gets one entry per format in file order, matching the position in a cell's s attribute.
      std::unordered_set<unsigned> custom_dates;
      for (pugi::xml_node f : child_local(root, "numFmts").children()) {
        if (is_date_format_code(f.attribute("formatCode").as_string())) custom_dates.insert(f.attribute("numFmtId").as_uint());
      }
      for (pugi::xml_node xf : child_local(root, "cellXfs").children()) {
        const unsigned id = xf.attribute("numFmtId").as_uint();
        date_styles_.push_back(is_builtin_date_format(id) || custom_dates.contains(id));
      }
    }
    return {};
  }

  // A shared string is copied only when the budget has room for it (the cell is
  // charged when it is added).
  Cell cell_of(pugi::xml_node c, Budget& budget) const {
    const std::string_view type = c.attribute("t").as_string();
    const pugi::xml_node v = child_local(c, "v");
    const std::string_view text = v ? v.text().get() : "";
    Cell cell;
    if (type == "s") {
      const std::size_t i = static_cast<std::size_t>(std::strtoull(std::string(text).c_str(), nullptr, 10));
      // Without a v element the text is empty and strtoull gives 0, which would name the first
      // shared string; testing v keeps such a cell Empty. So does an index past the end.
      if (v && i < shared_.size()) {
        if (!budget.fits(shared_[i].size())) return cell;
        cell.kind = Kind::Text;
        cell.text = shared_[i];
      }
    } else if (type == "inlineStr") {
      cell.kind = Kind::Text;
      cell.text = string_item_text(child_local(c, "is"));
    } else if (type == "str") {
      cell.kind = Kind::Text;
      cell.text = std::string(text);
    } else if (type == "b") {
      if (v) {
        cell.kind = Kind::Bool;
        cell.flag = text == "1" || text == "true";
      }
    } else if (type == "e") {
      cell.kind = Kind::Error;
      cell.text = error_name(text);
    } else if (type == "d") {
      cell.kind = Kind::IsoText;
      cell.text = std::string(text);
    } else if (v && !text.empty()) {
      // Reached when the type is missing or none of those above. Text that is not a number is kept
      // as Text so it is not lost. A missing s attribute reads as style 0.
      auto number = number_cell(text);
      if (number) {
        cell = std::move(*number);
        apply_date_style(cell, date_styles_, c.attribute("s").as_uint());
      } else {
        cell.kind = Kind::Text;
        cell.text = std::string(text);
      }
    }
    return cell;
  }

  // Mutable because read_sheet() is const while reading a part adds to the archive's inflated
  // total. Reads of different sheets therefore share this state.
  mutable ZipArchive zip_;
  Limits limits_;
  std::vector<std::string> names_;
  std::vector<std::string> parts_;
  std::vector<std::string> shared_;
  std::vector<bool> date_styles_;
};

// ---------------------------------------------------------------------------------
// xlsb: the same zip layout as xlsx, with binary record streams for the workbook,
// shared strings, styles and sheets

// Record types read here.
enum : std::uint32_t {
  // The cell records run from kCellBlank to kFmlaError without a gap, and the sheet reader passes
  // over higher types with one comparison. A cell type numbered above 11 would need that test
  // changed.
  kRowHdr = 0,
  kCellBlank = 1,
  kCellRk = 2,
  kCellError = 3,
  kCellBool = 4,
  kCellReal = 5,
  kCellSt = 6,
  kCellIsst = 7,
  kFmlaString = 8,
  kFmlaNum = 9,
  kFmlaBool = 10,
  kFmlaError = 11,
  kSstItem = 19,
  kFmt = 44,
  kXf = 47,
  kBundleSh = 156,
  kBeginCellXfs = 617,
  kEndCellXfs = 618,
};

void append_utf8(std::string& out, std::uint32_t cp) {
  // The ranges choose one to four bytes; U+20AC takes the third and gives E2 82 AC. Surrogates are
  // not filtered here: wide_string() replaces unpaired ones before calling.
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Reads the fields of one record's body; reading past its end marks the record bad
// and yields zeros, so a truncated record is reported once, after it is parsed.
class Fields {
 public:
  explicit Fields(std::string_view body) : body_(body) {}

  bool ok() const { return ok_; }
  // pos_ never passes the end of the body, so this cannot wrap.
  std::size_t left() const { return body_.size() - pos_; }

  void skip(std::size_t n) {
    if (n > left()) ok_ = false;
    pos_ = std::min(body_.size(), pos_ + n);
  }
  std::uint8_t u8() { return static_cast<std::uint8_t>(take(1)); }
  std::uint16_t u16() { return static_cast<std::uint16_t>(take(2)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(take(4)); }
  double f64() {
    const std::uint64_t bits = take(8);
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
  }
  // A count of UTF-16 code units, then the units; 0xFFFFFFFF is the absent string.
  std::string wide_string() {
    const std::uint32_t count = u32();
    if (count == 0xFFFFFFFFu) return {};
    // The count is the file's claim, so it is held against the bytes left, two per unit, before
    // reserve() uses it. Halving left() avoids an overflow in count * 2.
    if (count > left() / 2) {
      ok_ = false;
      return {};
    }
    std::string out;
    out.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
      std::uint32_t unit = u16();
      // A high surrogate looks ahead only while units of this string remain, so it cannot swallow
      // the field that follows. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < count) {
        const std::uint32_t low = static_cast<std::uint32_t>(take_peek16());
        // The second unit is only peeked at. If it is not a low surrogate it stays unread and the
        // next turn handles it as a unit of its own.
        if (low >= 0xDC00 && low < 0xE000) {
          skip(2);
          ++i;
          append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
          continue;
        }
      }
      if (unit >= 0xD800 && unit < 0xE000) unit = 0xFFFD;  // an unpaired surrogate
      append_utf8(out, unit);
    }
    return out;
  }

 private:
  std::uint64_t take(std::size_t n) {
    // A failed read also moves to the end of the body, so later reads of one byte or more yield
    // zeros as well.
    if (n > left()) {
      ok_ = false;
      pos_ = body_.size();
      return 0;
    }
    std::uint64_t v = 0;
    // Little-endian, so the bytes 34 12 read as 0x1234. The cast to unsigned char keeps bytes from
    // 0x80 up from being sign-extended over the others.
    for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(body_[pos_ + i])) << (8 * i);
    pos_ += n;
    return v;
  }
  std::uint16_t take_peek16() const {
    if (left() < 2) return 0;
    return static_cast<std::uint16_t>(static_cast<unsigned char>(body_[pos_]) |
                                      (static_cast<unsigned char>(body_[pos_ + 1]) << 8));
  }

  std::string_view body_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// Calls on_record(type, Fields&) for every record of a part: the type is one or two
// bytes and the size up to four, seven bits per byte with the high bit continuing.
template <typename OnRecord>
std::expected<void, std::string> walk_records(std::string_view part, const std::string& name, OnRecord&& on_record) {
  std::size_t pos = 0;
  // The lowest seven bits come first. Type 617 is stored as E9 04: 0x69 + (4 << 7) = 105 + 512.
  // False means the part ended, or the last byte allowed still asked for another.
  const auto varint = [&](int max_bytes, std::uint32_t& out) {
    out = 0;
    for (int i = 0; i < max_bytes; ++i) {
      if (pos >= part.size()) return false;
      const auto byte = static_cast<unsigned char>(part[pos++]);
      out |= static_cast<std::uint32_t>(byte & 0x7F) << (7 * i);
      if ((byte & 0x80) == 0) return true;
    }
    return false;
  };
  while (pos < part.size()) {
    const std::size_t start = pos;
    std::uint32_t type = 0;
    std::uint32_t size = 0;
    if (!varint(2, type) || !varint(4, size) || size > part.size() - pos) {
      return std::unexpected(fmt::format("malformed part {}: bad record header at byte {}", name, start));
    }
    Fields fields(part.substr(pos, size));
    // The position passes the body before the callback runs, so a callback may leave fields unread
    // and can ignore types it does not know.
    pos += size;
    // A callback that returns false ends the walk with this message too. One that stops for
    // another reason must keep its own text, and its caller must look at that first.
    if (!on_record(type, fields) || !fields.ok()) {
      return std::unexpected(fmt::format("malformed part {}: truncated record {}", name, type));
    }
  }
  return {};
}

// An RK number: a 30-bit integer or the high 30 bits of a double, either divided by
// 100 when its low bit says so.
double rk_value(std::uint32_t rk, bool& is_integer) {
  double v;
  // Bit 1 marks an integer and bit 0 a division by 100. The signed shift drops both flags and
  // keeps the sign: 22 is 5 * 4 + 2 and gives 5, while 4939 is 1234 * 4 + 3 and gives 12.34.
  if ((rk & 2) != 0) {
    v = static_cast<double>(static_cast<std::int32_t>(rk) >> 2);
  } else {
    // With the two flag bits cleared, the rest becomes the upper half of the double; the lower 32
    // bits are zero.
    const std::uint64_t bits = static_cast<std::uint64_t>(rk & 0xFFFFFFFCu) << 32;
    std::memcpy(&v, &bits, sizeof v);
  }
  // A divided integer may not be whole, so it is left to number_value(), which still makes 500 /
  // 100 an Int 5.
  is_integer = (rk & 2) != 0 && (rk & 1) == 0;
  return (rk & 1) != 0 ? v / 100 : v;
}

std::string binary_error_name(std::uint8_t code) {
  switch (code) {
    case 0x00: return "Null";
    case 0x07: return "Div0";
    case 0x0F: return "Value";
    case 0x17: return "Ref";
    case 0x1D: return "Name";
    case 0x24: return "Num";
    case 0x2A: return "NA";
    default: return "GettingData";
  }
}

// A number as an xlsx writer would leave it: whole numbers (within the exact range of
// a double) read back as Int, others as Float.
Cell number_value(double v) {
  Cell cell;
  // 3.0 gives Int 3 and 2.5 stays Float, as do NaN and the infinities. The bound is 2^53, which
  // also keeps the cast below within 64 bits.
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) <= 9007199254740992.0) {
    cell.kind = Kind::Int;
    cell.integer = static_cast<std::int64_t>(v);
  } else {
    cell.kind = Kind::Float;
    cell.number = v;
  }
  return cell;
}

class XlsbWorkbook final : public Workbook {
 public:
  static std::expected<std::unique_ptr<Workbook>, std::string> open(const std::string& path, const Limits& limits) {
    return open_zip_book<XlsbWorkbook>(path, "xl/workbook.bin", "not an xlsb workbook", limits);
  }

  const std::vector<std::string>& sheet_names() const override { return names_; }

  std::expected<Rows, std::string> read_sheet(std::size_t index) const override {
    const std::string& name = parts_[index];
    auto part = zip_.read(name);
    if (!part) return std::unexpected(std::move(part.error()));
    SheetCells cells(limits_);
    // Cell records carry a column but no row; they belong to the last row header seen, so this
    // must live outside the callback.
    std::uint64_t row = 0;
    std::string refused;
    auto walked = walk_records(*part, name, [&](std::uint32_t type, Fields& f) {
      if (type == kRowHdr) {
        row = f.u32();
        return true;
      }
      // Higher types are passed over unread. The types left are cell records, whose body starts
      // with the column and the style.
      if (type > kFmlaError) return true;
      const std::uint32_t col = f.u32();
      // The style is the low 24 bits of this field; the mask removes the top byte before it is
      // used as an index.
      const std::uint32_t style = f.u32() & 0xFFFFFFu;
      Cell cell;
      switch (type) {
        case kCellRk: {
          bool is_integer = false;
          const double v = rk_value(f.u32(), is_integer);
          cell = is_integer ? Cell{Kind::Int, static_cast<std::int64_t>(v)} : number_value(v);
          apply_date_style(cell, date_styles_, style);
          break;
        }
        case kCellReal:
        case kFmlaNum:
          cell = number_value(f.f64());
          apply_date_style(cell, date_styles_, style);
          break;
        case kCellError:
        case kFmlaError:
          cell.kind = Kind::Error;
          cell.text = binary_error_name(f.u8());
          break;
        case kCellBool:
        case kFmlaBool:
          cell.kind = Kind::Bool;
          cell.flag = f.u8() != 0;
          break;
        case kCellSt:
        case kFmlaString:
          cell.kind = Kind::Text;
          cell.text = f.wide_string();
          break;
        case kCellIsst: {
          const std::uint32_t i = f.u32();
          if (i < shared_.size()) {
            // The string is measured before it is copied. The reason is kept in refused, since the
            // false returned here says only that the walk ended. An index past the shared strings
            // leaves the cell Empty.
            if (!cells.budget().fits(shared_[i].size())) {
              refused = cells.budget().refusal();
              return false;
            }
            cell.kind = Kind::Text;
            cell.text = shared_[i];
          }
          break;
        }
        default:  // blank
          break;
      }
      // Tested before add(), because a truncated record has yielded zeros that would otherwise be
      // stored as a real cell.
      if (!f.ok()) return false;
      if (auto added = cells.add(row, col, std::move(cell)); !added) {
        refused = std::move(added.error());
        return false;
      }
      return true;
    });
    // Read before walked: when the callback refuses a cell, walk_records reports a truncated
    // record, which is not the cause.
    if (!refused.empty()) return std::unexpected(std::move(refused));
    if (!walked) return std::unexpected(std::move(walked.error()));
    return std::move(cells).block();
  }

 private:
  friend std::expected<std::unique_ptr<Workbook>, std::string> open_zip_book<XlsbWorkbook>(const std::string&,
                                                                                           const std::string&,
                                                                                           const char*,
                                                                                           const Limits&);
  XlsbWorkbook(ZipArchive zip, Limits limits) : zip_(std::move(zip)), limits_(limits) {}

  std::expected<void, std::string> load() {
    auto targets = relationship_targets(zip_, "xl/_rels/workbook.bin.rels");
    if (!targets) return std::unexpected(std::move(targets.error()));
    const std::string book_name = "xl/workbook.bin";
    auto book = zip_.read(book_name);
    if (!book) return std::unexpected(std::move(book.error()));
    std::string missing;
    auto walked = walk_records(*book, book_name, [&](std::uint32_t type, Fields& f) {
      if (type != kBundleSh) return true;
      f.skip(8);  // visibility and tab id
      std::string rel_id = f.wide_string();
      std::string name = f.wide_string();
      auto it = targets->find(rel_id);
      if (it == targets->end()) {
        if (missing.empty()) missing = name;
        // False would make walk_records report a truncated record, so the name is kept and tested
        // after the walk instead.
        return true;
      }
      names_.push_back(std::move(name));
      parts_.push_back(it->second);
      return true;
    });
    if (!walked) return std::unexpected(std::move(walked.error()));
    if (!missing.empty()) return std::unexpected(fmt::format("sheet {} has no part", missing));

    const std::string strings_name = "xl/sharedStrings.bin";
    if (zip_.has(strings_name)) {
      auto strings = zip_.read(strings_name);
      if (!strings) return std::unexpected(std::move(strings.error()));
      walked = walk_records(*strings, strings_name, [&](std::uint32_t type, Fields& f) {
        if (type != kSstItem) return true;
        f.skip(1);  // rich-text and phonetic flags; only the plain text is kept
        // One entry per item, because cells name strings by position.
        shared_.push_back(f.wide_string());
        return true;
      });
      if (!walked) return std::unexpected(std::move(walked.error()));
    }

    const std::string styles_name = "xl/styles.bin";
    if (zip_.has(styles_name)) {
      auto styles = zip_.read(styles_name);
      if (!styles) return std::unexpected(std::move(styles.error()));
      std::unordered_set<unsigned> custom_dates;
      std::vector<unsigned> formats;
      // Format records also occur outside the cell section; taking those in would shift the
      // positions that cell styles index.
      bool in_cell_xfs = false;
      walked = walk_records(*styles, styles_name, [&](std::uint32_t type, Fields& f) {
        if (type == kFmt) {
          const unsigned id = f.u16();
          if (is_date_format_code(f.wide_string())) custom_dates.insert(id);
        } else if (type == kBeginCellXfs) {
          in_cell_xfs = true;
        } else if (type == kEndCellXfs) {
          in_cell_xfs = false;
        } else if (type == kXf && in_cell_xfs) {
          f.skip(2);  // parent style
          formats.push_back(f.u16());
        }
        return true;
      });
      if (!walked) return std::unexpected(std::move(walked.error()));
      // Judged after the walk, when the custom ids are known, so the order of the two record types
      // in the part does not matter.
      for (const unsigned id : formats) date_styles_.push_back(is_builtin_date_format(id) || custom_dates.contains(id));
    }
    return {};
  }

  mutable ZipArchive zip_;
  Limits limits_;
  std::vector<std::string> names_;
  std::vector<std::string> parts_;
  std::vector<std::string> shared_;
  std::vector<bool> date_styles_;
};

// ---------------------------------------------------------------------------------
// ods

// A cell's paragraphs as text: spans in document order, <text:s/> as spaces (at most
// kMaxSpaceRun per element), <text:tab/> a tab, <text:line-break/> a line feed. The text
// is checked against the budget as it grows.
constexpr std::uint64_t kMaxSpaceRun = 1024;

// Made anew for each cell: the text and the error belong to one cell, while the budget is the
// whole sheet's.
class ParagraphText {
 public:
  explicit ParagraphText(Budget& budget) : budget_(budget) {}

  std::expected<std::string, std::string> of_cell(pugi::xml_node cell) {
    bool first = true;
    for (pugi::xml_node p : cell.children()) {
      if (local(p.name()) != "p") continue;
      // Paragraphs "a" and "b" give two lines. A flag decides, not whether the text is empty, so
      // an empty first paragraph still leaves its line break.
      if (!first) append(1, '\n');
      first = false;
      append_inline(p, 0);
    }
    if (!error_.empty()) return std::unexpected(std::move(error_));
    if (budget_.exceeded()) return std::unexpected(budget_.refusal());
    return std::move(out_);
  }

 private:
  void append(std::uint64_t count, char c) {
    // Asks for the cell's whole text so far but charges nothing, because add() charges it when the
    // cell is stored; taking it here as well would count it twice.
    if (budget_.fits(out_.size() + count)) out_.append(count, c);
  }

  void append_inline(pugi::xml_node node, int depth) {
    if (depth > 64) return;  // nesting this deep is not a spreadsheet's
    for (pugi::xml_node n : node.children()) {
      // Trouble is noted in the budget or in error_ and not returned, so this test is what ends
      // the outer levels of the recursion.
      if (budget_.exceeded() || !error_.empty()) return;
      if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) {
        const std::string_view value = n.value();
        if (budget_.fits(out_.size() + value.size())) out_ += value;
        continue;
      }
      const std::string_view name = local(n.name());
      if (name == "s") {
        // An absent or zero count means one space.
        const std::uint64_t count = std::max<std::uint64_t>(1, n.attribute("text:c").as_ullong(1));
        if (count > kMaxSpaceRun) {
          error_ = fmt::format("a run of {} spaces passes the {} read in one element", count, kMaxSpaceRun);
          return;
        }
        append(count, ' ');
      } else if (name == "tab") {
        append(1, '\t');
      } else if (name == "line-break") {
        append(1, '\n');
      } else if (name != "annotation") {
        // Other elements, such as spans and links, are entered for their text. An annotation is a
        // note attached to the cell and not part of its value, so it is left out.
        append_inline(n, depth + 1);
      }
    }
  }

  Budget& budget_;
  std::string out_;
  std::string error_;
};

// A repeat count as written; absent, zero or unreadable is once.
std::uint64_t repeat_of(pugi::xml_node node, const char* attribute) {
  return std::max<std::uint64_t>(1, node.attribute(attribute).as_ullong(1));
}

class OdsWorkbook final : public Workbook {
 public:
  static std::expected<std::unique_ptr<Workbook>, std::string> open(const std::string& path, const Limits& limits) {
    auto zip = ZipArchive::open(path);
    if (!zip) return std::unexpected(std::move(zip.error()));
    if (!zip->has("content.xml")) return std::unexpected("not an ods workbook");
    // The archive is needed only while opening: this one part holds the content of the sheets, and
    // the zip is closed on return.
    auto doc = zip->xml("content.xml", kMaxSheetXmlBytes);
    if (!doc) return std::unexpected(std::move(doc.error()));
    auto book = std::unique_ptr<OdsWorkbook>(new OdsWorkbook(limits));
    // Moved in before the tables are gathered, because tables_ holds handles into this tree and
    // the tree must live as long as they do.
    book->doc_ = std::move(*doc);
    pugi::xml_node sheet_root =
        child_local(child_local(child_local(book->doc_, "document-content"), "body"), "spreadsheet");
    for (pugi::xml_node t : sheet_root.children()) {
      if (local(t.name()) != "table") continue;
      book->names_.emplace_back(t.attribute("table:name").as_string());
      book->tables_.push_back(t);
    }
    return book;
  }

  const std::vector<std::string>& sheet_names() const override { return names_; }

  // Repeated rows and cells are placed one by one through the cell checks, so a repeat
  // count costs no more than the cells it really makes. Positions saturate at the grid's
  // end: empty rows and cells may reach it, content past it is refused.
  std::expected<Rows, std::string> read_sheet(std::size_t index) const override {
    SheetCells cells(limits_);
    std::uint64_t row = 0;
    std::string error;
    struct Run {
      std::uint64_t col;
      std::uint64_t times;
      Cell cell;
    };
    // A lambda cannot name itself, so it receives itself as self in order to enter nested row
    // groups. The row position is shared by the levels, so rows in a group continue the count.
    // False means error has been set.
    const auto visit_rows = [&](auto&& self, pugi::xml_node parent, int depth) -> bool {
      if (depth > 64) {
        error = "row groups nest more than 64 deep";
        return false;
      }
      for (pugi::xml_node r : parent.children()) {
        const std::string_view name = local(r.name());
        if (name == "table-row-group" || name == "table-rows" || name == "table-header-rows") {
          if (!self(self, r, depth + 1)) return false;
          continue;
        }
        if (name != "table-row") continue;
        const std::uint64_t repeat = repeat_of(r, "table:number-rows-repeated");
        // The filled cells of one row with their columns, so that a repeated row is parsed once
        // and then placed repeat times.
        std::vector<Run> runs;
        std::uint64_t width = 0;
        std::uint64_t col = 0;
        for (pugi::xml_node c : r.children()) {
          const std::string_view cname = local(c.name());
          if (cname != "table-cell" && cname != "covered-table-cell") continue;
          const std::uint64_t times = repeat_of(c, "table:number-columns-repeated");
          auto cell = cell_of(c, cells.budget());
          if (!cell) {
            error = std::move(cell.error());
            return false;
          }
          if (cell->kind != Kind::Empty) {
            // col never passes kMaxColumns, so the subtraction cannot wrap, whereas adding a huge
            // count to col could. With col at the end even a single filled cell is refused.
            if (times > kMaxColumns - col) {
              error = fmt::format("{} repeated cells from row {} column {} pass the sheet's {} columns", times,
                                  row + 1, col + 1, kMaxColumns);
              return false;
            }
            runs.push_back({col, times, std::move(*cell)});
            width += times;
          }
          // Covered cells and empty ones take up columns too, so the position moves on for them as
          // well.
          col = times > kMaxColumns - col ? kMaxColumns : col + times;
        }
        if (!runs.empty()) {
          if (repeat > kMaxRows - row) {
            error = fmt::format("{} repeated rows from row {} pass the sheet's {} rows", repeat, row + 1, kMaxRows);
            return false;
          }
          // The copies are asked for at once, before the first is made: 1,000 repeats of a row
          // with 3 filled cells ask for 3,000. Both factors are within the grid by now, so the
          // product fits.
          if (auto room = cells.reserve(repeat * width); !room) {
            error = std::move(room.error());
            return false;
          }
          for (std::uint64_t k = 0; k < repeat; ++k) {
            for (const Run& run : runs) {
              for (std::uint64_t t = 0; t < run.times; ++t) {
                // Passed as an lvalue, so add() copies the cell and the next repeat still has it.
                // Its text is charged for each copy.
                if (auto added = cells.add(row + k, run.col + t, run.cell); !added) {
                  error = std::move(added.error());
                  return false;
                }
              }
            }
          }
        }
        // Rows without content only move the position, which lets a long tail of empty rows reach
        // the grid's end without an error.
        row = repeat > kMaxRows - row ? kMaxRows : row + repeat;
      }
      return true;
    };
    if (!visit_rows(visit_rows, tables_[index], 0)) return std::unexpected(std::move(error));
    return std::move(cells).block();
  }

 private:
  explicit OdsWorkbook(Limits limits) : limits_(limits) {}

  static std::expected<Cell, std::string> cell_of(pugi::xml_node c, Budget& budget) {
    const std::string_view type = c.attribute("office:value-type").as_string();
    Cell cell;
    if (type.empty() || !(type == "float" || type == "percentage" || type == "currency" || type == "boolean" ||
                          type == "date" || type == "time")) {
      auto text = ParagraphText(budget).of_cell(c);
      if (!text) return std::unexpected(std::move(text.error()));
      // A cell with neither type nor text stays Empty, while one declared as a string keeps its
      // kind even when its text is empty.
      if (!type.empty() || !text->empty()) {
        cell.kind = Kind::Text;
        cell.text = std::move(*text);
      }
    } else if (type == "float" || type == "percentage" || type == "currency") {
      // The value comes from the attribute and not from the displayed paragraph, so a percentage
      // shown as 50% reads as 0.5. An unreadable number leaves the cell Empty.
      auto number = number_cell(c.attribute("office:value").as_string());
      if (number) cell = std::move(*number);
    } else if (type == "boolean") {
      cell.kind = Kind::Bool;
      cell.flag = std::string_view(c.attribute("office:boolean-value").as_string()) == "true";
    } else if (type == "date") {
      cell.kind = Kind::IsoText;
      cell.text = c.attribute("office:date-value").as_string();
    } else {
      cell.kind = Kind::IsoText;
      cell.text = c.attribute("office:time-value").as_string();
    }
    return cell;
  }

  Limits limits_;
  pugi::xml_document doc_;
  std::vector<std::string> names_;
  std::vector<pugi::xml_node> tables_;
};

// ---------------------------------------------------------------------------------
// xls

class XlsWorkbook final : public Workbook {
 public:
  static std::expected<std::unique_ptr<Workbook>, std::string> open(const std::string& path, const Limits& limits) {
    const void* handle = nullptr;
    const int rc = freexl_open(path.c_str(), &handle);
    // The book takes the handle before rc is looked at, so its destructor closes a non-null handle
    // on the error returns below as well.
    auto book = std::unique_ptr<XlsWorkbook>(new XlsWorkbook(handle, limits));
    if (rc != FREEXL_OK) return std::unexpected(fmt::format("not a readable xls workbook (FreeXL error {})", rc));
    unsigned int count = 0;
    if (freexl_get_info(handle, FREEXL_BIFF_SHEET_COUNT, &count) != FREEXL_OK) {
      return std::unexpected("cannot count the sheets");
    }
    for (unsigned short i = 0; i < count; ++i) {
      const char* name = nullptr;
      if (freexl_get_worksheet_name(handle, i, &name) != FREEXL_OK || name == nullptr) {
        return std::unexpected("cannot read the sheet names");
      }
      book->names_.emplace_back(name);
    }
    return book;
  }
  ~XlsWorkbook() override {
    if (handle_ != nullptr) freexl_close(handle_);
  }

  const std::vector<std::string>& sheet_names() const override { return names_; }

  std::expected<Rows, std::string> read_sheet(std::size_t index) const override {
    // The active sheet is state of the handle, and the dimensions and cell values asked for below
    // are those of the active sheet, so this must come first.
    if (freexl_select_active_worksheet(handle_, static_cast<unsigned short>(index)) != FREEXL_OK) {
      return std::unexpected("cannot select the sheet");
    }
    unsigned int rows = 0;
    unsigned short cols = 0;
    if (freexl_worksheet_dimensions(handle_, &rows, &cols) != FREEXL_OK) {
      return std::unexpected("cannot read the sheet's dimensions");
    }
    // The dimensions are the file's claim: checked against the grid and the cell limit
    // before the cells are visited.
    if (rows > kMaxRows || cols > kMaxColumns) {
      return std::unexpected(fmt::format("sheet claims {} rows by {} columns, beyond the sheet's {} rows and {} columns",
                                         rows, cols, kMaxRows, kMaxColumns));
    }
    // Widened to 64 bits so that the product is not computed in unsigned int.
    if (static_cast<std::uint64_t>(rows) * cols > limits_.max_cells) {
      return std::unexpected(fmt::format("sheet spans {} rows by {} columns, more than the {} cells read at once", rows,
                                         cols, limits_.max_cells));
    }
    SheetCells cells(limits_);
    for (unsigned int r = 0; r < rows; ++r) {
      for (unsigned short c = 0; c < cols; ++c) {
        FreeXL_CellValue value;
        if (freexl_get_cell_value(handle_, r, c, &value) != FREEXL_OK) {
          return std::unexpected(fmt::format("cannot read cell {},{}", r, c));
        }
        Cell cell;
        switch (value.type) {
          case FREEXL_CELL_INT: cell.kind = Kind::Int; cell.integer = value.value.int_value; break;
          case FREEXL_CELL_DOUBLE: cell.kind = Kind::Float; cell.number = value.value.double_value; break;
          case FREEXL_CELL_TEXT:
          case FREEXL_CELL_SST_TEXT: cell.kind = Kind::Text; cell.text = value.value.text_value; break;
          case FREEXL_CELL_DATE:
          case FREEXL_CELL_DATETIME:
          // FreeXL hands dates and times over as text, so they become IsoText, whereas a number
          // with a date format in xlsx or xlsb becomes DateSerial.
          case FREEXL_CELL_TIME: cell.kind = Kind::IsoText; cell.text = value.value.text_value; break;
          // Null and other types stay Empty, and add() drops them.
          default: break;
        }
        if (auto added = cells.add(r, c, std::move(cell)); !added) return std::unexpected(added.error());
      }
    }
    return std::move(cells).block();
  }

 private:
  XlsWorkbook(const void* handle, Limits limits) : handle_(handle), limits_(limits) {}
  const void* handle_;
  Limits limits_;
  std::vector<std::string> names_;
};

std::string_view extension_of(std::string_view path) {
  // Only the last path component is searched, so a dot in a folder name does not count.
  // "a.b/report.v2.xlsx" gives "xlsx", and a name whose only dot comes first, such as ".xlsx", has
  // no extension.
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

}  // namespace

std::expected<std::unique_ptr<Workbook>, std::string> open_workbook(const std::string& path, Limits limits) {
  // The comparison is case-sensitive, so "XLSX" goes to the detection below. A known extension
  // binds the file to that one reader, whose own error is returned.
  const std::string_view ext = extension_of(path);
  if (ext == "xls" || ext == "xla") return XlsWorkbook::open(path, limits);
  if (ext == "xlsx" || ext == "xlsm" || ext == "xlam") return XlsxWorkbook::open(path, limits);
  if (ext == "xlsb") return XlsbWorkbook::open(path, limits);
  if (ext == "ods") return OdsWorkbook::open(path, limits);
  // Each reader tells its format by opening the file, and the first to succeed wins. Their
  // separate errors are dropped, so a damaged workbook with an unknown extension gets the general
  // message.
  if (auto book = XlsWorkbook::open(path, limits)) return book;
  if (auto book = XlsxWorkbook::open(path, limits)) return book;
  if (auto book = XlsbWorkbook::open(path, limits)) return book;
  if (auto book = OdsWorkbook::open(path, limits)) return book;
  return std::unexpected("Cannot detect file format");
}

}  // namespace rudivir::nodes::workbook
