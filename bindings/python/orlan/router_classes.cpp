#include "router_classes.h"

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth_guard.h"
#include "py_values.h"
#include "toolkit/binding.h"
#include "toolkit/sequence.h"

namespace rudivir::python {
namespace {

// ---- HandlerParam -----------------------------------------------------------------------

struct HandlerParamObject {
  orlan::HandlerParam param;
};
ClassType handler_param_class{"HandlerParam"};

void define_handler_param(py::class_<HandlerParamObject>& cls) {
  cls.def(py::init([](py::handle name, py::handle type, py::handle required, py::handle description) {
            HandlerParamObject out;
            out.param.name = argument("name", [&] { return extract_string(name); });
            std::string type_name = argument("param_type", [&] { return extract_string(type); });
            out.param.required = argument("required", [&] { return extract_bool(required); });
            if (!description.is_none()) {
              out.param.description = argument("description", [&] { return extract_string(description); });
            }
            auto kind = orlan::HandlerParamType::from_name(type_name);
            if (!kind) throw_python(PyExc_ValueError, "unknown param type: " + quoted(type_name));
            out.param.param_type = *kind;
            return out;
          }),
          py::arg("name"), py::arg("param_type") = "string", py::arg("required") = true,
          py::arg("description") = py::none());
  cls.def_property_readonly("name", [](const HandlerParamObject& s) { return s.param.name; });
  cls.def_property_readonly("required", [](const HandlerParamObject& s) { return s.param.required; });
  cls.def("__repr__", [](const HandlerParamObject& s) {
    return "HandlerParam(" + quoted(s.param.name) + ", required=" + (s.param.required ? "true" : "false") + ")";
  });
}

// ---- HttpMethod -------------------------------------------------------------------------

struct HttpMethodObject {
  orlan::MethodCode code = orlan::MethodCode::Get;
};
ClassType http_method_class{"HttpMethod"};

constexpr std::array<orlan::MethodCode, 7> kMethods{orlan::MethodCode::Get,    orlan::MethodCode::Post,
                                                    orlan::MethodCode::Put,    orlan::MethodCode::Delete,
                                                    orlan::MethodCode::Patch,  orlan::MethodCode::Head,
                                                    orlan::MethodCode::Options};

// Values only: no comparison or hashing of their own (two objects are equal when they are the
// same object). The class attributes GET ... OPTIONS are one object each; the static methods
// get() ... options() make a new one on every call.
void define_http_method(py::class_<HttpMethodObject>& cls) {
  cls.def("__repr__",
          [](const HttpMethodObject& s) { return "HttpMethod." + std::string(orlan::method_text(s.code)); });
  for (auto code : kMethods) {
    std::string upper(orlan::method_text(code));
    std::string lower = upper;
    for (char& c : lower) c = static_cast<char>(c - 'A' + 'a');
    cls.def_static(lower.c_str(), [code] { return HttpMethodObject{code}; },
                   signature_doc(lower, "", "HTTP " + upper + ".").c_str());
  }
}

// ---- HandlerInfo ------------------------------------------------------------------------

struct HandlerInfoObject {
  std::string path;
  std::string method;
  std::vector<std::string> tags;
  std::optional<std::string> description;
};
ClassType handler_info_class{"HandlerInfo"};

void define_handler_info(py::class_<HandlerInfoObject>& cls) {
  cls.def(py::init([](py::handle path, py::handle method, py::handle description, py::handle tags) {
            HandlerInfoObject out;
            out.path = argument("path", [&] { return extract_string(path); });
            out.method = argument("method", [&] { return extract_string(method); });
            if (!description.is_none()) out.description = argument("description", [&] { return extract_string(description); });
            if (!tags.is_none()) out.tags = argument("tags", [&] { return extract_str_sequence(tags); });
            return out;
          }),
          py::arg("path"), py::arg("method"), py::arg("description") = py::none(), py::arg("tags") = py::none());
  cls.def_property_readonly("path", [](const HandlerInfoObject& s) { return s.path; });
  cls.def_property_readonly("method", [](const HandlerInfoObject& s) { return s.method; });
  cls.def_property_readonly("description", [](const HandlerInfoObject& s) { return py_optional_str(s.description); });
  cls.def_property_readonly("tags", [](const HandlerInfoObject& s) { return py_str_list(s.tags); });
  cls.def("__repr__", [](const HandlerInfoObject& s) {
    return "HandlerInfo(path=" + quoted(s.path) + ", method=" + quoted(s.method) + ")";
  });
}

// ---- OrlanRouter ------------------------------------------------------------------------

struct RouterObject {
  std::string prefix;
  std::vector<std::string> tags;
  std::vector<RouterHandler> handlers;
  BorrowFlag borrow;
};
ClassType router_class{"OrlanRouter"};

void define_router(py::class_<RouterObject>& cls) {
  cls.def(py::init([](py::handle prefix, py::handle tags) {
            auto out = std::make_unique<RouterObject>();
            out->prefix = argument("prefix", [&] { return extract_string(prefix); });
            if (!tags.is_none()) out->tags = argument("tags", [&] { return extract_str_sequence(tags); });
            return out;
          }),
          py::arg("prefix") = "", py::arg("tags") = py::none());
  cls.def(
      "handler",
      [](RouterObject& self, py::handle name, py::handle func, py::handle params, py::handle description,
         py::handle guard) {
        ExclusiveBorrow borrow(self.borrow);
        RouterHandler entry;
        entry.name = argument("name", [&] { return extract_string(name); });
        entry.params = extract_handler_params(params);
        if (!description.is_none()) entry.description = argument("description", [&] { return extract_string(description); });
        if (!guard.is_none()) entry.guard = argument("guard", [&] { return auth_guard_of(guard); });
        refuse_coroutine_function(entry.name, func);
        entry.callable = std::make_shared<PyRef>(func);
        self.handlers.push_back(std::move(entry));
      },
      py::arg("name"), py::arg("func"), py::arg("params") = py::none(), py::arg("description") = py::none(),
      py::arg("guard") = py::none(),
      signature_doc("handler", "self, name, func, params=None, description=None, guard=None",
                    "Adds a handler, served at POST /api/<prefix>/<name> once the router is included.")
          .c_str());
  cls.def(
      "handler_count",
      [](RouterObject& self) {
        SharedBorrow borrow(self.borrow);
        return self.handlers.size();
      },
      signature_doc("handler_count", "self, /").c_str());
  cls.def_property_readonly("prefix", [](RouterObject& self) {
    SharedBorrow borrow(self.borrow);
    return self.prefix;
  });
  cls.def_property_readonly("tags", [](RouterObject& self) {
    SharedBorrow borrow(self.borrow);
    return py_str_list(self.tags);
  });
  cls.def("__repr__", [](RouterObject& self) {
    SharedBorrow borrow(self.borrow);
    return "OrlanRouter(prefix='" + self.prefix + "', handlers=" + std::to_string(self.handlers.size()) +
           ", tags=" + quoted_list(self.tags) + ")";
  });
}

// Each item of a sequence argument (not a str) as an instance of `cell`'s class.
template <typename T, typename Out, typename Read>
std::vector<Out> read_items(std::string_view name, py::handle items, ClassType& cell, Read read) {
  std::vector<Out> out;
  if (items.is_none()) return out;
  argument(name, [&] {
    for (const auto& item : sequence_items(items)) {
      check_instance(item, cell.get(), cell.name());
      out.push_back(read(item.cast<const T&>()));
    }
  });
  return out;
}

}  // namespace

py::handle handler_param_type(py::module_ module) {
  return create_value_class<HandlerParamObject>(handler_param_class, module,
                                          "name, param_type=\"string\", required=True, description=None",
                                          "One declared parameter of a handler.", define_handler_param);
}

py::handle http_method_type(py::module_ module) {
  return http_method_class.get_or_create([&] {
    DocOptions options;
    py::class_<HttpMethodObject> cls(module, "HttpMethod", "HTTP method for endpoint registration.",
                                     py::is_final());
    define_http_method(cls);
    for (auto code : kMethods) cls.attr(std::string(orlan::method_text(code)).c_str()) = py::cast(HttpMethodObject{code});
    set_class_module(cls, "builtins");
    forbid_python_construction(cls);
    return py::object(cls);
  });
}

py::handle handler_info_type(py::module_ module) {
  return create_value_class<HandlerInfoObject>(handler_info_class, module, "path, method, description=None, tags=None",
                                         "The metadata of one handler route.", define_handler_info);
}

py::handle orlan_router_type(py::module_ module) {
  return create_value_class<RouterObject>(router_class, module, "prefix=\"\", tags=None",
                                    "A group of handlers under a prefix, added with Orlan.include_router.",
                                    define_router);
}

std::vector<orlan::HandlerParam> extract_handler_params(py::handle params) {
  return read_items<HandlerParamObject, orlan::HandlerParam>("params", params, handler_param_class,
                                                             [](const HandlerParamObject& p) { return p.param; });
}

std::vector<orlan::MethodCode> extract_http_methods(py::handle methods) {
  if (methods.is_none()) {
    argument("methods", [&] { throw_not_instance(methods, "Sequence"); });
  }
  return read_items<HttpMethodObject, orlan::MethodCode>("methods", methods, http_method_class,
                                                         [](const HttpMethodObject& m) { return m.code; });
}

RouterContents router_contents(py::handle router) {
  argument("router", [&] { check_instance(router, router_class.get(), "OrlanRouter"); });
  auto& self = router.cast<RouterObject&>();
  SharedBorrow borrow(self.borrow);
  return RouterContents{self.prefix, self.handlers};
}

void refuse_coroutine_function(std::string_view name, py::handle func) {
  if (py::module_::import("inspect").attr("iscoroutinefunction")(func).cast<bool>()) {
    throw_python(PyExc_TypeError, "'" + std::string(name) + "': " + kCoroutineRefused);
  }
}

orlan::HandlerInfo handler_info_of(py::handle object) {
  if (Py_TYPE(object.ptr()) != reinterpret_cast<PyTypeObject*>(handler_info_class.get().ptr())) {
    throw_not_instance(object, "HandlerInfo");
  }
  const auto& info = object.cast<const HandlerInfoObject&>();
  return orlan::HandlerInfo{info.path, info.method, info.description, info.tags};
}

}  // namespace rudivir::python
