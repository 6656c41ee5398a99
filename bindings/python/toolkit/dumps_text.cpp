#include "toolkit/dumps_text.h"

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <iterator>
#include <string_view>
#include <utility>
#include <vector>

#include "core/float_format.h"
#include "core/json.h"
#include "toolkit/fast_method.h"

namespace rudivir::python {
namespace {

// Well inside the JSON reader's nesting limit, so the long road never refuses a text
// this walk wrote.
constexpr int kMaxDepth = 100;

template <class Int>
void append_integer(std::string& out, Int v) {
  char buffer[24];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, v).ptr;
  out.append(buffer, end);
}


bool write_value(PyObject* v, std::string& out, int depth) {
  if (v == Py_None) {
    out += "null";
    return true;
  }
  if (v == Py_True) {
    out += "true";
    return true;
  }
  if (v == Py_False) {
    out += "false";
    return true;
  }
  if (PyUnicode_CheckExact(v)) {
    std::string_view text;
    if (!fast_text(v, text)) return false;
    core::write_json_string(out, text);
    return true;
  }
  if (PyLong_CheckExact(v)) {
    int overflow = 0;
    const long long i = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (overflow == 0) {
      append_integer(out, i);
      return true;
    }
    if (overflow < 0) return false;  // below the signed range: the reader makes it a float
    const unsigned long long u = PyLong_AsUnsignedLongLong(v);
    if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
      PyErr_Clear();  // above the unsigned range
      return false;
    }
    append_integer(out, u);
    return true;
  }
  if (PyFloat_CheckExact(v)) {
    const double d = PyFloat_AS_DOUBLE(v);
    // repr() round-trips exactly and the reader's from_chars reads it back exactly, except
    // for subnormals, which it may read as out of range.
    if (!std::isfinite(d) || (d != 0.0 && std::fabs(d) < DBL_MIN)) return false;
    core::append_json_float(out, d);
    return true;
  }
  if (depth >= kMaxDepth) return false;
  if (PyList_CheckExact(v) || PyTuple_CheckExact(v)) {
    const bool list = PyList_CheckExact(v);
    const Py_ssize_t n = list ? PyList_GET_SIZE(v) : PyTuple_GET_SIZE(v);
    out += '[';
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (i != 0) out += ',';
      if (!write_value(list ? PyList_GET_ITEM(v, i) : PyTuple_GET_ITEM(v, i), out, depth + 1)) return false;
    }
    out += ']';
    return true;
  }
  if (PyDict_CheckExact(v)) {
    // Records' dicts are small: their members are sorted on the stack.
    using Member = std::pair<std::string_view, PyObject*>;
    const auto size = static_cast<std::size_t>(PyDict_GET_SIZE(v));
    Member small[24];
    std::vector<Member> large;
    Member* members = small;
    if (size > std::size(small)) {
      large.resize(size);
      members = large.data();
    }
    std::size_t count = 0;
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* item = nullptr;
    while (PyDict_Next(v, &pos, &key, &item)) {
      std::string_view name;
      if (!fast_text(key, name) || count == size) return false;
      members[count++] = Member(name, item);
    }
    // Distinct str keys have distinct UTF-8 bytes, and byte order is the reader's order.
    std::sort(members, members + count, [](const Member& a, const Member& b) { return a.first < b.first; });
    out += '{';
    for (std::size_t i = 0; i < count; ++i) {
      if (i != 0) out += ',';
      core::write_json_string(out, members[i].first);
      out += ':';
      if (!write_value(members[i].second, out, depth + 1)) return false;
    }
    out += '}';
    return true;
  }
  return false;
}

}  // namespace

bool normalised_json_text(PyObject* value, std::string& out) {
  out.clear();
  out.reserve(2048);  // a typical record's text, written without regrowing
  return write_value(value, out, 0);
}

}  // namespace rudivir::python
