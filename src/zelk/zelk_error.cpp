#include "zelk/zelk_error.h"

#include <fmt/format.h>

#include "core/debug_text.h"

namespace rudivir::zelk {

std::string CompileError::message() const {
  switch (kind) {
    case Kind::DanglingReference:
      return fmt::format("dangling reference: role '{}' references non-existent role '{}'", a, b);
    case Kind::DuplicateRoleId: return fmt::format("duplicate role ID: '{}'", a);
    case Kind::CycleDetected: {
      std::string out = "cycle detected in reporting chain: [";
      for (std::size_t i = 0; i < chain.size(); ++i) {
        if (i) out += ", ";
        core::append_debug_str(out, chain[i]);
      }
      out += ']';
      return out;
    }
    case Kind::DepthExceeded: return fmt::format("depth limit exceeded: depth {} exceeds maximum {}", n1, n2);
    case Kind::ChildrenExceeded:
      return fmt::format("children limit exceeded: parent '{}' has {} children (max {})", a, n1, n2);
    case Kind::NodeLimitExceeded: return fmt::format("node limit exceeded: {} nodes (max {})", n1, n2);
    case Kind::GrammarViolation:
      return fmt::format("grammar violation during compilation: {}", grammar.message());
    case Kind::InconsistentStructure: return fmt::format("inconsistent compiled org: {}", a);
  }
  return {};
}

std::string AccessError::message() const {
  switch (kind) {
    case Kind::RoleNotFound: return fmt::format("role not found: '{}'", text);
    case Kind::KnowledgeNotFound: return fmt::format("knowledge item not found: '{}'", text);
    case Kind::OrgMismatch: return "org mismatch: role and knowledge item belong to different organizations";
    case Kind::VacantRole: return fmt::format("role is vacant: '{}'", text);
    case Kind::UnknownClassification: return "unknown classification level";
  }
  return {};
}

std::string EnvelopeError::message() const {
  std::string_view prefix;
  switch (kind) {
    case Kind::MissingAncestor: prefix = "missing ancestor envelope: "; break;
    case Kind::WideningViolation: prefix = "monotonic tightening violation: "; break;
    case Kind::NaNOrInf: prefix = "NaN or Infinity in numeric field: "; break;
    case Kind::NullDimension: prefix = "null dimension (unconstrained): "; break;
    case Kind::RoleFetchFailed: prefix = "role fetch failed during envelope computation: "; break;
    case Kind::Toctou: prefix = "TOCTOU version mismatch: "; break;
  }
  std::string out(prefix);
  out += text;
  return out;
}

std::string StoreError::message() const {
  std::string_view prefix;
  switch (kind) {
    case Kind::NotFound: prefix = "not found: "; break;
    case Kind::CapacityExceeded: return fmt::format("store capacity exceeded: {} items (max {})", n1, n2);
    case Kind::SerializationError: prefix = "serialization error: "; break;
    case Kind::DatabaseError: prefix = "database error: "; break;
    case Kind::ConcurrencyError: prefix = "concurrency error: "; break;
    case Kind::IntegrityError: prefix = "integrity verification failed: "; break;
    case Kind::EnumerationUnsupported: prefix = "enumeration unsupported: "; break;
  }
  std::string out(prefix);
  out += text;
  return out;
}

std::string_view ZelkError::kind_name() const noexcept {
  switch (kind()) {
    case Kind::Address: return "Address";
    case Kind::Compilation: return "Compilation";
    case Kind::Access: return "Access";
    case Kind::Envelope: return "Envelope";
    case Kind::Store: return "Store";
    case Kind::Governance: return "Governance";
    case Kind::InvalidAction: return "InvalidAction";
  }
  return {};
}

std::string ZelkError::message() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, Governance>) {
          std::string out = "governance: ";
          out += e.text;
          return out;
        } else if constexpr (std::is_same_v<T, InvalidAction>) {
          std::string out = "action refused: ";
          out += e.reason;
          return out;
        } else {
          return e.message();
        }
      },
      v_);
}

const std::string& ZelkError::text() const noexcept {
  static const std::string kEmpty;
  if (const auto* g = std::get_if<Governance>(&v_)) return g->text;
  if (const auto* i = std::get_if<InvalidAction>(&v_)) return i->reason;
  return kEmpty;
}

}  // namespace rudivir::zelk
