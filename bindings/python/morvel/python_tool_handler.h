// The engine handler of a tool implemented in Python: it holds the callable, shared by every
// copy of the tool definition, and calls it with the interpreter lock taken for each call.
// The last copy may go on any thread; the reference is then dropped under the lock, at once
// or on the next thread that takes it.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "morvel/tool_def.h"

namespace rudivir::python {

// Needs the interpreter lock (it takes a reference to `callable`). `name` is the tool's, for
// the messages of the Python call pool.
morvel::ToolDef::Handler python_tool_handler(pybind11::handle callable, std::string name);

}  // namespace rudivir::python
