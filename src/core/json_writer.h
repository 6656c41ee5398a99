// Streaming JSON writer for records: compact (no whitespace at all) or pretty
// (two-space indents, "key": value). Keys are written in the order the caller
// gives them; commas and indents are handled here.
//
//   JsonWriter w(out);            // or JsonWriter(out, /*pretty=*/true)
//   w.begin_object();
//   w.key("secs"); w.u64(3);
//   w.key("tags"); w.begin_array(); w.string("a"); w.string("b"); w.end_array();
//   w.end_object();               // {"secs":3,"tags":["a","b"]}
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.h"

namespace rudivir::core {

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out, bool pretty = false) : out_(out), pretty_(pretty) {}

  bool pretty() const noexcept { return pretty_; }
  std::string& out() noexcept { return out_; }

  void begin_object();
  void key(std::string_view name);
  void end_object();
  void begin_array();
  void end_array();

  void null();
  void boolean(bool v);
  void i64(std::int64_t v);
  void u64(std::uint64_t v);
  // The engine's float form; non-finite values write null.
  void f64(double v);
  void string(std::string_view v);
  void value(const Value& v);
  void value_map(const ValueMap& m);
  // Pre-rendered compact JSON text, written as it is.
  void raw(std::string_view json);

 private:
  struct Frame {
    bool array;
    bool first;
  };
  void before_value();
  void newline_indent();

  std::string& out_;
  bool pretty_;
  bool after_key_ = false;
  std::vector<Frame> frames_;
};

}  // namespace rudivir::core
