// The store classes over the engine's checkpoint, execution and dead-letter
// stores: the in-memory ones (InMemoryCheckpointStore, InMemoryExecutionStore,
// InMemoryDlq, on the core-types runtime) and the SQL ones (SqliteCheckpointStore,
// PostgresCheckpointStore, PostgresExecutionStore, PostgresDlq, on the durability
// runtime). Every method converts its arguments first, then waits for the store
// with the interpreter lock released; records cross as copies both ways.
//
// The *_of accessors give other areas the engine store inside an instance of any
// of these classes (TypeError naming the argument otherwise).
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <string_view>

#include "stores/checkpoint_store.h"
#include "stores/dead_letter_queue.h"
#include "stores/execution_store.h"

namespace rudivir::python::durability {

pybind11::handle in_memory_checkpoint_store_type(pybind11::module_ module);
pybind11::handle in_memory_execution_store_type(pybind11::module_ module);
pybind11::handle in_memory_dlq_type(pybind11::module_ module);
pybind11::handle sqlite_checkpoint_store_type(pybind11::module_ module);
pybind11::handle postgres_checkpoint_store_type(pybind11::module_ module);
pybind11::handle postgres_execution_store_type(pybind11::module_ module);
pybind11::handle postgres_dlq_type(pybind11::module_ module);

std::shared_ptr<stores::CheckpointStore> checkpoint_store_of(pybind11::handle object, std::string_view name);
std::shared_ptr<stores::ExecutionStore> execution_store_of(pybind11::handle object, std::string_view name);
std::shared_ptr<stores::DeadLetterQueue> dead_letter_queue_of(pybind11::handle object, std::string_view name);

}  // namespace rudivir::python::durability
