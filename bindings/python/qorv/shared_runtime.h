// The one thread pool the trust classes wait on (stores, ledger, hold queue, timestamp
// exchange, evidence tracker), made on first use and kept for the life of the process.
#pragma once

#include <expected>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "async_bridge.h"
#include "qorv/qorv_error.h"
#include "toolkit/binding.h"
#include "trust_errors.h"

namespace rudivir::python {

// RuntimeError when the pool cannot be built; a failed build is not kept, so a later
// call tries again.
core::async::ThreadPoolHost& qorv_shared_runtime();

// Runs `op` on the shared runtime with the interpreter lock released. A bridge failure
// raises RuntimeError; an engine error goes to `raise` (the typed mapping by default).
template <typename T, typename Raise = void (*)(const qorv::QorvError&)>
T run_qorv_call(boost::asio::awaitable<std::expected<T, qorv::QorvError>> op, Raise raise = &raise_qorv_error) {
  auto outcome = python::block_on(qorv_shared_runtime(), std::move(op));
  if (!outcome) throw_python(PyExc_RuntimeError, outcome.error().message);
  if (!*outcome) raise(outcome->error());
  if constexpr (!std::is_void_v<T>) return std::move(**outcome);
}

// run_qorv_call for engine work that keeps to its own executor (an evidence record: sign,
// lock, store in memory): on a plain thread it is driven right here, without handing it
// to the pool and waking this thread again.
template <typename T, typename Raise = void (*)(const qorv::QorvError&)>
T drive_qorv_call(boost::asio::awaitable<std::expected<T, qorv::QorvError>> op, Raise raise = &raise_qorv_error) {
  core::async::ThreadPoolHost& host = qorv_shared_runtime();
  std::expected<std::expected<T, qorv::QorvError>, BridgeError> outcome;
  {
    GilRelease release;
    outcome = bridge_drive_here(host, std::move(op));
  }
  if (!outcome) throw_python(PyExc_RuntimeError, outcome.error().message);
  if (!*outcome) raise(outcome->error());
  if constexpr (!std::is_void_v<T>) return std::move(**outcome);
}

}  // namespace rudivir::python
