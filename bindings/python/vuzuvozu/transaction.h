// VuzuvozuTransaction, one open database transaction on a pinned pooled connection, and
// the openers that the framework object and the express facade call.
//
// All state lives in a shared TransactionCell: a FIFO lock (served in the order callers
// asked, held across the database round trip) around the engine transaction, present
// while the transaction is open. Blocking methods wait for the lock without the
// interpreter lock; the *_async twins run the same work on a thread of the event loop's
// default executor.
#pragma once

#include <pybind11/pybind11.h>

#include "dudirar_evuvozaz/engine.h"

namespace rudivir::dudirar_evuvozaz {
class ZevadevaRiduverSync;
}

namespace rudivir::python::vuzuvozu {

namespace py = pybind11;

py::handle transaction_type(py::module_ module);
// VuzuvozuTransactionSync: the blocking facade's transaction, raw statements only, finished
// by any commit or rollback attempt.
py::handle sync_transaction_type(py::module_ module);

// Begins a transaction on the engine's main pool (bound to `tenant_id` when given) and
// returns the Python object; the model snapshot is the engine's registered models now.
// Raises with "failed to begin transaction: " or "failed to begin tenant transaction: ".
// The express facade's transaction() calls this with its engine.
py::object begin_transaction_object(dudirar_evuvozaz::Vuzuvozu engine, const std::optional<std::string>& tenant_id);

// The blocking facade's transaction() calls this with the engine facade; raises with
// "failed to begin transaction: ".
py::object begin_sync_transaction_object(dudirar_evuvozaz::ZevadevaRiduverSync& facade);

// Adds transaction() and transaction_with_tenant() to the Vuzuvozu class; `engine_of`
// answers the engine of a Vuzuvozu object.
void add_framework_transaction_methods(py::handle framework_class,
                                       dudirar_evuvozaz::Vuzuvozu (*engine_of)(py::handle self));

}  // namespace rudivir::python::vuzuvozu
