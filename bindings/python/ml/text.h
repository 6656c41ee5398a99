// The text feature classes of rudivir.ml (CountVectorizer, HashingVectorizer,
// TfidfTransformer, TfidfVectorizer), added by name from the ML registration table.
#pragma once

#include <pybind11/pybind11.h>

namespace rudivir::python::ml_area {

// Adds the text class `name`; a name of no text class adds nothing.
void add_text_class(pybind11::module_& module, const char* name);

}  // namespace rudivir::python::ml_area
