// Docstrings with text signatures. CPython reads a signature from a docstring of
// the form "name(sig)\n--\n\n<doc>", which makes inspect.signature work for
// functions, methods and (through __init__ or the class docstring) classes.
// pybind11's own generated signatures are switched off while a binding area
// registers, so the docstrings are exactly these texts.
//
//   DocOptions options;  // at the top of a registration function
//   cls.def("__init__", ..., signature_doc("__init__", "self, registry=None", "Creates ...").c_str());
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

namespace rudivir::python {

// "name(sig)\n--\n\n" followed by `doc`. pybind11 copies docstrings when it
// builds functions and types, so the result may be a temporary's .c_str().
std::string signature_doc(std::string_view name, std::string_view signature, std::string_view doc = {});

// Scoped pybind11 options for a registration function: no generated signatures,
// user docstrings kept.
class DocOptions {
 public:
  DocOptions() {
    options_.disable_function_signatures();
    options_.enable_user_defined_docstrings();
  }

 private:
  pybind11::options options_;
};

}  // namespace rudivir::python
