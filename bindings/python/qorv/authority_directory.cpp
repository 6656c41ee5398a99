/*
 * Gives Python a table of authorities backed by an engine registry that each instance owns.
 * Methods convert their arguments, reject an empty organisation id where they take one, call the
 * engine and pass its result through registry_result, which forwards pending log lines and turns a
 * failure into QorvAuthorityError. Entries cross the boundary as copies in both directions. Calls
 * that add or replace an entry also sync the engine's log level beforehand.
 */
#include "authority_directory.h"

#include <memory>
#include <string>
#include <utility>

#include "authority.h"
#include "class_shape.h"
#include "exceptions.h"
#include "qorv/authority_registry.h"
#include "toolkit/log_forward.h"

namespace rudivir::python {
namespace {

using namespace qorv_area;

// The pointer keeps this wrapper movable whatever the registry itself allows, which the
// constructor needs because it returns the wrapper by value. The registry also keeps one address
// for its whole life.
struct AuthorityRegistryObject {
  std::unique_ptr<qorv::AuthorityRegistry> registry;
};

ClassType registry_class{"QorvAuthorityRegistry"};

// The registry's own failures keep their text (it names the organisation, not a secret).
template <typename T>
T registry_result(std::expected<T, qorv::QorvError> result) {
  // The refusal and rotation log lines reach `logging` before the call returns.
  forward_engine_logs();
  // Logs are forwarded above this check, so a refused call delivers its log lines before the
  // exception leaves.
  if (!result) qorv_authority_error().raise(result.error().to_string());
  // Calls that yield no value skip the return. An absent entry is not a failure: it passes through
  // here as an empty optional and becomes None later.
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// The error label matches the Python parameter name, not the shorter C++ one used in the lambdas.
std::string org_argument(py::handle object) {
  return argument("org_id", [&] { return extract_string(object); });
}

// Kept apart from the conversion so that `replace` can convert all its arguments first. It raises
// the validation error, not the authority error used for engine failures.
void require_org(const std::string& org_id) {
  if (org_id.empty()) qorv_validation_error().raise("organization ID must not be empty");
}

py::object optional_authority(std::optional<qorv::OrganizationalAuthority> authority) {
  if (!authority) return py::none();
  return make_qorv_organizational_authority(std::move(*authority));
}

}  // namespace

py::handle qorv_authority_registry_type(py::module_ module) {
  return registry_class.get_or_create([&] {
    DocOptions options;
    using R = AuthorityRegistryObject;
    py::class_<R> cls(module, "QorvAuthorityRegistry",
                      signature_doc("QorvAuthorityRegistry", "",
                                    "A thread-safe table of organisational authorities keyed by org_id.\n"
                                    "\n"
                                    "`register` refuses an organisation already present (the attempt is\n"
                                    "logged); rotating its key takes `replace(..., force_replace=True)`.\n"
                                    "Entries are copies: later changes to an authority object do not reach\n"
                                    "the registry.")
                          .c_str(),
                      py::is_final());
    // Every instance starts with a registry of its own, so two Python registries do not share
    // entries.
    cls.def(py::init([] { return R{std::make_unique<qorv::AuthorityRegistry>()}; }),
            signature_doc("__init__", "self").c_str());
    cls.def(
        "register",
        [](R& self, py::handle authority) {
          qorv::OrganizationalAuthority copy = qorv_organizational_authority_argument(authority, "authority");
          // The level has to be set before the engine call, because registry_result forwards that
          // call's log lines right after it.
          sync_engine_log_level();
          registry_result(self.registry->register_authority(std::move(copy)));
        },
        py::arg("authority"),
        signature_doc("register", "$self, authority",
                      "Adds the authority under its org_id; QorvAuthorityError when one is registered.")
            .c_str());
    cls.def(
        "lookup",
        [](R& self, py::handle org) {
          std::string org_id = org_argument(org);
          require_org(org_id);
          // An engine failure raises inside registry_result, so None from this method means only
          // that no entry was found.
          return optional_authority(registry_result(self.registry->lookup(org_id)));
        },
        py::arg("org_id"), signature_doc("lookup", "$self, org_id", "A copy of the entry, or None.").c_str());
    cls.def(
        "unregister",
        [](R& self, py::handle org) {
          std::string org_id = org_argument(org);
          require_org(org_id);
          // The removed entry is handed to the caller as a new object; a second call for the same
          // id returns None.
          return optional_authority(registry_result(self.registry->unregister(org_id)));
        },
        py::arg("org_id"),
        signature_doc("unregister", "$self, org_id", "Removes and returns the entry, or None when absent.").c_str());
    cls.def(
        "replace",
        [](R& self, py::handle org, py::handle authority, py::handle force) {
          // Types are checked before content: a force_replace of the wrong type is reported ahead
          // of an empty org_id.
          std::string org_id = org_argument(org);
          qorv::OrganizationalAuthority copy = qorv_organizational_authority_argument(authority, "authority");
          const bool force_replace = argument("force_replace", [&] { return extract_bool(force); });
          require_org(org_id);
          sync_engine_log_level();
          // The flag is passed on, not tested here, so without it the refusal comes back from the
          // engine as a QorvAuthorityError.
          registry_result(self.registry->replace(org_id, std::move(copy), force_replace));
        },
        py::arg("org_id"), py::arg("authority"), py::arg("force_replace") = false,
        signature_doc("replace", "$self, org_id, authority, force_replace=False",
                      "Overwrites an existing entry; refused unless force_replace is True.")
            .c_str());
    // Builds a new list on each call; changing it does not affect the registry.
    cls.def(
        "list_orgs",
        [](R& self) { return text_list(registry_result(self.registry->list_orgs())); },
        signature_doc("list_orgs", "$self", "Every org_id, in ascending byte order.").c_str());
    // Backs the `in` operator. A key that is not a str, or is empty, raises instead of giving
    // False.
    cls.def(
        "__contains__",
        [](R& self, py::handle org) {
          std::string org_id = org_argument(org);
          require_org(org_id);
          return registry_result(self.registry->contains(org_id));
        },
        py::arg("org_id"), signature_doc("__contains__", "$self, org_id, /").c_str());
    // Python also uses the length for truth tests, so an empty registry is false in an `if`; test
    // for None explicitly when that is what is meant.
    cls.def(
        "__len__", [](R& self) { return registry_result(self.registry->size()); },
        signature_doc("__len__", "$self, /").c_str());
    cls.def(
        "__repr__",
        [](R& self) {
          // Reads the size without registry_result, so printing neither raises on an engine
          // failure, where it shows 0, nor forwards log lines.
          auto size = self.registry->size();
          return to_py_str("QorvAuthorityRegistry(authorities=" + std::to_string(size ? *size : 0) + ")");
        },
        signature_doc("__repr__", "$self, /").c_str());
    return finish_area_class(cls, true);
  });
}

}  // namespace rudivir::python
