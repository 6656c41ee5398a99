// The trust protocol's persistence back-ends from Python: QorvMemoryStore,
// QorvFilesystemStore (age-encrypted key files under an owner-only directory) and
// QorvSqlxStore (SQLite or PostgreSQL).
#pragma once

#include <pybind11/pybind11.h>

namespace rudivir::python {

pybind11::handle qorv_memory_store_type(pybind11::module_ module);
pybind11::handle qorv_filesystem_store_type(pybind11::module_ module);
pybind11::handle qorv_sqlx_store_type(pybind11::module_ module);

}  // namespace rudivir::python
