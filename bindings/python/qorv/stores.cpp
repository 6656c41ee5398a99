/*
 * Puts three trust-store back-ends, in memory, on disk and in SQL, behind Python classes that
 * share one holder template. A constructor either ends with an opened store in the holder or
 * raises, so the methods use the pointer without a null check. Counting blocks goes through
 * run_qorv_call for all three, while the filesystem store's key methods call the engine directly
 * and wipe their local copies of the key bytes. Opening the SQL store runs on the blocking pool,
 * and the constructor waits for it on the shared runtime.
 */
#include "stores.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "class_shape.h"
#include "core/async/blocking_pool.h"
#include "crypto/wipe.h"
#include "qorv/sql_trust_store.h"
#include "qorv/trust_store.h"
#include "shared_runtime.h"
#include "toolkit/sequence.h"
#include "validation.h"

namespace rudivir::python {
namespace {

using namespace qorv_area;

// Each instantiation is a distinct C++ type, which pybind11 needs to register a separate Python
// class for each. There is no borrow flag as in SignedArtifact: the methods take the holder as
// const and never replace the pointer.
template <class Store>
struct StoreObject {
  std::shared_ptr<Store> store;
};
using MemoryStoreObject = StoreObject<qorv::MemoryTrustStore>;
using FilesystemStoreObject = StoreObject<qorv::FilesystemStore>;
using SqlxStoreObject = StoreObject<qorv::SqlTrustStore>;

ClassType memory_store_class{"QorvMemoryStore"};
ClassType filesystem_store_class{"QorvFilesystemStore"};
ClassType sqlx_store_class{"QorvSqlxStore"};

template <class Store>
std::uint64_t count_blocks(const StoreObject<Store>& self) {
  // A reference of its own keeps the store alive until the operation has finished, whatever
  // happens to the holder meanwhile.
  std::shared_ptr<Store> store = self.store;
  // No error raiser is passed, so a failure takes run_qorv_call's default exception, unlike the
  // tracker's calls, which ask for ValueError.
  return run_qorv_call(store->block_count());
}

// Shared by the filesystem and SQL stores; the memory store has its own wording, as it persists
// nothing.
constexpr const char* kDurableCountDoc = "The number of trust blocks currently persisted (0 for a fresh store).";

// Used by both store_key and load_key, so that a bad id is reported under the same argument name
// in each.
std::string key_id_argument(py::handle object) {
  return argument("key_id", [&] { return extract_string(object); });
}

}  // namespace

py::handle qorv_memory_store_type(py::module_ module) {
  return memory_store_class.get_or_create([&] {
    DocOptions options;
    using S = MemoryStoreObject;
    // The string behind c_str() lives only to the end of this statement; that is enough because
    // pybind11 copies the docstrings it is given. The same holds for the definitions that follow.
    py::class_<S> cls(module, "QorvMemoryStore",
                      signature_doc("QorvMemoryStore", "",
                                    "In-memory trust store for testing and development.\n"
                                    "\n"
                                    "Its contents are lost with the object; two stores never share blocks.")
                          .c_str(),
                      py::is_final());
    // Every construction makes a fresh engine store, which is why two Python objects never see
    // each other's blocks.
    cls.def(py::init([] { return S{std::make_shared<qorv::MemoryTrustStore>()}; }),
            signature_doc("__init__", "self").c_str());
    cls.def(
        "block_count", [](const S& self) { return count_blocks(self); },
        signature_doc("block_count", "$self", "Returns the number of stored blocks.").c_str());
    // Runs the same store call as block_count, so the number is current at the time of printing; a
    // new store shows QorvMemoryStore(blocks=0).
    cls.def(
        "__repr__",
        [](const S& self) { return to_py_str("QorvMemoryStore(blocks=" + std::to_string(count_blocks(self)) + ")"); },
        signature_doc("__repr__", "$self, /").c_str());
    return finish_area_class(cls, true);
  });
}

py::handle qorv_filesystem_store_type(py::module_ module) {
  return filesystem_store_class.get_or_create([&] {
    DocOptions options;
    using S = FilesystemStoreObject;
    py::class_<S> cls(
        module, "QorvFilesystemStore",
        signature_doc("QorvFilesystemStore", "base_dir, passphrase",
                      "An `age`-encrypted, file-backed durable QORV trust store.\n"
                      "\n"
                      "The constructor creates `base_dir` and its `chain`, `delegations` and `keys`\n"
                      "directories, and sets all four to mode 0700 (an existing `base_dir` too).\n"
                      "Key files are age v1 files encrypted to the passphrase (scrypt), mode 0600.\n"
                      "The passphrase is kept in memory for the life of the store and wiped after.\n"
                      "\n"
                      "Raises:\n"
                      "    QorvAuthorityError: a directory cannot be created or its mode set.")
            .c_str(),
        py::is_final());
    cls.def(py::init([](py::handle base_dir, py::handle passphrase) {
              std::string base = argument("base_dir", [&] { return extract_string(base_dir); });
              std::string secret = argument("passphrase", [&] { return extract_string(passphrase); });
              auto store = qorv::FilesystemStore::create(std::move(base), std::move(secret));
              // Comes before the error check because raise_qorv_error leaves by exception and
              // would skip the wipe on a failed creation.
              crypto::secure_wipe(secret);
              if (!store) raise_qorv_error(store.error());
              return S{std::move(*store)};
            }),
            py::arg("base_dir"), py::arg("passphrase"),
            signature_doc("__init__", "self, base_dir, passphrase").c_str());
    cls.def(
        "store_key",
        [](const S& self, py::handle key_id, py::handle key_bytes) {
          std::string id = key_id_argument(key_id);
          // This is a copy made for the call. The wipe below clears only this copy; the caller's
          // Python object keeps its contents.
          std::string bytes = argument("key_bytes", [&] { return extract_byte_sequence(key_bytes); });
          auto stored = self.store->store_key(id, crypto::as_bytes(bytes));
          // The engine was given a view into `bytes`, so the wipe has to wait until store_key has
          // returned, yet must run before the raise, which would leave the function with the key
          // still in memory.
          crypto::secure_wipe(bytes);
          if (!stored) raise_qorv_error(stored.error());
        },
        py::arg("key_id"), py::arg("key_bytes"),
        signature_doc("store_key", "$self, key_id, key_bytes",
                      "Persist raw key material under `key_id` (age-encrypted at rest).\n"
                      "\n"
                      "`key_id` is 1 to 255 ASCII letters, digits, '-' or '_'. An existing key\n"
                      "of that id is replaced. Failures raise QorvAuthorityError.")
            .c_str());
    cls.def(
        "load_key",
        [](const S& self, py::handle key_id) {
          std::string id = key_id_argument(key_id);
          auto loaded = self.store->load_key(id);
          if (!loaded) raise_qorv_error(loaded.error());
          // py::bytes copies the data, so the order is copy, then wipe, then return; wiping first
          // would hand out cleared bytes. The returned object is immutable and belongs to Python,
          // out of reach of the wipe.
          py::bytes out(reinterpret_cast<const char*>(loaded->data()), loaded->size());
          crypto::secure_wipe(loaded->data(), loaded->size());
          return out;
        },
        py::arg("key_id"),
        signature_doc("load_key", "$self, key_id",
                      "Load previously-stored key material by `key_id`.\n"
                      "\n"
                      "QorvAuthorityError when the key is missing or the passphrase does not open it.")
            .c_str());
    cls.def(
        "block_count", [](const S& self) { return count_blocks(self); },
        signature_doc("block_count", "$self", kDurableCountDoc).c_str());
    // Fixed text, unlike the memory store's: printing the object makes no store call and shows
    // neither the directory nor anything about the keys.
    cls.def(
        "__repr__", [](const S&) { return to_py_str("QorvFilesystemStore()"); },
        signature_doc("__repr__", "$self, /").c_str());
    return finish_area_class(cls, true);
  });
}

py::handle qorv_sqlx_store_type(py::module_ module) {
  return sqlx_store_class.get_or_create([&] {
    DocOptions options;
    using S = SqlxStoreObject;
    py::class_<S> cls(
        module, "QorvSqlxStore",
        signature_doc("QorvSqlxStore", "database_url, max_connections=1",
                      "A durable QORV trust store on SQLite or PostgreSQL.\n"
                      "\n"
                      "A file-backed `sqlite:` URL without a mode gets `mode=rwc`, so a missing\n"
                      "database file is created. Opening creates the trust tables when missing.\n"
                      "\n"
                      "Raises:\n"
                      "    RuntimeError: the database cannot be opened or its schema made\n"
                      "        (fail-closed; the URL is credential-masked in the error).")
            .c_str(),
        py::is_final());
    // The database is opened inside the constructor, so a failure raises here and Python never
    // holds an object with an unopened store.
    cls.def(py::init([](py::handle database_url, py::handle max_connections) {
              std::string url = argument("database_url", [&] { return extract_string(database_url); });
              // The limit handed to the extractor, 4294967295, is the largest value the cast to 32
              // bits can carry.
              const auto connections = static_cast<std::uint32_t>(
                  argument("max_connections", [&] { return extract_narrow_unsigned(max_connections, UINT32_MAX); }));
              // Has to precede the open, which sees only the rewritten URL.
              url = sqlite_url_with_create_mode(std::move(url));
              using Opened = std::expected<std::shared_ptr<qorv::SqlTrustStore>, std::string>;
              // The lambda captures nothing and takes its arguments by value, so they live in the
              // coroutine frame. Captures would live in the closure object instead, which the
              // coroutine does not keep alive.
              auto open = [](std::string url, std::uint32_t connections) -> boost::asio::awaitable<Opened> {
                // Built in its own statement: GCC 12 destroys temporaries of a co_await twice.
                auto pending =
                    core::async::run_blocking([url, connections] { return qorv::SqlTrustStore::open(url, connections); });
                auto opened = co_await std::move(pending);
                // The message is copied into a string of its own, because `opened` is destroyed
                // when the coroutine ends and the result is read after that.
                if (!opened) co_return std::unexpected(std::string(opened.error().message()));
                co_return std::move(*opened);
              };
              // Holds up the caller until the open has finished. The outcome has two layers: the
              // outer one says whether the runtime could run the coroutine, the inner one whether
              // the database opened.
              auto outcome = python::block_on(qorv_shared_runtime(), open(std::move(url), connections));
              if (!outcome) throw_python(PyExc_RuntimeError, outcome.error().message);
              // Looked at only once the outer layer is known to hold a value. Both layers raise
              // RuntimeError, each with its own text.
              if (!*outcome) throw_python(PyExc_RuntimeError, outcome->error());
              // The first star unwraps the outer layer and the second the inner one, leaving the
              // shared pointer to move into the holder.
              return S{std::move(**outcome)};
            }),
            py::arg("database_url"), py::arg("max_connections") = 1,
            signature_doc("__init__", "self, database_url, max_connections=1").c_str());
    cls.def(
        "block_count", [](const S& self) { return count_blocks(self); },
        signature_doc("block_count", "$self", kDurableCountDoc).c_str());
    // Keeps the database URL, which can carry a password, out of printed output and logs.
    cls.def(
        "__repr__", [](const S&) { return to_py_str("QorvSqlxStore()"); }, signature_doc("__repr__", "$self, /").c_str());
    return finish_area_class(cls, true);
  });
}

}  // namespace rudivir::python
