#include "arguments.h"

#include <string>

#include "core/debug_text.h"
#include "core/timestamp.h"
#include "toolkit/binding.h"

namespace rudivir::python::metering_args {
namespace {

// The instants the engine's nanosecond clock can hold (years 1677 to 2262); beyond
// them a timestamp would silently land in the wrong billing window.
bool representable(const core::Timestamp& t) {
  constexpr std::int64_t kLimit = 9'223'372'035;  // whole seconds below INT64_MAX ns
  return t.secs > -kLimit && t.secs < kLimit;
}

std::string quoted(std::string_view text) {
  std::string out;
  core::append_debug_str(out, text);
  return out;
}

std::optional<core::Timestamp> parse_isoformat(std::string_view text) {
  if (auto aware = core::parse_rfc3339(text)) return *aware;
  // A naive date-time ("%Y-%m-%dT%H:%M:%S" with an optional fraction) counts as UTC.
  if (text.size() < 19 || text[10] != 'T') return std::nullopt;
  std::string with_zone(text);
  with_zone += 'Z';
  if (auto naive = core::parse_rfc3339(with_zone)) return *naive;
  return std::nullopt;
}

}  // namespace

metering::MeteringGranularity parse_granularity(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "hour") return metering::MeteringGranularity::Hour;
  if (lower == "day") return metering::MeteringGranularity::Day;
  throw_python(PyExc_ValueError, "invalid metering granularity " + quoted(lower) + ": expected 'hour' or 'day'");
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
  if (PyUnicode_Check(object.ptr())) {
    auto parsed = core::parse_rfc3339(extract_str(object));
    if (parsed && !representable(*parsed)) parsed = std::unexpected(core::TimestampError::OutOfRange);
    if (!parsed) {
      throw_python(PyExc_ValueError,
                   "timestamp is not a valid RFC 3339 datetime: " + std::string(core::to_string(parsed.error())));
    }
    return parsed->to_sys();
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
  std::string_view iso = extract_str(text);
  auto parsed = parse_isoformat(iso);
  if (!parsed || !representable(*parsed)) {
    throw_python(PyExc_ValueError, "datetime.isoformat() " + quoted(iso) + " is not a parseable timestamp");
  }
  return parsed->to_sys();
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
    dict["unit"] = row.unit ? py::object(to_py_str(*row.unit)) : py::object(py::none());
    list.append(std::move(dict));
  }
  return list;
}

}  // namespace rudivir::python::metering_args
