// The two process-wide runtimes of the execution-record classes, and the one way
// their methods wait for a store operation.
//
//   auto id = run_store_call(core_types_runtime(), store->save(checkpoint));
//
// core_types_runtime() serves the in-memory stores, durability_runtime() the SQL
// ones; each has two worker threads, is built on first use (importing the module
// builds neither) and lives until the process ends. run_store_call waits with the
// interpreter lock released and raises a store error as RuntimeError carrying the
// error's own text.
#pragma once

#include <pybind11/pybind11.h>

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>
#include <utility>

#include "async_bridge.h"
#include "core/async/executor_host.h"
#include "toolkit/errors.h"

namespace rudivir::python::durability {

core::async::ThreadPoolHost& core_types_runtime();
core::async::ThreadPoolHost& durability_runtime();

// The display text of a store error (DurabilityError, DlqError, ...).
template <typename E>
std::string store_error_text(const E& error) {
  return error.to_string();
}
inline std::string store_error_text(const std::string& error) { return error; }

// Runs `op` on `host` with the lock released; the value, or RuntimeError.
template <typename T, typename E>
T run_store_call(core::async::ThreadPoolHost& host, boost::asio::awaitable<std::expected<T, E>> op) {
  auto outcome = python::block_on(host, std::move(op));
  if (!outcome) throw_python(PyExc_RuntimeError, outcome.error().message);
  if (!*outcome) throw_python(PyExc_RuntimeError, store_error_text(outcome->error()));
  if constexpr (!std::is_void_v<T>) return std::move(**outcome);
}

}  // namespace rudivir::python::durability
