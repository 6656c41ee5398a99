/*
 * Converts the Python arguments of the metering classes into engine values, and roll-up rows back
 * into dicts. A timestamp takes one of two routes: a str is parsed directly, any other object is
 * asked for its isoformat() text, which has a parser of its own. Metadata takes two calls,
 * check_metadata_argument for the type and metadata_argument for the contents, and the second
 * relies on the first having passed.
 */
#include "arguments.h"

#include <string>

#include "core/debug_text.h"
#include "core/timestamp.h"
#include "toolkit/binding.h"

namespace rudivir::python::metering_args {
namespace {

std::string quoted(std::string_view text) {
  std::string out;
  core::append_debug_str(out, text);
  return out;
}

}  // namespace

metering::MeteringGranularity parse_granularity(std::string_view name) {
  auto granularity = metering::parse_granularity(name);
  if (!granularity) throw_python(PyExc_ValueError, granularity.error());
  return *granularity;
}

metering::MeteringGranularity granularity_argument(py::handle object) {
  return parse_granularity(argument("granularity", [&] { return extract_str(object); }));
}

metering::MeteringGranularity optional_granularity_argument(py::handle object,
                                                            metering::MeteringGranularity fallback) {
  if (object.is_none()) return fallback;
  return granularity_argument(object);
}

metering::Timestamp timestamp_argument(py::handle object) {
  // Has to come first: a str has no isoformat() and would end in the error meant for unsupported
  // objects.
  if (PyUnicode_Check(object.ptr())) {
    auto parsed = metering::parse_billing_timestamp(extract_str(object));
    if (!parsed) {
      throw_python(PyExc_ValueError,
                   "timestamp is not a valid RFC 3339 datetime: " + std::string(core::to_string(parsed.error())));
    }
    return *parsed;
  }
  py::object text;
  try {
    text = object.attr("isoformat")();
  } catch (py::error_already_set&) {
    // The object's own error is replaced by the one that says what is accepted.
    throw_python(PyExc_ValueError, "timestamp must be a datetime or an RFC 3339 string");
  }
  if (!PyUnicode_Check(text.ptr())) {
    throw_python(PyExc_ValueError,
                 "timestamp.isoformat() did not return a string; pass a datetime or an RFC 3339 str");
  }
  // A view into `text`, which therefore has to outlive both the parse and the error message.
  std::string_view iso = extract_str(text);
  auto parsed = metering::parse_billing_isoformat(iso);
  if (!parsed) {
    throw_python(PyExc_ValueError, "datetime.isoformat() " + quoted(iso) + " is not a parseable timestamp");
  }
  return *parsed;
}

void check_metadata_argument(py::handle object) {
  if (object.is_none()) return;
  argument("metadata", [&] {
    if (!PyDict_Check(object.ptr())) throw_not_instance(object, "dict");
  });
}

std::map<std::string, std::string> metadata_argument(py::handle object) {
  std::map<std::string, std::string> metadata;
  if (object.is_none()) return metadata;
  walk_dict(object.ptr(), [&](PyObject* key, PyObject* value) {
    if (!PyUnicode_Check(key)) throw_python(PyExc_ValueError, "metering metadata keys must be strings");
    std::string_view k = extract_str(key);
    if (!PyUnicode_Check(value)) {
      throw_python(PyExc_ValueError, "metering metadata value for key " + quoted(k) + " must be a string");
    }
    // Key and value are copied because the views belong to the Python strings. The map sorts by
    // key, so {"b": "1", "a": "2"} and {"a": "2", "b": "1"} give the same result.
    metadata.insert_or_assign(std::string(k), std::string(extract_str(value)));
  });
  return metadata;
}

py::list rows_to_py(std::span<const metering::MeterTotal> rows) {
  py::list list;
  for (const metering::MeterTotal& row : rows) {
    py::dict dict;
    dict["meter"] = to_py_str(row.meter);
    dict["quantity"] = py::int_(row.quantity);
    // Both branches are wrapped in py::object because the conditional operator needs one common
    // type.
    dict["unit"] = row.unit ? py::object(to_py_str(*row.unit)) : py::object(py::none());
    list.append(std::move(dict));
  }
  return list;
}

}  // namespace rudivir::python::metering_args
