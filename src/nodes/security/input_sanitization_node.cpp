/*
 * Cleans one text in the way sanitization_type selects: as HTML, SQL text, file name or URL. Each
 * mode returns the cleaned text with a list of notes, and InputSanitizationNode::execute turns
 * that pair into the same three outputs. The HTML and SQL modes also search for known patterns,
 * but the findings only add notes and don't influence the cleaning.
 */
#include <string>
#include <utility>

#include "nodes/security/html_sanitizer.h"
#include "core/unicode_case.h"
#include "nodes/security/security_nodes.h"
#include "nodes/security/security_support.h"

namespace rudivir::nodes::security {

using core::NodeError;
using core::ParamType;
using core::Value;

namespace {

// Both metadata and the constructor use this list, and execute reads its values by these names, so
// a renamed parameter must be changed there as well.
std::vector<core::ParamDef> sanitization_inputs() {
  std::vector<core::ParamDef> params;
  params.push_back(make_param("input", ParamType::Kind::String, "Raw input to sanitize", true));
  params.push_back(make_param("sanitization_type", ParamType::Kind::String,
                              "html, sql_safe, filename, or url", true));
  params.push_back(make_param("allow_tags", ParamType::array_of(ParamType::Kind::String),
                              "HTML tags to allow (for html mode)"));
  return params;
}

std::vector<core::ParamDef> sanitization_outputs() {
  std::vector<core::ParamDef> params;
  params.push_back(make_param("sanitized", ParamType::Kind::String, "Sanitized output"));
  params.push_back(
      make_param("changes_made", ParamType::Kind::Boolean, "Whether the input was modified"));
  params.push_back(make_param("removed_elements", ParamType::array_of(ParamType::Kind::String),
                              "List of elements that were removed"));
  return params;
}

std::pair<std::string, std::vector<std::string>> clean_html(std::string_view input,
                                                            const core::ValueMap& inputs) {
  std::vector<std::string> allowed;
  // A missing value, one that isn't an array and an array without strings all leave `allowed`
  // empty, which selects the built-in tags. Items that aren't strings are skipped without an
  // error.
  if (const Value* given = inputs.get("allow_tags")) {
    if (const core::ValueArray* items = given->as_array()) {
      for (const Value& item : *items) {
        if (const core::SharedText* text = item.as_string()) allowed.emplace_back(text->view());
      }
    }
  }
  std::string cleaned = sanitize_html(input, allowed);
  std::vector<std::string> notes;
  // Writing the HTML anew can change harmless text too: "a & b" comes back as "a &amp; b", which
  // counts as a change and gets the general note below.
  if (cleaned == input) return {std::move(cleaned), std::move(notes)};
  // The patterns are ASCII, so ASCII lower-casing finds exactly what full lower-casing
  // would.
  const std::string lowered_input = core::ascii_to_lower(input);
  const std::string lowered_output = core::ascii_to_lower(cleaned);
  for (std::string_view pattern :
       {"<script", "javascript:", "onerror=", "onload=", "onclick=", "onmouseover=", "<iframe",
        "<object", "<embed", "vbscript:", "<svg/onload", "<img/src/onerror", "data:text/html"}) {
    // A pattern is noted only when it has vanished completely. If "javascript:" is removed from a
    // link but also stands in the visible text, it is still found in the output and no note is
    // added.
    if (lowered_input.find(pattern) != std::string::npos &&
        lowered_output.find(pattern) == std::string::npos) {
      notes.push_back("removed dangerous pattern: " + std::string(pattern));
    }
  }
  if (notes.empty()) notes.emplace_back("HTML tags stripped or modified");
  return {std::move(cleaned), std::move(notes)};
}

// Works byte by byte, which leaves UTF-8 sequences intact because the special characters are all
// ASCII. Quotes are doubled, semicolons dropped and the other special characters get a backslash:
// a'b;c% becomes a''bc\%.
std::pair<std::string, std::vector<std::string>> clean_sql(std::string_view input) {
  std::string out;
  out.reserve(input.size() + 8);
  std::vector<std::string> notes;
  // Keeps one note for each kind of change, however often the character occurs.
  auto note_once = [&notes](std::string note) {
    if (std::find(notes.begin(), notes.end(), note) == notes.end()) notes.push_back(std::move(note));
  };
  for (char c : input) {
    switch (c) {
      case '"': case '%': case '*': case '/': case '\\': case '_':
        out += '\\';
        out += c;
        note_once(std::string("'") + c + "' escaped");
        break;
      case '\'':
        out += "''";
        note_once("single quote escaped");
        break;
      case ';':
        note_once("semicolons removed");
        break;
      default:
        out += c;
    }
  }
  // Unicode lower-casing maps no non-ASCII character onto these ASCII patterns except
  // the Kelvin sign, which none of them contains.
  const std::string lowered = core::ascii_to_lower(input);
  for (std::string_view pattern : {"union select", "drop table", "insert into", "delete from",
                                   "update set", "1=1", "or 1=1", "' or '", "-- ", "/*"}) {
    if (lowered.find(pattern) != std::string::npos) {
      notes.push_back("SQL injection pattern detected: " + std::string(pattern));
    }
  }
  return {std::move(out), std::move(notes)};
}

}  // namespace

core::NodeMetadata InputSanitizationNode::metadata() {
  return library_metadata(
      kTypeName, "HTML/SQL/filename/URL input sanitization for XSS and injection prevention",
      "security", without_descriptions(sanitization_inputs()),
      without_descriptions(sanitization_outputs()),
      {"security", "sanitization", "xss", "injection"});
}

std::expected<std::unique_ptr<core::Node>, NodeError> InputSanitizationNode::create(
    core::ValueMap) {
  return std::make_unique<InputSanitizationNode>();
}

InputSanitizationNode::InputSanitizationNode()
    : LibraryNode(sanitization_inputs(), sanitization_outputs()) {}

std::expected<core::ValueMap, NodeError> InputSanitizationNode::execute(
    const core::ExecutionContext&, core::ValueMap inputs) const {
  auto input = required_text(inputs, "input");
  if (!input) return std::unexpected(std::move(input.error()));
  auto mode = required_text(inputs, "sanitization_type");
  if (!mode) return std::unexpected(std::move(mode.error()));

  // Holds the cleaned text first and the notes second, whichever branch fills it.
  std::pair<std::string, std::vector<std::string>> result;
  if (*mode == "html") {
    result = clean_html(*input, inputs);
  } else if (*mode == "sql_safe") {
    result = clean_sql(*input);
  } else if (*mode == "filename") {
    result = sanitize_filename(*input);
  } else if (*mode == "url") {
    result = sanitize_url(*input);
  } else {
    // An unknown mode is an error, so no text passes through uncleaned because of a misspelled
    // mode.
    return std::unexpected(NodeError::invalid_input(
        "sanitization_type", "html, sql_safe, filename, or url", std::string(*mode)));
  }
  core::ValueMap outputs;
  // Compares the texts and doesn't look at the notes, so the two can differ. In sql_safe mode
  // "drop table x" passes through unchanged and gives false, yet removed_elements holds a note
  // about the pattern.
  outputs.insert("changes_made", Value(result.first != *input));
  outputs.insert("sanitized", Value(result.first));
  // Carries all notes, including those for escaped characters and detected patterns, not just
  // removals.
  outputs.insert("removed_elements", notes_value(result.second));
  return outputs;
}

}  // namespace rudivir::nodes::security
