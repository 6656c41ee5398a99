// The device pin is the engine's: one optional device per operating-system thread (not a
// context variable: asynchronous tasks on one thread share it). A use_device
// object remembers, per entry, the pin it replaced, so nested blocks restore in
// reverse order.
#include "ml/device.h"

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/debug_text.h"
#include "ml/engine/device.h"
#include "toolkit/binding.h"
#include "toolkit/log_forward.h"

namespace rudivir::python::ml_area {

namespace {

using ml::Device;


// Two failures are kept apart: a value that is not a str fails inside argument(), under the
// parameter's name, while a str the engine cannot parse becomes a ValueError that quotes the text
// and gives the engine's reason.
Device parse_arg(std::string_view argument_name, py::handle value) {
  const std::string_view text = argument(argument_name, [&] { return extract_str(value); });
  auto device = ml::parse_device(text);
  if (!device) {
    throw_python(PyExc_ValueError, "invalid device string " + core::debug_str(text) + ": " + device.error().to_string());
  }
  return *device;
}

// The keys go in the order they should print, since a Python dict keeps insertion order.
py::dict info_dict(const ml::BackendInfo& info) {
  py::dict out;
  out["backend"] = to_py_str(ml::backend_text(info.backend));
  out["accelerator"] = to_py_str(info.accelerator);
  out["device_string"] = to_py_str(info.device_string);
  out["device_count"] = py::int_(info.device_count);
  out["available"] = py::bool_(info.available);
  out["diagnostic_source"] = to_py_str(info.diagnostic_source);
  return out;
}

// Resolves and hands the fallback event, if any, to Python's logging before
// returning.
py::dict resolved(const Device& device) {
  // Order matters: the log level is brought in line before the resolve that may log, and the
  // events are forwarded after it, while the caller is still inside this call.
  sync_engine_log_level();
  const ml::BackendInfo info = ml::resolve_device(device);
  forward_engine_logs();
  return info_dict(info);
}

// Three cases: an explicit `prefer` is resolved and the pin is not read; otherwise the thread's
// pin is resolved; with neither, the engine's current backend is reported without going through
// resolved().
py::dict device(py::handle prefer) {
  if (!prefer.is_none()) return resolved(parse_arg("prefer", prefer));
  const std::optional<Device> pinned = ml::device_pin();
  if (!pinned) {
    return info_dict(ml::current_backend());
  }
  return resolved(*pinned);
}

// `device` is set at construction and only read afterwards; the mutex guards `saved` alone. A
// std::mutex cannot be moved, so the object is built on the heap.
struct UseDevice {
  Device device;
  std::mutex mutex;
  // Empty, or the pin (possibly none) in force when the object was entered.
  std::optional<std::optional<Device>> saved;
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
              // Parsing happens here and not in `__enter__`, so a bad device string raises before
              // a `with` block starts and the pin stays untouched.
              self->device = parse_arg("name", name);
              return self;
            }),
            py::arg("name"), signature_doc("__init__", "self, name").c_str());
    cls.def(
        "__enter__",
        [](UseDevice& self) {
          // One call installs the new pin and hands back the old one. Entering "cuda:0" and then
          // "cpu" in a nested block leaves the inner object holding cuda:0 and the outer one
          // holding no pin.
          std::optional<Device> previous = ml::swap_device_pin(self.device);
          {
            std::lock_guard lock(self.mutex);
            // The outer optional becomes set even when `previous` is empty. That is how `__exit__`
            // tells "entered with no pin" from "not entered".
            self.saved = previous;
          }
          return resolved(self.device);
        },
        signature_doc("__enter__", "$self",
                      "`__enter__` \xE2\x80\x94 install the override + return the resolved BackendInfo")
            .c_str());
    cls.def(
        "__exit__",
        [](UseDevice& self, py::handle exc_type, py::handle, py::handle) {
          // None means the block ended normally. Another value must be a class, and that is
          // checked before the pin is touched.
          if (!exc_type.is_none()) {
            argument("_exc_type", [&] {
              if (!PyType_Check(exc_type.ptr())) throw_not_instance(exc_type, "type");
            });
          }
          std::optional<std::optional<Device>> saved;
          {
            std::lock_guard lock(self.mutex);
            // Swapping empties the saved slot, so a second `__exit__` without a new `__enter__`
            // finds nothing and leaves the pin alone.
            saved.swap(self.saved);
          }
          if (saved) ml::swap_device_pin(*saved);
          // Returning False lets an exception raised in the block go on to the caller.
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
  // The view makes the == below compare text; comparing the raw pointers would compare addresses.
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
