// The knowledge ledger from Python: QorvInMemoryLedger (an append-only, hash-linked
// ledger whose chain Python can verify and export) and LedgerIntegrity, the verdict of a
// hash-chain walk. A walk over nothing is "not_determined" and falsy, so
// `if ledger.verify_integrity():` fails closed; a broken chain raises instead.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>

namespace rudivir::python {

pybind11::handle qorv_in_memory_ledger_type(pybind11::module_ module);
pybind11::handle ledger_integrity_type(pybind11::module_ module);

// A new verdict: verified over `entries_checked` entries, or not determined when none.
pybind11::object make_ledger_integrity(std::optional<std::uint64_t> entries_checked);

}  // namespace rudivir::python
