// DataFabricEngine: the data fabric over one database, with its record operations, its
// REST data sources read through circuit breakers, and its governance queries. The
// fabric serialises its own operations; every call runs with the interpreter lock
// released and the context's clearance in the thread byte.
#include "vuzuvozu/fabric.h"

#include <fmt/format.h>

#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "core/debug_text.h"
#include "dudirar_evuvozaz/express/fabric.h"
#include "dudirar_evuvozaz/express/source_adapter.h"
#include "toolkit/binding.h"
#include "core/unicode_case.h"
#include "vuzuvozu/clearance.h"
#include "vuzuvozu/config.h"
#include "vuzuvozu/errors.h"
#include "vuzuvozu/model.h"

namespace rudivir::python::vuzuvozu {

namespace dz = dudirar_evuvozaz;

namespace {

struct FabricObject {
  std::unique_ptr<dz::DataFabric> fabric;
  mutable BorrowFlag borrow;
};

ClassType fabric_class{"DataFabricEngine"};

template <typename Work>
auto unlocked(Work&& work) {
  GilRelease release;
  return std::forward<Work>(work)();
}

py::dict record_to_py(const dz::Record& record) { return json_object_to_py_dict(record); }

// A str member of an auth dict; ValueError naming it when it is missing.
std::string auth_text(py::dict auth, std::string_view type, const char* key) {
  PyObject* value = PyDict_GetItemString(auth.ptr(), key);
  if (value == nullptr) {
    throw_python(PyExc_ValueError, fmt::format("REST source auth type '{}' requires '{}'", type, key));
  }
  return extract_string(value);
}

dz::RestAuth auth_from(py::handle auth) {
  if (auth.is_none()) return {};
  py::dict dict = py::reinterpret_borrow<py::dict>(auth);
  PyObject* type_object = PyDict_GetItemString(dict.ptr(), "type");
  std::string type;
  if (type_object == nullptr) {
    if (PyDict_Size(dict.ptr()) != 0) {
      throw_python(PyExc_ValueError, "REST source auth dict is missing required 'type' (none/bearer/api_key/basic)");
    }
    type = "none";
  } else {
    type = extract_string(type_object);
  }
  if (type == "none") return {};
  if (type == "bearer") return {dz::RestAuth::Bearer{auth_text(dict, type, "token")}};
  if (type == "api_key") {
    std::string header = auth_text(dict, type, "header");
    return {dz::RestAuth::ApiKey{std::move(header), auth_text(dict, type, "key")}};
  }
  if (type == "basic") {
    std::string user = auth_text(dict, type, "username");
    return {dz::RestAuth::Basic{std::move(user), auth_text(dict, type, "password")}};
  }
  std::string quoted;
  core::append_debug_str(quoted, type);
  throw_python(PyExc_ValueError,
               fmt::format("unknown REST source auth type {}: expected none/bearer/api_key/basic", quoted));
}

dz::DataFabric& fabric_of(const FabricObject& self) { return *self.fabric; }

}  // namespace

py::handle data_fabric_type(py::module_ module) {
  return fabric_class.get_or_create([&] {
    DocOptions options;
    py::class_<FabricObject> cls(
        module, fabric_class.name(),
        signature_doc("DataFabricEngine", "database_url, auto_migrate=True, slow_query_threshold_ms=1000",
                      "The highest-abstraction entry point: the framework object, the express record\n"
                      "operations, the query engine, classification and retention on one object, with\n"
                      "CRUD operations, classification checks and retention-policy enforcement.\n"
                      "\n"
                      "    engine = DataFabricEngine(\"sqlite::memory:\")\n"
                      "    engine.register_model(ModelDefinition(\"User\", \"users\")\n"
                      "        .field(\"id\", FieldType.integer(), primary_key=True)\n"
                      "        .field(\"name\", FieldType.text(), required=True))\n"
                      "    engine.create(\"User\", {\"name\": \"Alice\"})")
            .c_str(),
        py::is_final());
    cls.def(py::init([](py::handle database_url, py::handle auto_migrate, py::handle slow_query_threshold_ms) {
              std::string url(argument("database_url", [&] { return extract_str(database_url); }));
              const bool migrate = argument("auto_migrate", [&] { return extract_bool(auto_migrate); });
              const std::uint64_t ms = argument("slow_query_threshold_ms", [&] { return extract_u64(slow_query_threshold_ms); });
              FrameworkConfig config = default_framework_config(std::move(url));
              config.auto_migrate = migrate;
              // One shared in-memory database needs one connection.
              if (migrate && config.engine.database_url == "sqlite::memory:") {
                config.engine.pool_size = dz::PoolSize::fixed(1);
              }
              const auto threshold = std::chrono::milliseconds(static_cast<std::int64_t>(
                  std::min<std::uint64_t>(ms, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))));
              auto engine = unlocked([&] { return dz::Vuzuvozu::connect(config.engine); });
              if (!engine) raise_with_message("DataFabricEngine connection failed: ", engine.error());
              auto object = std::make_unique<FabricObject>();
              object->fabric = std::make_unique<dz::DataFabric>(dz::Express(std::move(*engine)), migrate, threshold);
              return object;
            }),
            py::arg("database_url"), py::arg("auto_migrate") = true, py::arg("slow_query_threshold_ms") = 1000,
            signature_doc("__init__", "self, database_url, auto_migrate=True, slow_query_threshold_ms=1000").c_str());

    cls.def(
        "register_model",
        [](const FabricObject& self, py::handle model) {
          SharedBorrow hold(self.borrow);
          CallClearance clearance;
          ModelObject& m = model_arg("model", model);
          std::optional<dz::ModelDefinition> copy;
          {
            SharedBorrow model_hold(m.borrow);
            copy.emplace(m.model);
          }
          auto done = unlocked([&] { return fabric_of(self).register_model(std::move(*copy)); });
          if (!done) raise_with_message("register_model failed: ", done.error());
        },
        py::arg("model"),
        signature_doc("register_model", "self, model",
                      "Register a model definition. Creates the table if auto_migrate is enabled.\n"
                      "\n"
                      "`model` is the ModelDefinition to register; a copy is kept.")
            .c_str());
    cls.def(
        "register_rest_source",
        [](const FabricObject& self, py::handle name, py::handle url, py::handle auth, py::handle timeout_secs,
           py::handle allow_private_networks) {
          SharedBorrow hold(self.borrow);
          std::string source(argument("name", [&] { return extract_str(name); }));
          std::string target(argument("url", [&] { return extract_str(url); }));
          if (!auth.is_none() && !PyDict_Check(auth.ptr())) {
            argument("auth", [&] { throw_not_instance(auth, "dict"); });
          }
          const auto timeout = argument("timeout_secs", [&] { return extract_optional(timeout_secs, extract_u64); });
          const bool allow_private = argument("allow_private_networks", [&] { return extract_bool(allow_private_networks); });
          CallClearance clearance;
          dz::RestSourceOptions options;
          options.auth = auth_from(auth);
          options.url = std::move(target);
          if (timeout) {
            const std::uint64_t cap = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1000);
            options.timeout = std::chrono::milliseconds(static_cast<std::int64_t>(std::min(*timeout, cap)) * 1000);
          }
          options.allow_private_networks = allow_private;
          auto adapter = dz::RestSourceAdapter::create(std::move(options));
          if (!adapter) raise_with_message("REST source construction failed: ", adapter.error());
          auto done = unlocked([&] { return fabric_of(self).register_source(std::move(source), std::move(*adapter)); });
          if (!done) raise_with_message("register_rest_source failed: ", done.error());
        },
        py::arg("name"), py::arg("url"), py::arg("auth") = py::none(), py::arg("timeout_secs") = py::none(),
        py::arg("allow_private_networks") = false,
        signature_doc("register_rest_source", "self, name, url, auth=None, timeout_secs=None, allow_private_networks=False",
                      "Register a REST data-source adapter under `name`.\n"
                      "\n"
                      "Once registered, fetch_source pulls data from it through the engine's circuit\n"
                      "breaker. `name` is unique per engine. `auth` is one of {\"type\": \"none\"},\n"
                      "{\"type\": \"bearer\", \"token\": ...}, {\"type\": \"api_key\", \"header\": ..., \"key\": ...}\n"
                      "or {\"type\": \"basic\", \"username\": ..., \"password\": ...}, or omitted for no auth.\n"
                      "`timeout_secs` is an optional per-request timeout in seconds.\n"
                      "`allow_private_networks` allows private and loopback addresses (default False).\n"
                      "Registration sends nothing: the source connects on its first fetch.\n"
                      "Raises ValueError on a malformed `auth` descriptor and RuntimeError when the adapter\n"
                      "cannot be constructed or the name is already registered.")
            .c_str());
    cls.def(
        "fetch_source",
        [](const FabricObject& self, py::handle name, py::handle query) {
          SharedBorrow hold(self.borrow);
          std::string source(argument("name", [&] { return extract_str(name); }));
          std::optional<std::string> text = argument("query", [&] { return extract_optional(query, extract_string); });
          CallClearance clearance;
          auto value = unlocked([&] {
            return fabric_of(self).fetch_source(source, text ? std::optional<std::string_view>(*text) : std::nullopt);
          });
          if (!value) raise_with_message("fetch_source failed: ", value.error());
          return json_value_to_py(*value);
        },
        py::arg("name"), py::arg("query") = py::none(),
        signature_doc("fetch_source", "self, name, query=None",
                      "Fetch data from a registered source, routed through its circuit breaker.\n"
                      "\n"
                      "`query` is an optional adapter-specific query string appended to the REST URL.\n"
                      "Returns the fetched value as native Python dict, list or scalar. Raises\n"
                      "RuntimeError when the source is not registered, the breaker is open or the fetch\n"
                      "fails.")
            .c_str());
    cls.def(
        "source_names",
        [](const FabricObject& self) {
          SharedBorrow hold(self.borrow);
          CallClearance clearance;
          auto names = unlocked([&] { return fabric_of(self).source_names(); });
          py::list out;
          for (const std::string& name : names) out.append(to_py_str(name));
          return out;
        },
        signature_doc("source_names", "self, /", "The names of every registered data source.").c_str());

    cls.def(
        "create",
        [](const FabricObject& self, py::handle model_name, py::handle data) {
          SharedBorrow hold(self.borrow);
          std::string model(argument("model_name", [&] { return extract_str(model_name); }));
          py::dict dict = argument("data", [&] { return extract_dict(data); });
          CallClearance clearance;
          dz::Record record = py_dict_to_framework_map(dict);
          auto created = unlocked([&] { return fabric_of(self).create(model, std::move(record)); });
          if (!created) raise_for_operation("create", created.error());
          return record_to_py(*created);
        },
        py::arg("model_name"), py::arg("data"),
        signature_doc("create", "self, model_name, data",
                      "Insert a record and return the created row as a dict, with its generated id and\n"
                      "timestamps.")
            .c_str());
    cls.def(
        "read",
        [](const FabricObject& self, py::handle model_name, py::handle id) -> py::object {
          SharedBorrow hold(self.borrow);
          std::string model(argument("model_name", [&] { return extract_str(model_name); }));
          CallClearance clearance;
          const core::Value key = argument("id", [&] { return py_any_to_framework_value(id); });
          auto found = unlocked([&] { return fabric_of(self).read(model, key); });
          if (!found) raise_for_operation("read", found.error());
          if (!*found) return py::none();
          return record_to_py(**found);
        },
        py::arg("model_name"), py::arg("id"),
        signature_doc("read", "self, model_name, id", "Read a single record by primary key; None if not found.")
            .c_str());
    cls.def(
        "update",
        [](const FabricObject& self, py::handle model_name, py::handle id, py::handle data) {
          SharedBorrow hold(self.borrow);
          std::string model(argument("model_name", [&] { return extract_str(model_name); }));
          py::dict dict = argument("data", [&] { return extract_dict(data); });
          CallClearance clearance;
          const core::Value key = argument("id", [&] { return py_any_to_framework_value(id); });
          dz::Record patch = py_dict_to_framework_map(dict);
          auto updated = unlocked([&] { return fabric_of(self).update(model, key, std::move(patch)); });
          if (!updated) raise_for_operation("update", updated.error());
          return record_to_py(*updated);
        },
        py::arg("model_name"), py::arg("id"), py::arg("data"),
        signature_doc("update", "self, model_name, id, data", "Update a record by primary key; returns the updated record.")
            .c_str());
    cls.def(
        "delete",
        [](const FabricObject& self, py::handle model_name, py::handle id) {
          SharedBorrow hold(self.borrow);
          std::string model(argument("model_name", [&] { return extract_str(model_name); }));
          CallClearance clearance;
          const core::Value key = argument("id", [&] { return py_any_to_framework_value(id); });
          auto removed = unlocked([&] { return fabric_of(self).remove(model, key); });
          if (!removed) raise_for_operation("delete", removed.error());
          return *removed;
        },
        py::arg("model_name"), py::arg("id"),
        signature_doc("delete", "self, model_name, id", "Delete a record by primary key; True if a record was deleted.")
            .c_str());
    cls.def(
        "list",
        [](const FabricObject& self, py::handle model_name, py::handle limit, py::handle offset, py::handle order_by,
           py::handle order_dir) {
          SharedBorrow hold(self.borrow);
          std::string model(argument("model_name", [&] { return extract_str(model_name); }));
          dz::ListRequest request;
          request.limit = argument("limit", [&] { return extract_optional(limit, extract_i64); });
          request.offset = argument("offset", [&] { return extract_optional(offset, extract_i64); });
          request.order_by = argument("order_by", [&] { return extract_optional(order_by, extract_string); });
          if (auto dir = argument("order_dir", [&] { return extract_optional(order_dir, extract_string); })) {
            request.order_dir = core::unicode_to_lower(*dir).value_or(std::string()) == "desc" ? "DESC" : "ASC";
          }
          CallClearance clearance;
          auto rows = unlocked([&] { return fabric_of(self).list(model, request); });
          if (!rows) raise_for_operation("list", rows.error());
          py::list out;
          for (const auto& row : *rows) out.append(record_to_py(row));
          return out;
        },
        py::arg("model_name"), py::arg("limit") = py::none(), py::arg("offset") = py::none(),
        py::arg("order_by") = py::none(), py::arg("order_dir") = py::none(),
        signature_doc("list", "self, model_name, limit=None, offset=None, order_by=None, order_dir=None",
                      "List records with optional pagination and sorting.\n"
                      "\n"
                      "`limit`: maximum number of records (default: no limit); `offset`: records to skip\n"
                      "(default 0); `order_by`: column to sort by; `order_dir`: \"asc\" or \"desc\".")
            .c_str());
    cls.def(
        "count",
        [](const FabricObject& self, py::handle model_name) {
          SharedBorrow hold(self.borrow);
          std::string model(argument("model_name", [&] { return extract_str(model_name); }));
          CallClearance clearance;
          auto n = unlocked([&] { return fabric_of(self).count(model); });
          if (!n) raise_for_operation("count", n.error());
          return *n;
        },
        py::arg("model_name"),
        signature_doc("count", "self, model_name", "Count records matching optional filters (none are taken).").c_str());

    cls.def(
        "classify_field",
        [](const FabricObject& self, py::handle model_name, py::handle field_name) -> py::object {
          SharedBorrow hold(self.borrow);
          std::string model(argument("model_name", [&] { return extract_str(model_name); }));
          std::string field(argument("field_name", [&] { return extract_str(field_name); }));
          CallClearance clearance;
          auto level = unlocked([&]() -> std::optional<dz::DataClassification> {
            auto definition = fabric_of(self).express().engine().registered_model(model);
            if (!definition) return std::nullopt;
            for (const auto& f : definition->fields()) {
              if (f.name == field) return f.classification;
            }
            return std::nullopt;
          });
          if (!level) return py::none();
          return to_py_str(dz::classification_name(*level));
        },
        py::arg("model_name"), py::arg("field_name"),
        signature_doc("classify_field", "self, model_name, field_name",
                      "Get the classification of a specific field: its declared level's name (\"PII\",\n"
                      "\"Public\", ...), or None.")
            .c_str());
    cls.def(
        "check_retention",
        [](const FabricObject& self, py::handle field_name, py::handle age_days) -> py::object {
          SharedBorrow hold(self.borrow);
          argument("field_name", [&] { return extract_str(field_name); });
          argument("age_days", [&] { return extract_int<std::uint32_t>(age_days); });
          // No retention table reaches a fabric built here, so there is never a verdict.
          return py::none();
        },
        py::arg("field_name"), py::arg("age_days"),
        signature_doc("check_retention", "self, field_name, age_days",
                      "Check retention action for a field given its age in days: \"Retain\", \"Delete\",\n"
                      "\"Archive\", \"RequiresConsent\", or None without a retention table.")
            .c_str());
    cls.def(
        "__repr__", [](const FabricObject&) { return to_py_str("DataFabricEngine(classification=false, retention=false)"); },
        signature_doc("__repr__", "self, /").c_str());
    set_class_module(cls, "builtins");
    return py::object(cls);
  });
}

}  // namespace rudivir::python::vuzuvozu
