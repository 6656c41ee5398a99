// DelegateAuditChainRecord (one entry of a delegate audit chain), DelegateAuditChain (the
// append-only, hash-chained audit chain itself) and DelegateLifecycle (whose moves are
// appended to a chain it shares), with the area's shared runtime that their engine
// calls wait on.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "core/async/executor_host.h"
#include "delegate/audit_chain.h"

namespace rudivir::python::delegate_area {

pybind11::handle delegate_audit_chain_record_type(pybind11::module_ module);
pybind11::handle delegate_audit_chain_type(pybind11::module_ module);
// DelegateLifecycle: one delegate's linear lifecycle, every accepted move attested on a
// DelegateAuditChain before it takes effect.
pybind11::handle delegate_lifecycle_type(pybind11::module_ module);

// A new DelegateAuditChainRecord holding `record`.
pybind11::object make_audit_chain_record(delegate::AuditChainRecord record);
// The engine held by a DelegateAuditChain argument (TypeError naming `parameter`).
std::shared_ptr<delegate::AuditChainEngine> audit_chain_engine_of(pybind11::handle object, const char* parameter);

// The area's pool, made on first use and kept for the process; RuntimeError when it
// cannot be made (a later call tries again).
core::async::ThreadPoolHost& delegate_shared_runtime();

}  // namespace rudivir::python::delegate_area
