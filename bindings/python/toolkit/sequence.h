// Sequence arguments: any Python sequence but a str, item by item. A str (a
// sequence of its characters, never what a caller means) is refused with TypeError "Can't extract
// `str` to `Vec`", a non-sequence (set, dict, generator, None) with TypeError
// "'<type>' object is not an instance of 'Sequence'".
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace rudivir::python {

// The items of a sequence argument, in iteration order.
std::vector<pybind11::object> sequence_items(pybind11::handle sequence);

// A sequence whose items are all str (or subclasses); any other item raises
// TypeError "'<type>' object is not an instance of 'str'".
std::vector<std::string> extract_str_sequence(pybind11::handle sequence);

// Bytes from a bytes or bytearray object, or from a sequence of integers 0 to 255 (an
// item out of range raises the integer conversion's OverflowError); a str is refused
// as above.
std::string extract_byte_sequence(pybind11::handle sequence);

}  // namespace rudivir::python
