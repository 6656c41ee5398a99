// The engine's normalised JSON text of a plain Python value, written straight from the
// objects: what core::JsonText::parse(json.dumps(value)).text() gives, without building
// json.dumps' text and reading it back.
//
// Only values whose text is certain are written: None, True, False, exact str, exact int
// within the 64-bit ranges, finite normal exact float, and exact list, tuple and dict
// (str keys only) up to a modest depth. For anything else (subclasses, other key types,
// big ints, NaN, subnormals, lone surrogates, deep nesting) it returns false with `out`
// in an unspecified state and no Python error set: the caller then takes json.dumps and
// the JSON reader, which give the exact result or error.
//
//   std::string text;
//   if (normalised_json_text(data, text)) use(core::JsonText::from_normalised(std::move(text)));
//
// Needs the interpreter lock; runs no Python code.
#pragma once

#include <Python.h>

#include <string>

namespace rudivir::python {

bool normalised_json_text(PyObject* value, std::string& out);

}  // namespace rudivir::python
