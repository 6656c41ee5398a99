/*
 * Translates globs to RE2 expressions and matches a text against all of them at once. A translator
 * walks each glob from left to right, and its methods share one position: each consumes its own
 * piece of syntax and leaves the position on the next unread byte. The expressions join one RE2
 * set in pattern order, so the index of a hit is the index of its pattern. The set is compiled
 * after the last addition and before any match.
 */
#include "morvel/glob_set.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>

namespace rudivir::morvel {

namespace {

void append_literal(std::string& out, std::string_view text) {
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up belong to UTF-8 characters and are copied bare, since a backslash between
    // them would break the character. Other punctuation is escaped: "a.b" becomes "a\.b".
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u >= 0x80 || c == '_' ||
        c == '/') {
      out += c;
    } else {
      out += '\\';
      out += c;
    }
  }
}

// A class member as RE2 class text: only "\", "]", "[", "^" and "-" need escaping.
void append_class_char(std::string& out, char c) {
  if (c == '\\' || c == ']' || c == '[' || c == '^' || c == '-') out += '\\';
  out += c;
}

// Good for one run, as the position is never reset. It only views the glob, so the caller's text
// must outlive it.
class Translator {
 public:
  explicit Translator(std::string_view glob) : glob_(glob) {}

  std::expected<std::string, GlobError> run() {
    std::string out;
    if (auto ok = sequence(out, false); !ok) return std::unexpected(GlobError{std::string(glob_), ok.error()});
    return out;
  }

 private:
  // Translates until the end, or (inside alternates) until "," or "}".
  std::expected<void, std::string> sequence(std::string& out, bool in_alternates) {
    while (pos_ < glob_.size()) {
      char c = glob_[pos_];
      // Stops on the separator without consuming it, because alternates reads it to tell "," from
      // "}". Outside a group a comma is an ordinary character.
      if (in_alternates && (c == ',' || c == '}')) return {};
      switch (c) {
        case '?':
          out += "(?s:.)";
          ++pos_;
          break;
        case '*':
          if (auto ok = star(out); !ok) return ok;
          break;
        case '[':
          if (auto ok = char_class(out); !ok) return ok;
          break;
        case '{':
          if (in_alternates) return std::unexpected(std::string("nested alternate groups are not allowed"));
          if (auto ok = alternates(out); !ok) return ok;
          break;
        case '}':
          return std::unexpected(std::string("unopened alternate group; missing '{' (maybe escape '}' with '[}]'?)"));
        case '\\':
          if (pos_ + 1 >= glob_.size()) return std::unexpected(std::string("dangling '\\'"));
          // An escaped "," or "}" is consumed here, so it does not end an alternate.
          append_literal(out, glob_.substr(pos_ + 1, 1));
          pos_ += 2;
          break;
        default:
          append_literal(out, glob_.substr(pos_, 1));
          ++pos_;
          break;
      }
    }
    return {};
  }

  std::expected<void, std::string> star(std::string& out) {
    if (pos_ + 1 >= glob_.size() || glob_[pos_ + 1] != '*') {
      out += "(?s:.*)";
      ++pos_;
      return {};
    }
    // "**": only as a whole path component.
    const bool at_start = pos_ == 0 || glob_[pos_ - 1] == '/';
    const std::size_t after = pos_ + 2;
    const bool at_end = after >= glob_.size() || glob_[after] == '/' ||
                        ((glob_[after] == ',' || glob_[after] == '}') && depth_ > 0);
    if (!at_start || !at_end) return std::unexpected(std::string("invalid use of **; must be one path component"));
    const bool slash_before = pos_ > 0 && glob_[pos_ - 1] == '/';
    const bool slash_after = after < glob_.size() && glob_[after] == '/';
    if (slash_before) out.pop_back();  // the "/" already written joins the recursive part
    if (slash_before && slash_after) {
      out += "(?:/|/(?s:.*)/)";
      pos_ = after + 1;
    } else if (slash_after) {
      out += "(?:|(?s:.*)/)";
      pos_ = after + 1;
    } else if (slash_before) {
      out += "/(?s:.*)";
      pos_ = after;
    } else {
      out += "(?s:.*)";
      pos_ = after;
    }
    return {};
  }

  std::expected<void, std::string> char_class(std::string& out) {
    std::size_t i = pos_ + 1;
    bool negated = false;
    if (i < glob_.size() && (glob_[i] == '!' || glob_[i] == '^')) {
      negated = true;
      ++i;
    }
    std::string members;
    bool first = true;
    while (true) {
      if (i >= glob_.size()) return std::unexpected(std::string("unclosed character class; missing ']'"));
      char c = glob_[i];
      // A "]" in first place is a member: "[]a]" holds "]" and "a", and "[]" is unclosed.
      if (c == ']' && !first) break;
      first = false;
      // A "-" makes a range only between two members; in "[a-]" it stands for itself.
      if (i + 2 < glob_.size() && glob_[i + 1] == '-' && glob_[i + 2] != ']') {
        char hi = glob_[i + 2];
        if (static_cast<unsigned char>(hi) < static_cast<unsigned char>(c)) {
          return std::unexpected(fmt::format("invalid range; '{}' > '{}'", c, hi));
        }
        append_class_char(members, c);
        members += '-';
        append_class_char(members, hi);
        i += 3;
      } else {
        append_class_char(members, c);
        ++i;
      }
    }
    out += negated ? "[^" : "[";
    out += members;
    out += ']';
    pos_ = i + 1;
    return {};
  }

  std::expected<void, std::string> alternates(std::string& out) {
    ++pos_;
    ++depth_;
    std::vector<std::string> parts;
    while (true) {
      std::string part;
      if (auto ok = sequence(part, true); !ok) return ok;
      // An empty alternate is dropped: "{a,}" becomes "(?:a)", and "x{}y" becomes "xy".
      if (!part.empty()) parts.push_back(std::move(part));
      if (pos_ >= glob_.size()) {
        return std::unexpected(std::string("unclosed alternate group; missing '}' (maybe escape '{' with '[{]'?)"));
      }
      char c = glob_[pos_++];
      if (c == '}') break;
    }
    --depth_;
    if (parts.empty()) return {};
    out += "(?:";
    for (std::size_t k = 0; k < parts.size(); ++k) {
      if (k != 0) out += '|';
      out += parts[k];
    }
    out += ')';
    return {};
  }

  std::string_view glob_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

RE2::Options set_options() {
  RE2::Options options;
  // Keeps RE2 from logging a bad expression; its error text comes back through Add instead.
  options.set_log_errors(false);
  options.set_dot_nl(true);
  return options;
}

}  // namespace

struct GlobSet::Impl {
  // The expressions carry no anchors, so whole-text matching rests on this: without it "*.txt"
  // would also match "a.txt.bak".
  Impl() : set(set_options(), RE2::ANCHOR_BOTH) {}
  RE2::Set set;
};

// Defaulted here, where Impl is complete, because the unique_ptr needs the full type to delete it.
GlobSet::GlobSet() = default;
GlobSet::~GlobSet() = default;
GlobSet::GlobSet(GlobSet&&) noexcept = default;
GlobSet& GlobSet::operator=(GlobSet&&) noexcept = default;

std::string GlobError::message() const { return fmt::format("error parsing glob '{}': {}", glob, reason); }

bool GlobSet::is_match(std::string_view text) const {
  // An empty pattern list leaves impl_ null, and then no text matches.
  if (!impl_) return false;
  return impl_->set.Match(text, nullptr);
}

std::vector<std::size_t> GlobSet::matches(std::string_view text) const {
  std::vector<std::size_t> out;
  if (!impl_) return out;
  std::vector<int> hits;
  impl_->set.Match(text, &hits);
  for (int hit : hits) out.push_back(static_cast<std::size_t>(hit));
  // RE2 promises no order for the hits.
  std::sort(out.begin(), out.end());
  return out;
}

std::expected<std::string, GlobError> glob_to_regex(std::string_view glob) { return Translator(glob).run(); }

std::expected<GlobSet, GlobError> compile_glob_set(const std::vector<std::string>& patterns) {
  std::vector<std::string> regexes;
  regexes.reserve(patterns.size());
  for (const auto& pattern : patterns) {
    auto regex = glob_to_regex(pattern);
    // All globs are translated before the set is built, so a syntax error names its own pattern,
    // while a failure from RE2 below names only the set.
    if (!regex) return std::unexpected(std::move(regex.error()));
    regexes.push_back(std::move(*regex));
  }
  GlobSet out;
  if (regexes.empty()) return out;
  out.impl_ = std::make_unique<GlobSet::Impl>();
  for (const auto& regex : regexes) {
    std::string error;
    if (out.impl_->set.Add(regex, &error) < 0) return std::unexpected(GlobError{"<glob set>", error});
  }
  if (!out.impl_->set.Compile()) return std::unexpected(GlobError{"<glob set>", "the compiled set exceeds its memory budget"});
  out.size_ = regexes.size();
  return out;
}

}  // namespace rudivir::morvel
