/*
 * Turns organisational addresses such as D1-R1-T2-R3 into checked segment lists and answers
 * questions about their position in the hierarchy. Text is trimmed, split at dashes, read piece by
 * piece and then checked against one grammar rule: a D or T must be followed at once by an R. The
 * queries that return addresses cut a leading run of segments and check it against the same rule,
 * so a cut ending on a D or T yields no address. Failures come back as values, with the message
 * text built on request.
 */
#include "governance/address.h"

#include <fmt/format.h>

#include <charconv>
#include <utility>

#include "core/debug_text.h"
#include "utf8/utf8.h"

namespace rudivir::governance {

char node_type_letter(NodeType type) noexcept {
  switch (type) {
    case NodeType::Department: return 'D';
    case NodeType::Team: return 'T';
    case NodeType::Role: return 'R';
  }
  // Reached only by a value outside the three enumerators, since each case above returns.
  return '?';
}

std::string_view node_type_name(NodeType type) noexcept {
  switch (type) {
    case NodeType::Department: return "Department";
    case NodeType::Team: return "Team";
    case NodeType::Role: return "Role";
  }
  return "?";
}

std::string GrammarError::message() const {
  switch (kind_) {
    case Kind::DepartmentMustBeFollowedByRole:
      return "Department (D) segment must be immediately followed by a Role (R) segment";
    case Kind::TeamMustBeFollowedByRole:
      return "Team (T) segment must be immediately followed by a Role (R) segment";
    case Kind::EmptyAddress: return "address must contain at least one segment";
    case Kind::InvalidSequenceNumber: return fmt::format("invalid sequence number '{}': must be >= 1", text_);
    case Kind::UnrecognizedNodeType: return fmt::format("unrecognized node type character: '{}'", text_);
    case Kind::MalformedSegment:
      return fmt::format("segment must be a type character (D/T/R) followed by a positive integer, got: '{}'",
                         text_);
  }
  return {};
}

std::string AddressError::message() const {
  switch (kind_) {
    case Kind::Empty: return "address is empty";
    case Kind::InvalidFormat: return "invalid segment format: " + text_;
    case Kind::InvalidSegment: return "invalid segment: " + text_;
    // The nested grammar error is optional, so its absence gives an empty message instead of a
    // dereference.
    case Kind::GrammarViolation: return grammar_ ? grammar_->message() : std::string();
  }
  return {};
}

std::string too_many_segments_message(std::size_t count) {
  return fmt::format("address has {} segments, maximum is {}", count, kMaxAddressSegments);
}

// Sequence numbers start at 1, so zero is the one value refused here.
std::expected<AddressSegment, GrammarError> AddressSegment::make(NodeType node_type, std::uint32_t sequence) {
  if (sequence == 0) return std::unexpected(GrammarError(GrammarError::Kind::InvalidSequenceNumber, "0"));
  return AddressSegment{node_type, sequence};
}

namespace {

// The usual unsigned parse: one optional '+', then ASCII digits only.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  // std::from_chars does not accept a leading plus, so one is removed first. "+7" gives 7, while
  // "++7" still fails the digit check below.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // All characters are digits by now, so the error left to catch is overflow: 4294967295 is
  // accepted and 4294967296 is not.
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

// Letters match in either case and outer white space is dropped, but a space inside is not: "D 1"
// fails because its number part is " 1". Leading zeros are accepted, so "d01" reads as D1.
std::expected<AddressSegment, GrammarError> parse_segment(std::string_view text) {
  std::string_view s = utf8::trim_white_space(text);
  if (s.empty()) return std::unexpected(GrammarError(GrammarError::Kind::MalformedSegment, ""));
  char32_t cp = 0;
  // The length of the first character is needed only for the error text, so that a multi-byte
  // character is quoted whole and not cut after its first byte.
  std::size_t first_len = utf8::decode(s, 0, cp);
  if (first_len == 0) first_len = 1;  // an ill-formed byte counts as one character
  NodeType type;
  switch (s.front()) {
    case 'D':
    case 'd': type = NodeType::Department; break;
    case 'T':
    case 't': type = NodeType::Team; break;
    case 'R':
    case 'r': type = NodeType::Role; break;
    default:
      return std::unexpected(
          GrammarError(GrammarError::Kind::UnrecognizedNodeType, std::string(s.substr(0, first_len))));
  }
  // A lone letter is reported as a malformed segment; without this check it would reach the number
  // parse and be reported as an invalid number with empty text.
  if (s.size() == 1) return std::unexpected(GrammarError(GrammarError::Kind::MalformedSegment, std::string(s)));
  std::string_view rest = s.substr(1);
  auto sequence = parse_u32(rest);
  if (!sequence || *sequence == 0)
    return std::unexpected(GrammarError(GrammarError::Kind::InvalidSequenceNumber, std::string(rest)));
  return AddressSegment{type, *sequence};
}

// Walks the segments once, remembering a unit until its role arrives. D1-R1-R2 passes, because a
// role may follow a role; D1-T1-R1 fails with the department error at T1. An empty list passes, so
// callers must refuse it themselves.
std::expected<void, GrammarError> validate_grammar(const std::vector<AddressSegment>& segments) {
  // The unit (D or T) still waiting for its head role, if any.
  std::optional<NodeType> waiting;
  auto waiting_error = [](NodeType unit) {
    return GrammarError(unit == NodeType::Department ? GrammarError::Kind::DepartmentMustBeFollowedByRole
                                                     : GrammarError::Kind::TeamMustBeFollowedByRole);
  };
  for (const AddressSegment& seg : segments) {
    if (waiting) {
      if (seg.node_type != NodeType::Role) return std::unexpected(waiting_error(*waiting));
      waiting.reset();
    } else if (seg.node_type != NodeType::Role) {
      waiting = seg.node_type;
    }
  }
  // Catches a unit at the very end, as in D1-R1-T2, which the loop cannot see because no segment
  // follows it.
  if (waiting) return std::unexpected(waiting_error(*waiting));
  return {};
}

std::expected<Address, AddressError> Address::parse(std::string_view text) {
  std::string_view s = utf8::trim_white_space(text);
  if (s.empty()) return std::unexpected(AddressError::grammar_violation(GrammarError::Kind::EmptyAddress));
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    std::size_t dash = s.find('-', start);
    if (dash == std::string_view::npos) {
      // The text after the last dash is always a piece, even when empty, so "D1-R1-" and "D1--R1"
      // both fail in parse_segment as malformed.
      pieces.push_back(s.substr(start));
      break;
    }
    pieces.push_back(s.substr(start, dash - start));
    start = dash + 1;
  }
  // The count is checked before any piece is read, so an address that is too long gets this error
  // even if its segments are bad too.
  if (pieces.size() > kMaxAddressSegments)
    return std::unexpected(AddressError::invalid_format(too_many_segments_message(pieces.size())));
  std::vector<AddressSegment> segments;
  segments.reserve(pieces.size());
  for (std::string_view piece : pieces) {
    // Each piece is trimmed again here, so "D1 - R1" is accepted. The first bad piece ends the
    // parse.
    auto seg = parse_segment(piece);
    if (!seg) return std::unexpected(AddressError::grammar_violation(std::move(seg.error())));
    segments.push_back(*seg);
  }
  if (auto ok = validate_grammar(segments); !ok)
    return std::unexpected(AddressError::grammar_violation(std::move(ok.error())));
  return Address(std::move(segments));
}

std::expected<Address, GrammarError> Address::from_segments(std::vector<AddressSegment> segments) {
  if (segments.size() > kMaxAddressSegments)
    return std::unexpected(
        GrammarError(GrammarError::Kind::MalformedSegment, too_many_segments_message(segments.size())));
  if (segments.empty()) return std::unexpected(GrammarError(GrammarError::Kind::EmptyAddress));
  if (auto ok = validate_grammar(segments); !ok) return std::unexpected(std::move(ok.error()));
  return Address(std::move(segments));
}

// Gives the first `length` segments as an address, or nothing if the length is zero, too long, or
// leaves a unit without its role.
std::optional<Address> Address::valid_prefix(std::size_t length) const {
  if (length == 0 || length > segments_.size()) return std::nullopt;
  std::vector<AddressSegment> prefix(segments_.begin(), segments_.begin() + static_cast<std::ptrdiff_t>(length));
  if (!validate_grammar(prefix)) return std::nullopt;
  return Address(std::move(prefix));
}

// Drops exactly one segment and does not search further back: D1-R1-R2 has the parent D1-R1, but
// D1-R1-T2-R3 has none, because D1-R1-T2 is not valid.
std::optional<Address> Address::parent() const {
  if (segments_.size() <= 1) return std::nullopt;
  return valid_prefix(segments_.size() - 1);
}

// Runs from shortest to longest and leaves out the address itself. For D1-R1-T2-R3 the lengths 1
// and 3 are skipped, leaving only D1-R1.
std::vector<Address> Address::ancestors() const {
  std::vector<Address> out;
  for (std::size_t len = 1; len < segments_.size(); ++len)
    if (auto a = valid_prefix(len)) out.push_back(std::move(*a));
  return out;
}

namespace {

// The last segment position whose type matches, scanning backwards.
template <class Pred>
std::optional<std::size_t> last_unit(const std::vector<AddressSegment>& segments, Pred pred) {
  // The test comes before the decrement takes effect in the body, so the unsigned index stops at
  // zero without wrapping.
  for (std::size_t i = segments.size(); i-- > 0;)
    if (pred(segments[i].node_type)) return i;
  return std::nullopt;
}

}  // namespace

std::optional<Address> Address::containment_unit() const {
  auto i = last_unit(segments_, [](NodeType t) { return t != NodeType::Role; });
  if (!i) return std::nullopt;
  // Index plus two covers the unit and its head role, which the grammar guarantees is next. In
  // D1-R1-T2-R3-R4 the last unit is at index 2, so the length is 4 and the result is D1-R1-T2-R3.
  return valid_prefix(*i + 2);
}

std::optional<Address> Address::department_segment() const {
  auto i = last_unit(segments_, [](NodeType t) { return t == NodeType::Department; });
  if (!i) return std::nullopt;
  return valid_prefix(*i + 2);
}

std::optional<Address> Address::team_segment() const {
  auto i = last_unit(segments_, [](NodeType t) { return t == NodeType::Team; });
  if (!i) return std::nullopt;
  return valid_prefix(*i + 2);
}

// Unlike ancestors(), this includes the full address when it ends in a role: D1-R1-R2 gives D1-R1,
// then D1-R1-R2.
std::vector<Address> Address::role_chain() const {
  std::vector<Address> out;
  for (std::size_t i = 0; i < segments_.size(); ++i) {
    if (segments_[i].node_type != NodeType::Role) continue;
    if (auto a = valid_prefix(i + 1)) out.push_back(std::move(*a));
  }
  return out;
}

// Adds to what `out` already holds. Letters are upper case and numbers have no padding, so text
// parsed from "d01-r1" is written as D1-R1.
void Address::append_to(std::string& out) const {
  bool first = true;
  for (const AddressSegment& seg : segments_) {
    if (!first) out += '-';
    first = false;
    out += node_type_letter(seg.node_type);
    out += std::to_string(seg.sequence);
  }
}

std::string Address::to_string() const {
  std::string out;
  append_to(out);
  return out;
}

void Address::write_debug(core::DebugWriter& w) const {
  w.begin_struct("Address");
  w.field("segments");
  w.begin_list();
  for (const AddressSegment& seg : segments_) {
    w.entry();
    w.begin_struct("AddressSegment");
    w.field_raw("node_type", node_type_name(seg.node_type));
    w.field("sequence");
    w.unsigned_integer(seg.sequence);
    w.end();
  }
  // Closes the list, and the next call closes the outer struct; each begin needs its own end.
  w.end();
  w.end();
}

// The shared run of segments may stop on a unit, so it is shortened until it is valid. D1-R1-T2-R1
// and D1-R1-T2-R2 share three segments, and the answer is D1-R1. Equal addresses give the address
// itself; no shared start gives nothing.
std::optional<Address> lca(const Address& a, const Address& b) {
  const auto& x = a.segments();
  const auto& y = b.segments();
  std::size_t common = 0;
  while (common < x.size() && common < y.size() && x[common] == y[common]) ++common;
  for (std::size_t len = common; len >= 1; --len) {
    std::vector<AddressSegment> prefix(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(len));
    if (auto addr = Address::from_segments(std::move(prefix))) return std::move(*addr);
  }
  return std::nullopt;
}

bool is_ancestor_of(const Address& a, const Address& b) {
  const auto& x = a.segments();
  const auto& y = b.segments();
  // Equal lengths are refused too, so an address is not its own ancestor, and the loop below
  // cannot run past the end of `y`.
  if (x.size() >= y.size()) return false;
  for (std::size_t i = 0; i < x.size(); ++i)
    if (x[i] != y[i]) return false;
  return true;
}

}  // namespace rudivir::governance
