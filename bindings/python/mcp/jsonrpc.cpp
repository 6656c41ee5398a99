// The JSON-RPC 2.0 record classes: JsonRpcId, JsonRpcError, JsonRpcRequest and
// JsonRpcResponse. Each wraps one engine record; JSON values cross as text (json.dumps /
// json.loads on this side, the engine's exact JSON text on the other), so integers keep
// their value over both 64-bit ranges and 1 never equals 1.0.
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/debug_text.h"
#include "crypto/siphash.h"
#include "mcp/jsonrpc.h"
#include "mcp/protocol/jsonrpc.h"
#include "mcp/shared.h"
#include "toolkit/binding.h"

namespace rudivir::python {
namespace {

using mcp::JsonRpcError;
using mcp::JsonRpcId;
using mcp::JsonRpcRequest;
using mcp::JsonRpcResponse;

// Exposes four JSON-RPC records to Python through pybind11. Each wrapper struct owns its engine
// record by value, and the bound lambdas work on that record. Python arguments pass through the
// conversion helpers, which raise or yield an engine value, before a record is built; getters
// convert back and hand out copies. Each class is built by its own *_type function inside a class
// slot, and the module function at the end runs all four, which must happen before a getter can
// return a nested id or error object.
struct IdObject {
  JsonRpcId id;
};
struct ErrorObject {
  JsonRpcError error;
};
struct RequestObject {
  JsonRpcRequest request;
};
struct ResponseObject {
  JsonRpcResponse response;
};

ClassType id_class{"JsonRpcId"};
ClassType error_class{"JsonRpcError"};
ClassType request_class{"JsonRpcRequest"};
ClassType response_class{"JsonRpcResponse"};

// Turns an engine parse result into a value or a Python ValueError. The expected is taken by value
// so that the record can be moved out of it. The dereference relies on throw_python leaving the
// function, since an expected that holds an error has no value to move.
template <class T>
T read_or_raise(std::expected<T, core::JsonError> read) {
  if (!read) throw_python(PyExc_ValueError, "deserialization failed: " + read.error().to_string());
  return std::move(*read);
}

// The name given here should be the Python parameter name, because it is what ties a failed
// extraction to its argument.
std::string text_arg(const char* name, py::handle value) {
  return argument(name, [&] { return extract_string(value); });
}

// An integer (anything with __index__, bool included) within the signed 64-bit range, or
// a str; nothing otherwise.
std::optional<JsonRpcId> id_of(py::handle value) {
  // A float has no __index__, so 1.0 fails this test and ends as nullopt, while True passes and
  // becomes the number 1.
  if (PyIndex_Check(value.ptr())) {
    // Returns a new reference, or null with the Python exception set when the object's own
    // __index__ raises. That exception is passed on as it is.
    PyObject* index = PyNumber_Index(value.ptr());
    if (index == nullptr) throw_current();
    int overflow = 0;
    // For a value outside the range this returns -1 and sets overflow to 1 or -1 without raising:
    // 2**63 - 1 converts, 2**63 sets overflow to 1.
    const long long n = PyLong_AsLongLongAndOverflow(index, &overflow);
    // Released before the checks below, so that none of the exits leaks the reference; n no longer
    // depends on it.
    Py_DECREF(index);
    // -1 is both a legal id and the error marker, so only a pending exception makes it a failure.
    if (n == -1 && PyErr_Occurred()) throw_current();
    // Reported as nothing rather than as an exception, so the caller raises its own ValueError for
    // an out-of-range integer, just as for a wrong type.
    if (overflow != 0) return std::nullopt;
    return JsonRpcId::number(n);
  }
  // No numeric parsing takes place: the str "7" becomes a string id, distinct from the number 7.
  if (PyUnicode_Check(value.ptr())) return JsonRpcId::string(extract_string(value));
  return std::nullopt;
}

// The id argument of a request or response: None is no id, a JsonRpcId is copied.
std::optional<JsonRpcId> id_arg(py::handle value) {
  // None has to be caught before id_of, which would also give nullopt for it. In this function
  // nullopt means "no id"; from id_of it means "not usable as an id" and leads to the ValueError
  // below.
  if (value.is_none()) return std::nullopt;
  if (py::isinstance<IdObject>(value)) return value.cast<const IdObject&>().id;
  auto id = id_of(value);
  if (!id) throw_python(PyExc_ValueError, "id must be int, str, or JsonRpcId");
  return id;
}

// None (or omitted) is absent; anything else is a JSON value.
std::optional<core::JsonText> optional_json_arg(py::handle value, std::string_view prefix) {
  if (value.is_none()) return std::nullopt;
  return py_to_json_text(value, prefix);
}

// Absent JSON and a present JSON null both come out as None, so the Python value alone does not
// tell them apart.
py::object optional_json_to_py(const std::optional<core::JsonText>& json) {
  if (!json) return py::none();
  return json_text_to_py(*json);
}

// Text of an optional id for the request and response reprs: no id gives None, the number 7 gives
// Some(Number(7)).
std::string id_form(const std::optional<JsonRpcId>& id) {
  if (!id) return "None";
  if (id->is_number()) return "Some(Number(" + std::to_string(id->as_number()) + "))";
  std::string out = "Some(String(";
  core::append_debug_str(out, id->as_string());
  out += "))";
  return out;
}

// The leading tag, 0 for numbers and 1 for strings, keeps the two kinds apart. Number 1 is encoded
// as eight zero bytes, then 01 and seven zero bytes; string "a" as 01, seven zero bytes, 61 and
// FF.
std::int64_t id_hash(const JsonRpcId& id) {
  // SipHash-1-3 under the zero key over a tagged encoding: stable across processes and
  // independent of the interpreter's string-hash randomisation.
  std::string bytes;
  // Writes the low byte first by shifting, so the bytes do not depend on the host's byte order:
  // 258 becomes 02 01 followed by six zero bytes.
  auto put_u64 = [&](std::uint64_t v) {
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  if (id.is_number()) {
    put_u64(0);
    // The cast wraps modulo 2^64, so negative ids are encoded without loss: -1 becomes eight FF
    // bytes.
    put_u64(static_cast<std::uint64_t>(id.as_number()));
  } else {
    put_u64(1);
    bytes.append(id.as_string());
    // Marks the end of the text with a byte that valid UTF-8 never contains.
    bytes.push_back(static_cast<char>(0xFF));
  }
  const crypto::SipHashKey zero{};
  std::int64_t h = static_cast<std::int64_t>(crypto::siphash13(zero, std::string_view(bytes)));
  // CPython reserves -1 as the error result of a hash function, so that value is moved to -2. An
  // id that truly hashes to -2 merely collides with it, and equality still separates the two.
  return h == -1 ? -2 : h;
}


// py::cast finds the Python type through pybind11's registry and raises if IdObject is not
// registered yet, so id_type must have run before any id getter is used. The same holds for
// error_into_py and error_type.
py::object id_into_py(JsonRpcId id) { return py::cast(IdObject{std::move(id)}); }
py::object error_into_py(JsonRpcError error) { return py::cast(ErrorObject{std::move(error)}); }

py::handle id_type(py::module_ module) {
  return id_class.get_or_create([&] {
    DocOptions options;
    // The docstring is a temporary that lives until the end of this statement; pybind11 copies the
    // text while it creates the type, so passing c_str() is enough. The method definitions below
    // rely on the same copying.
    py::class_<IdObject> cls(module, "JsonRpcId",
                             signature_doc("JsonRpcId", "value", "A JSON-RPC request id: an integer or a string.").c_str());
    cls.def(py::init([](py::handle value) {
              // Uses id_of, not id_arg, so None and an existing JsonRpcId are both refused here,
              // although a request or response accepts them as its id.
              auto id = id_of(value);
              if (!id) throw_python(PyExc_ValueError, "id must be int or str");
              return std::make_unique<IdObject>(IdObject{std::move(*id)});
            }),
            py::arg("value"));
    // Together with string() below, this lets the caller fix the kind of id instead of having it
    // chosen from the argument's type.
    cls.def_static(
        "number", [](py::handle n) { return IdObject{JsonRpcId::number(argument("n", [&] { return extract_i64(n); }))}; },
        py::arg("n"), signature_doc("number", "n", "A number id.").c_str());
    cls.def_static(
        "string", [](py::handle s) { return IdObject{JsonRpcId::string(text_arg("s", s))}; }, py::arg("s"),
        signature_doc("string", "s", "A string id.").c_str());
    cls.def_static(
        "from_json",
        [](py::handle json_str) { return IdObject{read_or_raise(JsonRpcId::from_json(text_arg("json_str", json_str)))}; },
        py::arg("json_str"), signature_doc("from_json", "json_str").c_str());
    cls.def("is_number", [](const IdObject& self) { return self.id.is_number(); }, signature_doc("is_number", "$self").c_str());
    cls.def("is_string", [](const IdObject& self) { return self.id.is_string(); }, signature_doc("is_string", "$self").c_str());
    // The explicit py::object return type lets one lambda return either an int or a str.
    cls.def(
        "value",
        [](const IdObject& self) -> py::object {
          if (self.id.is_number()) return py::int_(self.id.as_number());
          return to_py_str(self.id.as_string());
        },
        signature_doc("value", "$self").c_str());
    cls.def("to_json", [](const IdObject& self) { return to_py_str(self.id.to_json()); }, signature_doc("to_json", "$self").c_str());
    // The quotes show the kind: number 7 prints as JsonRpcId(7), string "7" as JsonRpcId('7').
    cls.def("__repr__", [](const IdObject& self) {
      if (self.id.is_number()) return to_py_str("JsonRpcId(" + std::to_string(self.id.as_number()) + ")");
      return to_py_str("JsonRpcId('" + std::string(self.id.as_string()) + "')");
    });
    define_value_equality(cls, [](const IdObject& a, const IdObject& b) { return a.id == b.id; });
    // Dict and set lookup needs equal ids to hash alike. id_hash encodes kind and value, so a
    // change to what counts as equal must be matched there.
    cls.def("__hash__", [](const IdObject& self) { return id_hash(self.id); });
    return py::object(cls);
  });
}

py::handle error_type(py::module_ module) {
  return error_class.get_or_create([&] {
    DocOptions options;
    py::class_<ErrorObject> cls(
        module, "JsonRpcError",
        signature_doc("JsonRpcError", "code, message, data=None", "A JSON-RPC 2.0 error object.").c_str());
    // The arguments are converted in the order code, message, data, and the first bad one raises.
    // The record is a local until all three are in, so a failure leaves no half-filled Python
    // object.
    cls.def(py::init([](py::handle code, py::handle message, py::handle data) {
              JsonRpcError error;
              // The code is held as a signed 32-bit integer, so the largest one is 2147483647.
              error.code = argument("code", [&] { return extract_int<std::int32_t>(code); });
              error.message = text_arg("message", message);
              error.data = optional_json_arg(data, "invalid data JSON: ");
              return std::make_unique<ErrorObject>(ErrorObject{std::move(error)});
            }),
            py::arg("code"), py::arg("message"), py::arg("data") = py::none());
    // Set on the class itself, so Python reads them without an instance, as in
    // JsonRpcError.PARSE_ERROR.
    cls.attr("PARSE_ERROR") = JsonRpcError::PARSE_ERROR;
    cls.attr("INVALID_REQUEST") = JsonRpcError::INVALID_REQUEST;
    cls.attr("METHOD_NOT_FOUND") = JsonRpcError::METHOD_NOT_FOUND;
    cls.attr("INVALID_PARAMS") = JsonRpcError::INVALID_PARAMS;
    cls.attr("INTERNAL_ERROR") = JsonRpcError::INTERNAL_ERROR;
    cls.def_static("parse_error", [] { return ErrorObject{JsonRpcError::parse_error()}; },
                   signature_doc("parse_error", "").c_str());
    cls.def_static("invalid_request", [] { return ErrorObject{JsonRpcError::invalid_request()}; },
                   signature_doc("invalid_request", "").c_str());
    cls.def_static(
        "method_not_found",
        [](py::handle method) { return ErrorObject{JsonRpcError::method_not_found(text_arg("method", method))}; },
        py::arg("method"), signature_doc("method_not_found", "method").c_str());
    cls.def_static(
        "invalid_params",
        [](py::handle message) { return ErrorObject{JsonRpcError::invalid_params(text_arg("message", message))}; },
        py::arg("message"), signature_doc("invalid_params", "message").c_str());
    cls.def_static(
        "internal_error",
        [](py::handle message) { return ErrorObject{JsonRpcError::internal_error(text_arg("message", message))}; },
        py::arg("message"), signature_doc("internal_error", "message").c_str());
    cls.def_property_readonly("code", [](const ErrorObject& self) { return self.error.code; });
    cls.def_property_readonly("message", [](const ErrorObject& self) { return to_py_str(self.error.message); });
    cls.def_property_readonly("data", [](const ErrorObject& self) { return optional_json_to_py(self.error.data); });
    cls.def("to_json", [](const ErrorObject& self) { return to_py_str(self.error.to_json()); },
            signature_doc("to_json", "$self").c_str());
    // Fills the dict field by field, unlike the request and response versions, which start from
    // their JSON text.
    cls.def(
        "to_dict",
        [](const ErrorObject& self) {
          py::dict out;
          out["code"] = self.error.code;
          out["message"] = to_py_str(self.error.message);
          // The key is left out when there is no data, so callers should test for it rather than
          // expect a None entry.
          if (self.error.data) out["data"] = json_text_to_py(*self.error.data);
          return out;
        },
        signature_doc("to_dict", "$self").c_str());
    cls.def_static(
        "from_json",
        [](py::handle json_str) {
          return ErrorObject{read_or_raise(JsonRpcError::from_json(text_arg("json_str", json_str)))};
        },
        py::arg("json_str"), signature_doc("from_json", "json_str").c_str());
    // Shows code and message only; whether data is present cannot be seen from the repr.
    cls.def("__repr__", [](const ErrorObject& self) {
      return to_py_str("JsonRpcError(code=" + std::to_string(self.error.code) + ", message='" + self.error.message + "')");
    });
    define_value_equality(cls, [](const ErrorObject& a, const ErrorObject& b) { return a.error == b.error; });
    return py::object(cls);
  });
}

// Shared by the constructor and notification(). Conversion runs method, params, id, which decides
// the error raised when several arguments are bad. The jsonrpc field is not touched, so it keeps
// the value a default-built record has.
JsonRpcRequest build_request(py::handle method, py::handle params, std::optional<JsonRpcId> (*id)(py::handle),
                             py::handle id_value) {
  JsonRpcRequest request;
  request.method = text_arg("method", method);
  request.params = optional_json_arg(params, "invalid params JSON: ");
  request.id = id(id_value);
  return request;
}

py::handle request_type(py::module_ module) {
  return request_class.get_or_create([&] {
    DocOptions options;
    py::class_<RequestObject> cls(
        module, "JsonRpcRequest",
        signature_doc("JsonRpcRequest", "method, params=None, id=None",
                      "A JSON-RPC 2.0 request; without an id, a notification.")
            .c_str());
    cls.def(py::init([](py::handle method, py::handle params, py::handle id) {
              return std::make_unique<RequestObject>(RequestObject{build_request(method, params, &id_arg, id)});
            }),
            py::arg("method"), py::arg("params") = py::none(), py::arg("id") = py::none());
    // Passing None through id_arg yields an absent id, the same result as calling the constructor
    // without one.
    cls.def_static(
        "notification",
        [](py::handle method, py::handle params) {
          return RequestObject{build_request(method, params, &id_arg, py::none())};
        },
        py::arg("method"), py::arg("params") = py::none(), signature_doc("notification", "method, params=None").c_str());
    cls.def_property_readonly("jsonrpc", [](const RequestObject& self) { return to_py_str(self.request.jsonrpc); });
    cls.def_property_readonly("method", [](const RequestObject& self) { return to_py_str(self.request.method); });
    cls.def_property_readonly("params", [](const RequestObject& self) { return optional_json_to_py(self.request.params); });
    // Each read wraps a copy of the id in a new JsonRpcId, so two reads compare with == but are
    // not the same object.
    cls.def_property_readonly("id", [](const RequestObject& self) -> py::object {
      if (!self.request.id) return py::none();
      return id_into_py(*self.request.id);
    });
    cls.def("is_notification", [](const RequestObject& self) { return self.request.is_notification(); },
            signature_doc("is_notification", "$self").c_str());
    cls.def("to_json", [](const RequestObject& self) { return to_py_str(self.request.to_json()); },
            signature_doc("to_json", "$self").c_str());
    // Starts from the to_json() output, so which keys appear is decided in one place, the engine's
    // serialiser.
    cls.def("to_dict", [](const RequestObject& self) { return json_to_py(self.request.to_json()); },
            signature_doc("to_dict", "$self").c_str());
    cls.def_static(
        "from_json",
        [](py::handle json_str) {
          return RequestObject{read_or_raise(JsonRpcRequest::from_json(text_arg("json_str", json_str)))};
        },
        py::arg("json_str"), signature_doc("from_json", "json_str").c_str());
    // Params are left out. A request "ping" with id 7 prints as JsonRpcRequest(method='ping',
    // id=Some(Number(7))).
    cls.def("__repr__", [](const RequestObject& self) {
      return to_py_str("JsonRpcRequest(method='" + self.request.method + "', id=" + id_form(self.request.id) + ")");
    });
    define_value_equality(cls, [](const RequestObject& a, const RequestObject& b) { return a.request == b.request; });
    return py::object(cls);
  });
}

py::handle response_type(py::module_ module) {
  return response_class.get_or_create([&] {
    DocOptions options;
    py::class_<ResponseObject> cls(module, "JsonRpcResponse",
                                   "A JSON-RPC 2.0 response.\n"
                                   "\n"
                                   "Build one with `success()` or `failure()`, so that exactly one of result and\n"
                                   "error is set.");
    // The id has no default: a response without one needs an explicit None. It is converted before
    // the result, so a bad id is the error raised when both are bad.
    cls.def_static(
        "success",
        [](py::handle id, py::handle result) {
          std::optional<JsonRpcId> rid = id_arg(id);
          // None is a present JSON null result.
          core::JsonText value = py_to_json_text(result, "invalid result JSON: ");
          return ResponseObject{JsonRpcResponse::success(std::move(rid), std::move(value))};
        },
        py::arg("id"), py::arg("result"), signature_doc("success", "id, result").c_str());
    cls.def_static(
        "failure",
        [](py::handle id, py::handle error) {
          // The error is checked before the id, the reverse of success(). The class slot is read
          // when failure() is called, not while this class is being built, so JsonRpcError may be
          // registered after JsonRpcResponse.
          JsonRpcError e = argument("error", [&] {
            check_instance(error, error_class.get(), "JsonRpcError");
            // The record is copied out of the Python object, so the move into the response below
            // consumes the copy and the caller's JsonRpcError stays usable.
            return error.cast<const ErrorObject&>().error;
          });
          std::optional<JsonRpcId> rid = id_arg(id);
          return ResponseObject{JsonRpcResponse::failure(std::move(rid), std::move(e))};
        },
        py::arg("id"), py::arg("error"), signature_doc("failure", "id, error").c_str());
    cls.def_property_readonly("jsonrpc", [](const ResponseObject& self) { return to_py_str(self.response.jsonrpc); });
    cls.def_property_readonly("id", [](const ResponseObject& self) -> py::object {
      if (!self.response.id) return py::none();
      return id_into_py(*self.response.id);
    });
    // None here means either no result or a result that is JSON null, as success(7, None)
    // produces.
    cls.def_property_readonly("result",
                              [](const ResponseObject& self) { return optional_json_to_py(self.response.result); });
    // Wraps a copy of the error in a new JsonRpcError on each read.
    cls.def_property_readonly("error", [](const ResponseObject& self) -> py::object {
      if (!self.response.error) return py::none();
      return error_into_py(*self.response.error);
    });
    cls.def("is_success", [](const ResponseObject& self) { return self.response.is_success(); },
            signature_doc("is_success", "$self").c_str());
    cls.def("is_error", [](const ResponseObject& self) { return self.response.is_error(); },
            signature_doc("is_error", "$self").c_str());
    // Gives True or raises ValueError with the engine's message; it never returns False.
    cls.def(
        "validate",
        [](const ResponseObject& self) {
          if (auto ok = self.response.validate(); !ok) throw_python(PyExc_ValueError, ok.error());
          return true;
        },
        signature_doc("validate", "$self").c_str());
    cls.def("to_json", [](const ResponseObject& self) { return to_py_str(self.response.to_json()); },
            signature_doc("to_json", "$self").c_str());
    cls.def("to_dict", [](const ResponseObject& self) { return json_to_py(self.response.to_json()); },
            signature_doc("to_dict", "$self").c_str());
    cls.def_static(
        "from_json",
        [](py::handle json_str) {
          return ResponseObject{read_or_raise(JsonRpcResponse::from_json(text_arg("json_str", json_str)))};
        },
        py::arg("json_str"), signature_doc("from_json", "json_str").c_str());
    // The result's content is replaced by dots, and a result takes precedence if an error is set
    // as well. With neither, the text ends in error=None; a failure without id and with message
    // "x" prints as JsonRpcResponse(id=None, error=x).
    cls.def("__repr__", [](const ResponseObject& self) {
      std::string out = "JsonRpcResponse(id=" + id_form(self.response.id);
      if (self.response.result) {
        out += ", result=...)";
      } else {
        out += ", error=";
        out += self.response.error ? self.response.error->message : std::string("None");
        out += ')';
      }
      return to_py_str(out);
    });
    define_value_equality(cls,
                          [](const ResponseObject& a, const ResponseObject& b) { return a.response == b.response; });
    // No py::init is defined above, so Python code gets instances from success(), failure() or
    // from_json().
    forbid_python_construction(cls);
    return py::object(cls);
  });
}

}  // namespace

// Entry point that creates the four classes and adds them to the module. The error class can come
// last because the request and response bindings refer to the other classes only when their
// methods are called.
void add_jsonrpc_record_classes(py::module_ module) {
  add_to_module(module, "JsonRpcId", id_type(module));
  add_to_module(module, "JsonRpcRequest", request_type(module));
  add_to_module(module, "JsonRpcResponse", response_type(module));
  add_to_module(module, "JsonRpcError", error_type(module));
}

}  // namespace rudivir::python
