/*
 * Measures nesting in TOML text with a byte-by-byte state machine that builds no tree. The scanner
 * moves between the start of a line, a key and a value, and a stack of open arrays and inline
 * tables restores the depth when one closes. Each place that goes a level deeper asks within
 * first, and the first refusal records the error that ends the scan.
 */
#include "core/toml_depth.h"

#include <utility>
#include <vector>

#include <fmt/format.h>

namespace rudivir::core {
namespace {

// Good for one run: run moves the error out, and the position is not reset.
class DepthScanner {
 public:
  DepthScanner(std::string_view text, std::size_t limit) : text_(text), limit_(limit) {}

  std::optional<TomlDepthError> run() {
    // Every step consumes a byte or changes the mode to one that consumes the byte at hand.
    while (!error_ && pos_ < text_.size()) {
      switch (mode_) {
        case Mode::LineStart: line_start(); break;
        case Mode::Key: key(); break;
        case Mode::Value: value(); break;
      }
    }
    return std::move(error_);
  }

 private:
  enum class Mode { LineStart, Key, Value };
  struct Frame {
    char opener;
    std::size_t depth;  // depth of the array or inline table itself
  };

  bool within(std::size_t depth) {
    if (depth <= limit_) return true;
    error_ = TomlDepthError{line_, fmt::format("keys and values nest deeper than {} levels", limit_)};
    return false;
  }

  void skip_comment() {
    while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
  }

  // From an opening quote past the closing one; a single-line string also ends before a
  // line feed (the parser reports it).
  void skip_string() {
    const char quote = text_[pos_];
    const bool basic = quote == '"';
    const std::string_view triple = basic ? std::string_view("\"\"\"") : std::string_view("'''");
    const bool multi = text_.substr(pos_, 3) == triple;
    pos_ += multi ? 3 : 1;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      // Only basic strings have escapes. The byte after a backslash is skipped so that an escaped
      // quote doesn't close the string; pos_ may then pass the end, which the loop condition
      // catches.
      if (basic && c == '\\') {
        if (pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n') ++line_;
        pos_ += 2;
        continue;
      }
      if (c == '\n') {
        // The line feed is left unread so that the caller's mode counts it, once.
        if (!multi) return;
        ++line_;
      } else if (multi && text_.substr(pos_, 3) == triple) {
        pos_ += 3;
        // Up to two more quotes belong to the content.
        for (int extra = 0; extra < 2 && pos_ < text_.size() && text_[pos_] == quote; ++extra) ++pos_;
        return;
      } else if (!multi && c == quote) {
        ++pos_;
        return;
      }
      ++pos_;
    }
  }

  // base is the depth around the key, and the key's first segment already counts as one level.
  void start_key(std::size_t base) {
    mode_ = Mode::Key;
    key_base_ = base;
    segments_ = 1;
  }

  void line_start() {
    const char c = text_[pos_];
    if (c == ' ' || c == '\t' || c == '\r') {
      ++pos_;
    } else if (c == '\n') {
      ++line_;
      ++pos_;
    } else if (c == '#') {
      skip_comment();
    } else if (c == '[') {
      header();
    } else {
      start_key(table_depth_);
    }
  }

  // "[a.b]" or "[[a.b]]": its segments are the depth of the keys below it.
  void header() {
    ++pos_;
    if (pos_ < text_.size() && text_[pos_] == '[') ++pos_;
    std::size_t segments = 1;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '"' || c == '\'') {
        // Dots inside a quoted name are no separators: [a."b.c"] has two segments.
        skip_string();
        continue;
      }
      if (c == '\n') break;
      ++pos_;
      if (c == ']') {
        if (pos_ < text_.size() && text_[pos_] == ']') ++pos_;
        break;
      }
      if (c == '.' && !within(++segments)) return;
    }
    // Later keys start from here: under [a.b], "c.d = 1" has base 2 and two segments, so its value
    // is at depth 4.
    table_depth_ = segments;
  }

  void key() {
    const char c = text_[pos_];
    if (c == '"' || c == '\'') {
      skip_string();
    } else if (c == '.') {
      ++pos_;
      within(key_base_ + ++segments_);
    } else if (c == '=') {
      ++pos_;
      // A key without dots has not been checked yet, so the full depth is tested here before its
      // value is read.
      depth_ = key_base_ + segments_;
      if (within(depth_)) mode_ = Mode::Value;
    } else if (c == '\n' || (c == '}' && !frames_.empty())) {
      mode_ = frames_.empty() ? Mode::LineStart : Mode::Value;  // malformed or "{}": the next mode reads it
    } else {
      ++pos_;
    }
  }

  void value() {
    const char c = text_[pos_];
    switch (c) {
      case '"':
      case '\'':
        skip_string();
        return;
      case '#':
        skip_comment();
        return;
      case '\n':
        ++line_;
        ++pos_;
        if (frames_.empty()) mode_ = Mode::LineStart;
        return;
      case '[':
      case '{':
        ++pos_;
        if (!within(depth_ + 1)) return;
        // The frame keeps the depth outside the bracket's contents. In "x = {a.b = [1]}" x is at
        // 1, a.b at 3 and the 1 at 4; the closers bring depth_ back to 3 and then 1.
        frames_.push_back(Frame{c, depth_});
        ++depth_;
        if (c == '{') start_key(frames_.back().depth);
        return;
      case ']':
      case '}':
        ++pos_;
        if (!frames_.empty()) {
          // Pops the innermost frame whichever bracket opened it; a closer with no frame is passed
          // over.
          depth_ = frames_.back().depth;
          frames_.pop_back();
        }
        return;
      case ',':
        ++pos_;
        if (!frames_.empty()) {
          // After a comma an inline table expects a new key, counted again from the table's own
          // depth, while an array goes straight on to its next element.
          if (frames_.back().opener == '{') start_key(frames_.back().depth);
          else depth_ = frames_.back().depth + 1;
        }
        return;
      default:
        ++pos_;
    }
  }

  std::string_view text_;
  std::size_t limit_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  Mode mode_ = Mode::LineStart;
  std::size_t table_depth_ = 0;
  std::size_t key_base_ = 0;
  std::size_t segments_ = 0;
  std::size_t depth_ = 0;
  // Open brackets live on this stack rather than in recursive calls, so deep text uses no call
  // stack here.
  std::vector<Frame> frames_;
  std::optional<TomlDepthError> error_;
};

}  // namespace

std::optional<TomlDepthError> check_toml_depth(std::string_view text, std::size_t limit) {
  return DepthScanner(text, limit).run();
}

}  // namespace rudivir::core
