// Audit sessions (a snapshot of a directory and the changes since) and the template
// registry from Python. A session's mutex is waited for without the interpreter
// lock, and values are copied out before Python objects are made.
#include "trust_directory/audit_classes.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/timestamp.h"
#include "toolkit/binding.h"
#include "trust_directory/binding_common.h"
#include "trust_directory/dimension_convert.h"
#include "trust_directory/audit_session.h"
#include "trust_directory/templates.h"

namespace rudivir::python {
namespace {

namespace td = rudivir::trust_directory;
using namespace trust_dir_binding;

// The mutex guards the session. Bound methods can give up the interpreter lock, so two Python
// threads may reach one session at once, and each method or property that touches the session
// takes the mutex first. The mutex also makes the object impossible to copy or move, so it is
// created on the heap and handed to Python by unique_ptr.
struct AuditSessionObject {
  std::mutex mutex;
  td::AuditSession session;
  explicit AuditSessionObject(td::AuditSession s) : session(std::move(s)) {}
};
// Holds one change moved out of a compute_diff result, so it stays valid whatever later happens to
// the session. Python sees it through read-only properties, so it needs no lock.
struct FileChangeObject {
  td::FileChange value;
};
// There is no mutex here, unlike the session: the bound methods do not release the interpreter
// lock around their registry calls. A method changed to release it would need a lock of its own.
struct TemplateRegistryObject {
  td::TemplateRegistry registry;
};

ClassType audit_session_class{"AuditSession"};
ClassType file_change_class{"FileChange"};
ClassType template_registry_class{"TemplateRegistry"};

// Engine errors become RuntimeError. Being noreturn, it lets callers use the expected's value
// right after the check.
[[noreturn]] void raise(const td::TrustDirError& error) { throw_python(PyExc_RuntimeError, error.to_string()); }

// Path bytes as text, invalid UTF-8 shown as U+FFFD.
py::str path_text(const std::filesystem::path& path) {
  // The replacement loses information: two paths that differ only in their invalid bytes can give
  // the same text, so the text is for display and does not always lead back to the file.
  return lossy_text(path.string());
}

bool is_modified(const td::FileChange& c) { return c.kind == td::FileChange::Kind::Modified; }

}  // namespace

py::handle audit_session_type(py::module_ module) {
  return audit_session_class.get_or_create([&] {
    py::class_<AuditSessionObject> cls(
        module, "AuditSession",
        signature_doc("AuditSession", "",
                      "An audit session that captures a filesystem snapshot for diff detection.\n\n"
                      "At most 10000 files are kept in the snapshot; beyond that a warning is printed.")
            .c_str(),
        py::is_final());
    using S = AuditSessionObject;
    // Since finish_class is told the class is not constructible, this static method is how Python
    // code obtains a session.
    cls.def_static(
        "start",
        [](py::handle scan_root) {
          // The path is copied into a C++ string while the interpreter lock is still held, because
          // the Python object must not be touched once it is released.
          std::string root = argument("scan_root", [&] { return extract_string(scan_root); });
          // The error is only a placeholder that lets the result be declared outside the unlocked
          // block; the assignment inside replaces it.
          std::expected<td::AuditSession, td::TrustDirError> started = std::unexpected(td::TrustDirError{});
          {
            // Other Python threads can run while the tree is read. The block closes before the
            // result is checked, because raising a Python exception and making the object both
            // need the interpreter lock back.
            py::gil_scoped_release unlocked;
            started = td::AuditSession::start(root);
          }
          if (!started) raise(started.error());
          (void)audit_session_class.get();
          return py::cast(std::make_unique<S>(std::move(*started)));
        },
        py::arg("scan_root"),
        signature_doc("start", "scan_root", "Snapshot the directory tree and start a session.").c_str());
    cls.def(
        "end",
        [](S& self) {
          // When lock_released returns, this thread holds both the mutex and the interpreter lock
          // again, so end runs under both. If it fails, the exception's unwinding frees the mutex.
          auto lock = lock_released(self.mutex);
          if (auto ended = self.session.end(); !ended) raise(ended.error());
        },
        signature_doc("end", "self", "End the session; a second call fails.").c_str());
    cls.def(
        "compute_diff",
        [](S& self) {
          std::expected<std::vector<td::FileChange>, td::TrustDirError> changes = std::unexpected(td::TrustDirError{});
          {
            // The order of these two declarations matters. The interpreter lock is released before
            // waiting for the mutex, and on leaving the block the mutex is freed before the
            // interpreter lock is taken back, so this thread never waits for the interpreter lock
            // while holding the mutex.
            py::gil_scoped_release unlocked;
            std::lock_guard lock(self.mutex);
            changes = self.session.compute_diff();
          }
          if (!changes) raise(changes.error());
          (void)file_change_class.get();
          // The list is created at its final length, so the loop must fill each slot: three
          // changes give slots 0 to 2, and no changes give an empty list. Each change is moved out
          // of the vector, which is not read again.
          py::list out(changes->size());
          for (std::size_t i = 0; i < changes->size(); ++i) {
            out[i] = py::cast(std::make_unique<FileChangeObject>(FileChangeObject{std::move((*changes)[i])}));
          }
          return out;
        },
        signature_doc("compute_diff", "self", "Files added, modified or deleted since the snapshot.").c_str());
    cls.def_property_readonly(
        "session_id",
        [](S& self) {
          auto lock = lock_released(self.mutex);
          std::string id = self.session.session_id();
          lock.unlock();
          return id;
        },
        "The unique session identifier.");
    cls.def_property_readonly(
        "start_time",
        [](S& self) {
          auto lock = lock_released(self.mutex);
          std::string text = time_text(self.session.start_time());
          lock.unlock();
          return text;
        },
        "When the session was started (ISO 8601).");
    cls.def_property_readonly(
        "end_time",
        [](S& self) -> py::object {
          auto lock = lock_released(self.mutex);
          // The time is formatted into a C++ string under the mutex, and the Python str is made
          // only after the unlock, so no Python allocation happens while the mutex is held. An
          // empty optional becomes None.
          std::optional<std::string> text;
          if (self.session.end_time()) text = time_text(*self.session.end_time());
          lock.unlock();
          if (!text) return py::none();
          return to_py_str(*text);
        },
        "When the session was ended (ISO 8601), or None.");
    cls.def_property_readonly(
        "git_head",
        [](S& self) -> py::object {
          auto lock = lock_released(self.mutex);
          std::optional<std::string> head = self.session.git_head();
          lock.unlock();
          if (!head) return py::none();
          return to_py_str(*head);
        },
        "Git HEAD commit hash at session start, if available.");
    cls.def_property_readonly(
        "file_count",
        [](S& self) {
          auto lock = lock_released(self.mutex);
          // The size is read before the lock goes out of scope, and being a plain number it needs
          // no separate copy and unlock.
          return self.session.snapshot().size();
        },
        "Number of files in the snapshot.");
    cls.def("__repr__", [](S& self) {
      auto lock = lock_released(self.mutex);
      // All three parts are read under one lock, so they describe the same moment. An open session
      // of 12 files reads AuditSession(id='...', files=12, ended=false), with a lowercase word
      // rather than Python's False.
      std::string text = "AuditSession(id='" + self.session.session_id() +
                         "', files=" + std::to_string(self.session.snapshot().size()) +
                         ", ended=" + (self.session.end_time() ? "true" : "false") + ")";
      lock.unlock();
      return text;
    });
    return finish_class(cls, false);
  });
}

py::handle file_change_type(py::module_ module) {
  return file_change_class.get_or_create([&] {
    py::class_<FileChangeObject> cls(
        module, "FileChange",
        signature_doc("FileChange", "", "A filesystem change detected between snapshot and current state.").c_str(),
        py::is_final());
    using F = FileChangeObject;
    cls.def_property_readonly(
        "change_type", [](const F& s) { return std::string(s.value.kind_name()); },
        "The type of change: \"added\", \"modified\", or \"deleted\".");
    cls.def_property_readonly("path", [](const F& s) { return path_text(s.value.path); }, "The file path that changed.");
    // The kind of change decides, not whether the hash is empty: an added or deleted file gives
    // None here and for new_hash, whatever the stored fields hold.
    cls.def_property_readonly(
        "old_hash",
        [](const F& s) -> py::object { return is_modified(s.value) ? py::object(to_py_str(s.value.old_hash)) : py::none(); },
        "Old hash (for modified files only).");
    cls.def_property_readonly(
        "new_hash",
        [](const F& s) -> py::object { return is_modified(s.value) ? py::object(to_py_str(s.value.new_hash)) : py::none(); },
        "New hash (for modified files only).");
    cls.def("__repr__", [](const F& s) {
      // The path goes through path_text and back so that the result is valid UTF-8. Raw path bytes
      // that are not would make the conversion of the returned string to a Python str fail.
      return "FileChange(type='" + std::string(s.value.kind_name()) + "', path='" +
             path_text(s.value.path).cast<std::string>() + "')";
    });
    return finish_class(cls, false);
  });
}

py::handle template_registry_type(py::module_ module) {
  return template_registry_class.get_or_create([&] {
    py::class_<TemplateRegistryObject> cls(
        module, "TemplateRegistry",
        signature_doc("TemplateRegistry", "",
                      "Registry of constraint templates.\n\nStarts with the built-in governance, software and "
                      "research templates by \"Olvenna Foundation\".")
            .c_str(),
        py::is_final());
    using R = TemplateRegistryObject;
    // Each Python instance owns a separate registry, so a template registered in one is not seen
    // through another.
    cls.def(py::init([] { return std::make_unique<R>(); }));
    cls.def(
        "register",
        [](R& self, py::handle json) {
          std::string text = argument("json", [&] { return extract_string(json); });
          // The two failures raise different types: text that does not parse as a template is a
          // ValueError, while a parsed template the registry refuses is a RuntimeError.
          auto parsed = td::template_from_json(text);
          if (!parsed) throw_python(PyExc_ValueError, parsed.error().to_string());
          if (auto added = self.registry.register_template(std::move(*parsed)); !added) raise(added.error());
        },
        py::arg("json"), signature_doc("register", "self, json", "Add a template given as JSON text.").c_str());
    cls.def(
        "get_template",
        [](R& self, py::handle name, py::handle author) -> py::object {
          std::string n = argument("name", [&] { return extract_string(name); });
          std::string a = argument("author", [&] { return extract_string(author); });
          // The pointer is used only to write the JSON text before returning, so Python receives a
          // copy and never a reference into the registry.
          const td::ConstraintTemplate* found = self.registry.get_template(n, a);
          if (found == nullptr) return py::none();
          return to_py_str(td::template_to_json_pretty(*found));
        },
        py::arg("name"), py::arg("author"),
        signature_doc("get_template", "self, name, author", "The template as indented JSON text, or None.").c_str());
    cls.def(
        "list_templates",
        [](R& self) {
          std::vector<std::string> out;
          for (const td::ConstraintTemplate* t : self.registry.list_templates()) {
            out.push_back(t->name + " (by " + t->author + ")");
          }
          return text_list_to_py(out);
        },
        signature_doc("list_templates", "self", "\"<name> (by <author>)\" for each template.").c_str());
    return finish_class(cls, true);
  });
}

}  // namespace rudivir::python
