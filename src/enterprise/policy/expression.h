// The boolean rule language of the policy engine: comparisons of request attributes
// with literals joined by AND, OR and NOT. No parentheses, no null literal, no
// negative literals. Every evaluation re-reads the text; the 1024-byte limit keeps
// the recursion shallow.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.h"
#include "enterprise/error.h"

namespace rudivir::enterprise {

// The request a policy is decided for.
struct AccessUser {
  std::string user_id;
  std::vector<std::string> roles;
  core::ValueMap attributes;

  static AccessUser create(std::string user_id) { return AccessUser{std::move(user_id), {}, {}}; }
  AccessUser with_role(std::string role) && {
    roles.push_back(std::move(role));
    return std::move(*this);
  }
  // Replaces an earlier value of the same key.
  AccessUser with_attribute(std::string_view key, core::Value value) && {
    attributes.insert(key, std::move(value));
    return std::move(*this);
  }
};

struct AccessContext {
  AccessUser user;
  std::string resource;
  std::string action;
  core::ValueMap environment;
};

struct PolicyToken {
  enum class Kind : std::uint8_t {
    Ident, StringLit, IntLit, FloatLit, True, False, Dot, Eq, Ne, Ge, Gt, Le, Lt, And, Or, Not, Eof,
  };
  Kind kind = Kind::Eof;
  std::string text;        // Ident, StringLit
  std::int64_t integer = 0;
  double floating = 0.0;

  // Ident("user"), IntLit(5), Eq, Eof, ...
  std::string debug() const;
  friend bool operator==(const PolicyToken&, const PolicyToken&) = default;
};

inline constexpr std::size_t kMaxExpressionBytes = 1024;

// Tokens ending in Eof, or a PolicyExpression error. Does not apply the length checks.
std::expected<std::vector<PolicyToken>, EnterpriseError> tokenize_expression(std::string_view text);

// Length checks, tokenizing and parsing; the tree is dropped.
std::expected<void, EnterpriseError> compile_expression(std::string_view text);

// The same checks, then evaluation against the request; the context is not changed.
std::expected<bool, EnterpriseError> evaluate_expression(std::string_view text, const AccessContext& context);

// Null equals null, booleans by value, integers exactly, an integer and a float or
// two floats within 1e-10, texts byte for byte; bytes, arrays and objects never equal.
bool values_tolerantly_equal(const core::Value& a, const core::Value& b) noexcept;

}  // namespace rudivir::enterprise
