/*
 * Turns YAML text into a graph of nodes and works out scalar types on request. Parsing pulls
 * libyaml events one at a time and keeps its own stack of open collections instead of recursing.
 * An alias adds a pointer to the node already built, so a node can have several parents, and
 * running totals bound what a full walk would visit. Scalars keep their text and tag; each query
 * first asks resolve_yaml_scalar for the type and then reads the text. The first error ends the
 * parse without a document.
 */
#include "core/yaml.h"

#include <yaml.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

#include "core/float_format.h"

namespace rudivir::core {

std::string YamlError::to_string() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

namespace {

// The prefix that the "!!" shorthand stands for: "!!int" arrives as "tag:yaml.org,2002:int".
constexpr std::string_view kCoreTag = "tag:yaml.org,2002:";

bool one_of_texts(std::string_view t, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), t) != names.end();
}

// Empty text counts as null because a key with nothing after it, as in "a:", yields an empty plain
// scalar.
bool plain_null(std::string_view t) { return t.empty() || one_of_texts(t, {"~", "null", "Null", "NULL"}); }

// Only these spellings are booleans; YAML 1.1 words such as "yes" and "off" remain strings.
std::optional<bool> plain_bool(std::string_view t) {
  if (one_of_texts(t, {"true", "True", "TRUE"})) return true;
  if (one_of_texts(t, {"false", "False", "FALSE"})) return false;
  return std::nullopt;
}

// Reads decimal with an optional sign, or unsigned octal and hexadecimal: "0o17" gives 15 and
// "-12" gives magnitude 12 with negative set. "-0x10" is no integer, since after the sign "x" is
// not a decimal digit.
std::optional<YamlInteger> plain_integer(std::string_view t) {
  YamlInteger out;
  int base = 10;
  if (t.starts_with("0o")) {
    base = 8;
    t.remove_prefix(2);
  } else if (t.starts_with("0x")) {
    base = 16;
    t.remove_prefix(2);
  } else if (!t.empty() && (t[0] == '-' || t[0] == '+')) {
    out.negative = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return std::nullopt;
  // Checking every digit first means from_chars consumes the whole text and can fail only on
  // range.
  for (char c : t) {
    bool ok = base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                         : (c >= '0' && c < static_cast<char>('0' + base));
    if (!ok) return std::nullopt;
  }
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out.magnitude, base);
  // The text is still an integer, so the result is flagged rather than dropped; the magnitude must
  // not be used then.
  if (ec == std::errc::result_out_of_range) out.overflow = true;
  return out;
}

// Guards strtod, which would also accept "inf", "nan" and hexadecimal floats. "1." and ".5" pass,
// "." and "1e" do not. Plain integers such as "12" pass too, so callers test for integers first.
bool plain_float_syntax(std::string_view t) {
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) t.remove_prefix(1);
  if (t.empty()) return false;
  std::size_t i = 0;
  std::size_t int_digits = 0;
  while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i, ++int_digits;
  std::size_t frac_digits = 0;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i, ++frac_digits;
  }
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
    std::size_t exp_digits = 0;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == t.size();
}

std::optional<double> plain_float(std::string_view t) {
  std::string_view body = t;
  bool negative = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (one_of_texts(body, {".inf", ".Inf", ".INF"}))
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  // Matched against the unstripped text, so ".nan" takes no sign although ".inf" does.
  if (one_of_texts(t, {".nan", ".NaN", ".NAN"})) return std::numeric_limits<double>::quiet_NaN();
  if (!plain_float_syntax(t)) return std::nullopt;
  // strtod needs a terminated string, which a view does not promise. A value too large for a
  // double, such as "1e999", comes back as infinity, not as a failure.
  std::string copy(t);
  errno = 0;
  double v = std::strtod(copy.c_str(), nullptr);
  return v;
}

// The type a tag forces, or nothing for an untagged scalar / a local tag.
std::optional<YamlScalarType> tag_type(std::string_view tag) {
  if (tag.empty()) return std::nullopt;
  // The bare "!" tag makes even plain text a string, so "! 12" is not an integer.
  if (tag == "!") return YamlScalarType::String;
  if (!tag.starts_with(kCoreTag)) return std::nullopt;
  std::string_view t = tag.substr(kCoreTag.size());
  if (t == "str") return YamlScalarType::String;
  if (t == "null") return YamlScalarType::Null;
  if (t == "bool") return YamlScalarType::Bool;
  if (t == "int") return YamlScalarType::Int;
  if (t == "float") return YamlScalarType::Float;
  return std::nullopt;
}

}  // namespace

// A forcing tag wins without a look at the text: "!!int abc" resolves to Int, and yaml_integer
// then returns nothing. Any other non-empty tag, like quoting, makes a string.
YamlScalarType resolve_yaml_scalar(const YamlNode& node) noexcept {
  if (auto forced = tag_type(node.tag)) return *forced;
  if (!node.plain || !node.tag.empty()) return YamlScalarType::String;
  const std::string& t = node.text;
  if (plain_null(t)) return YamlScalarType::Null;
  if (plain_bool(t)) return YamlScalarType::Bool;
  // Integer comes before float because "12" satisfies both.
  if (plain_integer(t)) return YamlScalarType::Int;
  if (plain_float(t)) return YamlScalarType::Float;
  return YamlScalarType::String;
}

// A plain scalar tagged as null counts whatever its text. A quoted one must also be empty or spell
// null, so !!null "x" is not null.
bool yaml_is_null(const YamlNode& node) noexcept {
  return node.kind == YamlKind::Scalar && resolve_yaml_scalar(node) == YamlScalarType::Null &&
         (node.plain || node.text.empty() || plain_null(node.text));
}

std::optional<bool> yaml_bool(const YamlNode& node) noexcept {
  if (node.kind != YamlKind::Scalar || resolve_yaml_scalar(node) != YamlScalarType::Bool) return std::nullopt;
  return plain_bool(node.text);
}

std::optional<YamlInteger> yaml_integer(const YamlNode& node) noexcept {
  if (node.kind != YamlKind::Scalar || resolve_yaml_scalar(node) != YamlScalarType::Int) return std::nullopt;
  return plain_integer(node.text);
}

std::optional<double> yaml_float(const YamlNode& node) noexcept {
  if (node.kind != YamlKind::Scalar) return std::nullopt;
  auto type = resolve_yaml_scalar(node);
  if (type == YamlScalarType::Float) return plain_float(node.text);
  if (type == YamlScalarType::Int) {
    auto i = plain_integer(node.text);
    if (!i) return std::nullopt;
    // An integer too large for the magnitude is read again as a float, giving a rounded value for
    // decimal text. Hexadecimal and octal forms are not float syntax, so they give nothing.
    if (i->overflow) return plain_float(node.text);
    double m = static_cast<double>(i->magnitude);
    // Negating after the conversion lets "-0" become negative zero.
    return i->negative ? -m : m;
  }
  return std::nullopt;
}

std::string describe_yaml_node(const YamlNode& node) {
  switch (node.kind) {
    case YamlKind::Sequence: return "sequence";
    case YamlKind::Mapping: return "map";
    case YamlKind::Scalar: break;
  }
  switch (resolve_yaml_scalar(node)) {
    case YamlScalarType::Null: return "null";
    case YamlScalarType::Bool: return fmt::format("boolean `{}`", *plain_bool(node.text) ? "true" : "false");
    case YamlScalarType::Int: return fmt::format("integer `{}`", node.text);
    case YamlScalarType::Float: {
      auto f = plain_float(node.text);
      // A "!!float" tag can sit on text that is no number; the text is then shown as written.
      return fmt::format("floating point `{}`", f ? debug_float(*f) : node.text);
    }
    case YamlScalarType::String: break;
  }
  std::string out = "string ";
  out += '"';
  out += node.text;
  out += '"';
  return out;
}

namespace {

// Owns the libyaml parser and at most one event. The pointer next() returns is valid until the
// following call or the parser's destruction, so whatever must last has to be copied out.
class EventParser {
 public:
  explicit EventParser(std::string_view text) {
    yaml_parser_initialize(&parser_);
    // libyaml asserts on a null input, which an empty view may carry.
    static constexpr unsigned char kEmpty[] = "";
    yaml_parser_set_input_string(
        &parser_, text.data() ? reinterpret_cast<const unsigned char*>(text.data()) : kEmpty, text.size());
  }
  ~EventParser() {
    if (has_event_) yaml_event_delete(&event_);
    yaml_parser_delete(&parser_);
  }
  // A copy would release the same libyaml buffers twice.
  EventParser(const EventParser&) = delete;
  EventParser& operator=(const EventParser&) = delete;

  std::expected<const yaml_event_t*, YamlError> next() {
    if (has_event_) {
      yaml_event_delete(&event_);
      has_event_ = false;
    }
    // On failure has_event_ stays false, so the destructor does not delete an event that was never
    // produced.
    if (!yaml_parser_parse(&parser_, &event_)) {
      std::string message = parser_.problem ? parser_.problem : "malformed YAML";
      if (parser_.context) message = fmt::format("{}, {}", parser_.context, message);
      // libyaml counts lines and columns from 0, the errors from 1.
      return std::unexpected(
          YamlError{std::move(message), parser_.problem_mark.line + 1, parser_.problem_mark.column + 1});
    }
    has_event_ = true;
    return &event_;
  }

 private:
  yaml_parser_t parser_{};
  yaml_event_t event_{};
  bool has_event_ = false;
};

// Maps a missing tag or anchor to "", which the code below treats as none. It stops at the first
// zero byte, so scalar values are copied by length instead.
std::string text_of(const yaml_char_t* p) { return p ? std::string(reinterpret_cast<const char*>(p)) : std::string(); }

}  // namespace

// open, open_anchors and pending_keys are parallel stacks: each collection start pushes to all
// three and each end pops all three. Nodes refer to each other by address, so doc.nodes_ must not
// move its elements as it grows.
std::expected<YamlDocument, YamlError> parse_yaml_document(std::string_view text) {
  YamlDocument doc;
  EventParser parser(text);
  std::vector<YamlNode*> open;  // collections being built
  std::unordered_map<std::string, const YamlNode*> anchors;
  std::vector<std::string> open_anchors;  // anchor of each open collection ("" when none)
  std::vector<const YamlNode*> pending_keys;  // mapping key awaiting its value, per open collection
  // Both totals run over the whole document, so many small aliases count against the limits just
  // as one large alias does.
  std::size_t alias_expansion = 0;
  std::size_t alias_expansion_bytes = 0;
  bool done_document = false;

  // Attaches a finished scalar, an alias target or a just-opened collection to the innermost open
  // collection, or makes it the root. In a mapping, children alternate: for "a: 1", "a" is parked
  // as the pending key, then 1 completes the entry and clears the slot.
  auto add_child = [&](const YamlNode* child) -> std::expected<void, YamlError> {
    if (open.empty()) {
      doc.root_ = child;
      return {};
    }
    YamlNode* parent = open.back();
    if (parent->kind == YamlKind::Sequence) {
      parent->items.push_back(child);
    } else if (pending_keys.back() == nullptr) {
      // Other readers of these documents merge "<<" keys (a YAML 1.1 extension):
      // refuse it rather than read the document differently from them.
      if (child->kind == YamlKind::Scalar && child->plain && child->tag.empty() && child->text == "<<")
        return std::unexpected(child->error("merge keys (<<) are not supported"));
      pending_keys.back() = child;
    } else {
      parent->entries.emplace_back(pending_keys.back(), child);
      pending_keys.back() = nullptr;
    }
    return {};
  };
  auto mark = [](YamlNode& n, const yaml_event_t* e) {
    n.line = e->start_mark.line + 1;
    n.column = e->start_mark.column + 1;
  };

  // Leaves only by returning, at the end of the stream or at the first error.
  for (;;) {
    auto ev = parser.next();
    if (!ev) return std::unexpected(std::move(ev.error()));
    const yaml_event_t* e = *ev;
    switch (e->type) {
      case YAML_STREAM_START_EVENT: break;
      case YAML_STREAM_END_EVENT:
        // Empty or comment-only text has no document events, so it ends here as an error without a
        // position.
        if (!done_document) return std::unexpected(YamlError{"no YAML document in the text", 0, 0});
        return doc;
      case YAML_DOCUMENT_START_EVENT:
        if (done_document)
          return std::unexpected(YamlError{"expected a single YAML document, found more",
                                           e->start_mark.line + 1, e->start_mark.column + 1});
        break;
      case YAML_DOCUMENT_END_EVENT:
        done_document = true;
        break;
      case YAML_ALIAS_EVENT: {
        std::string name = text_of(e->data.alias.anchor);
        auto it = anchors.find(name);
        // A collection's anchor is registered only when it closes. A name missing here but found
        // among the open ones therefore means the alias lies inside its own target, which would
        // make a walk endless.
        if (it == anchors.end()) {
          bool still_open = std::find(open_anchors.begin(), open_anchors.end(), name) != open_anchors.end();
          return std::unexpected(YamlError{still_open ? fmt::format("recursive alias *{}", name)
                                                      : fmt::format("unknown anchor *{}", name),
                                           e->start_mark.line + 1, e->start_mark.column + 1});
        }
        const YamlNode* target = it->second;
        // The target's levels would hang below those now open: with 3 open and a target of height
        // 2, the depth is 5.
        if (open.size() + target->height > kYamlMaxDepth)
          return std::unexpected(YamlError{fmt::format("nesting exceeds {} levels", kYamlMaxDepth),
                                           e->start_mark.line + 1, e->start_mark.column + 1});
        // Nested aliases multiply: if a counts n nodes, [*a, *a] counts at least 2n, and a list of
        // two aliases to that at least 4n. The stored totals include such contents, so a short
        // text cannot slip past the limit.
        alias_expansion += target->expanded;
        if (alias_expansion > kYamlMaxAliasExpansion)
          return std::unexpected(YamlError{fmt::format("aliases expand to more than {} nodes", kYamlMaxAliasExpansion),
                                           e->start_mark.line + 1, e->start_mark.column + 1});
        // Few nodes may still hold much text: a long scalar repeated is copied per alias.
        alias_expansion_bytes += target->expanded_bytes;
        if (alias_expansion_bytes > kYamlMaxAliasExpansionBytes)
          return std::unexpected(YamlError{fmt::format("aliases expand to more than {} bytes", kYamlMaxAliasExpansionBytes),
                                           e->start_mark.line + 1, e->start_mark.column + 1});
        if (!open.empty()) {
          open.back()->expanded += target->expanded;
          open.back()->expanded_bytes += target->expanded_bytes;
          open.back()->height = std::max(open.back()->height, target->height + 1);
        }
        if (auto r = add_child(target); !r) return std::unexpected(std::move(r.error()));
        break;
      }
      case YAML_SCALAR_EVENT: {
        YamlNode& n = doc.nodes_.emplace_back();
        mark(n, e);
        n.text.assign(reinterpret_cast<const char*>(e->data.scalar.value), e->data.scalar.length);
        n.tag = text_of(e->data.scalar.tag);
        n.plain = e->data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
        n.expanded_bytes = n.text.size();
        // A scalar is complete at once, so its anchor can be used immediately. Reusing a name
        // replaces the earlier node for later aliases.
        if (e->data.scalar.anchor) anchors[text_of(e->data.scalar.anchor)] = &n;
        if (!open.empty()) {
          open.back()->expanded += 1;
          open.back()->expanded_bytes += n.expanded_bytes;
        }
        if (auto r = add_child(&n); !r) return std::unexpected(std::move(r.error()));
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        // The new collection counts as a level itself, so one at exactly kYamlMaxDepth is still
        // accepted.
        if (open.size() + 1 > kYamlMaxDepth)
          return std::unexpected(YamlError{fmt::format("nesting exceeds {} levels", kYamlMaxDepth),
                                           e->start_mark.line + 1, e->start_mark.column + 1});
        bool seq = e->type == YAML_SEQUENCE_START_EVENT;
        YamlNode& n = doc.nodes_.emplace_back();
        mark(n, e);
        n.kind = seq ? YamlKind::Sequence : YamlKind::Mapping;
        n.height = 1;
        n.tag = text_of(seq ? e->data.sequence_start.tag : e->data.mapping_start.tag);
        // This must come before the push, or the collection would be attached to itself. Its
        // contents are filled in later through the same pointer.
        if (auto r = add_child(&n); !r) return std::unexpected(std::move(r.error()));
        open.push_back(&n);
        open_anchors.push_back(text_of(seq ? e->data.sequence_start.anchor : e->data.mapping_start.anchor));
        // An alias inside the collection to its own anchor is recursive, not the anchor's older node.
        if (!open_anchors.back().empty()) anchors.erase(open_anchors.back());
        pending_keys.push_back(nullptr);
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        YamlNode* n = open.back();
        open.pop_back();
        pending_keys.pop_back();
        if (!open_anchors.back().empty()) anchors[open_anchors.back()] = n;
        open_anchors.pop_back();
        // The collection is already popped, so open.back() is its parent. Totals are added at the
        // close because only then are they final: in [[x]] the inner list ends with height 1 and
        // raises the outer one to 2.
        if (!open.empty()) {
          open.back()->expanded += n->expanded;
          open.back()->expanded_bytes += n->expanded_bytes;
          open.back()->height = std::max(open.back()->height, n->height + 1);
        }
        break;
      }
      case YAML_NO_EVENT: break;
    }
  }
}

}  // namespace rudivir::core
