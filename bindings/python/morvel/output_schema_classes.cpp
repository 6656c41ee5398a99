// OutputSchema, ResponseSchema and ResponseFormat: the JSON schemas an application expects
// a model's answer to satisfy, with the strict conversion of Python data into JSON values.
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "agent_area.h"
#include "core/float_format.h"
#include "core/json.h"
#include "toolkit/convert.h"
#include "utf8/utf8.h"

namespace rudivir::python::agent_area {

namespace {

// Holds JSON schemas for model answers and converts between them and Python data. Python input
// passes through one recursive converter, which raises for anything JSON cannot express;
// `from_json` parses text instead. A stored schema can then check data, be rendered as a prompt
// hint, or be copied into a response format. The classes share no mutable state: each object owns
// its schema, and making a format from a named schema leaves the source intact.
struct OutputSchemaObject {
  core::Value schema;
};
// Python code gets one through `from_schema`, as no constructor is defined for it.
struct ResponseSchemaObject {
  std::string name;
  core::Value schema;
};
struct ResponseFormatObject {
  // Selects between the two forms. While it is true, the name, schema and strict flag below keep
  // their defaults and carry no meaning; both schema factories set it to false.
  bool json_object = true;
  std::string name;
  core::Value schema;
  bool strict = false;
};

ClassType output_schema_class{"OutputSchema"};
ClassType response_schema_class{"ResponseSchema"};
ClassType response_format_class{"ResponseFormat"};

// Recursion is bounded by the interpreter's limit, so self-containing data raises
// RecursionError instead of overflowing the stack.
class RecursionGuard {
 public:
  RecursionGuard() {
    // If the limit is hit, the constructor throws and the destructor does not run, so each leave
    // call pairs with an enter call that succeeded.
    if (Py_EnterRecursiveCall(" while converting to a JSON value") != 0) throw py::error_already_set();
  }
  ~RecursionGuard() { Py_LeaveRecursiveCall(); }
  // A copy would make the destructor run twice for one entry and upset the interpreter's depth
  // count.
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
};

// Meant for non-finite values only: whatever is not NaN is reported as an infinity with its sign.
std::string float_message(double value) {
  if (std::isnan(value)) return "NaN";
  return value < 0 ? "-inf" : "inf";
}

// Tests types in order and returns at the first match. The checks accept subclasses too, so an int
// or dict subclass is converted like its base. Types not listed, such as tuples, sets and bytes,
// reach the TypeError at the end. Needs the interpreter lock.
core::Value convert(py::handle object) {
  PyObject* o = object.ptr();
  if (o == Py_None) return core::Value();
  // Must come before the integer test: bool is a subclass of int in Python, so True would
  // otherwise become 1.
  if (PyBool_Check(o)) return core::Value(o == Py_True);
  if (PyLong_Check(o)) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    // Zero means that the number fits in 64 signed bits. Since -1 is both a valid value and the
    // error marker, the pending exception has to be checked to tell them apart.
    if (overflow == 0) {
      if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
      return core::Value(static_cast<std::int64_t>(v));
    }
    // Integers outside the 64-bit range become doubles and may lose digits: 2**63 + 1 is stored as
    // 9223372036854775808.0. One too large even for a double, such as 10**400, raises
    // OverflowError.
    const double d = PyLong_AsDouble(o);
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return core::Value(d);
  }
  if (PyFloat_Check(o)) {
    const double d = PyFloat_AsDouble(o);
    // JSON has no notation for NaN or the infinities, so they are refused here and cannot end up
    // inside a stored schema.
    if (!std::isfinite(d)) {
      throw_python(PyExc_ValueError, "float value " + float_message(d) + " cannot be represented in JSON");
    }
    return core::Value(d);
  }
  if (PyUnicode_Check(o)) return core::Value(extract_str(object));
  if (PyList_Check(o)) {
    // Only containers take a guard, since only they recurse. A list that contains itself descends
    // until the limit raises.
    RecursionGuard guard;
    core::ValueArray items;
    // The size is read again on every pass and the item is held by its own reference while it is
    // converted, because the list itself only lends it.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i) {
      items.push_back(convert(py::reinterpret_borrow<py::object>(PyList_GET_ITEM(o, i))));
    }
    return core::Value(std::move(items));
  }
  if (PyDict_Check(o)) {
    RecursionGuard guard;
    core::ValueMap map;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    // PyDict_Next requires the position to start at zero and treats it as its own cursor, not as
    // an index to compute with. Entries arrive in the dict's insertion order.
    Py_ssize_t pos = 0;
    while (PyDict_Next(o, &pos, &key, &value)) {
      // Keys are not turned into text: {1: "a"} raises TypeError instead of becoming {"1": "a"}.
      if (!PyUnicode_Check(key)) throw_python(PyExc_TypeError, "dict keys must be strings");
      // PyDict_Next lends its pointers, so the value is kept alive by a reference of its own
      // during the nested conversion.
      auto held = py::reinterpret_borrow<py::object>(value);
      map.insert(extract_str(key), convert(held));
    }
    return core::Value(std::move(map));
  }
  throw_python(PyExc_TypeError, "cannot convert " + type_name(object) + " to JSON value");
}

std::string text_of(std::string_view name, py::handle value) {
  return argument(name, [&] { return extract_string(value); });
}

void define_output_schema(py::class_<OutputSchemaObject>& cls) {
  cls.def(py::init([](py::handle schema) { return OutputSchemaObject{py_to_json_strict(schema)}; }), py::arg("schema"));
  cls.def_static(
      "from_json",
      [](py::handle json_str) {
        const std::string text = text_of("json_str", json_str);
        auto parsed = core::read_json_value(text);
        // Malformed text becomes a ValueError carrying the parser's message, and no object is
        // created.
        if (!parsed) throw_python(PyExc_ValueError, "invalid JSON schema: " + parsed.error().to_string());
        (void)output_schema_class.get();
        return py::cast(OutputSchemaObject{std::move(*parsed)});
      },
      py::arg("json_str"), signature_doc("from_json", "json_str", "Creates an OutputSchema from a JSON string.").c_str());
  cls.def(
      "validate",
      [](OutputSchemaObject& self, py::handle data) {
        // The data is converted first, so a NaN or an unsupported type raises its conversion error
        // before the schema is consulted.
        const core::Value value = py_to_json_strict(data);
        std::vector<morvel::SchemaViolation> errors;
        // Violations are collected rather than thrown one by one, which lets a single exception
        // list them all. The method therefore returns True or raises; it does not return False.
        morvel::validate_json_schema(value, self.schema, "", errors);
        if (!errors.empty()) throw_python(PyExc_ValueError, "schema validation failed: " + morvel::join_violations(errors));
        return true;
      },
      py::arg("data"),
      signature_doc("validate", "$self, data",
                    "Validates a Python dict against this schema.\n\n"
                    "Returns True, or raises ValueError listing every violation.")
          .c_str());
  cls.def(
      "to_dict", [](OutputSchemaObject& self) { return json_to_py(self.schema); },
      signature_doc("to_dict", "$self", "Returns the schema as a Python dict.").c_str());
  cls.def("__repr__", [](OutputSchemaObject& self) {
    std::string text = core::to_json(self.schema);
    // Cuts long schemas to at most 60 bytes without splitting a UTF-8 character. The loop steps
    // back while the first dropped byte is a continuation byte: if a three-byte character fills
    // bytes 59 to 61, the cut moves from 60 to 59 and the whole character goes. The limit does not
    // count the dots.
    if (text.size() > 60) {
      std::size_t cut = 60;
      while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
      text.resize(cut);
      text += "...";
    }
    return to_py_str("OutputSchema(" + text + ")");
  });
}

// Shared by every method that returns a format. The struct is moved into a new Python object,
// which then owns it.
py::object make_format(ResponseFormatObject format) {
  (void)response_format_class.get();
  return py::cast(std::move(format));
}

void define_response_schema(py::class_<ResponseSchemaObject>& cls) {
  cls.def_static(
      "from_schema",
      [](py::handle name, py::handle schema) {
        std::string text = text_of("name", name);
        core::Value value = py_to_json_strict(schema);
        (void)response_schema_class.get();
        return py::cast(ResponseSchemaObject{std::move(text), std::move(value)});
      },
      py::arg("name"), py::arg("schema"),
      signature_doc("from_schema", "name, schema", "Creates a ResponseSchema from a pre-built JSON schema dict.").c_str());
  cls.def(
      "into_response_format",
      [](ResponseSchemaObject& self, py::handle strict) {
        const bool flag = argument("strict", [&] { return extract_bool(strict); });
        // The name and schema are copied, so one ResponseSchema can produce several formats, for
        // example a strict and a loose one.
        return make_format(ResponseFormatObject{false, self.name, self.schema, flag});
      },
      py::arg_v("strict", py::bool_(false), "False"),
      signature_doc("into_response_format", "$self, strict=False",
                    "Converts to a ResponseFormat for use in LLM requests.")
          .c_str());
  cls.def(
      "system_prompt_hint", [](ResponseSchemaObject& self) { return to_py_str(morvel::system_prompt_hint(self.schema)); },
      signature_doc("system_prompt_hint", "$self",
                    "Returns a system prompt hint embedding the schema for providers that\n"
                    "do not support native structured output.")
          .c_str());
  cls.def("__repr__", [](ResponseSchemaObject& self) { return to_py_str("ResponseSchema(name=" + self.name + ")"); });
}

void define_response_format(py::class_<ResponseFormatObject>& cls) {
  // A default-constructed struct already describes this form, because `json_object` starts as
  // true.
  cls.def_static(
      "json_object", [] { return make_format(ResponseFormatObject{}); },
      signature_doc("json_object", "", "Creates a loose JSON output format (provider validates syntax only).").c_str());
  cls.def_static(
      "json_schema",
      [](py::handle name, py::handle schema, py::handle strict) {
        std::string text = text_of("name", name);
        // Arguments are converted in the order name, strict, schema. If both the flag and the
        // schema are bad, the error is about the flag.
        const bool flag = argument("strict", [&] { return extract_bool(strict); });
        core::Value value = py_to_json_strict(schema);
        return make_format(ResponseFormatObject{false, std::move(text), std::move(value), flag});
      },
      py::arg("name"), py::arg("schema"), py::arg_v("strict", py::bool_(false), "False"),
      signature_doc("json_schema", "name, schema, strict=False", "Creates a JSON Schema output format.").c_str());
  cls.def("__repr__", [](ResponseFormatObject& self) {
    if (self.json_object) return to_py_str("ResponseFormat.json_object()");
    // The flag is printed in lower case, as in ResponseFormat.json_schema(name=Person,
    // strict=false), not in Python's spelling.
    return to_py_str("ResponseFormat.json_schema(name=" + self.name + ", strict=" + (self.strict ? "true" : "false") + ")");
  });
}

constexpr const char* kOutputSchemaDoc =
    "A JSON schema for validating structured LLM output.\n"
    "\n"
    "The checks cover \"type\", \"required\", \"properties\" and \"items\".\n"
    "\n"
    "Example:\n"
    "    schema = OutputSchema({\"type\": \"object\", \"required\": [\"name\"],\n"
    "                           \"properties\": {\"name\": {\"type\": \"string\"}}})\n"
    "    schema.validate({\"name\": \"Ada\"})  # True";

constexpr const char* kResponseSchemaDoc =
    "A named JSON Schema for structured LLM output.\n"
    "\n"
    "Example:\n"
    "    person = ResponseSchema.from_schema(\"Person\", {\"type\": \"object\", \"required\": [\"name\"],\n"
    "                                                  \"properties\": {\"name\": {\"type\": \"string\"}}})\n"
    "    fmt = person.into_response_format(strict=True)";

constexpr const char* kResponseFormatDoc =
    "Response format specification for structured LLM output.\n"
    "\n"
    "Example:\n"
    "    ResponseFormat.json_object()\n"
    "    ResponseFormat.json_schema(\"Person\", {\"type\": \"object\", \"required\": [\"name\"],\n"
    "                                          \"properties\": {\"name\": {\"type\": \"string\"}}})";

}  // namespace

// Gives code outside this file access to the converter, which is local to it.
core::Value py_to_json_strict(py::handle object) { return convert(object); }

py::object json_to_py(const core::Value& value) { return json_value_to_py(value); }

// Lets callers accept either an OutputSchema or plain Python data. The first yields a copy of its
// stored schema, so later use does not depend on the Python object; the second is converted and
// raises the converter's errors.
core::Value schema_argument(py::handle schema) {
  if (py::isinstance(schema, output_schema_class.get())) return schema.cast<OutputSchemaObject&>().schema;
  return py_to_json_strict(schema);
}

py::handle output_schema_type(py::module_ module) {
  return agent_class_type<OutputSchemaObject>(output_schema_class, module,
                                                           signature_doc("OutputSchema", "schema", kOutputSchemaDoc),
                                                           define_output_schema);
}

// This class and ResponseFormat pass their documentation without a constructor signature, as they
// are built through static methods.
py::handle response_schema_type(py::module_ module) {
  return agent_class_type<ResponseSchemaObject>(response_schema_class, module, kResponseSchemaDoc,
                                                             define_response_schema, false);
}

py::handle response_format_type(py::module_ module) {
  return agent_class_type<ResponseFormatObject>(response_format_class, module, kResponseFormatDoc,
                                                             define_response_format, false);
}

}  // namespace rudivir::python::agent_area
