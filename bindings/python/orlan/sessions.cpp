// SessionStore, SessionLease, AuthorityProjection and SessionConfig: the in-memory sessions of
// a Python application. Generic sessions live in the engine's lease store, authority sessions
// in the memory session store's authority table; a store object owns one of each.
#include "sessions.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "orlan/lease_store.h"
#include "orlan/pipeline/session.h"
#include "py_values.h"
#include "toolkit/binding.h"
#include "toolkit/json_values.h"
#include "exceptions.h"

namespace rudivir::python {
namespace {

using orlan::pipeline::AuthorityRecord;
using orlan::pipeline::MemorySessionStore;
using orlan::pipeline::SessionError;

// One default TTL is given to both stores, but they stay separate: generic methods never look into
// the authority store, nor the reverse. The counting, purging and clearing methods act on the
// generic store only.
struct SessionStoreObject {
  explicit SessionStoreObject(std::uint64_t ttl_secs)
      : default_ttl_secs(ttl_secs),
        generic(seconds(ttl_secs)),
        authority(std::make_unique<MemorySessionStore>(seconds(ttl_secs))) {}

  // The engine counts seconds signed; a larger TTL is as good as forever.
  static std::chrono::seconds seconds(std::uint64_t secs) {
    // Caps the value before the signed cast. With a 64-bit rep, 2^63 becomes 2^63 - 1, where a
    // bare cast would make it negative.
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::seconds::rep>::max());
    return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(std::min(secs, kMax)));
  }

  // Kept as the caller passed it, before the cap; __repr__ prints this value, while the stores
  // were given the capped one.
  std::uint64_t default_ttl_secs;
  orlan::LeaseSessionStore generic;
  std::unique_ptr<MemorySessionStore> authority;
  // The methods take this flag shared, including those that change sessions, so it does not make
  // two calls on one store wait for each other. This matters for the authority calls, which
  // release the GIL while they run.
  BorrowFlag borrow;
};

// Both kinds of lease share this one Python class. The session id is stored beside the lease
// because transition receives no separate id argument.
struct SessionLeaseObject {
  std::string session_id;
  orlan::SessionLease lease;
  // Tells which store issued the lease. authority_lease refuses a false value and the generic
  // transition refuses a true one, so whoever builds the object must set it correctly.
  bool authority = false;
};

// Holds the store's projection whole, so it can be handed back unchanged to the read and
// transition calls. Python code can see its session id, generation and payload.
struct AuthorityProjectionObject {
  orlan::AuthorityProjection projection;
};

struct SessionConfigObject {
  orlan::pipeline::SessionConfig config;
};

// The class holders are filled by the *_type functions at the end of the file. lease_object and
// projection_object depend on theirs, since py::cast needs a registered C++ type.
ClassType store_class{"SessionStore"};
ClassType lease_class{"SessionLease"};
ClassType projection_class{"AuthorityProjection"};
ClassType config_class{"SessionConfig"};

// Names the two calls whose leases are accepted, because the Python type alone does not tell a
// caller which kind of lease it holds.
constexpr const char* kGenericLeaseRefused =
    "this SessionLease is a generic-session lease, not an authority-session lease; present the lease returned by "
    "create_authority_session or transition_authority_session";

// The store methods build their returned leases here. The caller states the kind: false after a
// generic call, true after an authority call.
py::object lease_object(std::string session_id, const orlan::SessionLease& lease, bool authority) {
  (void)lease_class.get();
  return py::cast(SessionLeaseObject{std::move(session_id), lease, authority});
}

py::object projection_object(orlan::AuthorityProjection projection) {
  (void)projection_class.get();
  return py::cast(AuthorityProjectionObject{std::move(projection)});
}

// Returns a reference into the Python object, valid only while that object lives; the arguments of
// the running call keep it alive. The lambda spells out its reference return type, because plain
// deduction would return a copy and leave the outer reference dangling.
const SessionLeaseObject& extract_lease(py::handle lease) {
  return argument("lease", [&]() -> const SessionLeaseObject& {
    // Checked before the cast so that a wrong object, None included, gets an error naming
    // SessionLease instead of pybind11's own cast error.
    if (!py::isinstance<SessionLeaseObject>(lease)) throw_not_instance(lease, "SessionLease");
    return lease.cast<const SessionLeaseObject&>();
  });
}

// Same lifetime rule as extract_lease: the reference is good for as long as the Python projection
// object is.
const AuthorityProjectionObject& extract_projection(py::handle projection) {
  return argument("projection", [&]() -> const AuthorityProjectionObject& {
    if (!py::isinstance<AuthorityProjectionObject>(projection)) {
      throw_not_instance(projection, "AuthorityProjection");
    }
    return projection.cast<const AuthorityProjectionObject&>();
  });
}

// Checks the type only and leaves the contents unread. The authority methods use it to check all
// their dict arguments before text_map reads any item.
py::dict checked_dict(std::string_view name, py::handle object) {
  return argument(name, [&] { return extract_dict(object); });
}

// Only the dict check runs under the argument's name; an error from converting the contents is
// raised outside argument().
orlan::SessionData session_data(std::string_view name, py::handle object) {
  py::dict dict = checked_dict(name, object);
  return py_dict_to_json_map(dict);
}

// Builds a new dict on each call, so adding or removing keys in it does not reach the stored
// session.
py::dict data_to_py(const orlan::SessionData& data) {
  py::dict out;
  for (const auto& [key, value] : data) out[to_py_str(key)] = json_value_to_py_object(value);
  return out;
}

// Turns a store error into a Python exception and never returns. Absent and expired sessions both
// become KeyError, so Python callers tell them apart only by the message.
[[noreturn]] void raise_lease_error(const orlan::LeaseStoreError& error) {
  using Kind = orlan::LeaseStoreError::Kind;
  switch (error.kind) {
    case Kind::NotFound:
    case Kind::Expired: throw_python(PyExc_KeyError, error.message());
    // These cases have no break, so raise() must throw; if it returned, control would run on into
    // the next case.
    case Kind::CustodyHeld: session_custody_held_error().raise(error.message());
    case Kind::StaleLease: stale_session_error().raise(error.message());
    // Leaves the switch for the RuntimeError below, which is also where a kind without a case of
    // its own would end.
    case Kind::Entropy: break;
  }
  throw_python(PyExc_RuntimeError, error.message());
}

// The authority counterpart of raise_lease_error. It shares the stale-lease and custody exceptions
// with it, so one Python except clause covers both kinds of session. Store errors end as
// RuntimeError.
[[noreturn]] void raise_session_error(const SessionError& error) {
  using Kind = SessionError::Kind;
  const std::string text = error.message();
  switch (error.kind) {
    case Kind::NotFound: throw_python(PyExc_KeyError, text);
    case Kind::StaleLease: stale_session_error().raise(text);
    case Kind::ForgedProjection: forged_projection_error().raise(text);
    case Kind::ProjectionNotBound: projection_not_bound_error().raise(text);
    case Kind::RecordMismatch: authority_record_mismatch_error().raise(text);
    case Kind::Capacity: authority_capacity_error().raise(text);
    case Kind::CustodyHeld: session_custody_held_error().raise(text);
    case Kind::Store: break;
  }
  throw_python(PyExc_RuntimeError, text);
}

// dict[str, str] in the dict's order; the first offending item decides.
AuthorityRecord text_map(py::dict dict) {
  AuthorityRecord out;
  walk_dict(dict.ptr(), [&](PyObject* key, PyObject* value) {
    if (!PyUnicode_Check(key)) throw_python(PyExc_TypeError, "authority record / projection keys must be str");
    // The key is copied before the value is checked because the error message quotes it: {"role":
    // 5} is refused with a message that names role.
    std::string key_text(extract_str(py::handle(key)));
    if (!PyUnicode_Check(value)) {
      throw_python(PyExc_TypeError, "authority record / projection value for key " + quoted(key_text) + " must be str");
    }
    out.insert_or_assign(std::move(key_text), std::string(extract_str(py::handle(value))));
  });
  return out;
}

py::dict text_map_to_py(const AuthorityRecord& map) {
  py::dict out;
  for (const auto& [k, v] : map) out[to_py_str(k)] = to_py_str(v);
  return out;
}

// The authority lease of the call, after the argument conversions.
const orlan::SessionLease& authority_lease(const SessionLeaseObject& lease) {
  // extract_lease cannot catch this mistake, since a generic lease is an instance of the same
  // class. Callers run this check after the argument types and before text_map, so a wrong kind of
  // lease is reported ahead of a bad dict item.
  if (!lease.authority) throw_python(PyExc_TypeError, kGenericLeaseRefused);
  return lease.lease;
}

// ---- SessionStore ------------------------------------------------------------------------

void define_store(py::class_<SessionStoreObject>& cls) {
  // The TTL arrives as a plain handle, so that extract_u64 does the checking and a failure is
  // reported under the argument's name. The default of 3600 takes the same path.
  cls.def(py::init([](py::handle ttl) {
            std::uint64_t secs = argument("default_ttl_secs", [&] { return extract_u64(ttl); });
            return std::make_unique<SessionStoreObject>(secs);
          }),
          py::arg("default_ttl_secs") = 3600);
  cls.def(
      "create",
      [](SessionStoreObject& self, py::handle data, py::handle ttl_secs) {
        // Held until the method returns, so the borrow covers the conversions as well as the store
        // call.
        SharedBorrow borrow(self.borrow);
        py::dict dict = checked_dict("data", data);
        std::optional<std::uint64_t> ttl;
        // None leaves the optional empty and the TTL to the store, whereas an explicit 0 is passed
        // on as 0.
        if (!ttl_secs.is_none()) ttl = argument("ttl_secs", [&] { return extract_u64(ttl_secs); });
        // The contents are converted last, after both argument types are known to be right. A bad
        // ttl_secs is therefore reported before a value in data that cannot be converted.
        auto id = self.generic.create(py_dict_to_json_map(dict), ttl);
        if (!id) raise_lease_error(id.error());
        return to_py_str(*id);
      },
      py::arg("data"), py::arg("ttl_secs") = py::none(),
      signature_doc("create", "self, data, ttl_secs=None",
                    "Stores a new session with the data; its id (\"sess_\" + 32 hex digits).")
          .c_str());
  cls.def(
      "get",
      [](SessionStoreObject& self, py::handle session_id) -> py::object {
        SharedBorrow borrow(self.borrow);
        // A view into the Python string, without a copy; it is usable here because the argument
        // outlives the call.
        std::string_view id = argument("session_id", [&] { return extract_str(session_id); });
        auto data = self.generic.get(id);
        // A missing session is an ordinary result here, unlike in update, where it becomes a
        // KeyError.
        if (!data) return py::none();
        return data_to_py(*data);
      },
      py::arg("session_id"),
      signature_doc("get", "self, session_id", "The session's data as a new dict, or None when absent or expired.")
          .c_str());
  cls.def(
      "update",
      [](SessionStoreObject& self, py::handle session_id, py::handle data) {
        SharedBorrow borrow(self.borrow);
        std::string id = argument("session_id", [&] { return extract_string(session_id); });
        // The data is converted before update is entered, so a value that cannot be converted
        // leaves the session as it was.
        auto merged = self.generic.update(id, session_data("data", data));
        if (!merged) raise_lease_error(merged.error());
      },
      py::arg("session_id"), py::arg("data"),
      signature_doc("update", "self, session_id, data", "Merges the keys of data into the session's data.").c_str());
  cls.def(
      "delete",
      [](SessionStoreObject& self, py::handle session_id) {
        SharedBorrow borrow(self.borrow);
        return self.generic.remove(argument("session_id", [&] { return extract_str(session_id); }));
      },
      py::arg("session_id"), signature_doc("delete", "self, session_id", "True when a session was removed.").c_str());
  cls.def(
      "acquire_lease",
      [](SessionStoreObject& self, py::handle session_id) {
        SharedBorrow borrow(self.borrow);
        std::string id = argument("session_id", [&] { return extract_string(session_id); });
        auto lease = self.generic.acquire_lease(id);
        // A session whose custody is already held is refused here; steal_lease is the call for
        // taking it over.
        if (!lease) raise_lease_error(lease.error());
        // The id can be moved because this is its last use; the lease object keeps it for later
        // transitions.
        return lease_object(std::move(id), *lease, false);
      },
      py::arg("session_id"),
      signature_doc("acquire_lease", "self, session_id",
                    "Takes custody of a session that has no lease yet: its first lease (generation 1).")
          .c_str());
  cls.def(
      "steal_lease",
      [](SessionStoreObject& self, py::handle session_id) {
        SharedBorrow borrow(self.borrow);
        std::string id = argument("session_id", [&] { return extract_string(session_id); });
        auto lease = self.generic.steal_lease(id);
        if (!lease) raise_lease_error(lease.error());
        return lease_object(std::move(id), *lease, false);
      },
      py::arg("session_id"),
      signature_doc("steal_lease", "self, session_id",
                    "Seizes custody from a holder that is gone: a new lease that makes every earlier one stale.")
          .c_str());
  cls.def(
      "transition",
      [](SessionStoreObject& self, py::handle lease, py::handle data) {
        SharedBorrow borrow(self.borrow);
        const SessionLeaseObject& presented = extract_lease(lease);
        // Converted before the lease kind is looked at, so bad data is reported first even when
        // the lease is an authority lease.
        orlan::SessionData merged = session_data("data", data);
        // An authority lease names no generic session: it reads as not found.
        auto next = presented.authority
                        ? std::expected<orlan::SessionLease, orlan::LeaseStoreError>(std::unexpected(
                              orlan::LeaseStoreError{orlan::LeaseStoreError::Kind::NotFound, presented.session_id, 0}))
                        : self.generic.transition(presented.session_id, presented.lease, std::move(merged));
        // An authority lease arrives here as NotFound and so raises KeyError, where the authority
        // methods answer a generic lease with TypeError.
        if (!next) raise_lease_error(next.error());
        // The presented Python object is not updated. After acquire_lease gives generation 1, a
        // transition returns a new object with generation 2 while the old one still reads 1, so
        // the caller must continue with the returned lease.
        return lease_object(presented.session_id, *next, false);
      },
      py::arg("lease"), py::arg("data"),
      signature_doc("transition", "self, lease, data",
                    "With the current lease: merges data and returns the successor lease (generation + 1).")
          .c_str());

  cls.def(
      "create_authority_session",
      [](SessionStoreObject& self, py::handle record) {
        SharedBorrow borrow(self.borrow);
        py::dict record_dict = checked_dict("record", record);
        AuthorityRecord rec = text_map(record_dict);
        // std::expected needs a value before the inner block can assign it, so it starts as a
        // Store error that the call's result overwrites.
        std::expected<orlan::pipeline::CreatedAuthoritySession, SessionError> made =
            std::unexpected(SessionError{SessionError::Kind::Store, {}, 0});
        {
          // Other Python threads can run during the store call, so nothing in this block may touch
          // a Python object; rec is already a C++ copy. The block ends before errors are raised or
          // results built, because both need the GIL again.
          GilRelease release;
          made = self.authority->create_authority_session(rec);
        }
        if (!made) raise_session_error(made.error());
        // Marked as an authority lease, which is what lets authority_lease accept it in the later
        // calls.
        py::object lease = lease_object(made->session_id, made->lease, true);
        return py::make_tuple(to_py_str(made->session_id), lease, py::int_(made->lease.generation));
      },
      py::arg("record"),
      signature_doc("create_authority_session", "self, record",
                    "A new authority session holding the record: (session_id, lease, generation 0).")
          .c_str());
  cls.def(
      "bind_authority_projection",
      [](SessionStoreObject& self, py::handle session_id, py::handle lease, py::handle projection_spec) {
        SharedBorrow borrow(self.borrow);
        std::string id = argument("session_id", [&] { return extract_string(session_id); });
        const SessionLeaseObject& presented = extract_lease(lease);
        py::dict spec_dict = checked_dict("projection_spec", projection_spec);
        // A reference into the caller's lease object. It stays valid while the GIL is released
        // because the call's arguments still hold that object.
        const orlan::SessionLease& current = authority_lease(presented);
        AuthorityRecord spec = text_map(spec_dict);
        std::expected<orlan::pipeline::BoundProjection, SessionError> bound =
            std::unexpected(SessionError{SessionError::Kind::Store, {}, 0});
        {
          GilRelease release;
          bound = self.authority->bind_authority_projection(id, current, spec);
        }
        if (!bound) raise_session_error(bound.error());
        // Only the projection is moved from, and generation is a separate member, so the order in
        // which the tuple's arguments are evaluated does not matter.
        return py::make_tuple(py::int_(bound->generation), projection_object(std::move(bound->projection)));
      },
      py::arg("session_id"), py::arg("lease"), py::arg("projection_spec"),
      signature_doc("bind_authority_projection", "self, session_id, lease, projection_spec",
                    "Binds a new projection to the session under its current lease: (generation, projection).")
          .c_str());
  cls.def(
      "read_authority_session",
      [](SessionStoreObject& self, py::handle session_id, py::handle lease, py::handle projection) {
        SharedBorrow borrow(self.borrow);
        std::string id = argument("session_id", [&] { return extract_string(session_id); });
        const SessionLeaseObject& presented = extract_lease(lease);
        // Only the class is checked here. Whether the projection belongs to this session and lease
        // is decided by the store, whose refusals come back through raise_session_error.
        const AuthorityProjectionObject& shown = extract_projection(projection);
        const orlan::SessionLease& current = authority_lease(presented);
        std::expected<AuthorityRecord, SessionError> read =
            std::unexpected(SessionError{SessionError::Kind::Store, {}, 0});
        {
          GilRelease release;
          read = self.authority->read_authority_session(id, current, shown.projection);
        }
        if (!read) raise_session_error(read.error());
        // The caller gets a new dict, so editing it does not change the record; a change has to go
        // through transition_authority_session.
        return text_map_to_py(*read);
      },
      py::arg("session_id"), py::arg("lease"), py::arg("projection"),
      signature_doc("read_authority_session", "self, session_id, lease, projection",
                    "The record, for the holder of the current lease and the bound projection.")
          .c_str());
  cls.def(
      "transition_authority_session",
      [](SessionStoreObject& self, py::handle session_id, py::handle lease, py::handle projection, py::handle expected,
         py::handle replacement, py::handle successor_projection_spec) {
        SharedBorrow borrow(self.borrow);
        std::string id = argument("session_id", [&] { return extract_string(session_id); });
        const SessionLeaseObject& presented = extract_lease(lease);
        const AuthorityProjectionObject& shown = extract_projection(projection);
        // All three dict types are checked before any contents are read. If expected holds an int
        // value and replacement is a list, the error is about replacement, although expected comes
        // first.
        py::dict expected_dict = checked_dict("expected", expected);
        py::dict replacement_dict = checked_dict("replacement", replacement);
        py::dict successor_dict = checked_dict("successor_projection_spec", successor_projection_spec);
        const orlan::SessionLease& current = authority_lease(presented);
        // From here the contents are read in the order expected, replacement, successor, and the
        // first bad item ends the call before the store is touched.
        AuthorityRecord want = text_map(expected_dict);
        AuthorityRecord next_record = text_map(replacement_dict);
        AuthorityRecord next_spec = text_map(successor_dict);
        std::expected<orlan::pipeline::AuthorityTransition, SessionError> moved =
            std::unexpected(SessionError{SessionError::Kind::Store, {}, 0});
        {
          GilRelease release;
          // Comparison and replacement are one store call. Splitting it into a read and a write
          // would let another thread change the record in between, since the GIL is not held here.
          moved = self.authority->transition_authority_session(id, current, shown.projection, want, next_record,
                                                               next_spec);
        }
        if (!moved) raise_session_error(moved.error());
        // The new lease and projection replace the ones the caller presented, whose Python objects
        // are left as they were. The tuple starts with the lease, unlike the (generation,
        // projection) pair of bind_authority_projection.
        py::object next_lease = lease_object(id, moved->lease, true);
        return py::make_tuple(next_lease, py::int_(moved->generation), projection_object(std::move(moved->projection)));
      },
      py::arg("session_id"), py::arg("lease"), py::arg("projection"), py::arg("expected"), py::arg("replacement"),
      py::arg("successor_projection_spec"),
      signature_doc("transition_authority_session",
                    "self, session_id, lease, projection, expected, replacement, successor_projection_spec",
                    "Compare-and-swap of the record; rotates lease and projection: (lease, generation, projection).")
          .c_str());

  cls.def(
      "count",
      [](SessionStoreObject& self) {
        SharedBorrow borrow(self.borrow);
        return self.generic.count();
      },
      signature_doc("count", "self, /", "Removes the expired generic sessions; how many remain.").c_str());
  // Uses the same call as count, so len() also removes expired sessions. Python falls back on
  // __len__ for truth tests too: a store without generic sessions is false in an if, even when it
  // holds authority sessions.
  cls.def("__len__", [](SessionStoreObject& self) {
    SharedBorrow borrow(self.borrow);
    return self.generic.count();
  });
  cls.def(
      "purge_expired",
      [](SessionStoreObject& self) {
        SharedBorrow borrow(self.borrow);
        return self.generic.purge_expired();
      },
      signature_doc("purge_expired", "self, /", "Removes the expired generic sessions; how many were removed.")
          .c_str());
  cls.def(
      "clear",
      [](SessionStoreObject& self) {
        SharedBorrow borrow(self.borrow);
        // Authority sessions survive this call, as do the leases and projections Python already
        // holds for them.
        self.generic.clear();
      },
      signature_doc("clear", "self, /", "Removes every generic session.").c_str());
  cls.def("__repr__", [](SessionStoreObject& self) {
    SharedBorrow borrow(self.borrow);
    // Reads stored() and not count(), so that printing a store does not go through the call that
    // removes expired sessions. Two stored sessions and the default TTL give
    // "SessionStore(sessions=2, default_ttl=3600s)".
    return "SessionStore(sessions=" + std::to_string(self.generic.stored()) +
           ", default_ttl=" + std::to_string(self.default_ttl_secs) + "s)";
  });
}

}  // namespace

// Registers the store class only. Its methods return SessionLease and AuthorityProjection objects,
// so session_lease_type and authority_projection_type must also have run before those methods are
// used.
py::handle session_store_type(py::module_ module) {
  return create_value_class<SessionStoreObject>(
      store_class, module, "default_ttl_secs=3600",
      "In-memory sessions with expiry: generic sessions with custody leases, and authority sessions.", define_store);
}

py::handle session_lease_type(py::module_ module) {
  return lease_class.get_or_create([&] {
    DocOptions options;
    // No constructor is defined, so pybind11 refuses SessionLease() from Python with a TypeError,
    // and is_final rules out subclasses.
    py::class_<SessionLeaseObject> cls(module, "SessionLease",
                                       "The opaque custody handle of one session; only the store makes them.",
                                       py::is_final());
    cls.def_property_readonly("session_id", [](const SessionLeaseObject& s) { return to_py_str(s.session_id); });
    cls.def_property_readonly("generation", [](const SessionLeaseObject& s) { return py::int_(s.lease.generation); });
    // The secret is a fixed text and no secret member is read, so a lease that ends up in a log
    // shows just its id and generation. Keep it that way when adding fields.
    cls.def("__repr__", [](const SessionLeaseObject& s) {
      return "SessionLease(session_id=" + quoted(s.session_id) + ", generation=" + std::to_string(s.lease.generation) +
             ", secret=<redacted>)";
    });
    set_class_module(cls, "rudivir");
    return py::object(cls);
  });
}

py::handle authority_projection_type(py::module_ module) {
  return projection_class.get_or_create([&] {
    DocOptions options;
    py::class_<AuthorityProjectionObject> cls(
        module, "AuthorityProjection",
        "The sealed projection bound to an authority session; only the store makes them.", py::is_final());
    cls.def_property_readonly("session_id",
                              [](const AuthorityProjectionObject& s) { return to_py_str(s.projection.session_id); });
    cls.def_property_readonly("generation",
                              [](const AuthorityProjectionObject& s) { return py::int_(s.projection.generation); });
    // Each access builds a new dict, so changing it does not alter the projection that is later
    // presented to the store.
    cls.def_property_readonly("payload",
                              [](const AuthorityProjectionObject& s) { return text_map_to_py(s.projection.payload); });
    cls.def("__repr__", [](const AuthorityProjectionObject& s) {
      return "AuthorityProjection(session_id=" + quoted(s.projection.session_id) +
             ", generation=" + std::to_string(s.projection.generation) + ", secret=<redacted>)";
    });
    set_class_module(cls, "builtins");
    return py::object(cls);
  });
}

py::handle session_config_type(py::module_ module) {
  // The defaults are written twice, in this signature text and in the py::arg list below; a change
  // to one needs the same change in the other, or the help text will be wrong.
  return create_value_class<SessionConfigObject>(
      config_class, module,
      "cookie_name=\"orlan_session\", header_name=\"X-Session-Id\", set_cookie=True, http_only=True, "
      "same_site=\"Lax\", secure=False",
      "Settings of the platform's cookie and header session handling.", [](py::class_<SessionConfigObject>& cls) {
        // Arguments come as handles so that each is checked under its own name. They are converted
        // in signature order, and the first bad one ends the construction.
        cls.def(py::init([](py::handle cookie_name, py::handle header_name, py::handle set_cookie, py::handle http_only,
                            py::handle same_site, py::handle secure) {
                  SessionConfigObject out;
                  out.config.cookie_name = argument("cookie_name", [&] { return extract_string(cookie_name); });
                  out.config.header_name = argument("header_name", [&] { return extract_string(header_name); });
                  out.config.set_cookie = argument("set_cookie", [&] { return extract_bool(set_cookie); });
                  out.config.http_only = argument("http_only", [&] { return extract_bool(http_only); });
                  out.config.same_site = argument("same_site", [&] { return extract_string(same_site); });
                  out.config.secure = argument("secure", [&] { return extract_bool(secure); });
                  return out;
                }),
                py::arg("cookie_name") = "orlan_session", py::arg("header_name") = "X-Session-Id",
                py::arg("set_cookie") = true, py::arg("http_only") = true, py::arg("same_site") = "Lax",
                py::arg("secure") = false);
        // The properties have no setters, so Python cannot change a config after construction.
        cls.def_property_readonly("cookie_name", [](const SessionConfigObject& s) { return to_py_str(s.config.cookie_name); });
        cls.def_property_readonly("header_name", [](const SessionConfigObject& s) { return to_py_str(s.config.header_name); });
        cls.def_property_readonly("set_cookie", [](const SessionConfigObject& s) { return s.config.set_cookie; });
        cls.def_property_readonly("same_site", [](const SessionConfigObject& s) { return to_py_str(s.config.same_site); });
        cls.def_property_readonly("secure", [](const SessionConfigObject& s) { return s.config.secure; });
        cls.def_property_readonly("http_only", [](const SessionConfigObject& s) { return s.config.http_only; });
        // Shows two of the six settings, with the flag in lower case: the defaults print as
        // "SessionConfig(cookie=orlan_session, secure=false)".
        cls.def("__repr__", [](const SessionConfigObject& s) {
          return "SessionConfig(cookie=" + s.config.cookie_name + ", secure=" + (s.config.secure ? "true" : "false") +
                 ")";
        });
      });
}

// Returns a copy that does not depend on the Python object's lifetime. Any other object, None
// included, gives nullopt without a Python error, so the caller decides what that means.
std::optional<orlan::pipeline::SessionConfig> session_config_of(py::handle object) {
  if (!py::isinstance<SessionConfigObject>(object)) return std::nullopt;
  return object.cast<const SessionConfigObject&>().config;
}

}  // namespace rudivir::python
