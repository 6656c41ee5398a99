/*
 * Renders text, characters, bytes and nested structures by appending to one string the caller
 * owns. The free functions do the quoting and escaping; the writer puts names, brackets and
 * separators around them, using a stack of frames that remember their kind and whether an entry
 * was started. An opening call pushes a frame, entry() writes the separator due before the next
 * value, and end() pops the frame and writes what closes it. Both entry() and end() need an open
 * frame.
 */
#include "core/debug_text.h"

#include <charconv>

#include "core/float_format.h"
#include "crypto/hex.h"
#include "utf8/utf8.h"

namespace rudivir::core {
namespace {

// Characters shown as \u{...}: controls, format characters, combining marks
// that would attach to the quote, private use and non-characters.
bool shown_escaped(char32_t c) noexcept {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  // What is left below 0xA0 is printable ASCII, so common text returns before the range tests.
  if (c < 0xA0) return false;
  if (c == 0xAD || c == 0x34F || c == 0x61C || c == 0x6DD || c == 0x70F || c == 0x180E || c == 0xFEFF)
    return true;
  if ((c >= 0x300 && c <= 0x36F) || (c >= 0x483 && c <= 0x489) || (c >= 0x591 && c <= 0x5BD) ||
      (c >= 0x600 && c <= 0x605) || (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) ||
      (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) ||
      (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xD800 && c <= 0xDFFF) || (c >= 0xE000 && c <= 0xF8FF) ||
      (c >= 0xFDD0 && c <= 0xFDEF) || (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xFE20 && c <= 0xFE2F) ||
      (c >= 0xFFF0 && c <= 0xFFFB) || (c >= 0xE0000 && c <= 0xE0FFF) || c >= 0xF0000)
    return true;
  // The mask ignores the lowest bit, so the last two code points of each plane match: 0x1FFFE and
  // 0x1FFFF both give 0xFFFE.
  if ((c & 0xFFFE) == 0xFFFE) return true;
  return false;
}

void append_unicode_escape(std::string& out, char32_t c) {
  out += "\\u{";
  char buf[8];
  auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::uint32_t>(c), 16);
  out.append(buf, r.ptr);
  out += '}';
}

void append_escaped_char(std::string& out, char32_t c, bool in_string) {
  switch (c) {
    case '\t': out += "\\t"; return;
    case '\r': out += "\\r"; return;
    case '\n': out += "\\n"; return;
    case '\\': out += "\\\\"; return;
    case '\0': out += "\\0"; return;
    case '"':
      out += in_string ? "\\\"" : "\"";
      return;
    case '\'':
      out += in_string ? "'" : "\\'";
      return;
    default: break;
  }
  if (shown_escaped(c)) {
    append_unicode_escape(out, c);
  } else {
    utf8::append(out, c);
  }
}

}  // namespace

void append_debug_str(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x20 && b < 0x7F && b != '"' && b != '\\') {
      // Copy a run of plain ASCII at once.
      std::size_t j = i + 1;
      while (j < text.size()) {
        auto c = static_cast<unsigned char>(text[j]);
        if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') break;
        ++j;
      }
      out.append(text.data() + i, j - i);
      i = j;
      continue;
    }
    char32_t cp;
    std::size_t n = utf8::decode(text, i, cp);
    if (n == 0) {
      // Not UTF-8 (only possible for text built in code): show the byte.
      out += "\\x";
      crypto::append_hex(out, b);
      // Step over the one bad byte only, so that valid text right after it is still decoded.
      ++i;
      continue;
    }
    append_escaped_char(out, cp, true);
    i += n;
  }
  out += '"';
}

std::string debug_str(std::string_view text) {
  std::string s;
  append_debug_str(s, text);
  return s;
}

void append_debug_char(std::string& out, char32_t c) {
  out += '\'';
  append_escaped_char(out, c, false);
  out += '\'';
}

// Each byte stands alone and UTF-8 is not decoded: the bytes C3 A9 come out as \xc3\xa9.
void append_debug_bytes(std::string& out, std::span<const std::uint8_t> bytes) {
  out += "b\"";
  for (std::uint8_t b : bytes) {
    switch (b) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (b >= 0x20 && b < 0x7F) {
          out += static_cast<char>(b);
        } else {
          out += "\\x";
          crypto::append_hex(out, b);
        }
    }
  }
  out += '"';
}

void DebugWriter::indent(std::size_t levels) { out_.append(levels * 4, ' '); }

void DebugWriter::open(Kind kind) { frames_.push_back({kind, false}); }

void DebugWriter::begin_struct(std::string_view name) {
  out_ += name;
  open(Kind::Struct);
}
void DebugWriter::begin_tuple(std::string_view name) {
  out_ += name;
  open(Kind::Tuple);
}
void DebugWriter::begin_list() {
  out_ += '[';
  open(Kind::List);
}
void DebugWriter::begin_map() {
  out_ += '{';
  open(Kind::Map);
}
void DebugWriter::begin_set() {
  out_ += '{';
  open(Kind::Set);
}

// The opening bracket of a struct or tuple waits for the first entry, which lets an empty one
// print as its bare name.
void DebugWriter::entry() {
  Frame& f = frames_.back();
  if (!f.has_entries) {
    f.has_entries = true;
    if (f.kind == Kind::Struct) out_ += alternate_ ? " {" : " { ";
    if (f.kind == Kind::Tuple) out_ += '(';
    if (alternate_) out_ += '\n';
  } else {
    out_ += alternate_ ? ",\n" : ", ";
  }
  // The current frame is already counted, so entries of the outermost structure are indented by
  // four spaces.
  if (alternate_) indent(frames_.size());
}

void DebugWriter::field(std::string_view name) {
  entry();
  out_ += name;
  out_ += ": ";
}

void DebugWriter::end() {
  // Copied, since pop_back() destroys the frame that is still needed below.
  Frame f = frames_.back();
  frames_.pop_back();
  if (f.has_entries && alternate_) {
    out_ += ",\n";
    // With the frame popped, the size is the enclosing depth, which lines the closing bracket up
    // with the line that opened it.
    indent(frames_.size());
  }
  switch (f.kind) {
    case Kind::Struct:
      if (f.has_entries) out_ += alternate_ ? "}" : " }";
      break;
    case Kind::Tuple:
      if (f.has_entries) out_ += ')';
      break;
    case Kind::List: out_ += ']'; break;
    case Kind::Map:
    case Kind::Set: out_ += '}'; break;
  }
}

void DebugWriter::integer(std::int64_t v) {
  // The longest value, -9223372036854775808, takes 20 characters.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void DebugWriter::unsigned_integer(std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void DebugWriter::floating(double v) { append_debug_float(out_, v); }

}  // namespace rudivir::core
