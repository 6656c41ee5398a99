/*
 * Wraps the platform's WebSocket broadcaster and a small message record as Python classes. The
 * broadcaster's methods convert their arguments first and then call the C++ object under a shared
 * borrow of the wrapper's flag; refused values surface as Python exceptions. A broadcaster object
 * comes either from the Python constructor, which creates a new broadcaster, or from
 * ws_broadcaster_object, which wraps one that C++ code already holds. Messages are read-only pairs
 * of strings with no link to a broadcaster.
 */
#include "channel_classes.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "toolkit/binding.h"

namespace rudivir::python {
namespace {

// The broadcast ring is a power of two of slots: anything above half the address range
// cannot be one.
constexpr std::uint64_t kMaxBroadcasterCapacity = (std::uint64_t{1} << 61) - 1;
// Counts bytes, not characters: for valid UTF-8, shown_content may keep up to three bytes fewer so
// that it does not split a character.
constexpr std::size_t kShownContentBytes = 50;

struct WsBroadcasterObject {
  explicit WsBroadcasterObject(orlan::WsBroadcaster b) : broadcaster(std::move(b)) {}
  orlan::WsBroadcaster broadcaster;
  // Held shared by each method below for as long as it uses `broadcaster`.
  BorrowFlag borrow;
};

// Owns copies of both strings, because a message outlives the Python arguments it was built from.
// Nothing changes it after construction, so it carries no borrow flag.
struct WsMessageObject {
  std::string sender_id;
  std::string content;
};

ClassType broadcaster_class{"WsBroadcaster"};
ClassType message_class{"WsMessage"};

// Accepts 1 to kMaxBroadcasterCapacity. Both ends are checked before the narrowing to size_t, and
// whatever create() still refuses is raised as a ValueError with its own text.
orlan::WsBroadcaster make_broadcaster(py::handle capacity) {
  std::uint64_t slots = argument("capacity", [&] { return extract_u64(capacity); });
  if (slots == 0) throw_python(PyExc_ValueError, "WsBroadcaster capacity must be at least 1");
  if (slots > kMaxBroadcasterCapacity) {
    throw_python(PyExc_ValueError,
                 "WsBroadcaster capacity must be at most " + std::to_string(kMaxBroadcasterCapacity));
  }
  auto made = orlan::WsBroadcaster::create(static_cast<std::size_t>(slots));
  if (!made) throw_python(PyExc_ValueError, made.error());
  return std::move(*made);
}

// Shortens a message for its repr. With 60 bytes and a three-byte character at bytes 49 to 51, the
// cut starts at 50, finds a continuation byte, moves back to 49 and stops at the lead byte, giving
// 49 bytes plus "...". Reading content[cut] is in range because the content is longer than the
// limit here.
std::string shown_content(std::string_view content) {
  if (content.size() <= kShownContentBytes) return std::string(content);
  std::size_t cut = kShownContentBytes;
  // Back up to the start of the character the cut falls in.
  while (cut > 0 && (static_cast<unsigned char>(content[cut]) & 0xC0) == 0x80) --cut;
  return std::string(content.substr(0, cut)) + "...";
}

}  // namespace

py::object ws_broadcaster_object(orlan::WsBroadcaster broadcaster) {
  (void)broadcaster_class.get();
  // py::cast takes over the unique_ptr, so the Python object owns the wrapper and frees it with
  // itself.
  auto object = std::make_unique<WsBroadcasterObject>(std::move(broadcaster));
  return py::cast(std::move(object));
}

py::handle ws_broadcaster_type(py::module_ module) {
  return broadcaster_class.get_or_create([&] {
    py::class_<WsBroadcasterObject> cls(
        module, "WsBroadcaster",
        "WsBroadcaster(capacity=256)\n--\n\nThe connection registry and broadcast channel of a WebSocket route "
        "(register_websocket returns the route's), or a free-standing one.",
        py::is_final());
    cls.def(py::init([](py::handle capacity) {
              return std::make_unique<WsBroadcasterObject>(make_broadcaster(capacity));
            }),
            py::arg("capacity") = 256);
    cls.def(
        "send_to",
        [](WsBroadcasterObject& self, py::handle connection_id, py::handle content) {
          std::string_view id = argument("connection_id", [&] { return extract_str(connection_id); });
          std::string_view text = argument("content", [&] { return extract_str(content); });
          // Borrowed only after both arguments are converted, so a bad argument raises without the
          // flag having been touched.
          SharedBorrow borrow(self.borrow);
          auto sent = self.broadcaster.send_to(id, text);
          // A refused send becomes a ValueError carrying the broadcaster's message; a successful
          // one returns None.
          if (!sent) throw_python(PyExc_ValueError, sent.error().message());
        },
        py::arg("connection_id"), py::arg("content"),
        signature_doc("send_to", "self, connection_id, content", "Queues a frame for one connection of the route.")
            .c_str());
    cls.def(
        "has_connection",
        [](WsBroadcasterObject& self, py::handle connection_id) {
          std::string_view id = argument("connection_id", [&] { return extract_str(connection_id); });
          SharedBorrow borrow(self.borrow);
          return self.broadcaster.has_connection(id);
        },
        py::arg("connection_id"),
        signature_doc("has_connection", "self, connection_id", "Whether the connection is registered now.").c_str());
    cls.def(
        "broadcast",
        [](WsBroadcasterObject& self, py::handle sender_id, py::handle content) {
          std::string_view sender = argument("sender_id", [&] { return extract_str(sender_id); });
          std::string_view text = argument("content", [&] { return extract_str(content); });
          SharedBorrow borrow(self.borrow);
          return self.broadcaster.broadcast(sender, text);
        },
        py::arg("sender_id"), py::arg("content"),
        signature_doc("broadcast", "self, sender_id, content",
                      "Sends to every connection of the route but the sender's; the receivers reached.")
            .c_str());
    cls.def(
        "connection_count",
        [](WsBroadcasterObject& self) {
          SharedBorrow borrow(self.borrow);
          return self.broadcaster.connection_count();
        },
        signature_doc("connection_count", "self, /", "The number of registered connections.").c_str());
    cls.def("__repr__", [](WsBroadcasterObject& self) {
      SharedBorrow borrow(self.borrow);
      return "WsBroadcaster(connections=" + std::to_string(self.broadcaster.connection_count()) + ")";
    });
    return py::object(cls);
  });
}

py::handle ws_message_type(py::module_ module) {
  return message_class.get_or_create([&] {
    py::class_<WsMessageObject> cls(module, "WsMessage",
                                    "WsMessage(sender_id, content)\n--\n\nOne WebSocket message: a sender id and "
                                    "a text content.",
                                    py::is_final());
    // Both fields are filled before the record is handed to pybind11, so a failed conversion
    // leaves no half-built message behind.
    cls.def(py::init([](py::handle sender_id, py::handle content) {
              WsMessageObject m;
              m.sender_id = argument("sender_id", [&] { return extract_string(sender_id); });
              m.content = argument("content", [&] { return extract_string(content); });
              return m;
            }),
            py::arg("sender_id"), py::arg("content"));
    // There are no setters, and each read converts the stored text to a Python string again.
    cls.def_property_readonly("sender_id", [](const WsMessageObject& m) { return to_py_str(m.sender_id); });
    cls.def_property_readonly("content", [](const WsMessageObject& m) { return to_py_str(m.content); });
    cls.def("__repr__", [](const WsMessageObject& m) {
      // pybind11 decodes the returned std::string as UTF-8, so a content cut inside a character
      // would make repr() raise; shown_content backs up for that reason. The sender id is shown in
      // full.
      return "WsMessage(sender=" + m.sender_id + ", content=" + shown_content(m.content) + ")";
    });
    return py::object(cls);
  });
}

}  // namespace rudivir::python
