// Extractor handlers: the registration-time analysis of a Python callable's parameters and
// the platform handler that fills them from each request, calls the callable (awaiting a
// returned coroutine) and turns the result or the raised exception into a response.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <string_view>

namespace rudivir::python {

// The marker kind a stringized annotation names: 0 Headers, 1 Bytes, 2 State, 3 Request,
// 4 Multipart, 5 Path, 6 Query, 7 TypedHeader, or 255 for none.
int classify_annotation_text(std::string_view text);

// TypeError "async lifespan <kind> callback is not supported ..." for a coroutine function.
void check_sync_lifespan_callback(pybind11::handle callback, std::string_view kind);

}  // namespace rudivir::python
