/*
 * Appends JSON tokens straight to the caller's string, with one stack frame for each open
 * container. Every value method starts with before_value(), which writes the comma and indent an
 * array element needs, or nothing when a key came just before it. key() does that separator work
 * for object members, so inside an object it must precede each value.
 */
#include "core/json_writer.h"

#include <charconv>
#include <cmath>

#include "core/float_format.h"
#include "core/json.h"

namespace rudivir::core {

void JsonWriter::newline_indent() {
  out_ += '\n';
  out_.append(frames_.size() * 2, ' ');
}

void JsonWriter::before_value() {
  // key() has already written the separator, so the first value after it only clears the flag.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (frames_.empty()) return;
  Frame& f = frames_.back();
  if (!f.first) out_ += ',';
  f.first = false;
  if (pretty_) newline_indent();
}

void JsonWriter::begin_object() {
  before_value();
  out_ += '{';
  frames_.push_back({false, true});
}

void JsonWriter::key(std::string_view name) {
  // Needs an open container, because back() on an empty stack is undefined.
  Frame& f = frames_.back();
  if (!f.first) out_ += ',';
  f.first = false;
  if (pretty_) newline_indent();
  write_json_string(out_, name);
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
}

void JsonWriter::end_object() {
  bool empty = frames_.back().first;
  // Popped before indenting, so the closing brace lines up with the parent's level; an empty
  // object stays {}.
  frames_.pop_back();
  if (pretty_ && !empty) newline_indent();
  out_ += '}';
}

void JsonWriter::begin_array() {
  before_value();
  out_ += '[';
  frames_.push_back({true, true});
}

void JsonWriter::end_array() {
  bool empty = frames_.back().first;
  frames_.pop_back();
  if (pretty_ && !empty) newline_indent();
  out_ += ']';
}

void JsonWriter::null() {
  before_value();
  out_ += "null";
}

void JsonWriter::boolean(bool v) {
  before_value();
  out_ += v ? "true" : "false";
}

void JsonWriter::i64(std::int64_t v) {
  before_value();
  // The longest results have 20 characters, such as -9223372036854775808, so to_chars cannot run
  // out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void JsonWriter::u64(std::uint64_t v) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void JsonWriter::f64(double v) {
  before_value();
  if (std::isfinite(v)) {
    append_json_float(out_, v);
  } else {
    out_ += "null";
  }
}

void JsonWriter::string(std::string_view v) {
  before_value();
  write_json_string(out_, v);
}

void JsonWriter::value(const Value& v) {
  before_value();
  if (pretty_) {
    write_json_pretty(out_, v, frames_.size());
  } else {
    write_json(out_, v);
  }
}

void JsonWriter::value_map(const ValueMap& m) {
  before_value();
  if (pretty_) {
    write_json_pretty(out_, m, frames_.size());
  } else {
    write_json(out_, m);
  }
}

void JsonWriter::raw(std::string_view json) {
  // Only the separator is added: the text is not re-indented in pretty mode.
  before_value();
  out_ += json;
}

}  // namespace rudivir::core
