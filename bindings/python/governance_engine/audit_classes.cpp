// The engine's audit chain from Python (record, list and verify its anchors), the
// verification result with its three states, delegation records, and the permission
// matrix with its cells.
#include <fmt/format.h>

#include <array>
#include <set>
#include <string>
#include <utility>

#include "audit_anchor.h"
#include "core/debug_text.h"
#include "core/unicode_case.h"
#include "governance_engine/class_frame.h"
#include "governance_engine/governance_classes.h"
#include "toolkit/sequence.h"
#include "validation.h"
#include "zelk/rbac_matrix.h"

namespace rudivir::python::governance_engine {
namespace {

// ---- ZelkChainVerificationResult ---------------------------------------------------------

using ChainResult = zelk::ZelkChainVerificationResult;
// The wrapper is the type pybind11 registers. Accessors added through property and text_property
// take the inner value, while those added with cls.def or def_property_readonly take this wrapper
// and reach through value.
struct ChainResultObject {
  ChainResult value;
};
// Shared by chain_verification_result_type, which sets the class up through it, and
// make_chain_verification_result, which creates instances of it.
ClassType chain_result_class{"ZelkChainVerificationResult"};

// NotDetermined leaves the switch and shares the final return, so a status outside the three
// enumerators would also read as "not_determined" and not as a verdict.
std::string_view status_text(const ChainResult& r) {
  switch (r.status) {
    case ChainResult::Status::Verified: return "verified";
    case ChainResult::Status::Failed: return "failed";
    case ChainResult::Status::NotDetermined: break;
  }
  return "not_determined";
}

// ---- ZelkDelegationRecord ----------------------------------------------------------------

// Dimensions by their order: financial, operational, temporal, data_access, communication.
constexpr std::array<std::string_view, 5> kDimensionNames{"financial", "operational", "temporal", "data_access",
                                                          "communication"};

// Scope entries are positions in kDimensionNames, not names. Reordering that array changes what
// the positions mean and also breaks the fixed 3 in dimension_index.
struct DelegationRecord {
  std::string delegation_id;
  governance::Address delegator;
  governance::Address delegate;
  // A set that is present but empty differs from an absent one: it covers no dimension at all.
  std::optional<std::set<std::size_t>> dimension_scope;  // absent: every dimension
  core::Timestamp created_at;
  std::optional<core::Timestamp> expires_at;
  bool revoked = false;

  // Worked out against the clock on each call, so the same record can turn inactive between two
  // reads. Revocation wins over any expiry, a record without an expiry does not lapse, and one
  // whose expiry equals the current instant still counts as active.
  bool is_active() const {
    if (revoked) return false;
    return !expires_at || !(core::Timestamp::now() > *expires_at);
  }
};
struct DelegationObject {
  DelegationRecord value;
};
ClassType delegation_class{"ZelkDelegationRecord"};

// Used both when a scope is stored and when it is queried, so the two accept the same spellings.
// An unknown name gives nullopt, and each caller decides what that means.
std::optional<std::size_t> dimension_index(std::string_view text) {
  auto lowered = core::unicode_to_lower(text);
  const std::string_view lower = lowered ? std::string_view(*lowered) : text;
  // The spelling without an underscore is not in the name table, so it needs its own case:
  // "DataAccess" is lowered to "dataaccess" and gives 3, the position of "data_access".
  if (lower == "dataaccess") return 3;
  for (std::size_t i = 0; i < kDimensionNames.size(); ++i)
    if (lower == kDimensionNames[i]) return i;
  return std::nullopt;
}

// Serves as both repr and str. The active flag is evaluated when the text is made, so it can
// differ between two prints of one record.
std::string delegation_text(const DelegationRecord& d) {
  return fmt::format("ZelkDelegationRecord(id='{}', {} -> {}, active={})", d.delegation_id, d.delegator.to_string(),
                     d.delegate.to_string(), bool_text(d.is_active()));
}

// ---- RbacCell, RbacMatrix ----------------------------------------------------------------

struct CellObject {
  zelk::RbacCell value;
};
ClassType cell_class{"RbacCell"};

struct MatrixObject {
  zelk::RbacMatrix value;
};
ClassType matrix_class{"RbacMatrix"};

// Wraps a cell taken by value, so the Python object holds its own cell and not a reference into a
// matrix.
py::object make_cell(zelk::RbacCell cell) { return make_instance<CellObject>(cell_class, std::move(cell)); }

std::vector<std::string> text_sequence_arg(const char* name, py::handle object) {
  return argument(name, [&] { return extract_str_sequence(object); });
}

// Reads a sequence of rows, each a sequence of RbacCell objects, and copies the cells out, so the
// matrix does not depend on the Python objects afterwards. Rows keep the length they came with; no
// comparison with the number of roles or actions happens here.
std::vector<std::vector<zelk::RbacCell>> cells_arg(py::handle cells) {
  return argument("cells", [&] {
    std::vector<std::vector<zelk::RbacCell>> rows;
    for (const py::object& row : sequence_items(cells)) {
      // The reference stays valid while the row is filled because rows does not grow again until
      // the next pass of the outer loop.
      auto& out = rows.emplace_back();
      for (const py::object& cell : sequence_items(row)) {
        // The instance test comes before the cast so that a foreign object gets the error naming
        // RbacCell and not pybind11's own cast failure.
        if (!py::isinstance<CellObject>(cell)) throw_not_instance(cell, "RbacCell");
        out.push_back(cell.cast<const CellObject&>().value);
      }
    }
    return rows;
  });
}

// Bridges renderers that report failure as a value to Python: the error text becomes a ValueError,
// and on success the result is moved out of the expected. CSV and Markdown pass through here;
// to_json returns its text directly.
template <typename T>
T text_form(std::expected<T, std::string>&& result) {
  if (!result) throw_python(PyExc_ValueError, result.error());
  return std::move(*result);
}

}  // namespace

// ---- instances ---------------------------------------------------------------------------

py::object make_chain_verification_result(zelk::ZelkChainVerificationResult result) {
  return make_instance<ChainResultObject>(chain_result_class, std::move(result));
}

py::object make_rbac_matrix(zelk::RbacMatrix matrix) {
  return make_instance<MatrixObject>(matrix_class, std::move(matrix));
}

// ---- types -------------------------------------------------------------------------------

py::handle chain_verification_result_type(py::module_ module) {
  // No py::init is registered on this class, so Python code cannot construct a verdict; instances
  // come from make_chain_verification_result.
  return chain_result_class.get_or_create([&] {
    DocOptions options;
    py::class_<ChainResultObject> cls(
        module, "ZelkChainVerificationResult",
        "The verdict of ZelkGovernanceEngine.verify_audit_chain: \"verified\" (every anchor held),\n"
        "\"failed\" (an anchor broke the chain) or \"not_determined\" (nothing was walked, for\n"
        "instance an empty chain). not_determined is not a tamper finding: the control did not run.",
        py::is_final());
    text_property(cls, "status", &status_text, "\"verified\", \"failed\" or \"not_determined\".");
    property(cls, "is_verified", [](const ChainResult& r) { return r.status == ChainResult::Status::Verified; });
    property(cls, "is_not_determined",
             [](const ChainResult& r) { return r.status == ChainResult::Status::NotDetermined; });
    // Gives the same answer as is_verified, but issues the deprecation warning first and hands it
    // the current status text.
    cls.def_property_readonly(
        "valid",
        [](const ChainResultObject& self) {
          warn_deprecated_valid("ZelkChainVerificationResult", status_text(self.value));
          return self.value.status == ChainResult::Status::Verified;
        },
        "Deprecated alias of is_verified (warns on every read).");
    // None, not 0, when nothing was walked, so that a missing check cannot be mistaken for a
    // count. A failed result still reports its count.
    cls.def_property_readonly("verified_count", [](const ChainResultObject& self) -> py::object {
      if (self.value.status == ChainResult::Status::NotDetermined) return py::none();
      return py::int_(self.value.verified_count);
    });
    // Set for the failed state alone. For the other two states None keeps a leftover number from
    // being read as a break position.
    cls.def_property_readonly("broken_at_seq", [](const ChainResultObject& self) -> py::object {
      if (self.value.status != ChainResult::Status::Failed) return py::none();
      return py::int_(self.value.broken_at_seq);
    });
    cls.def_property_readonly("first_break_reason", [](const ChainResultObject& self) -> py::object {
      if (self.value.status != ChainResult::Status::Failed) return py::none();
      return to_py_str(self.value.first_break_reason);
    });
    text_property(cls, "verified_at", [](const ChainResult& r) { return property_time(r.verified_at); });
    // Both "failed" and "not_determined" are false here, so a plain truth test cannot tell a
    // broken chain from one that was not checked. Callers that must tell them apart need status or
    // is_not_determined.
    cls.def(
        "__bool__", [](const ChainResultObject& self) { return self.value.status == ChainResult::Status::Verified; },
        signature_doc("__bool__", "self, /").c_str());
    // The count is left out for not_determined, in line with verified_count being None in that
    // state. Three verified anchors print as status=verified, verified_count=3.
    define_repr(cls, [](const ChainResult& r) {
      if (r.status == ChainResult::Status::NotDetermined) return std::string("ZelkChainVerificationResult(status=not_determined)");
      return fmt::format("ZelkChainVerificationResult(status={}, verified_count={})", status_text(r), r.verified_count);
    });
    // The flag is false for this class, which has no constructor, and true for the three classes
    // below that define py::init.
    return finish_class(cls, false);
  });
}

py::handle delegation_record_type(py::module_ module) {
  return delegation_class.get_or_create([&] {
    DocOptions options;
    using D = DelegationRecord;
    py::class_<DelegationObject> cls(
        module, "ZelkDelegationRecord",
        "ZelkDelegationRecord(delegation_id, delegator, delegate, dimension_scope=None)\n--\n\n"
        "A delegation of governance authority from one role to another, optionally limited to\n"
        "some of the five constraint dimensions (None: all of them). Unknown dimension names\n"
        "in the scope are dropped.",
        py::is_final());
    // Every argument is converted first and the addresses are parsed afterwards, so a scope of the
    // wrong type is reported before a malformed delegator or delegate. Of the two addresses, the
    // delegator is parsed first.
    cls.def(py::init([](py::handle delegation_id, py::handle delegator, py::handle delegate, py::handle dimension_scope) {
              DelegationObject o;
              D& d = o.value;
              d.delegation_id = argument("delegation_id", [&] { return extract_string(delegation_id); });
              std::string_view from = argument("delegator", [&] { return extract_str(delegator); });
              std::string_view to = argument("delegate", [&] { return extract_str(delegate); });
              std::optional<std::vector<std::string>> scope;
              if (!dimension_scope.is_none())
                scope = argument("dimension_scope", [&] { return extract_str_sequence(dimension_scope); });
              d.delegator = record_address(from);
              d.delegate = record_address(to);
              // None leaves the scope absent, which covers every dimension, whereas an empty list
              // arrives here and is stored as an empty set.
              if (scope) {
                // The set is created before any name is looked up. A scope holding just unknown
                // names, such as ["other"], therefore ends up covering nothing; creating the set
                // on the first match would turn it into an unlimited delegation.
                d.dimension_scope.emplace();
                for (const std::string& name : *scope)
                  if (auto index = dimension_index(name)) d.dimension_scope->insert(*index);
              }
              d.created_at = core::Timestamp::now();
              return o;
            }),
            py::arg("delegation_id"), py::arg("delegator"), py::arg("delegate"), py::arg("dimension_scope") = py::none());
    text_property(cls, "delegation_id", [](const D& d) -> const std::string& { return d.delegation_id; });
    text_property(cls, "delegator", [](const D& d) { return d.delegator.to_string(); });
    text_property(cls, "delegate", [](const D& d) { return d.delegate.to_string(); });
    // Returns a new list in dimension order with the table's spelling, not the caller's input:
    // ["Temporal", "financial", "temporal"] is stored as {0, 2} and reads back as ["financial",
    // "temporal"].
    cls.def_property_readonly("dimension_scope", [](const DelegationObject& self) -> py::object {
      if (!self.value.dimension_scope) return py::none();
      py::list out;
      // The unchecked index relies on the constructor filling the set from dimension_index, whose
      // results stay below 5.
      for (std::size_t index : *self.value.dimension_scope) out.append(to_py_str(kDimensionNames[index]));
      return out;
    });
    property(cls, "revoked", [](const D& d) { return d.revoked; });
    property(cls, "is_active", [](const D& d) { return d.is_active(); });
    // Looks at the scope alone, so a revoked or expired record can still answer True; is_active
    // has to be read as well to know whether the delegation is in force.
    cls.def(
        "allows_dimension",
        [](const DelegationObject& self, py::handle dimension) {
          std::string_view name = argument("dimension", [&] { return extract_str(dimension); });
          auto index = dimension_index(name);
          // This test precedes the one for an absent scope, so an unknown dimension gives False
          // even on a delegation that covers all five.
          if (!index) return false;
          if (!self.value.dimension_scope) return true;
          return self.value.dimension_scope->contains(*index);
        },
        py::arg("dimension"),
        signature_doc("allows_dimension", "$self, dimension", "Whether the delegation covers the dimension.").c_str());
    define_repr(cls, &delegation_text);
    define_str(cls, &delegation_text);
    return finish_class(cls, true);
  });
}

py::handle rbac_cell_type(py::module_ module) {
  return cell_class.get_or_create([&] {
    DocOptions options;
    using C = zelk::RbacCell;
    py::class_<CellObject> cls(module, "RbacCell",
                               "RbacCell(allowed, zone, constraints=None)\n--\n\n"
                               "One cell of a permission matrix: whether the role may take the action, the\n"
                               "gradient zone the engine places it in, and any constraint details.",
                               py::is_final());
    // The zone is taken as text first but parsed last, so wrongly typed constraints are reported
    // before an unknown zone name.
    cls.def(py::init([](py::handle allowed, py::handle zone, py::handle constraints) {
              CellObject o;
              o.value.allowed = argument("allowed", [&] { return extract_bool(allowed); });
              std::string_view zone_text = argument("zone", [&] { return extract_str(zone); });
              // None leaves the map empty, so the property returns an empty dict and not None for
              // such a cell.
              if (!constraints.is_none()) {
                argument("constraints", [&] {
                  py::dict dict = extract_dict(constraints);
                  // Keys and values must both convert to strings; an entry that fails aborts the
                  // construction, and no half-filled cell reaches Python.
                  for (auto [key, value] : dict) o.value.constraints.insert_or_assign(extract_string(key), extract_string(value));
                });
              }
              o.value.zone = parse_gradient_zone(zone_text);
              return o;
            }),
            py::arg("allowed"), py::arg("zone"), py::arg("constraints") = py::none());
    property(cls, "allowed", [](const C& c) { return c.allowed; });
    text_property(cls, "zone", [](const C& c) { return zelk::zone_text(c.zone); }, "The lowercase zone name.");
    // Builds a new dict on every read, so changing the returned dict leaves the cell as it was.
    cls.def_property_readonly("constraints", [](const CellObject& self) {
      py::dict out;
      for (const auto& [k, v] : self.value.constraints) out[to_py_str(k)] = to_py_str(v);
      return out;
    });
    define_repr(cls, [](const C& c) {
      return fmt::format("RbacCell(allowed={}, zone='{}')", bool_text(c.allowed), zelk::zone_text(c.zone));
    });
    return finish_class(cls, true);
  });
}

py::handle rbac_matrix_type(py::module_ module) {
  return matrix_class.get_or_create([&] {
    DocOptions options;
    using M = zelk::RbacMatrix;
    py::class_<MatrixObject> cls(module, "RbacMatrix",
                                 "RbacMatrix(roles, actions, cells, org_id)\n--\n\n"
                                 "A role-by-action permission matrix: cells[i][j] is role i against action j.\n"
                                 "Renders itself as CSV, Markdown or JSON.",
                                 py::is_final());
    // Arguments are converted in signature order, and the export time is the moment of
    // construction, not something the caller supplies.
    cls.def(py::init([](py::handle roles, py::handle actions, py::handle cells, py::handle org_id) {
              MatrixObject o;
              o.value.roles = text_sequence_arg("roles", roles);
              o.value.actions = text_sequence_arg("actions", actions);
              o.value.cells = cells_arg(cells);
              o.value.org_id = argument("org_id", [&] { return extract_string(org_id); });
              o.value.exported_at = core::Timestamp::now();
              return o;
            }),
            py::arg("roles"), py::arg("actions"), py::arg("cells"), py::arg("org_id"));
    cls.def_property_readonly("roles", [](const MatrixObject& self) { return text_list(self.value.roles); });
    cls.def_property_readonly("actions", [](const MatrixObject& self) { return text_list(self.value.actions); });
    // Builds new lists and new cell objects on each read, so edits to them do not reach the
    // matrix. Each row is sized from its own length, which keeps uneven rows intact.
    cls.def_property_readonly("cells", [](const MatrixObject& self) {
      // A list created with a size starts with unset slots, so the loops must assign every index
      // before the list is handed to Python.
      py::list out(self.value.cells.size());
      for (std::size_t i = 0; i < self.value.cells.size(); ++i) {
        const auto& row = self.value.cells[i];
        py::list cells(row.size());
        for (std::size_t j = 0; j < row.size(); ++j) cells[j] = make_cell(row[j]);
        out[i] = std::move(cells);
      }
      return out;
    });
    text_property(cls, "org_id", [](const M& m) -> const std::string& { return m.org_id; });
    text_property(cls, "exported_at", [](const M& m) { return property_time(m.exported_at); });
    cls.def(
        "to_csv", [](const MatrixObject& self) { return to_py_str(text_form(zelk::to_csv(self.value))); },
        signature_doc("to_csv", "$self", "The matrix as CSV, one line per role after the header.").c_str());
    cls.def(
        "to_markdown", [](const MatrixObject& self) { return to_py_str(text_form(zelk::to_markdown(self.value))); },
        signature_doc("to_markdown", "$self", "The matrix as a Markdown table.").c_str());
    cls.def(
        "to_json", [](const MatrixObject& self) { return to_py_str(zelk::to_json(self.value)); },
        signature_doc("to_json", "$self", "The matrix as pretty-printed JSON.").c_str());
    // Counts roles, not cells. No __bool__ is defined here, so Python falls back on this length
    // and a matrix without roles tests as false.
    cls.def(
        "__len__", [](const MatrixObject& self) { return self.value.roles.size(); },
        signature_doc("__len__", "self, /").c_str());
    // Shows the sizes in place of the contents, so the text stays short for a large matrix.
    define_repr(cls, [](const M& m) {
      return fmt::format("RbacMatrix(roles={}, actions={}, org_id={})", m.roles.size(), m.actions.size(),
                         core::debug_str(m.org_id));
    });
    return finish_class(cls, true);
  });
}

// ---- engine methods ----------------------------------------------------------------------

void define_audit_methods(py::class_<EngineObject>& cls) {
  // The self parameter is const, yet the call appends to the chain: the constness covers the
  // wrapper and not the engine it points to.
  cls.def(
      "record_audit_anchor",
      [](const EngineObject& self, py::handle anchor) {
        audit_anchor::ConformanceVectorInput input = audit_anchor_record("anchor", anchor);
        // The returned anchor carries the recomputed hash, so callers should go on with it and not
        // with the object they passed in. A refusal by the engine becomes a ValueError.
        auto recorded = self.engine->record_audit_anchor(input);
        if (!recorded) throw_python(PyExc_ValueError, recorded.error().to_string());
        return make_audit_anchor(std::move(*recorded));
      },
      py::arg("anchor"),
      signature_doc("record_audit_anchor", "$self, anchor",
                    "Appends the anchor to the engine's audit chain with its hash recomputed (the hash it\n"
                    "carries is ignored; its previous_hash is taken as given) and returns it as recorded.")
          .c_str());
  // A broken chain is not raised as an exception; it comes back as a result whose status is
  // "failed", so the caller has to inspect the verdict.
  cls.def(
      "verify_audit_chain",
      [](const EngineObject& self) { return make_chain_verification_result(self.engine->verify_audit_chain()); },
      signature_doc("verify_audit_chain", "$self",
                    "Walks the audit chain: every hash recomputed and every link checked.")
          .c_str());
  // The list is built when the method is called; anchors recorded later do not appear in it.
  cls.def(
      "iter_audit_anchors",
      [](const EngineObject& self) {
        auto anchors = self.engine->iter_audit_anchors();
        py::list out(anchors.size());
        for (std::size_t i = 0; i < anchors.size(); ++i) out[i] = make_audit_anchor(std::move(anchors[i]));
        return out;
      },
      signature_doc("iter_audit_anchors", "$self", "A list of the recorded anchors, in append order.").c_str());
  // Since record_audit_anchor takes previous_hash as given, a caller reads this value first and
  // puts it into the next anchor to keep the link intact. Another append in between makes the
  // value outdated.
  cls.def(
      "last_audit_anchor_hash",
      [](const EngineObject& self) -> py::object {
        auto hash = self.engine->last_audit_anchor_hash();
        if (!hash) return py::none();
        return to_py_str(*hash);
      },
      signature_doc("last_audit_anchor_hash", "$self",
                    "The hash of the last recorded anchor (the next anchor's previous_hash), or None.")
          .c_str());
  cls.def(
      "audit_anchor_count", [](const EngineObject& self) { return self.engine->audit_anchor_count(); },
      signature_doc("audit_anchor_count", "$self", "The number of recorded anchors.").c_str());
  // The result has the same class as a matrix built in Python, so the same properties and
  // renderers apply to it.
  cls.def(
      "export_rbac_matrix", [](const EngineObject& self) { return make_rbac_matrix(self.engine->export_rbac_matrix()); },
      signature_doc("export_rbac_matrix", "$self",
                    "Every role against every action its own envelope names, as an RbacMatrix. The\n"
                    "cells are evaluated without effects: nothing is held or recorded.")
          .c_str());
}

}  // namespace rudivir::python::governance_engine
