// The instance of the Python class Runtime: the engine runtime, the thread pool its
// runs are driven on, and the borrow flag. In a header so that the test-hooks module
// can attach engine services (a failing execution store) to a Runtime made in Python.
#pragma once

#include <expected>
#include <memory>

#include "async_bridge.h"
#include "runtime/runtime.h"
#include "toolkit/borrow.h"

namespace rudivir::python {

struct RuntimeObject {
  std::shared_ptr<runtime::Runtime> engine;
  GuardedRuntime host;
  BorrowFlag borrow;
};

// Runtime::execute's run of `workflow`, waited for with the interpreter lock released: taken
// right here when it never has to wait (Runtime::try_execute_here), else driven on this thread
// (bridge_drive_here), or on the pool when the engine has an event bus (its subscribers'
// handlers start on the publisher's executor and must not wait for the run).
std::expected<std::expected<runtime::ExecutionResult, runtime::RuntimeError>, BridgeError> drive_execute(
    const std::shared_ptr<runtime::Runtime>& engine, core::async::ThreadPoolHost& host, core::WorkflowHandle workflow,
    core::ValueMap inputs);

}  // namespace rudivir::python
