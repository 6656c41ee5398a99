/*
 * Maps format names and file extensions to FileFormat and turns file content into a Value.
 * parse_file_content serves text, binary, JSON and TOML; CSV goes through parse_csv_rows, which
 * also needs a delimiter and a header flag. Auto is no parseable format, so callers have to settle
 * on a concrete one first, for example with detect_format_from_extension. TOML and CSV are
 * converted by the helpers in the unnamed namespace, and parse failures come back as NodeError
 * with the underlying cause kept apart from the full message.
 */
#include "nodes/file/file_format.h"

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "core/json.h"
#include "core/shared_text.h"
#include "core/unicode_case.h"
#include "core/toml_depth.h"
#include "utf8/utf8.h"

namespace rudivir::nodes {
namespace {

using core::NodeError;
using core::Value;
using core::ValueArray;
using core::ValueMap;

// format_name uses the enumerator's numeric value as an index, so the order here must follow that
// of FileFormat.
constexpr std::array<std::string_view, 6> kFormatNames = {"auto", "text", "binary",
                                                          "json", "csv",  "toml"};

// The message must be formatted before cause is moved into the second argument.
NodeError failed_with(std::string_view prefix, std::string cause) {
  std::string message = fmt::format("{}{}", prefix, cause);
  return NodeError::execution_failed(std::move(message), std::move(cause));
}

// ---------------------------------------------------------------------------------
// TOML

std::string two_digits(unsigned v) { return fmt::format("{:02}", v); }

// Padding fixes the widths, so year 987, month 5, day 7 becomes 0987-05-07.
void append_date(std::string& out, const toml::date& d) {
  out += fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day);
}

// The fraction appears only when it is not zero. Padding to nine digits before trimming keeps
// leading zeros: 5000000 nanoseconds become "005000000" and then ".005". Trimming cannot empty the
// string, because a nonzero value has some other digit to stop at.
void append_time(std::string& out, const toml::time& t) {
  out += fmt::format("{:02}:{:02}:{:02}", t.hour, t.minute, t.second);
  if (t.nanosecond != 0) {
    std::string frac = fmt::format("{:09}", t.nanosecond);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
}

// The parser keeps an offset as minutes only, so a zero offset's spelling (Z, +00:00
// or -00:00) is recovered from the document text at the value's position.
struct ZeroOffsetSpelling {
  // Has to be the very text handed to the parser, since the parser's line and column numbers are
  // applied to it.
  std::string_view document;

  // Meant for values whose offset is zero. In `t = 1979-05-27T07:32:00-00:00` the value begins at
  // column 5, so four code points are skipped, the scan runs to the end of the text, and the last
  // six characters give "-00:00".
  std::string_view at(const toml::source_region& where) const {
    if (where.begin.line == 0) return "Z";
    // Find the start of the value's line, then step over (column - 1) code points.
    std::size_t pos = 0;
    for (toml::source_index line = 1; line < where.begin.line; ++line) {
      const std::size_t nl = document.find('\n', pos);
      if (nl == std::string_view::npos) return "Z";
      pos = nl + 1;
    }
    for (toml::source_index col = 1; col < where.begin.column && pos < document.size(); ++col) {
      char32_t cp;
      const std::size_t len = utf8::decode(document, pos, cp);
      // A failed decode still advances by one byte, so the loop always makes progress.
      pos += len == 0 ? 1 : len;
    }
    // The value runs over digits, '-', ':', '.', the date/time separator and its offset.
    std::size_t end = pos;
    while (end < document.size()) {
      const char c = document[end];
      // A space belongs to the set because TOML allows one between date and time. The scan can
      // therefore also run over spaces that follow the value.
      const bool part = (c >= '0' && c <= '9') || c == '-' || c == ':' || c == '.' || c == 'T' ||
                        c == 't' || c == ' ' || c == '+';
      // Z is not in the set above, so it has to be tested before the break.
      if (c == 'Z' || c == 'z') return "Z";
      if (!part) break;
      ++end;
    }
    // With `-00:00 # note` the scan stops at '#' and the token ends in a space, which must be
    // trimmed or the suffix comparison would miss.
    std::string_view token = document.substr(pos, end - pos);
    while (!token.empty() && token.back() == ' ') token.remove_suffix(1);
    if (token.size() >= 6 && token.substr(token.size() - 6) == "-00:00") return "-00:00";
    return "+00:00";
  }
};

// Recurses once per nesting level; parse_toml runs check_toml_depth on the text before any node
// gets here. Dates and times come out as strings, while the other scalars keep their type.
Value toml_to_value(const toml::node& node, const ZeroOffsetSpelling& spelling) {
  switch (node.type()) {
    case toml::node_type::table: {
      ValueMap map;
      // toml++ keeps table keys sorted, so children arrive in key order and not in document order.
      for (auto&& [key, child] : *node.as_table()) {
        map.insert(std::string_view(key.str()), toml_to_value(child, spelling));
      }
      return Value(std::move(map));
    }
    case toml::node_type::array: {
      const toml::array& arr = *node.as_array();
      ValueArray items;
      items.reserve(arr.size());
      for (const toml::node& child : arr) items.push_back(toml_to_value(child, spelling));
      return Value(std::move(items));
    }
    case toml::node_type::string:
      return Value(std::string_view(node.as_string()->get()));
    case toml::node_type::integer:
      return Value(node.as_integer()->get());
    case toml::node_type::floating_point:
      return Value(node.as_floating_point()->get());
    case toml::node_type::boolean:
      return Value(node.as_boolean()->get());
    case toml::node_type::date: {
      std::string out;
      append_date(out, node.as_date()->get());
      return Value(std::string_view(out));
    }
    case toml::node_type::time: {
      std::string out;
      append_time(out, node.as_time()->get());
      return Value(std::string_view(out));
    }
    case toml::node_type::date_time: {
      const toml::date_time& dt = node.as_date_time()->get();
      std::string out;
      append_date(out, dt.date);
      out += 'T';
      append_time(out, dt.time);
      // A local date-time has no offset and gets no suffix, which keeps it distinct from one at
      // offset zero.
      if (dt.offset) {
        const int minutes = dt.offset->minutes;
        if (minutes == 0) {
          out += spelling.at(node.source());
        } else {
          // The sign is written separately because integer division would lose it for offsets
          // under an hour: -30 / 60 is 0, yet the result must read "-00:30". An offset of -90
          // gives magnitude 90 and so "-01:30".
          const unsigned magnitude = static_cast<unsigned>(minutes < 0 ? -minutes : minutes);
          out += minutes < 0 ? '-' : '+';
          out += two_digits(magnitude / 60);
          out += ':';
          out += two_digits(magnitude % 60);
        }
      }
      return Value(std::string_view(out));
    }
    case toml::node_type::none:
      break;
  }
  return Value();
}

std::expected<Value, NodeError> parse_toml(std::string_view content) {
  if (auto bad = utf8::describe_error(content)) return std::unexpected(failed_with("TOML content is not valid UTF-8: ", std::move(*bad)));
  // From here on the parser, the offset lookup and the quoted error line share this one view, so
  // positions reported by the parser fit it.
  if (content.starts_with("\xEF\xBB\xBF")) content.remove_prefix(3);
  if (auto deep = core::check_toml_depth(content)) {
    return std::unexpected(failed_with("TOML parse failed: ", fmt::format("{} at line {}", deep->message, deep->line)));
  }
  try {
    const toml::table root = toml::parse(content);
    return toml_to_value(root, ZeroOffsetSpelling{content});
  } catch (const toml::parse_error& e) {
    // parse_error is itself a std::exception, so this handler must stand before the general one or
    // the position would be lost.
    const auto& at = e.source().begin;
    std::string cause(e.description());
    if (at.line != 0) {
      // Quote the offending line so the message stands on its own.
      std::size_t pos = 0;
      // Steps over at.line - 1 line breaks. If the text runs out first, pos ends as npos and the
      // message goes without a quoted line.
      for (toml::source_index line = 1; line < at.line && pos != std::string_view::npos; ++line) {
        pos = content.find('\n', pos);
        if (pos != std::string_view::npos) ++pos;
      }
      cause += fmt::format(" at line {} column {}", at.line, at.column);
      if (pos != std::string_view::npos && pos <= content.size()) {
        std::string_view text = content.substr(pos);
        text = text.substr(0, text.find('\n'));
        if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
        // Lines over 200 bytes are left out to keep the message short; line and column are still
        // given.
        if (text.size() <= 200 && utf8::is_valid(text)) cause += fmt::format(": `{}`", text);
      }
    }
    return std::unexpected(failed_with("TOML parse failed: ", std::move(cause)));
  } catch (const std::exception& e) {
    // Allocation failures and the like: still a failed parse, never an escape.
    return std::unexpected(failed_with("TOML parse failed: ", e.what()));
  }
}

// ---------------------------------------------------------------------------------
// CSV

// Reads one record at a time; fields are kept in reused buffers.
class CsvRecordReader {
 public:
  // Keeps only a view, so the text must outlive the reader. The delimiter must not be a quote or
  // line break, which parse_csv_rows checks before constructing one.
  CsvRecordReader(std::string_view in, char delimiter) : in_(in), delimiter_(delimiter) {}

  // False at the end of input. Line breaks where a record would begin are skipped.
  bool next(std::vector<std::string>& fields, std::size_t& count) {
    while (pos_ < in_.size() && (in_[pos_] == '\n' || in_[pos_] == '\r')) ++pos_;
    // Blank lines thus never form records: "a\n\nb" holds two. A line with just `""` does form
    // one, with a single empty field.
    if (pos_ >= in_.size()) return false;
    // Callers must go by count and not fields.size(). The vector never shrinks, so a three-field
    // record after a five-field one leaves two old strings at the end.
    count = 0;
    for (;;) {
      if (count == fields.size()) fields.emplace_back();
      // The reference is taken after the possible emplace_back, which may reallocate the vector.
      std::string& field = fields[count++];
      field.clear();
      // A quote is special only as the first character of a field; in `a"b` it is plain text.
      // Inside quotes, delimiters and line breaks are copied as data.
      if (pos_ < in_.size() && in_[pos_] == '"') {
        ++pos_;
        while (pos_ < in_.size()) {
          const std::size_t quote = in_.find('"', pos_);
          if (quote == std::string_view::npos) {
            // An unclosed quote runs to the end of the input.
            field.append(in_.substr(pos_));
            pos_ = in_.size();
            break;
          }
          field.append(in_.substr(pos_, quote - pos_));
          pos_ = quote + 1;
          // A doubled quote stands for one quote character, so `"a""b"` is collected as a, then ",
          // then b. A single one closes the quoted part.
          if (pos_ < in_.size() && in_[pos_] == '"') {
            field += '"';
            ++pos_;
          } else {
            break;
          }
        }
      }
      // Unquoted text, or text after a closing quote, up to the field's end.
      const std::size_t start = pos_;
      while (pos_ < in_.size()) {
        const char c = in_[pos_];
        if (c == delimiter_ || c == '\n' || c == '\r') break;
        ++pos_;
      }
      // Appending, not assigning, keeps the quoted part: `"ab"cd` becomes abcd.
      field.append(in_.substr(start, pos_ - start));
      // Input that ends without a line break still completes its record. For "a," the delimiter
      // starts another pass, which adds an empty field before returning here, giving two fields.
      if (pos_ >= in_.size()) return true;
      const char c = in_[pos_++];
      if (c == delimiter_) continue;
      if (c == '\r' && pos_ < in_.size() && in_[pos_] == '\n') ++pos_;
      return true;
    }
  }

 private:
  std::string_view in_;
  std::size_t pos_ = 0;
  char delimiter_;
};

// The reader's error for a record, or nothing when it is sound.
std::optional<std::string> record_error(const std::vector<std::string>& fields, std::size_t count,
                                        std::size_t expected) {
  // expected is the first record's width. Since each earlier record passed this same test, it is
  // also the width of the previous one, as the message says.
  if (count != expected) {
    return fmt::format("found record with {} fields, but the previous record has {} fields", count,
                       expected);
  }
  for (std::size_t i = 0; i < count; ++i) {
    // Field numbers in the message start at 0, whereas parse_csv_rows numbers its rows from 1.
    if (auto bad = utf8::describe_error(fields[i])) return fmt::format("field {}: {}", i, *bad);
  }
  return std::nullopt;
}

}  // namespace

// A value outside the table yields "auto" instead of reading past its end.
std::string_view format_name(FileFormat format) noexcept {
  const auto index = static_cast<std::size_t>(format);
  return index < kFormatNames.size() ? kFormatNames[index] : std::string_view("auto");
}

// Case does not matter, and an unknown name gives Auto, not an error. "tsv" is not accepted as a
// name here, although it is recognised as a file extension.
FileFormat parse_file_format(std::string_view name) {
  const std::optional<std::string> lower = core::unicode_to_lower(name);
  if (!lower) return FileFormat::Auto;
  const std::string_view n = *lower;
  if (n == "txt" || n == "text" || n == "plain") return FileFormat::Text;
  if (n == "bin" || n == "binary") return FileFormat::Binary;
  if (n == "json") return FileFormat::Json;
  if (n == "csv") return FileFormat::Csv;
  if (n == "toml") return FileFormat::Toml;
  return FileFormat::Auto;
}

// Never returns Auto: whatever is not recognised is Binary. For "data/report.CSV/./" the loop
// passes over an empty component and ".", settles on "report.CSV" and yields Csv.
FileFormat detect_format_from_extension(std::string_view path) {
  // The last component after dropping empty (repeated separator) and "." components.
  std::string_view file_name;
  std::size_t end = path.size();
  while (end > 0) {
    const std::size_t slash = path.rfind('/', end - 1);
    const std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
    const std::string_view component = path.substr(start, end - start);
    if (!component.empty() && component != ".") {
      file_name = component;
      break;
    }
    if (slash == std::string_view::npos) break;
    end = slash;
  }
  if (file_name.empty() || file_name == "..") return FileFormat::Binary;

  const std::size_t dot = file_name.rfind('.');
  // A dot in first place marks a hidden file, not an extension, so ".json" is Binary.
  if (dot == std::string_view::npos || dot == 0) return FileFormat::Binary;
  const std::string_view raw = file_name.substr(dot + 1);
  // Path bytes need not be UTF-8, so they are checked before lowercasing.
  if (!utf8::is_valid(raw)) return FileFormat::Binary;
  const std::optional<std::string> lower = core::unicode_to_lower(raw);
  if (!lower) return FileFormat::Binary;
  const std::string_view ext = *lower;

  if (ext == "json") return FileFormat::Json;
  if (ext == "toml") return FileFormat::Toml;
  // Both share one format, which does not record the delimiter; parse_csv_rows has to be told to
  // use a tab.
  if (ext == "csv" || ext == "tsv") return FileFormat::Csv;
  static constexpr std::array<std::string_view, 16> kText = {
      "txt", "md",  "log",  "yaml", "yml", "xml", "html", "htm",
      "cfg", "ini", "conf", "rs",   "py",  "js",  "ts",   "sh"};
  for (std::string_view t : kText) {
    if (ext == t) return FileFormat::Text;
  }
  return FileFormat::Binary;
}

// Text is passed on as it stands, including a byte-order mark, which the TOML and CSV paths strip.
// Csv and Auto are answered with an error.
std::expected<Value, NodeError> parse_file_content(std::string_view content, FileFormat format) {
  switch (format) {
    case FileFormat::Text:
      if (auto bad = utf8::describe_error(content)) {
        return std::unexpected(failed_with("file content is not valid UTF-8: ", std::move(*bad)));
      }
      return Value(content);
    case FileFormat::Binary:
      return Value::from_bytes(content);
    case FileFormat::Json: {
      auto parsed = core::read_json_value(content);
      if (!parsed) return std::unexpected(failed_with("JSON parse failed: ", parsed.error().to_string()));
      return std::move(*parsed);
    }
    case FileFormat::Toml:
      return parse_toml(content);
    case FileFormat::Csv:
      return std::unexpected(
          NodeError::execution_failed("CSV deserialization should be handled by CSVProcessorNode"));
    case FileFormat::Auto:
      break;
  }
  return std::unexpected(
      NodeError::execution_failed("cannot deserialize with Auto format; resolve format first"));
}

// All or nothing: the first bad record fails the call and no earlier rows are returned. For
// "a,b\n1,2" with headers the result is one object with a = "1" and b = "2".
std::expected<Value, NodeError> parse_csv_rows(std::string_view content, char delimiter,
                                               bool has_headers) {
  // A quote or line-break delimiter would make every record ambiguous.
  if (delimiter == '"' || delimiter == '\n' || delimiter == '\r') {
    return std::unexpected(NodeError::execution_failed(
        "invalid CSV delimiter: it must not be a double quote or a line break"));
  }
  // Spreadsheet exports often start with a byte-order mark; it is not part of the first field.
  if (content.starts_with("\xEF\xBB\xBF")) content.remove_prefix(3);
  CsvRecordReader reader(content, delimiter);
  std::vector<std::string> fields;
  std::size_t count = 0;
  ValueArray rows;
  // Input without a single record is an empty array, even when headers were asked for.
  if (!reader.next(fields, count)) return Value(std::move(rows));

  const std::size_t width = count;
  std::vector<core::SharedText> keys;
  keys.reserve(width);
  bool pending_first = false;
  if (has_headers) {
    // The count is compared with itself here, so only invalid UTF-8 can make this fail.
    if (auto bad = record_error(fields, count, width)) {
      return std::unexpected(failed_with("failed to read CSV headers: ", std::move(*bad)));
    }
    for (std::size_t i = 0; i < width; ++i) keys.emplace_back(fields[i]);
  } else {
    for (std::size_t i = 0; i < width; ++i) keys.emplace_back(fmt::format("column_{}", i));
    // Without headers the record already read is data. The flag makes the loop condition skip
    // next() once, so that record is not overwritten before it is used.
    pending_first = true;
  }

  std::size_t row = 0;
  while (pending_first || reader.next(fields, count)) {
    pending_first = false;
    // Counts data records from 1, leaving out the header and blank lines, so it can differ from
    // the line number in the file.
    ++row;
    if (auto bad = record_error(fields, count, width)) {
      return std::unexpected(
          failed_with(fmt::format("failed to read CSV row {}: ", row), std::move(*bad)));
    }
    ValueMap object;
    for (std::size_t i = 0; i < count; ++i) {
      // Values stay text; numbers and booleans are not interpreted.
      object.insert(keys[i], Value(std::string_view(fields[i])));
    }
    rows.emplace_back(std::move(object));
  }
  return Value(std::move(rows));
}

}  // namespace rudivir::nodes
