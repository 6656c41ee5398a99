// The one header every binding file includes: pybind11, the interpreter-lock
// helpers, strict argument extraction, borrow flags, docstrings with text
// signatures, exception types, the cached Python modules, value conversion and
// repr helpers. Binding files only convert and forward; engine logic stays in
// the engine libraries.
#pragma once

#include <pybind11/pybind11.h>

#include "toolkit/borrow.h"
#include "toolkit/convert.h"
#include "toolkit/dict_walk.h"
#include "toolkit/docs.h"
#include "toolkit/errors.h"
#include "toolkit/extract.h"
#include "toolkit/gil.h"
#include "toolkit/module_add.h"
#include "toolkit/modules.h"
#include "toolkit/panic.h"
#include "toolkit/plain_json.h"
#include "toolkit/repr.h"

namespace rudivir::python {
namespace py = pybind11;
}  // namespace rudivir::python
