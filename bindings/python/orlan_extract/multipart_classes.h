// The Python classes of a parsed multipart/form-data body: UploadFile (one part) and
// Multipart (every part, in the order sent). Neither has a constructor: extractor handlers
// receive them.
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

#include "orlan/multipart.h"

namespace rudivir::python {

// A Multipart object of `parts`; needs the interpreter lock.
pybind11::object make_multipart(std::vector<orlan::UploadFile> parts);

pybind11::handle upload_file_type(pybind11::module_ module);
pybind11::handle multipart_type(pybind11::module_ module);

}  // namespace rudivir::python
