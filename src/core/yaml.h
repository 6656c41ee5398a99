// The engine's one YAML reader: libyaml's event parser feeding a small tree of
// our own. One document per text, collections nested at most 128 levels (an
// alias counts the depth of what it repeats), aliases shared rather than copied
// and their expansion capped at 1,000,000 nodes and 64 MiB of scalar text in all
// (whoever converts the tree copies what an alias repeats), an alias to a collection
// that is still open refused. Mapping keys are kept in document order and may
// repeat: whoever reads a record decides which repeats are errors. Merge keys
// ("<<", a YAML 1.1 extension other readers apply) are refused.
//
// Scalars keep their text, whether they were written plain, and their tag;
// resolving a plain scalar follows the YAML 1.2 core schema (null: empty, ~,
// null, Null, NULL; booleans true/True/TRUE/false/False/FALSE; integers in
// decimal, 0o octal and 0x hexadecimal; floats with .inf and .nan), so a quoted
// "true" stays text. Errors carry the position (1-based line and column) of the
// node or of the byte libyaml stopped at.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rudivir::core {

inline constexpr std::size_t kYamlMaxDepth = 128;
inline constexpr std::size_t kYamlMaxAliasExpansion = 1'000'000;
inline constexpr std::size_t kYamlMaxAliasExpansionBytes = std::size_t{64} << 20;

struct YamlError {
  std::string message;
  std::size_t line = 0;  // 1-based; 0 when unknown
  std::size_t column = 0;

  // "<message> at line L column C" (the message alone when no line is known).
  std::string to_string() const;
};

enum class YamlKind : std::uint8_t { Scalar, Sequence, Mapping };

// What a scalar means under the core schema (its tag considered).
enum class YamlScalarType : std::uint8_t { Null, Bool, Int, Float, String };

struct YamlNode {
  YamlKind kind = YamlKind::Scalar;
  bool plain = false;  // scalar written without quotes or block style
  std::string tag;     // "" when none; "!name" for local tags; full URI for "!!x"
  std::string text;    // scalar text
  std::vector<const YamlNode*> items;                                // sequence
  std::vector<std::pair<const YamlNode*, const YamlNode*>> entries;  // mapping, in order
  std::size_t line = 0;
  std::size_t column = 0;
  // Collection levels of the subtree (0 for a scalar) and the nodes in it with
  // aliases expanded; used to bound what an alias may repeat.
  std::size_t height = 0;
  std::size_t expanded = 1;
  std::size_t expanded_bytes = 0;  // scalar text in the subtree, aliases expanded

  // An empty plain scalar without a tag: what YAML gives for "key:" with nothing after it.
  bool is_empty_value() const noexcept { return kind == YamlKind::Scalar && plain && text.empty() && tag.empty(); }
  YamlError error(std::string message) const { return {std::move(message), line, column}; }
};

YamlScalarType resolve_yaml_scalar(const YamlNode& node) noexcept;
// The core-schema readings of a scalar (nothing when it is not of that type).
bool yaml_is_null(const YamlNode& node) noexcept;
std::optional<bool> yaml_bool(const YamlNode& node) noexcept;
// Integers: sign and magnitude (magnitude beyond u64 is an error of range).
struct YamlInteger {
  bool negative = false;
  std::uint64_t magnitude = 0;
  bool overflow = false;
};
std::optional<YamlInteger> yaml_integer(const YamlNode& node) noexcept;
std::optional<double> yaml_float(const YamlNode& node) noexcept;

// "invalid type" wording for a node: `string "x"`, `integer `5``, `boolean `true``,
// `floating point `1.5``, `null`, `sequence`, `map`.
std::string describe_yaml_node(const YamlNode& node);

class YamlDocument {
 public:
  YamlDocument() = default;
  YamlDocument(YamlDocument&&) noexcept = default;
  YamlDocument& operator=(YamlDocument&&) noexcept = default;
  YamlDocument(const YamlDocument&) = delete;
  YamlDocument& operator=(const YamlDocument&) = delete;

  const YamlNode& root() const noexcept { return *root_; }

 private:
  friend std::expected<YamlDocument, YamlError> parse_yaml_document(std::string_view text);
  std::deque<YamlNode> nodes_;  // stable addresses: nodes point at each other
  const YamlNode* root_ = nullptr;
};

// Reads exactly one document: an empty stream ("no YAML document in the text")
// and a second document ("expected a single YAML document, found more") fail.
std::expected<YamlDocument, YamlError> parse_yaml_document(std::string_view text);

}  // namespace rudivir::core
