// Positional organisation addresses: the path from the top of an organisation
// down to one department (D), team (T) or role (R), one segment per level, such
// as D1-R1-T1-R1. Every D and T segment is immediately followed by a role (the
// unit's head role), so a valid address ends in a role; 1 to 100 segments.
//
//   auto a = Address::parse("d1-r1-t2-r1");   // D1-R1-T2-R1
//   a->parent();                               // none: D1-R1-T2 is no address
//   a->ancestors();                            // [D1-R1]
//   lca(*a, *Address::parse("D1-R1-T3-R1"));   // D1-R1
//
// Everything here is a pure function on values.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rudivir::core {
class DebugWriter;
}  // namespace rudivir::core

namespace rudivir::governance {

inline constexpr std::size_t kMaxAddressSegments = 100;

enum class NodeType : std::uint8_t { Department, Team, Role };

// 'D', 'T', 'R'.
char node_type_letter(NodeType type) noexcept;
// "Department", "Team", "Role".
std::string_view node_type_name(NodeType type) noexcept;

// An error of segment parsing and of the grammar check.
class GrammarError {
 public:
  enum class Kind : std::uint8_t {
    DepartmentMustBeFollowedByRole,
    TeamMustBeFollowedByRole,
    EmptyAddress,
    InvalidSequenceNumber,  // text: the offending number text
    UnrecognizedNodeType,   // text: the offending character as written
    MalformedSegment,       // text: the segment, or the over-length note
  };

  GrammarError(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}

  Kind kind() const noexcept { return kind_; }
  const std::string& text() const noexcept { return text_; }
  std::string message() const;

  friend bool operator==(const GrammarError&, const GrammarError&) = default;

 private:
  Kind kind_;
  std::string text_;
};

// The error of address parsing.
class AddressError {
 public:
  enum class Kind : std::uint8_t {
    Empty,             // not produced by parsing; kept for callers
    InvalidFormat,     // text
    InvalidSegment,    // text; not produced by parsing
    GrammarViolation,  // grammar()
  };

  static AddressError empty() { return AddressError(Kind::Empty, {}, std::nullopt); }
  static AddressError invalid_format(std::string text) {
    return AddressError(Kind::InvalidFormat, std::move(text), std::nullopt);
  }
  static AddressError invalid_segment(std::string text) {
    return AddressError(Kind::InvalidSegment, std::move(text), std::nullopt);
  }
  static AddressError grammar_violation(GrammarError e) {
    return AddressError(Kind::GrammarViolation, {}, std::move(e));
  }

  Kind kind() const noexcept { return kind_; }
  const std::string& text() const noexcept { return text_; }
  // Set for GrammarViolation only.
  const std::optional<GrammarError>& grammar() const noexcept { return grammar_; }
  std::string message() const;

  friend bool operator==(const AddressError&, const AddressError&) = default;

 private:
  AddressError(Kind kind, std::string text, std::optional<GrammarError> grammar)
      : kind_(kind), text_(std::move(text)), grammar_(std::move(grammar)) {}

  Kind kind_;
  std::string text_;
  std::optional<GrammarError> grammar_;
};

struct AddressSegment {
  NodeType node_type = NodeType::Role;
  std::uint32_t sequence = 1;

  // Refuses sequence 0 (InvalidSequenceNumber "0").
  static std::expected<AddressSegment, GrammarError> make(NodeType node_type, std::uint32_t sequence);

  friend auto operator<=>(const AddressSegment&, const AddressSegment&) = default;
};

// One segment of text: trimmed, a letter D/T/R (either case), then an unsigned
// 32-bit decimal of at least 1 (an optional '+', leading zeros allowed).
std::expected<AddressSegment, GrammarError> parse_segment(std::string_view text);

// The grammar check alone (no limit, no emptiness check).
std::expected<void, GrammarError> validate_grammar(const std::vector<AddressSegment>& segments);

class Address {
 public:
  // R1: record readers need a default, and it must satisfy the grammar too.
  Address() : segments_{AddressSegment{NodeType::Role, 1}} {}

  // Text form, trimmed; pieces split on every '-' and trimmed one by one.
  static std::expected<Address, AddressError> parse(std::string_view text);
  // Takes the list as it is (sequence numbers are not checked), refusing more than
  // 100 segments, none, or a broken grammar.
  static std::expected<Address, GrammarError> from_segments(std::vector<AddressSegment> segments);

  const std::vector<AddressSegment>& segments() const noexcept { return segments_; }
  std::size_t depth() const noexcept { return segments_.size(); }

  // The enclosing address when dropping the last segment leaves a valid address.
  std::optional<Address> parent() const;
  // Every valid proper prefix, shortest first.
  std::vector<Address> ancestors() const;
  // The innermost department or team with its head role.
  std::optional<Address> containment_unit() const;
  std::optional<Address> department_segment() const;
  std::optional<Address> team_segment() const;
  // Every valid prefix ending in a role, shortest first; ends with this address.
  std::vector<Address> role_chain() const;

  // Canonical text: D1-R1-T1-R1.
  std::string to_string() const;
  void append_to(std::string& out) const;

  // Address { segments: [AddressSegment { node_type: Department, sequence: 1 }, ...] }
  void write_debug(core::DebugWriter& w) const;

  friend auto operator<=>(const Address&, const Address&) = default;
  friend bool operator==(const Address&, const Address&) = default;

 private:
  explicit Address(std::vector<AddressSegment> segments) : segments_(std::move(segments)) {}
  std::optional<Address> valid_prefix(std::size_t length) const;

  std::vector<AddressSegment> segments_;
};

// The longest common prefix of the two that is a valid address, if any.
std::optional<Address> lca(const Address& a, const Address& b);
// `a` is a proper prefix of `b`.
bool is_ancestor_of(const Address& a, const Address& b);

// "address has {} segments, maximum is {}".
std::string too_many_segments_message(std::size_t count);

}  // namespace rudivir::governance
