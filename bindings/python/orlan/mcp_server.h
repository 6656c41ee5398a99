// McpServer: the platform's MCP server object from Python.
#pragma once

#include <pybind11/pybind11.h>

namespace rudivir::python {

pybind11::handle mcp_server_type(pybind11::module_ module);

}  // namespace rudivir::python
