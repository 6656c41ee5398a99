#include "vuzuvozu/model.h"

#include <array>
#include <memory>
#include <string>

#include "core/debug_text.h"
#include "model_field_name.h"
#include "toolkit/binding.h"
#include "vuzuvozu/clearance.h"

namespace rudivir::python::vuzuvozu {

namespace dz = dudirar_evuvozaz;

namespace {

struct FieldTypeObject {
  dz::FieldType value;
};
struct FieldDefObject {
  dz::FieldDef value;
};

ClassType field_type_class{"FieldType"};
ClassType field_def_class{"FieldDef"};
ClassType model_class{"ModelDefinition"};

constexpr std::array<const char*, 9> kKindNames{"integer", "float", "text",       "boolean", "timestamp",
                                                "json",    "uuid",  "provenance", "vector"};

std::string quoted(std::string_view text) {
  std::string out;
  core::append_debug_str(out, text);
  return out;
}

std::string str_arg(const char* name, py::handle value) {
  return std::string(argument(name, [&] { return extract_str(value); }));
}
bool bool_arg(const char* name, py::handle value) {
  return argument(name, [&] { return extract_bool(value); });
}

py::object field_type_to_py(const dz::FieldType& type) {
  field_type_class.get();
  return py::cast(FieldTypeObject{type});
}

// A (table, column) pair given as a 2-tuple, a 2-list or a dict with those keys.
std::optional<dz::ForeignKey> references_arg(py::handle value) {
  if (value.is_none()) return std::nullopt;
  return argument("references", [&] {
    dz::ForeignKey fk;
    if (PyDict_Check(value.ptr())) {
      py::dict d = py::reinterpret_borrow<py::dict>(value);
      if (!d.contains("table") || !d.contains("column")) {
        throw_python(PyExc_ValueError, "references must name \"table\" and \"column\"");
      }
      fk.table = std::string(extract_str(d["table"]));
      fk.column = std::string(extract_str(d["column"]));
      return fk;
    }
    if ((PyTuple_Check(value.ptr()) || PyList_Check(value.ptr())) && py::len(value) == 2) {
      py::sequence s = py::reinterpret_borrow<py::sequence>(value);
      fk.table = std::string(extract_str(s[0]));
      fk.column = std::string(extract_str(s[1]));
      return fk;
    }
    throw_python(PyExc_TypeError, "references must be a (table, column) pair or a dict with \"table\" and \"column\"");
  });
}

// Applies a refusable builder step; a refusal leaves the model as it was.
void apply_step(ModelObject& self, auto&& step) {
  ExclusiveBorrow hold(self.borrow);
  dz::ModelDefinition copy = self.model;
  auto changed = step(std::move(copy));
  if (!changed) throw_python(PyExc_ValueError, changed.error().display());
  self.model = std::move(*changed);
}

}  // namespace

ModelObject& model_arg(const char* name, py::handle value) {
  return argument(name, [&]() -> ModelObject& {
    check_instance(value, model_class.get(), "ModelDefinition");
    return value.cast<ModelObject&>();
  });
}

py::object model_to_py(const dz::ModelDefinition& model) {
  model_class.get();
  return py::cast(std::make_unique<ModelObject>(model));
}

py::handle field_type_type(py::module_ module) {
  return field_type_class.get_or_create([&] {
    DocOptions options;
    py::class_<FieldTypeObject> cls(module, field_type_class.name(),
                                    "SQL column type for model field definitions.\n"
                                    "\n"
                                    "    integer()    BIGINT / INTEGER\n"
                                    "    float()      DOUBLE PRECISION / REAL (alias real())\n"
                                    "    text()       TEXT / TEXT\n"
                                    "    boolean()    BOOLEAN / INTEGER\n"
                                    "    timestamp()  TEXT, TIMESTAMPTZ when native / TEXT\n"
                                    "    json()       TEXT, JSONB when native / TEXT\n"
                                    "    uuid()       TEXT, UUID when native / TEXT\n"
                                    "(PostgreSQL / SQLite; \"native\" is pg_type_mode=\"native\" on the\n"
                                    "configuration or the model). A json() column reads back as JSON text\n"
                                    "in every mode.",
                                    py::is_final());
    struct Maker {
      const char* name;
      dz::FieldType::Kind kind;
      const char* doc;
    };
    constexpr std::array<Maker, 8> makers{{
        {"integer", dz::FieldType::Kind::Integer, "Integer column type (BIGINT / INTEGER)."},
        {"float", dz::FieldType::Kind::Float, "Float column type (DOUBLE PRECISION / REAL)."},
        {"real", dz::FieldType::Kind::Float, "Float column type (alias for `float()`)."},
        {"text", dz::FieldType::Kind::Text, "Text column type (TEXT / VARCHAR)."},
        {"boolean", dz::FieldType::Kind::Boolean, "Boolean column type."},
        {"timestamp", dz::FieldType::Kind::Timestamp, "Timestamp column type (TIMESTAMPTZ / TEXT)."},
        {"json", dz::FieldType::Kind::Json,
         "JSON column type: TEXT (JSONB on PostgreSQL with pg_type_mode \"native\", JSON on MySQL);\n"
         "reads return the JSON text in every mode."},
        {"uuid", dz::FieldType::Kind::Uuid, "UUID column type (UUID / TEXT)."},
    }};
    for (const Maker& m : makers) {
      const dz::FieldType::Kind kind = m.kind;
      cls.def_static(m.name, [kind] { return FieldTypeObject{dz::FieldType(kind)}; }, signature_doc(m.name, "", m.doc).c_str());
    }
    auto text = [](const FieldTypeObject& self) {
      return to_py_str(std::string("FieldType.") + kKindNames[static_cast<std::size_t>(self.value.kind())]);
    };
    cls.def("__repr__", text, signature_doc("__repr__", "self, /").c_str());
    cls.def("__str__", text, signature_doc("__str__", "self, /").c_str());
    set_class_module(cls, "builtins");
    forbid_python_construction(cls);
    return py::object(cls);
  });
}

py::handle field_def_type(py::module_ module) {
  return field_def_class.get_or_create([&] {
    DocOptions options;
    py::class_<FieldDefObject> cls(module, field_def_class.name(), "Read-only metadata for a single model field (column).",
                                   py::is_final());
    cls.def_property_readonly("name", [](const FieldDefObject& s) { return to_py_str(s.value.name); }, "The field name.");
    cls.def_property_readonly(
        "field_type", [](const FieldDefObject& s) { return field_type_to_py(s.value.field_type); },
        "The field's SQL type.");
    cls.def_property_readonly(
        "is_primary_key", [](const FieldDefObject& s) { return s.value.primary_key; },
        "Whether this field is the primary key.");
    cls.def_property_readonly(
        "is_nullable", [](const FieldDefObject& s) { return s.value.nullable; }, "Whether this field allows NULL values.");
    cls.def_property_readonly(
        "is_required", [](const FieldDefObject& s) { return s.value.required; },
        "Whether this field is required on insert.");
    cls.def_property_readonly(
        "is_soft_delete", [](const FieldDefObject& s) { return s.value.soft_delete; },
        "Whether this field is used for soft-delete.");
    cls.def_property_readonly(
        "is_auto_managed", [](const FieldDefObject& s) { return s.value.auto_managed; },
        "Whether this field is auto-managed (e.g., timestamps).");
    cls.def_property_readonly(
        "is_unique", [](const FieldDefObject& s) { return s.value.unique; }, "Whether this field has a UNIQUE constraint.");
    cls.def_property_readonly(
        "is_indexed", [](const FieldDefObject& s) { return s.value.indexed; }, "Whether this field has a database index.");
    cls.def_property_readonly(
        "allows_query_reference", [](const FieldDefObject& s) { return s.value.allow_query_reference; },
        "Whether this field declared the analytics exemption.\n"
        "\n"
        "Lets an operator list the exempt columns without re-reading the model code; False is\n"
        "the fail-closed state. It says nothing about whether the field's values are visible,\n"
        "which stays the answer of apply_read_classification.");
    cls.def_property_readonly(
        "references",
        [](const FieldDefObject& s) -> py::object {
          if (!s.value.references) return py::none();
          py::dict out;
          out["table"] = to_py_str(s.value.references->table);
          out["column"] = to_py_str(s.value.references->column);
          return out;
        },
        "The foreign key reference for this field, if any.\n"
        "\n"
        "Returns a dict with \"table\" and \"column\" keys, or None if no FK.");
    cls.def(
        "__repr__",
        [](const FieldDefObject& s) {
          return to_py_str("FieldDef(name=" + quoted(s.value.name) + ", type=" + quoted(s.value.field_type.debug()) +
                           ", pk=" + (s.value.primary_key ? "true" : "false") + ")");
        },
        signature_doc("__repr__", "self, /").c_str());
    set_class_module(cls, "builtins");
    forbid_python_construction(cls);
    return py::object(cls);
  });
}

py::handle model_definition_type(py::module_ module) {
  return model_class.get_or_create([&] {
    DocOptions options;
    py::class_<ModelObject> cls(
        module, model_class.name(),
        signature_doc("ModelDefinition", "name, table",
                      "Runtime model definition (schema) of a database table.\n"
                      "\n"
                      "Example:\n"
                      "    model = ModelDefinition(\"User\", \"users\")\n"
                      "    model.field(\"id\", FieldType.uuid(), primary_key=True)\n"
                      "    model.field(\"name\", FieldType.text(), required=True)\n"
                      "    model.field(\"email\", FieldType.text(), required=True)\n"
                      "    model.auto_timestamps()\n"
                      "\n"
                      "Raises:\n"
                      "    ValueError: if the table is not a valid SQL identifier of at most 63 bytes or\n"
                      "        the name is empty.")
            .c_str(),
        py::is_final());
    cls.def(py::init([](py::handle name, py::handle table) {
              auto model = dz::ModelDefinition::try_new(str_arg("name", name), str_arg("table", table));
              if (!model) throw_python(PyExc_ValueError, model.error().display());
              return std::make_unique<ModelObject>(std::move(*model));
            }),
            py::arg("name"), py::arg("table"), signature_doc("__init__", "self, name, table").c_str());
    cls.def(
        "field",
        [](ModelObject& self, py::handle name, py::handle field_type, py::handle primary_key, py::handle nullable,
           py::handle required, py::handle soft_delete, py::handle default_value, py::handle unique, py::handle index,
           py::handle references, py::handle classification, py::handle masking, py::handle allow_query_reference) {
          std::string field_name = str_arg("name", name);
          const dz::FieldType type = argument("field_type", [&] {
            check_instance(field_type, field_type_class.get(), "FieldType");
            return field_type.cast<const FieldTypeObject&>().value;
          });
          dz::FieldOptions o;
          o.primary_key = bool_arg("primary_key", primary_key);
          o.nullable = bool_arg("nullable", nullable);
          o.required = bool_arg("required", required);
          o.soft_delete = bool_arg("soft_delete", soft_delete);
          if (!default_value.is_none()) {
            o.default_value = argument("default_value", [&] { return py_any_to_framework_value(default_value); });
          }
          o.unique = bool_arg("unique", unique);
          o.indexed = bool_arg("index", index);
          o.references = references_arg(references);
          if (!classification.is_none()) o.classification = classification_arg("classification", classification);
          o.masking = optional_masking_arg("masking", masking);
          o.allow_query_reference = bool_arg("allow_query_reference", allow_query_reference);
          apply_step(self, [&](dz::ModelDefinition m) { return std::move(m).field(std::move(field_name), type, o); });
        },
        py::arg("name"), py::arg("field_type"), py::arg("primary_key") = false, py::arg("nullable") = false,
        py::arg("required") = false, py::arg("soft_delete") = false, py::arg("default_value") = py::none(),
        py::arg("unique") = false, py::arg("index") = false, py::arg("references") = py::none(),
        py::arg("classification") = py::none(), py::arg("masking") = py::none(),
        py::arg("allow_query_reference") = false,
        signature_doc("field",
                      "self, name, field_type, primary_key=False, nullable=False, required=False, soft_delete=False, "
                      "default_value=None, unique=False, index=False, references=None, classification=None, "
                      "masking=None, allow_query_reference=False",
                      "Declare one field (column).")
            .c_str());
    cls.def(
        "soft_delete",
        [](ModelObject& self, py::handle enabled) {
          const bool on = bool_arg("enabled", enabled);
          ExclusiveBorrow hold(self.borrow);
          self.model = std::move(self.model).soft_delete(on);
        },
        py::arg("enabled") = true,
        signature_doc("soft_delete", "self, enabled=True", "Use a nullable deleted_at timestamp as the soft-delete marker.")
            .c_str());
    cls.def(
        "pg_type_mode",
        [](ModelObject& self, py::handle mode) {
          const std::string_view text = argument("mode", [&] { return extract_str(mode); });
          std::uint8_t m = dz::kPgAnyCompat;
          if (text == "native") m = dz::kPgNative;
          else if (text != "any_compat")
            throw_python(PyExc_ValueError, "invalid pg_type_mode: " + quoted(text) +
                                               " (expected \"any_compat\" or \"native\")");
          ExclusiveBorrow hold(self.borrow);
          self.model = std::move(self.model).pg_type_mode(m);
        },
        py::arg("mode"),
        signature_doc("pg_type_mode", "self, mode", "PostgreSQL column types of this model: \"native\" or \"any_compat\".")
            .c_str());
    cls.def(
        "multi_tenant_on",
        [](ModelObject& self, py::handle column) {
          std::string name = str_arg("column", column);
          check_model_field_name(name, "tenant column");
          apply_step(self, [&](dz::ModelDefinition m) { return std::move(m).multi_tenant_on(std::move(name)); });
        },
        py::arg("column"),
        signature_doc("multi_tenant_on", "self, column", "Mark the model tenant-isolated on `column`.").c_str());
    cls.def(
        "row_classified_on",
        [](ModelObject& self, py::handle column) {
          std::string name = str_arg("column", column);
          check_model_field_name(name, "row classification column");
          apply_step(self, [&](dz::ModelDefinition m) { return std::move(m).row_classified_on(std::move(name)); });
        },
        py::arg("column"),
        signature_doc("row_classified_on", "self, column",
                      "Mark the model's rows as carrying their own classification level in `column`.")
            .c_str());
    cls.def(
        "multi_tenant",
        [](ModelObject& self) {
          ExclusiveBorrow hold(self.borrow);
          self.model = std::move(self.model).multi_tenant();
        },
        signature_doc("multi_tenant", "self, /",
                      "Mark the model as tenant-isolated on the canonical tenant_id column.\n"
                      "\n"
                      "Without it a model built from Python was never multi-tenant; use\n"
                      "multi_tenant_on() for a differently named column.")
            .c_str());
    cls.def(
        "row_classified",
        [](ModelObject& self) {
          ExclusiveBorrow hold(self.borrow);
          self.model = std::move(self.model).row_classified();
        },
        signature_doc("row_classified", "self, /",
                      "Mark the model's rows as carrying their own classification level on the canonical\n"
                      "classification_level column.\n"
                      "\n"
                      "The column must be declared as an integer field: it stores a sensitivity rank\n"
                      "compared with <=.")
            .c_str());
    cls.def(
        "auto_timestamps",
        [](ModelObject& self) {
          ExclusiveBorrow hold(self.borrow);
          self.model = std::move(self.model).auto_timestamps();
        },
        signature_doc("auto_timestamps", "self, /", "Add automatic `created_at` and `updated_at` timestamp fields.")
            .c_str());
    cls.def(
        "validate",
        [](ModelObject& self) {
          SharedBorrow hold(self.borrow);
          if (auto ok = self.model.validate(); !ok) {
            throw_python(PyExc_RuntimeError, "model validation failed: " + ok.error().display());
          }
        },
        signature_doc("validate", "self, /",
                      "Validate the model definition.\n"
                      "\n"
                      "Raises:\n"
                      "    RuntimeError: if the model is invalid (no fields, no primary key, multiple\n"
                      "        primary keys).")
            .c_str());
    auto read = [](auto getter) {
      return [getter](ModelObject& self) {
        SharedBorrow hold(self.borrow);
        return getter(self.model);
      };
    };
    cls.def_property_readonly("name", read([](const dz::ModelDefinition& m) { return to_py_str(m.name()); }),
                              "The model name.");
    cls.def_property_readonly("table_name", read([](const dz::ModelDefinition& m) { return to_py_str(m.table()); }),
                              "The database table name.");
    cls.def_property_readonly("fields", read([](const dz::ModelDefinition& m) {
                                field_def_class.get();
                                py::list out;
                                for (const dz::FieldDef& f : m.fields()) out.append(py::cast(FieldDefObject{f}));
                                return out;
                              }),
                              "The list of field definitions.");
    cls.def_property_readonly(
        "primary_key", read([](const dz::ModelDefinition& m) { return to_py_str(m.primary_key_name()); }),
        "The primary key column name.");
    cls.def_property_readonly(
        "tenant_column", read([](const dz::ModelDefinition& m) { return to_py_str(m.tenant_column()); }),
        "The column carrying tenant identity (the canonical default unless\nmulti_tenant_on() named another).");
    cls.def_property_readonly(
        "row_classification_column",
        read([](const dz::ModelDefinition& m) { return to_py_str(m.row_classification_column()); }),
        "The column carrying the per-row sensitivity rank (the canonical\ndefault unless row_classified_on() named "
        "another).");
    cls.def_property_readonly("is_multi_tenant", read([](const dz::ModelDefinition& m) { return m.is_multi_tenant(); }),
                              "Whether this model requires tenant isolation.");
    cls.def_property_readonly(
        "is_row_classified", read([](const dz::ModelDefinition& m) { return m.is_row_classified(); }),
        "Whether this model's rows carry their own classification level.\n\nFail-closed: False unless explicitly "
        "declared.");
    cls.def_property_readonly(
        "has_soft_delete", read([](const dz::ModelDefinition& m) { return m.soft_delete_field() != nullptr; }),
        "Whether this model uses soft-delete.");
    cls.def_property_readonly(
        "has_auto_timestamps", read([](const dz::ModelDefinition& m) { return m.has_auto_timestamps(); }),
        "Whether this model has auto-managed timestamps.");
    cls.def(
        "__repr__",
        [](ModelObject& self) {
          SharedBorrow hold(self.borrow);
          return to_py_str("ModelDefinition(name=" + quoted(self.model.name()) + ", table=" +
                           quoted(self.model.table()) + ", fields=" + std::to_string(self.model.fields().size()) + ")");
        },
        signature_doc("__repr__", "self, /").c_str());
    set_class_module(cls, "builtins");
    return py::object(cls);
  });
}

}  // namespace rudivir::python::vuzuvozu
