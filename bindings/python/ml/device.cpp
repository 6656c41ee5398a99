// The device pin is one optional spec per operating-system thread (not a
// context variable: asynchronous tasks on one thread share it). A use_device
// object remembers, per entry, the pin it replaced, so nested blocks restore in
// reverse order.
#include "ml/device.h"

#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "ml/device_engine.h"
#include "toolkit/binding.h"
#include "toolkit/log_forward.h"

namespace rudivir::python::ml_area {

namespace {

using device_engine::Spec;


// The given string as the error shows it: in double quotes, with quotes,
// backslashes and control characters escaped.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (u < 0x20 || u == 0x7f) {
          char escaped[12];
          std::snprintf(escaped, sizeof escaped, "\\u{%x}", u);
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

Spec parse_arg(std::string_view argument_name, py::handle value) {
  const std::string_view text = argument(argument_name, [&] { return extract_str(value); });
  auto spec = device_engine::parse(text);
  if (!spec) throw_python(PyExc_ValueError, "invalid device string " + quoted(text) + ": " + spec.error());
  return *spec;
}

py::dict info_dict(const device_engine::Info& info) {
  py::dict out;
  out["backend"] = to_py_str(info.backend);
  out["accelerator"] = to_py_str(info.accelerator);
  out["device_string"] = to_py_str(info.device_string);
  out["device_count"] = py::int_(info.device_count);
  out["available"] = py::bool_(info.available);
  out["diagnostic_source"] = to_py_str(info.diagnostic_source);
  return out;
}

// Resolves and hands the fallback event, if any, to Python's logging before
// returning.
py::dict resolved(const Spec& spec) {
  sync_engine_log_level();
  const device_engine::Info info = device_engine::resolve(spec);
  forward_engine_logs();
  return info_dict(info);
}

py::dict device(py::handle prefer) {
  if (!prefer.is_none()) return resolved(parse_arg("prefer", prefer));
  const std::optional<Spec> pinned = device_engine::pin();
  if (!pinned) {
    return info_dict({"cpu", "cpu", "cpu", "no override; default ladder", 1, true});
  }
  return resolved(*pinned);
}

struct UseDevice {
  Spec spec;
  std::mutex mutex;
  // Empty, or the pin (possibly none) in force when the object was entered.
  std::optional<std::optional<Spec>> saved;
};

PyObject* g_device = nullptr;
ClassType use_device_class{"use_device"};

py::handle use_device_type(py::module_& module) {
  return use_device_class.get_or_create([&] {
    DocOptions options;
    py::class_<UseDevice> cls(module, "use_device",
                              signature_doc("use_device", "name",
                                            "Context-manager pinning the active device for a `with` block.\n\n"
                                            "The pin holds for the current operating-system thread only;\n"
                                            "leaving the block restores the pin that was in force before.\n\n"
                                            "Example:\n"
                                            "    with use_device(\"cuda:1\") as info:\n"
                                            "        print(info[\"diagnostic_source\"])")
                                  .c_str());
    cls.def(py::init([](py::handle name) {
              auto self = std::make_unique<UseDevice>();
              self->spec = parse_arg("name", name);
              return self;
            }),
            py::arg("name"), signature_doc("__init__", "self, name").c_str());
    cls.def(
        "__enter__",
        [](UseDevice& self) {
          std::optional<Spec> previous = device_engine::swap_pin(self.spec);
          {
            std::lock_guard lock(self.mutex);
            self.saved = previous;
          }
          return resolved(self.spec);
        },
        signature_doc("__enter__", "$self",
                      "`__enter__` \xE2\x80\x94 install the override + return the resolved BackendInfo")
            .c_str());
    cls.def(
        "__exit__",
        [](UseDevice& self, py::handle exc_type, py::handle, py::handle) {
          if (!exc_type.is_none()) {
            argument("_exc_type", [&] {
              if (!PyType_Check(exc_type.ptr())) throw_not_instance(exc_type, "type");
            });
          }
          std::optional<std::optional<Spec>> saved;
          {
            std::lock_guard lock(self.mutex);
            saved.swap(self.saved);
          }
          if (saved) device_engine::swap_pin(*saved);
          return false;
        },
        py::arg("_exc_type") = py::none(), py::arg("_exc_value") = py::none(), py::arg("_traceback") = py::none(),
        signature_doc("__exit__", "$self, _exc_type=None, _exc_value=None, _traceback=None",
                      "`__exit__` \xE2\x80\x94 restore the prior override regardless of exception.")
            .c_str());
    set_class_module(cls, "rudivir.ml");
    return py::object(cls);
  });
}

}  // namespace

void add_device_api(py::module_& module, const char* name) {
  const std::string_view wanted(name);
  if (wanted == "device") {
    DocOptions options;
    add_cached_function(g_device, module, "device", &device, py::arg("prefer") = py::none(),
                        signature_doc("device", "prefer=None",
                                      "Resolve the active backend, honoring any active `use_device` pin.\n\n"
                                      "With `prefer` (a device string such as \"cpu\", \"cuda:1\" or \"mps\")\n"
                                      "that device is resolved and the pin is not consulted. Only the CPU\n"
                                      "backend is built in: other devices fall back to it, which\n"
                                      "\"diagnostic_source\" reports.")
                            .c_str());
  } else if (wanted == "use_device") {
    add_to_module(module, name, use_device_type(module));
  }
}

}  // namespace rudivir::python::ml_area
