/*
 * Exposes schema migrations to Python as read-only records plus a manager that generates, applies,
 * rolls back and lists them. Each manager call first converts its Python arguments and takes a
 * handle to the engine, then does the database work with the interpreter lock released, and
 * touches Python again only once the lock is back. Migrations come out of generate_migration or
 * list_applied and go back in through apply, while rollback needs just a version string. Failed
 * engine results become Python exceptions, mostly in run_engine.
 */
#include "vuzuvozu/migrations.h"

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "core/timestamp.h"
#include "dudirar_evuvozaz/migration.h"
#include "toolkit/binding.h"
#include "vuzuvozu/errors.h"
#include "vuzuvozu/framework.h"

namespace rudivir::python::vuzuvozu {

namespace dz = dudirar_evuvozaz;
using Err = dz::VuzuvozuError;

namespace {

// The member is const, so a record cannot change after creation. This lets apply read it without
// the interpreter lock while other Python threads read the same object.
struct MigrationObject {
  explicit MigrationObject(dz::Migration m) : migration(std::move(m)) {}
  const dz::Migration migration;
};

// Only const engine methods can be called through this member, and the bindings keep no state of
// their own between calls; each call receives the database to work on.
struct ManagerObject {
  explicit ManagerObject(dz::MigrationManager m) : manager(std::move(m)) {}
  const dz::MigrationManager manager;
};

ClassType migration_class{"Migration"};
ClassType manager_class{"MigrationManager"};

// Each call builds a new list, so appending to migration.up_sql in Python changes neither the
// record nor the statements that apply runs.
py::list strings_to_py(const std::vector<std::string>& items) {
  py::list out;
  for (const auto& s : items) out.append(to_py_str(s));
  return out;
}

py::object new_migration(dz::Migration m) { return py::cast(std::make_unique<MigrationObject>(std::move(m))); }

// Copies the definitions themselves and not the pointers to them, giving the manager a plain
// vector of its own for the call. It uses no Python objects, which is required because its callers
// run it with the interpreter lock released.
std::vector<dz::ModelDefinition> registered_copies(dz::Vuzuvozu& engine) {
  std::vector<dz::ModelDefinition> out;
  for (const auto& m : engine.registered_models()) out.push_back(*m);
  return out;
}

// The engine call without the interpreter lock; the clearance already on this thread is
// the one that applies.
template <typename Run>
auto run_engine(std::string_view prefix, Run&& run) {
  // The immediately invoked lambda limits the release to the engine call. Its end takes the lock
  // back before the result is examined, which the raise below needs because it creates a Python
  // exception.
  auto result = [&] {
    GilRelease release;
    return run();
  }();
  if (!result) raise_with_message(prefix, result.error());
  // Engine calls with no payload have a void value type, for which there is nothing to move out;
  // the compile-time branch lets the same helper serve them. Other results are returned by value,
  // so nothing refers to the local result afterwards.
  if constexpr (!std::is_void_v<typename decltype(result)::value_type>) return std::move(*result);
}

}  // namespace

py::handle migration_type(py::module_ module) {
  return migration_class.get_or_create([&] {
    DocOptions options;
    py::class_<MigrationObject> cls(module, migration_class.name(),
                                    "A single schema migration with up/down SQL and metadata.\n"
                                    "\n"
                                    "Attributes: version, description, up_sql, down_sql, checksum, applied_at.",
                                    py::is_final());
    cls.def_property_readonly(
        "version", [](MigrationObject& self) { return to_py_str(self.migration.version); },
        "The unique version identifier.");
    cls.def_property_readonly(
        "description", [](MigrationObject& self) { return to_py_str(self.migration.description); },
        "Human-readable description of the migration.");
    cls.def_property_readonly(
        "up_sql", [](MigrationObject& self) { return strings_to_py(self.migration.up_sql); },
        "SQL statements to apply (move forward).");
    cls.def_property_readonly(
        "down_sql", [](MigrationObject& self) { return strings_to_py(self.migration.down_sql); },
        "SQL statements to revert (roll back).");
    cls.def_property_readonly(
        "checksum", [](MigrationObject& self) { return to_py_str(self.migration.checksum); },
        "SHA-256 checksum of the up_sql statements.");
    cls.def_property_readonly(
        "applied_at",
        [](MigrationObject& self) -> py::object {
          // A migration without a timestamp is pending and gives None, so the optional is
          // dereferenced only when it holds a time.
          if (!self.migration.applied_at) return py::none();
          return to_py_str(core::format_rfc3339(*self.migration.applied_at, core::Rfc3339Fraction::Auto,
                                                core::Rfc3339Zone::PlusZero));
        },
        "When this migration was applied (RFC 3339 string), or None if pending.");
    cls.def(
        "__repr__",
        [](MigrationObject& self) {
          // The repr reduces the timestamp to a yes or no, and leaves out the SQL statements,
          // which could be long.
          return to_py_str(ReprBuilder("Migration")
                               .str("version", self.migration.version)
                               .str("description", self.migration.description)
                               .boolean("applied", self.migration.applied_at.has_value())
                               .finish());
        },
        signature_doc("__repr__", "$self").c_str());
    set_class_module(cls, "builtins");
    // Python code cannot assemble a migration by hand; the objects handed to apply come from the
    // engine through new_migration.
    forbid_python_construction(cls);
    return py::object(cls);
  });
}

py::handle migration_manager_type(py::module_ module) {
  return manager_class.get_or_create([&] {
    DocOptions options;
    py::class_<ManagerObject> cls(
        module, manager_class.name(),
        signature_doc("MigrationManager", "",
                      "Schema migration manager for Vuzuvozu databases.\n"
                      "\n"
                      "Compares the registered ModelDefinition schemas against the actual database,\n"
                      "generates ALTER TABLE / CREATE TABLE steps and tracks applied migrations in the\n"
                      "_rudivir_migrations table. On PostgreSQL and SQLite a migration's statements and its\n"
                      "tracking row commit together, so a failing statement leaves schema and tracking\n"
                      "table unchanged; MariaDB commits each DDL statement by itself, so there a failure\n"
                      "leaves the earlier statements applied and the migration unrecorded.")
            .c_str(),
        py::is_final());
    // Creation can fail, so the result is checked before the manager is moved into its Python
    // object; on failure the constructor raises and no object exists.
    cls.def(py::init([] {
              auto manager = dz::MigrationManager::create();
              if (!manager) raise_with_message("failed to create the migration manager: ", manager.error());
              return std::make_unique<ManagerObject>(std::move(*manager));
            }),
            signature_doc("__init__", "self").c_str());
    cls.def_property_readonly(
        "table_name", [](ManagerObject& self) { return to_py_str(self.manager.tracking_table()); },
        "The name of the tracking table.");
    cls.def(
        "generate_migration",
        [](ManagerObject& self, py::handle vuzuvozu) {
          // The argument is resolved while the lock is still held, since this inspects a Python
          // object. The local handle is then what the unlocked code uses, without going back to
          // the Python object.
          dz::Vuzuvozu engine = framework_engine_arg("vuzuvozu", vuzuvozu);
          return new_migration(run_engine("generate_migration failed: ", [&] {
            // The registered models are copied inside the closure, so that work is also done
            // without the lock. The result is wrapped as a Python object only after run_engine has
            // returned with the lock held.
            return self.manager.generate_migration(registered_copies(engine), engine);
          }));
        },
        py::arg("vuzuvozu"),
        signature_doc("generate_migration", "$self, vuzuvozu",
                      "Generate a migration by diffing registered models against the live database.")
            .c_str());
    cls.def(
        "apply",
        [](ManagerObject& self, py::handle migration, py::handle vuzuvozu) {
          // The type check precedes the cast, and the migration is checked before the framework
          // argument, so if both are wrong the migration is the one reported.
          argument("migration", [&] { check_instance(migration, migration_class.get(), "Migration"); });
          // This reference points into the Python argument, which the caller keeps alive for the
          // whole call, including the part without the lock.
          const MigrationObject& m = py::cast<const MigrationObject&>(migration);
          dz::Vuzuvozu engine = framework_engine_arg("vuzuvozu", vuzuvozu);
          // The record is passed as const, so its applied_at does not change on success. A freshly
          // generated migration still shows None after apply; list_applied returns records read
          // for the tracked state.
          run_engine("apply migration failed: ", [&] { return self.manager.apply(m.migration, engine); });
        },
        py::arg("migration"), py::arg("vuzuvozu"),
        signature_doc("apply", "$self, migration, vuzuvozu",
                      "Apply a migration: run all up_sql statements and record in the tracking table.")
            .c_str());
    cls.def(
        "rollback",
        [](ManagerObject& self, py::handle version, py::handle vuzuvozu) {
          // The version is copied into an owned string because the engine reads it while the lock
          // is released.
          const std::string v(argument("version", [&] { return extract_str(version); }));
          dz::Vuzuvozu engine = framework_engine_arg("vuzuvozu", vuzuvozu);
          run_engine("rollback migration failed: ", [&] { return self.manager.rollback(v, engine); });
        },
        py::arg("version"), py::arg("vuzuvozu"),
        signature_doc("rollback", "$self, version, vuzuvozu",
                      "Roll back a specific migration version: run down_sql and remove from tracking.")
            .c_str());
    cls.def(
        "list_applied",
        [](ManagerObject& self, py::handle vuzuvozu) {
          dz::Vuzuvozu engine = framework_engine_arg("vuzuvozu", vuzuvozu);
          // The release is written out here and not left to run_engine because errors take another
          // route, raise_for_operation with the operation's name. The order is the same: the lock
          // returns before the error check and the list building.
          auto applied = [&] {
            GilRelease release;
            return self.manager.list_applied(engine);
          }();
          if (!applied) raise_for_operation("list_applied", applied.error());
          py::list out;
          // Each record is moved out of the local result into its own Python object. With nothing
          // applied, the loop does not run and the list is empty.
          for (auto& m : *applied) out.append(new_migration(std::move(m)));
          return out;
        },
        py::arg("vuzuvozu"),
        signature_doc("list_applied", "$self, vuzuvozu", "List all applied migrations, ordered by version (ascending).")
            .c_str());
    cls.def(
        "status",
        [](ManagerObject& self, py::handle vuzuvozu) {
          dz::Vuzuvozu engine = framework_engine_arg("vuzuvozu", vuzuvozu);
          // Status takes the registered models as well as the engine, like generate_migration, so
          // its answer reflects the models registered at the moment of the call.
          auto st = run_engine("status failed: ", [&] { return self.manager.status(registered_copies(engine), engine); });
          py::dict out;
          out["applied_count"] = py::int_(st.applied_count);
          // Both branches are wrapped as py::object because the conditional needs one common type.
          // The value is None when the engine reports no last version.
          out["last_applied_version"] =
              st.last_applied_version ? py::object(to_py_str(*st.last_applied_version)) : py::object(py::none());
          // The flag is derived from the same count returned below, so the two cannot disagree: 0
          // gives False and 3 gives True.
          out["has_pending"] = py::bool_(st.pending_count > 0);
          out["pending_count"] = py::int_(st.pending_count);
          return out;
        },
        py::arg("vuzuvozu"), signature_doc("status", "$self, vuzuvozu", "Get the current migration status.").c_str());
    cls.def(
        "__repr__",
        [](ManagerObject& self) {
          return to_py_str(ReprBuilder("MigrationManager").str("table", self.manager.tracking_table()).finish());
        },
        signature_doc("__repr__", "$self").c_str());
    set_class_module(cls, "builtins");
    return py::object(cls);
  });
}

}  // namespace rudivir::python::vuzuvozu
