/*
 * Turns XML text into a Value tree and back, and offers both as a node with the operations parse,
 * generate and xpath. Reading is one forward scan with the open elements on an explicit stack: a
 * start tag pushes a frame, text and finished children collect in the top one, and an end tag pops
 * it and hands its value to the parent. Writing walks an Object recursively and appends indented
 * elements to one string. A document that fails to parse comes back as ordinary outputs, while
 * missing or unknown inputs become node errors.
 */
#include "nodes/file/xml_parser_node.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/float_format.h"
#include "core/xml_text.h"
#include "utf8/utf8.h"

namespace rudivir::nodes {

using core::NodeError;
using core::ParamType;
using core::Value;
using core::ValueArray;
using core::ValueMap;

namespace {

// ---------------------------------------------------------------------------------
// Reading: a small pull reader over the subset the node's mapping needs. Attribute
// values stay raw and a repeated attribute is skipped rather than fatal, which a
// validating reader would not allow.

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Cuts only the four XML white space characters, so a no-break space stays. The result is a view
// into the caller's text.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// An element whose end tag has not been read yet. Frames on the stack run from the root to the
// innermost element, and the last one receives text and children.
struct Frame {
  std::string name;
  // Attributes sit under "@name" and finished children under their own names; the prefix keeps an
  // attribute `id` and a child `id` apart.
  ValueMap map;
  // Text with its references resolved, gathered across children: `<a>x<b/>y</a>` leaves "xy", so
  // the child's place within the text is not kept.
  std::string text;
};

// Resolves the references of one text piece into `out`; the error is the resolver's own.
std::optional<std::string> append_resolved(std::string& out, std::string_view text) {
  // Plain runs are copied whole and references decoded between them. For `a&lt;b`, "a" is copied,
  // `<` is added, and `pos` moves past the semicolon to copy "b". On an error `out` keeps what was
  // appended so far, so the caller has to give up the parse.
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t amp = text.find('&', pos);
    if (amp == std::string_view::npos) {
      out.append(text.substr(pos));
      break;
    }
    out.append(text.substr(pos, amp - pos));
    const std::size_t semi = text.find(';', amp + 1);
    if (semi == std::string_view::npos) return std::string("unterminated entity reference");
    const std::string_view name = text.substr(amp + 1, semi - amp - 1);
    pos = semi + 1;
    if (name == "lt") {
      out += '<';
    } else if (name == "gt") {
      out += '>';
    } else if (name == "amp") {
      out += '&';
    } else if (name == "apos") {
      out += '\'';
    } else if (name == "quot") {
      out += '"';
    } else if (name.starts_with('#')) {
      // `&#65;` and `&#x41;` both give 65, the letter A. The hexadecimal marker must be a
      // lower-case x.
      std::string_view digits = name.substr(1);
      int base = 10;
      if (digits.starts_with('x')) {
        digits.remove_prefix(1);
        base = 16;
      }
      std::uint32_t cp = 0;
      // For an unsigned type from_chars accepts no sign, and it reports overflow through `ec`.
      // Comparing `end` with the end of the digits rejects trailing characters, as in `&#12a;`.
      // Surrogates and values above 0x10FFFF have no UTF-8 form, and XML does not allow zero.
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, base);
      const bool legal = !digits.empty() && ec == std::errc() && end == digits.data() + digits.size() &&
                         cp != 0 && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
      if (!legal) return fmt::format("invalid character reference `&{};`", name);
      utf8::append(out, static_cast<char32_t>(cp));
    } else {
      return fmt::format("unrecognized entity `{}`", name);
    }
  }
  return std::nullopt;
}

// Largest number of elements open at once. The reader keeps its own stack, but write_element
// recurses for nested Objects, so the depth of a tree turns into call depth there.
constexpr std::size_t kMaxXmlNesting = 1000;

std::string parse_error(std::string_view detail) { return fmt::format("XML parse error: {}", detail); }

// Element and attribute names run to white space or tag punctuation.
std::size_t name_end(std::string_view xml, std::size_t pos) {
  // Returns `pos` itself when no name character is there, which the start tag and attribute code
  // take as a missing name.
  while (pos < xml.size()) {
    const char c = xml[pos];
    if (is_space(c) || c == '/' || c == '>' || c == '=' || c == '<') break;
    ++pos;
  }
  return pos;
}

// Picks the form of an element closed by an end tag: `<a>hi</a>` becomes the String "hi", `<a
// x="1">hi</a>` an Object with "@x" and "#text", and `<a></a>` an empty Object. Trimming comes
// after references are resolved, so a space written as `&#32;` at either edge is cut too. The
// frame's map is used up by the call.
Value finish_element(Frame& frame) {
  const std::string_view text = trim(frame.text);
  if (!text.empty()) frame.map.insert("#text", Value(text));
  if (frame.map.size() == 1 && frame.map.contains("#text")) return std::move(*frame.map.remove("#text"));
  return Value(std::move(frame.map));
}

// The first value under a name is stored as it is, and the second turns it into an Array. With
// `<a>1</a><a>2</a><a>3</a>` the member goes from "1" to ["1", "2"] and then to three items, in
// document order.
void insert_child(ValueMap& map, std::string_view name, Value value) {
  Value* existing = map.get(name);
  if (existing == nullptr) {
    map.insert(name, std::move(value));
  } else if (existing->is_array()) {
    // Element values are never Arrays, so an Array here means an earlier repeat.
    existing->array_unchecked().push_back(std::move(value));
  } else {
    ValueArray items;
    items.push_back(std::move(*existing));
    items.push_back(std::move(value));
    *existing = Value(std::move(items));
  }
}

// Skips a "<!...>" declaration, with quoted texts and a bracketed internal subset.
std::optional<std::size_t> skip_declaration(std::string_view xml, std::size_t pos) {
  // In `<!DOCTYPE r [<!ENTITY e "a>b">]>` the quoted `>` is passed over, the one closing ENTITY is
  // ignored at depth 1, and the last one ends the declaration at depth 0. Nothing declared is
  // stored, so a later `&e;` is still an unrecognized entity.
  int depth = 0;
  char quote = 0;
  for (; pos < xml.size(); ++pos) {
    const char c = xml[pos];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '[') {
      ++depth;
    } else if (c == ']') {
      --depth;
    } else if (c == '>' && depth <= 0) {
      return pos + 1;
    }
  }
  return std::nullopt;
}

}  // namespace

std::expected<Value, std::string> xml_to_value(std::string_view xml) {
  // Ends up with the root's name as its one key. Input without any element leaves it empty, which
  // is not an error.
  ValueMap result;
  std::vector<Frame> stack;
  bool root_done = false;
  std::size_t pos = 0;

  // Places a finished element into its parent, or as the document's one root.
  auto place = [&](const std::string& name, Value value) {
    // The finished element's own frame must already be off the stack, because the top frame is
    // taken as its parent.
    if (!stack.empty()) {
      insert_child(stack.back().map, name, std::move(value));
      return;
    }
    result.insert(std::string_view(name), std::move(value));
    root_done = true;
  };

  while (pos < xml.size()) {
    if (xml[pos] != '<') {
      // With no further `<` the search gives npos, which min turns into the end of the input.
      const std::size_t lt = std::min(xml.find('<', pos), xml.size());
      const std::string_view piece = xml.substr(pos, lt - pos);
      pos = lt;
      // The text is dropped before its references are resolved, so a bad reference out here is not
      // reported.
      if (stack.empty()) continue;  // text outside the root element is ignored
      if (auto bad = append_resolved(stack.back().text, piece)) return std::unexpected(std::move(*bad));
      continue;
    }
    const std::string_view rest = xml.substr(pos);
    // The longer prefixes must be tested before `<!`. Otherwise a comment would be read as a
    // declaration and end at the first `>` inside it.
    if (rest.starts_with("<!--")) {
      // The search starts behind the four opening characters, so the dashes of `<!-->` are not
      // taken for the end of the comment.
      const std::size_t end = xml.find("-->", pos + 4);
      if (end == std::string_view::npos) return std::unexpected(parse_error("comment not terminated"));
      pos = end + 3;
    } else if (rest.starts_with("<![CDATA[")) {
      // CDATA content is dropped by design: it never reaches the element's text.
      const std::size_t end = xml.find("]]>", pos + 9);
      if (end == std::string_view::npos) return std::unexpected(parse_error("CDATA not terminated"));
      pos = end + 3;
    } else if (rest.starts_with("<!")) {
      auto end = skip_declaration(xml, pos + 2);
      if (!end) return std::unexpected(parse_error("declaration not terminated"));
      pos = *end;
    } else if (rest.starts_with("<?")) {
      // The XML declaration takes this path too, so the encoding it names has no effect.
      const std::size_t end = xml.find("?>", pos + 2);
      if (end == std::string_view::npos) {
        return std::unexpected(parse_error("processing instruction not terminated"));
      }
      pos = end + 2;
    } else if (rest.starts_with("</")) {
      const std::size_t name_start = pos + 2;
      const std::size_t end_of_name = name_end(xml, name_start);
      const std::string_view name = xml.substr(name_start, end_of_name - name_start);
      std::size_t p = end_of_name;
      while (p < xml.size() && is_space(xml[p])) ++p;
      // White space may follow the name, but nothing else may come before `>`: `</a >` passes and
      // `</a b>` does not.
      if (p >= xml.size() || xml[p] != '>') {
        return std::unexpected(parse_error(fmt::format("malformed end tag `</{}`", name)));
      }
      pos = p + 1;
      if (stack.empty()) {
        return std::unexpected(parse_error(fmt::format("unexpected end tag `</{}>`", name)));
      }
      // Only the innermost open element can be closed, and names compare with their case, so
      // `<a><b></a>` and `<A></a>` both fail here.
      if (stack.back().name != name) {
        return std::unexpected(parse_error(
            fmt::format("expected `</{}>`, but `</{}>` was found", stack.back().name, name)));
      }
      // The frame has to leave the stack before `place` runs; left there, it would be taken as its
      // own parent.
      Frame frame = std::move(stack.back());
      stack.pop_back();
      Value value = finish_element(frame);
      place(frame.name, std::move(value));
    } else {
      const std::size_t name_start = pos + 1;
      const std::size_t end_of_name = name_end(xml, name_start);
      if (end_of_name == name_start) return std::unexpected(parse_error("element name missing after `<`"));
      // Tested only at a start tag, so comments, processing instructions and stray text may follow
      // the root while a second element may not.
      if (stack.empty() && root_done) {
        return std::unexpected(parse_error("more than one root element"));
      }
      Frame frame{std::string(xml.substr(name_start, end_of_name - name_start)), {}, {}};
      std::size_t p = end_of_name;
      // Stays false when the input ends inside the tag or a value's closing quote is missing; both
      // lead to the same error after the loop.
      bool closed = false;
      bool empty_tag = false;
      while (p < xml.size()) {
        while (p < xml.size() && is_space(xml[p])) ++p;
        if (p >= xml.size()) break;
        if (xml[p] == '>') {
          closed = true;
          ++p;
          break;
        }
        if (xml.substr(p).starts_with("/>")) {
          closed = empty_tag = true;
          p += 2;
          break;
        }
        // One attribute; a malformed one is skipped up to the next white space.
        const std::size_t attr_start = p;
        const std::size_t attr_end = name_end(xml, p);
        std::size_t q = attr_end;
        while (q < xml.size() && is_space(xml[q])) ++q;
        // An attribute needs a name, `=` and a quoted value, with white space allowed around the
        // `=`. A bare `disabled` and an unquoted `x=1` fail this test.
        bool ok = attr_end > attr_start && q < xml.size() && xml[q] == '=';
        if (ok) {
          ++q;
          while (q < xml.size() && is_space(xml[q])) ++q;
          ok = q < xml.size() && (xml[q] == '"' || xml[q] == '\'');
        }
        if (!ok) {
          // Moves on by at least one character, so the loop makes progress even at a stray `=`
          // where the name is empty. The skip also stops at `>` and `/`, which leaves the end of
          // the tag for the next round to recognize; a `/` that does not begin `/>` is stepped
          // over.
          p = std::max(attr_end, attr_start + 1);
          while (p < xml.size() && !is_space(xml[p]) && xml[p] != '>' && xml[p] != '/') ++p;
          if (p < xml.size() && xml[p] == '/' && !xml.substr(p).starts_with("/>")) ++p;
          continue;
        }
        const char quote = xml[q];
        // The value runs to the next quote of the same kind, so `>` and the other quote character
        // may appear inside it.
        const std::size_t close = xml.find(quote, q + 1);
        if (close == std::string_view::npos) break;
        const std::string key = fmt::format("@{}", xml.substr(attr_start, attr_end - attr_start));
        if (!frame.map.contains(key)) frame.map.insert(std::string_view(key), Value(xml.substr(q + 1, close - q - 1)));
        p = close + 1;
      }
      if (!closed) return std::unexpected(parse_error(fmt::format("unterminated tag `<{}`", frame.name)));
      pos = p;
      if (empty_tag) {
        // `<a/>` becomes Null, unlike `<a></a>`, which finish_element makes an empty Object. Such
        // a tag never gets a frame on the stack and so does not count toward the nesting limit.
        Value value = frame.map.empty() ? Value() : Value(std::move(frame.map));
        place(frame.name, std::move(value));
      } else {
        // Bounded so a hostile document cannot build a tree too deep to handle.
        if (stack.size() >= kMaxXmlNesting) {
          return std::unexpected(parse_error(fmt::format("elements nested deeper than {} levels", kMaxXmlNesting)));
        }
        stack.push_back(std::move(frame));
      }
    }
  }
  if (!stack.empty()) {
    // Names run from the root inwards: `<a><b>` reports "a, b".
    std::string names;
    for (const Frame& f : stack) {
      if (!names.empty()) names += ", ";
      names += f.name;
    }
    return std::unexpected(parse_error(fmt::format("unclosed tags: {}", names)));
  }
  return Value(std::move(result));
}

// ---------------------------------------------------------------------------------
// Writing

namespace {


void append_indent(std::string& out, std::size_t depth) { out.append(depth * 2, ' '); }

// An Array repeats the element name for its items at the same depth: ["1", "2"] under `a` gives
// two `a` elements, and an empty Array gives nothing. Reading gathers such repeats into an Array
// again, but a single item comes back without one.
void write_element(std::string& out, std::string_view name, const Value& value, std::size_t depth) {
  switch (value.kind()) {
    case core::ValueKind::Null:
      append_indent(out, depth);
      out += fmt::format("<{}/>\n", name);
      return;
    case core::ValueKind::Array:
      for (const Value& item : value.array_unchecked()) write_element(out, name, item, depth);
      return;
    case core::ValueKind::Object:
      break;
    default: {
      std::string text;
      switch (value.kind()) {
        case core::ValueKind::Bool: text = value.bool_unchecked() ? "true" : "false"; break;
        case core::ValueKind::Integer: text = fmt::format("{}", value.integer_unchecked()); break;
        case core::ValueKind::Float: core::append_display_float(text, value.float_unchecked()); break;
        case core::ValueKind::String: text = std::string(value.string_unchecked().view()); break;
        default: break;  // Bytes are written as empty text
      }
      append_indent(out, depth);
      out += fmt::format("<{}>", name);
      core::append_xml_escaped(out, text);
      out += fmt::format("</{}>\n", name);
      return;
    }
  }

  const ValueMap& map = value.object_unchecked();
  // A first pass collects attributes, text and whether children exist, because the form of the
  // start tag depends on all three.
  std::string attributes;
  // Unset and empty differ: without children, an empty "#text" gives `<a></a>` and a missing one
  // gives `<a/>`.
  std::optional<std::string_view> text;
  bool has_children = false;
  // The map iterates in key order, so attributes come out sorted by name.
  for (const auto& [key, member] : map) {
    const std::string_view k = key.view();
    if (k.starts_with('@')) {
      if (const auto s = member.as_str()) {
        attributes += ' ';
        attributes += k.substr(1);
        attributes += "=\"";
        core::append_xml_escaped(attributes, *s);
        attributes += '"';
      }
    } else if (k == "#text") {
      if (const auto s = member.as_str()) text = *s;
    } else {
      has_children = true;
    }
  }
  append_indent(out, depth);
  if (has_children) {
    out += fmt::format("<{}{}>\n", name, attributes);
    if (text) {
      // The indent and line break put around this text disappear again on reading, when
      // finish_element trims it.
      append_indent(out, depth);
      out += "  ";
      core::append_xml_escaped(out, *text);
      out += '\n';
    }
    for (const auto& [key, member] : map) {
      const std::string_view k = key.view();
      if (k.starts_with('@') || k == "#text") continue;
      write_element(out, k, member, depth + 1);
    }
    append_indent(out, depth);
    out += fmt::format("</{}>\n", name);
  } else if (text) {
    out += fmt::format("<{}{}>", name, attributes);
    core::append_xml_escaped(out, *text);
    out += fmt::format("</{}>\n", name);
  } else {
    out += fmt::format("<{}{}/>\n", name, attributes);
  }
}

// One list serves both the metadata, without descriptions, and the constructor, with them, so
// names and types stay the same in both. Which of content, data and xpath is needed depends on the
// operation, so execute checks them itself.
std::vector<core::ParamDef> xml_inputs(bool described) {
  std::vector<core::ParamDef> params;
  params.push_back(make_param("content", ParamType::Kind::String, "XML string (required for parse/xpath)"));
  params.push_back(make_param("data", ParamType::Kind::Object, "Data object (required for generate)"));
  params.push_back(make_param("operation", ParamType::Kind::String, "Operation: parse, generate, or xpath", true));
  params.push_back(make_param("xpath", ParamType::Kind::String, "Path expression for xpath operation"));
  if (!described) for (auto& p : params) p.description.reset();
  return params;
}

std::vector<core::ParamDef> xml_outputs(bool described) {
  std::vector<core::ParamDef> params;
  params.push_back(make_param("result", ParamType::Kind::Any, "Parsed object, generated XML, or extracted data"));
  params.push_back(make_param("success", ParamType::Kind::Boolean, "Whether the operation succeeded"));
  params.push_back(make_param("error", ParamType::Kind::String, "Error message if operation failed"));
  if (!described) for (auto& p : params) p.description.reset();
  return params;
}

// An absent input and one that is not a String give the same error. The view is used after the
// call, so `inputs` must stay alive and unchanged until then.
std::expected<std::string_view, NodeError> text_input(const ValueMap& inputs, std::string_view name) {
  const Value* v = inputs.get(name);
  if (v == nullptr || !v->is_string()) return std::unexpected(NodeError::missing_input(std::string(name)));
  return v->string_unchecked().view();
}

// These are returned as a normal result of execute, so whoever runs the node has to look at
// "success" to notice the failure.
ValueMap parse_failure(std::string message) {
  ValueMap out;
  out.insert("result", Value());
  out.insert("success", Value(false));
  out.insert("error", Value(std::string_view(message)));
  return out;
}

// Sets no "error" key, so readers of the outputs must allow for its absence.
ValueMap success(Value result) {
  ValueMap out;
  out.insert("result", std::move(result));
  out.insert("success", Value(true));
  return out;
}

}  // namespace

std::string value_to_xml(const ValueMap& data) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  for (const auto& [key, member] : data) write_element(out, key.view(), member, 0);
  return out;
}

core::NodeMetadata XMLParserNode::metadata() {
  return library_metadata(kTypeName, "Parse, generate, and query XML documents", "file",
                          xml_inputs(false), xml_outputs(false), {"xml", "parser", "file", "transform"});
}

std::expected<std::unique_ptr<core::Node>, NodeError> XMLParserNode::create(core::ValueMap /*config*/) {
  return std::make_unique<XMLParserNode>();
}

XMLParserNode::XMLParserNode() : LibraryNode(xml_inputs(true), xml_outputs(true)) {}

std::expected<ValueMap, NodeError> XMLParserNode::execute(const core::ExecutionContext& /*ctx*/,
                                                          ValueMap inputs) const {
  auto operation = text_input(inputs, "operation");
  if (!operation) return std::unexpected(std::move(operation.error()));

  // Operation names are matched exactly, case included; any other text reaches the invalid_input
  // error at the end.
  if (*operation == "generate") {
    const Value* data = inputs.get("data");
    if (data == nullptr || !data->is_object()) return std::unexpected(NodeError::missing_input("data"));
    return success(Value(std::string_view(value_to_xml(data->object_unchecked()))));
  }
  if (*operation == "parse") {
    auto content = text_input(inputs, "content");
    if (!content) return std::unexpected(std::move(content.error()));
    auto parsed = xml_to_value(*content);
    if (!parsed) return parse_failure(std::move(parsed.error()));
    return success(std::move(*parsed));
  }
  if (*operation == "xpath") {
    auto content = text_input(inputs, "content");
    if (!content) return std::unexpected(std::move(content.error()));
    auto path = text_input(inputs, "xpath");
    if (!path) return std::unexpected(std::move(path.error()));
    auto parsed = xml_to_value(*content);
    if (!parsed) return parse_failure(std::move(parsed.error()));

    // Member paths over the parsed structure: each non-empty segment is a plain key.
    const Value* current = &*parsed;
    // For `<r><a id="7">x</a></r>` the path "/r/a/@id" skips the empty first segment, steps
    // through "r" and "a", and ends at the String "7". An empty path selects the whole document.
    std::string_view rest = *path;
    while (current != nullptr && !rest.empty()) {
      const std::size_t slash = rest.find('/');
      const std::string_view segment = rest.substr(0, slash);
      // The npos case needs its own branch: npos + 1 wraps to 0, which would leave `rest`
      // unchanged and the loop without an end.
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
      if (segment.empty()) continue;
      // Strings, Nulls and Arrays have no members to step into, so a further segment on one of
      // them ends the walk, as an unknown key does.
      current = current->is_object() ? current->object_unchecked().get(segment) : nullptr;
    }
    // `current` points into `parsed`, which dies on return, so the result has to be a copy. A path
    // that finds nothing still counts as success, with a Null result.
    return success(current != nullptr ? current->clone() : Value());
  }
  return std::unexpected(
      NodeError::invalid_input("operation", "parse, generate, or xpath", std::string(*operation)));
}

}  // namespace rudivir::nodes
