/*
 * Wraps the parts of a parsed form body for Python: one Python object per part, and one container
 * that holds references to them. make_multipart is where data enters. It turns each native part
 * into a Python object once, and the container's lookups hand out those same objects instead of
 * building new ones. The two type functions define the classes through get_or_create, and pybind11
 * must know both classes before make_multipart casts anything to them. No method here changes the
 * list of parts afterwards.
 */
#include "multipart_classes.h"

#include <string>
#include <utility>

#include "core/debug_text.h"
#include "toolkit/binding.h"

namespace rudivir::python {
namespace {

struct UploadFileObject {
  orlan::UploadFile part;
};

// The parts are kept as Python references, so a part fetched from the container stays alive after
// the container is gone, and two lookups of one field return the identical object.
struct MultipartObject {
  std::vector<py::object> parts;
};

ClassType upload_file_class{"UploadFile"};
ClassType multipart_class{"Multipart"};

// Keeps an absent text apart from an empty one in the repr: an absent value prints None, while an
// empty string prints Some(...) around its debug form.
std::string optional_text(const std::optional<std::string>& text) {
  return text ? "Some(" + core::debug_str(*text) + ")" : "None";
}

// The result points into the UploadFileObject owned by the Python object, so it is valid only
// while that object lives. The cast throws for another type, but make_multipart puts nothing else
// in the list.
const orlan::UploadFile& part_of(const py::object& object) { return object.cast<const UploadFileObject&>().part; }

}  // namespace

py::object make_multipart(std::vector<orlan::UploadFile> parts) {
  (void)upload_file_class.get();
  (void)multipart_class.get();
  MultipartObject out;
  out.parts.reserve(parts.size());
  for (auto& p : parts) out.parts.push_back(py::cast(UploadFileObject{std::move(p)}));
  return py::cast(std::move(out));
}

py::handle upload_file_type(py::module_ module) {
  return upload_file_class.get_or_create([&] {
    py::class_<UploadFileObject> cls(
        module, "UploadFile",
        "One part of a multipart/form-data body. filename tells a file upload (text) from a plain form field "
        "(None); read() returns the content bytes, held in memory or in a temporary file that lives as long as "
        "the last holder of the content, this object included.",
        py::is_final());
    cls.def_property_readonly("field_name", [](const UploadFileObject& s) { return to_py_str(s.part.field_name); });
    cls.def_property_readonly("filename", [](const UploadFileObject& s) -> py::object {
      // Tests for presence, not for text: a file name that is present but empty comes back as an
      // empty str, not None.
      if (!s.part.filename) return py::none();
      return to_py_str(*s.part.filename);
    });
    cls.def_property_readonly("content_type", [](const UploadFileObject& s) -> py::object {
      if (!s.part.content_type) return py::none();
      return to_py_str(*s.part.content_type);
    });
    cls.def_property_readonly(
        "size", [](const UploadFileObject& s) { return s.part.size(); },
        "The byte length of the content, without reading it.");
    cls.def(
        "is_file", [](const UploadFileObject& s) { return s.part.is_file(); },
        signature_doc("is_file", "self, /", "True for a file upload, False for a plain form field.").c_str());
    cls.def(
        "read",
        [](const UploadFileObject& s) {
          auto bytes = s.part.read();
          if (!bytes) throw_python(PyExc_ValueError, bytes.error().message());
          return py::bytes(*bytes);
        },
        signature_doc("read", "self, /",
                      "The whole content as bytes, read again on every call; ValueError when a temporary file "
                      "cannot be read.")
            .c_str());
    cls.def("__repr__", [](const UploadFileObject& s) {
      return "UploadFile(field_name=" + core::debug_str(s.part.field_name) +
             ", filename=" + optional_text(s.part.filename) + ", content_type=" + optional_text(s.part.content_type) +
             ", size=" + std::to_string(s.part.size()) + ")";
    });
    return py::object(cls);
  });
}

py::handle multipart_type(py::module_ module) {
  return multipart_class.get_or_create([&] {
    py::class_<MultipartObject> cls(
        module, "Multipart",
        "A parsed multipart/form-data body: every UploadFile in the order the client sent them. Iterate files() "
        "or look a part up by field name with field(); is_file() tells uploads from plain fields and read() "
        "gives the bytes.",
        py::is_final());
    cls.def(
        "fields",
        [](const MultipartObject& s) {
          // A new list is built on every call, so a caller may change it without affecting the
          // container; the elements are shared.
          py::list out;
          for (const auto& p : s.parts) out.append(p);
          return out;
        },
        signature_doc("fields", "self, /", "Every part, in the order sent.").c_str());
    cls.def(
        "files",
        [](const MultipartObject& s) {
          py::list out;
          for (const auto& p : s.parts)
            if (part_of(p).is_file()) out.append(p);
          return out;
        },
        signature_doc("files", "self, /", "The file-upload parts (those with a file name), in the order sent.")
            .c_str());
    cls.def(
        "field",
        [](const MultipartObject& s, py::handle name) -> py::object {
          std::string_view wanted = argument("name", [&] { return extract_str(name); });
          // Stops at the first match. With parts named a, b, a, field("a") returns the first part,
          // while fields_named("a") returns the first and the third. A name that matches nothing
          // gives None here and an empty list there.
          for (const auto& p : s.parts)
            if (part_of(p).field_name == wanted) return p;
          return py::none();
        },
        py::arg("name"),
        signature_doc("field", "self, name", "The first part of that field name (exact bytes), or None.").c_str());
    cls.def(
        "fields_named",
        [](const MultipartObject& s, py::handle name) {
          std::string_view wanted = argument("name", [&] { return extract_str(name); });
          py::list out;
          for (const auto& p : s.parts)
            if (part_of(p).field_name == wanted) out.append(p);
          return out;
        },
        py::arg("name"),
        signature_doc("fields_named", "self, name", "Every part of that field name, in the order sent.").c_str());
    cls.def("__len__", [](const MultipartObject& s) { return s.parts.size(); });
    cls.def("__repr__",
            [](const MultipartObject& s) { return "Multipart(fields=" + std::to_string(s.parts.size()) + ")"; });
    return py::object(cls);
  });
}

}  // namespace rudivir::python
