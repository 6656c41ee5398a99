// The instance of the Python class Runtime: the engine runtime, the thread pool its
// runs are driven on, and the borrow flag. In a header so that the test-hooks module
// can attach engine services (a failing execution store) to a Runtime made in Python.
#pragma once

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

}  // namespace rudivir::python
