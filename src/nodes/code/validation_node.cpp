
/*
 * Checks source text in a given language and reports the problems as data. JSON, YAML and TOML go
 * through real parsers, whose failure becomes one finding; Rust, JavaScript and Python get only a
 * scan for balanced brackets and closed strings, plus an indentation check for Python. The
 * checkers append to lists of findings that execute owns, and execute converts these into output
 * values at the end. No state is kept between runs.
 */
#include <utility>
#include <vector>

#include <toml++/toml.h>

#include "core/json.h"
#include "core/yaml.h"
#include "nodes/code/code_nodes.h"
#include "nodes/data/params.h"
#include "core/toml_depth.h"
#include "utf8/utf8.h"

namespace rudivir::nodes::code {

using core::NodeError;
using core::ParamType;
using core::Value;
using core::ValueMap;

namespace {

std::vector<core::ParamDef> validation_inputs() {
  std::vector<core::ParamDef> p;
  p.push_back(make_param("code", ParamType::Kind::String, "Source code to validate", true));
  p.push_back(make_param("language", ParamType::Kind::String, "Language: rust, python, javascript, json, yaml, toml", true));
  return p;
}

std::vector<core::ParamDef> validation_outputs() {
  std::vector<core::ParamDef> p;
  p.push_back(make_param("valid", ParamType::Kind::Boolean, "Whether the code is valid"));
  p.push_back(make_param("errors", ParamType::array_of(ParamType::Kind::Object), "Error objects with line, column, message"));
  p.push_back(make_param("warnings", ParamType::array_of(ParamType::Kind::Object), "Warning objects"));
  p.push_back(make_param("language", ParamType::Kind::String, "Language that was validated"));
  return p;
}

// One reported problem. Checkers that know no column set it to 1.
struct Finding {
  std::int64_t line;
  std::int64_t column;
  std::string message;
};

// Moves the messages out, so a list can be converted only once; its size does not change.
Value findings_value(std::vector<Finding>& findings) {
  core::ValueArray out;
  out.reserve(findings.size());
  for (Finding& f : findings) {
    ValueMap entry;
    entry.insert("line", Value(f.line));
    entry.insert("column", Value(f.column));
    entry.insert("message", Value(std::move(f.message)));
    out.emplace_back(std::move(entry));
  }
  return Value(std::move(out));
}

// Lines count from 1, and an offset past the end stops at the end. A final newline counts as
// starting another line: "a\n" at offset 2 gives 2.
std::int64_t line_of_offset(std::string_view text, std::size_t offset) {
  std::int64_t line = 1;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') ++line;
  }
  return line;
}

void check_json(std::string_view code, std::vector<Finding>& errors) {
  auto parsed = core::read_json_value(code);
  if (parsed) return;
  errors.push_back(Finding{static_cast<std::int64_t>(parsed.error().line),
                           static_cast<std::int64_t>(parsed.error().column), parsed.error().message});
}

// Valid when the stream holds exactly one document and it loads; the loader's message
// otherwise (no document, more than one, or a load failure).
void check_yaml(std::string_view code, std::vector<Finding>& errors) {
  auto loaded = core::parse_yaml_document(code);
  if (!loaded) errors.push_back(Finding{1, 1, loaded.error().to_string()});
}

void check_toml(std::string_view code, std::vector<Finding>& errors) {
  // Runs before the parser and returns on a finding, so text that is nested too deeply never
  // reaches toml::parse.
  if (auto deep = core::check_toml_depth(code)) {
    errors.push_back(Finding{static_cast<std::int64_t>(deep->line), 1, std::move(deep->message)});
    return;
  }
  try {
    (void)toml::parse(code);
  } catch (const toml::parse_error& e) {
    const auto line = e.source().begin.line;
    // A line of 0 is raised to 1 to keep findings counting from 1.
    errors.push_back(Finding{line == 0 ? 1 : static_cast<std::int64_t>(line), 1, std::string(e.description())});
  } catch (const std::exception& e) {
    // parse_error is itself a std::exception, so this general handler has to come second.
    errors.push_back(Finding{1, 1, e.what()});
  }
}

// Meant for closing brackets only: whatever is not ')' or ']' is called a brace.
std::string_view closer_noun(char32_t c) {
  switch (c) {
    case ')': return "parenthesis";
    case ']': return "bracket";
    default: return "brace";
  }
}

char32_t opener_of(char32_t closer) { return closer == ')' ? '(' : closer == ']' ? '[' : '{'; }

// Makes one pass over the characters with a stack of open brackets. Brackets inside strings are
// ignored, and the scan goes on after an error, so one call can add several findings.
void scan_brackets(std::string_view code, std::vector<Finding>& errors) {
  struct Open {
    char32_t bracket;
    std::int64_t line;
  };
  std::vector<Open> stack;
  std::int64_t line = 1;
  bool escape = false;
  // The quote that opened the current string; 0 outside strings.
  char32_t quote = 0;
  std::size_t i = 0;
  while (i < code.size()) {
    char32_t c = 0;
    const std::size_t n = utf8::decode(code, i, c);
    // An undecodable byte is treated as U+FFFD and skipped singly, so the loop always moves
    // forward.
    if (n == 0) c = 0xFFFD;
    i += n == 0 ? 1 : n;
    // Set only inside strings. In "a\"(" the escaped quote does not close the string, so the
    // bracket is still ignored. An escaped newline has to be counted here because `continue` skips
    // the count below.
    if (escape) {
      escape = false;
      if (c == '\n') ++line;
      continue;
    }
    if (c == '\n') ++line;
    if (quote != 0) {
      if (c == '\\') {
        escape = true;
      } else if (c == quote) {
        quote = 0;
      }
      continue;
    }
    switch (c) {
      case '"':
      // Only the same character closes the string, so the apostrophe in "it's" has no effect.
      case '\'': quote = c; break;
      case '(':
      case '[':
      case '{': stack.push_back(Open{c, line}); break;
      case ')':
      case ']':
      case '}': {
        std::string closer;
        utf8::append(closer, c);
        if (stack.empty()) {
          errors.push_back(Finding{line, 1, "Unexpected closing " + std::string(closer_noun(c)) + " '" + closer + "'"});
          break;
        }
        const Open top = stack.back();
        // The opener is removed even when it does not fit, so "(]" gives one mismatch and no
        // further finding for an unclosed bracket.
        stack.pop_back();
        if (top.bracket != opener_of(c)) {
          std::string opener;
          utf8::append(opener, top.bracket);
          errors.push_back(
              Finding{line, 1, "Mismatched bracket: expected closing for '" + opener + "', got '" + closer + "'"});
        }
        break;
      }
      default: break;
    }
  }
  // The line is that of the end of the text, not the one where the quote was opened.
  if (quote != 0) errors.push_back(Finding{line_of_offset(code, code.size()), 1, "Unclosed string literal"});
  // Goes from the top of the stack down, so for "{(" the inner '(' is reported before '{'.
  for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
    std::string opener;
    utf8::append(opener, it->bracket);
    errors.push_back(Finding{it->line, 1, "Unclosed bracket '" + opener + "'"});
  }
}

// The first indented line sets the expected character, and later lines are compared by their first
// character only. A line starting with a space followed by one starting with a tab gives a warning
// on the second. One warning ends the scan.
void scan_indentation(std::string_view code, std::vector<Finding>& warnings) {
  std::optional<char> expected;
  std::int64_t number = 0;
  std::size_t start = 0;
  while (start < code.size()) {
    std::size_t end = code.find('\n', start);
    const bool last = end == std::string_view::npos;
    std::string_view line = code.substr(start, last ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    ++number;
    // Without a further newline, start moves to the end of the text and the loop stops after this
    // line.
    start = last ? code.size() : end + 1;
    // Skipped before front() is called, which needs a line that is not empty; whitespace on such
    // lines sets no expectation either.
    if (utf8::is_blank(line)) continue;
    const char first = line.front();
    if (first != ' ' && first != '\t') continue;
    if (!expected) {
      expected = first;
    } else if (first != *expected) {
      warnings.push_back(Finding{number, 1, "Mixed tabs and spaces in indentation"});
      return;
    }
  }
}

}  // namespace

core::NodeMetadata CodeValidationNode::metadata() {
  return library_metadata(kTypeName, "Validate source code syntax for JSON, YAML, TOML, Rust, Python, JavaScript", "code",
                          data::without_descriptions(validation_inputs()),
                          data::without_descriptions(validation_outputs()),
                          {"code", "validation", "syntax", "linting"});
}

std::expected<std::unique_ptr<core::Node>, NodeError> CodeValidationNode::create(ValueMap) {
  return std::make_unique<CodeValidationNode>();
}

CodeValidationNode::CodeValidationNode() : LibraryNode(validation_inputs(), validation_outputs()) {}

// Faulty source text is not an error of the node: it yields valid = false with findings. Errors
// are returned only for a missing input or an unknown language.
std::expected<ValueMap, NodeError> CodeValidationNode::execute(const core::ExecutionContext&, ValueMap inputs) const {
  const Value* code_value = inputs.get("code");
  if (code_value == nullptr || !code_value->is_string()) return std::unexpected(NodeError::missing_input("code"));
  const Value* language_value = inputs.get("language");
  if (language_value == nullptr || !language_value->is_string()) {
    return std::unexpected(NodeError::missing_input("language"));
  }
  // Both views point into `inputs`, which must stay unchanged until the outputs are built.
  const std::string_view code = code_value->string_unchecked().view();
  const std::string_view language = language_value->string_unchecked().view();
  std::vector<Finding> errors;
  std::vector<Finding> warnings;
  if (language == "json") {
    check_json(code, errors);
  } else if (language == "yaml" || language == "yml") {
    check_yaml(code, errors);
  } else if (language == "toml") {
    check_toml(code, errors);
  } else if (language == "rust" || language == "rs" || language == "javascript" || language == "js") {
    scan_brackets(code, errors);
  } else if (language == "python" || language == "py") {
    scan_brackets(code, errors);
    scan_indentation(code, warnings);
  } else {
    return std::unexpected(
        NodeError::invalid_input("language", "rust, python, javascript, json, yaml, or toml", std::string(language)));
  }
  ValueMap out;
  // Only errors count, so Python code with mixed indentation can be valid and still carry a
  // warning.
  out.insert("valid", Value(errors.empty()));
  out.insert("errors", findings_value(errors));
  out.insert("warnings", findings_value(warnings));
  // Returned as it was given, so "yml" stays "yml".
  out.insert("language", Value(language));
  return out;
}

}  // namespace rudivir::nodes::code
