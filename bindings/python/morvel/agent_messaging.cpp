// Agents of one process finding and messaging each other: capability cards, the registry
// that finds cards by capability, the in-memory message bus with one queue per recipient,
// and the protocol object that combines the two.
#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/debug_text.h"
#include "core/json.h"
#include "governance_area.h"
#include "morvel/agent_bus.h"
#include "morvel/agent_registry.h"
#include "team_area.h"
#include "toolkit/py_json.h"

namespace rudivir::python::team_area {

namespace {

using morvel::MorvelError;

// Exposes agent cards, a card registry, a message bus and a protocol object to Python, converting
// between Python values and the engine's types on the way. Outgoing payloads become engine values
// and travel in a bus message to the recipient's queue; received messages come back as dicts, and
// go back on the queue if that conversion fails. A protocol object shares the registry and queues
// of the two objects it is made from, so cards and messages put in through one are seen through
// the other. Engine errors surface as RuntimeError.
std::string text(std::string_view name, py::handle value) {
  return argument(name, [&] { return extract_string(value); });
}

// Unwraps a registry result, or raises its message without a prefix. Bus operations go through
// bus_result instead, which names the failed operation and also accepts results that carry no
// value.
template <typename T>
T registry_value(std::expected<T, MorvelError>&& result) {
  if (!result) throw_python(PyExc_RuntimeError, result.error().message());
  return std::move(*result);
}

// json.dumps of the object, read back by the engine's reader ("json parse: …" for what
// it refuses, such as the NaN that dumps writes).
core::Value payload_value(py::handle object) {
  // Going through text gives the engine a value of its own, so changing the Python object after
  // the call does not alter a message already queued.
  std::string written = py_json_dumps(object);
  auto value = core::read_json_value(written);
  if (!value) throw_python(PyExc_RuntimeError, "json parse: " + value.error().to_string());
  return std::move(*value);
}

py::dict message_dict(const morvel::BusMessage& message) {
  py::dict out;
  out["id"] = to_py_str(message.id);
  out["from_agent"] = to_py_str(message.from_agent);
  out["to_agent"] = to_py_str(message.to_agent);
  out["timestamp"] = to_py_str(message.timestamp);
  // The payload returns to Python by the same route it came, as JSON text, so the receiver gets
  // new objects and not the sender's.
  std::string written;
  core::write_json(written, message.payload);
  out["payload"] = py_json_loads(written);
  // The key is present only when the message has a reference; readers should use get() or test for
  // it.
  if (message.reference) out["correlation_id"] = to_py_str(*message.reference);
  return out;
}

// Messages built here share one kind, kTaskRequestKind. The engine may refuse to create a message,
// and that error is raised before anything reaches the bus.
morvel::BusMessage new_message(std::string from, std::string to, core::Value payload) {
  auto message = morvel::BusMessage::create(std::move(from), std::move(to), morvel::kTaskRequestKind, std::move(payload));
  if (!message) throw_python(PyExc_RuntimeError, message.error().message());
  return std::move(*message);
}

// Wraps plain text as an object with one key: "hi" becomes {"content": "hi"}. Receivers of
// send_message and discover_and_delegate find their text under that key.
core::Value content_payload(std::string content) {
  core::ValueMap map;
  map.insert("content", core::Value(content));
  return core::Value(std::move(map));
}

template <typename T>
T bus_result(std::string_view prefix, std::expected<T, MorvelError>&& result) {
  if (!result) throw_python(PyExc_RuntimeError, std::string(prefix) + result.error().message());
  // For a void result the return is compiled out, so send can use the same helper as the calls
  // that yield a value.
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// The received messages as dicts. When one cannot be converted, all of them go back to
// the front of the queue, in order, and the conversion's exception propagates.
py::list dicts_or_restore(GuardedRuntime& runtime, morvel::InMemoryMessageBus& bus, std::string agent_id,
                          std::vector<morvel::BusMessage> messages) {
  py::list out;
  try {
    // The loop reads by const reference and leaves the vector whole. If the second of three
    // messages fails to convert, all three are still there to be put back, including the first,
    // whose dict is discarded.
    for (const auto& message : messages) out.append(message_dict(message));
  } catch (py::error_already_set&) {
    // The exception object holds the error; a failed restore (a poisoned lock) is left for
    // the next operation to report.
    GilRelease release;
    (void)bridge_drive_here(runtime.get(), bus.restore_front(std::move(agent_id), std::move(messages)));
    throw;
  }
  return out;
}

// ---- cards -------------------------------------------------------------------------------

struct CardObject {
  morvel::AgentCard card;
};

ClassType card_class{"AgentCard"};

// Joins the names with ", " by adding the separator before each one except the first; a card
// without capabilities shows empty brackets.
std::string card_repr(const morvel::AgentCard& card) {
  std::string capabilities;
  for (const auto& capability : card.capabilities) {
    if (!capabilities.empty()) capabilities += ", ";
    capabilities += core::debug_str(capability);
  }
  return fmt::format("AgentCard({}, capabilities=[{}])", core::debug_str(card.name), capabilities);
}

// Compares whole names exactly, so "search" does not match "Search" or "web search".
bool card_has(const morvel::AgentCard& card, std::string_view capability) {
  return std::find(card.capabilities.begin(), card.capabilities.end(), capability) != card.capabilities.end();
}

// Takes the vector by value so that each card can be moved into its Python object.
py::list card_list(std::vector<morvel::AgentCard> cards) {
  py::list out;
  for (auto& card : cards) out.append(make_agent_card(std::move(card)));
  return out;
}

void define_card(py::class_<CardObject>& cls) {
  cls.def(py::init([](py::handle name, py::handle description) {
            // Both texts are converted before the engine is asked to create the card, so a wrong
            // type is reported ahead of any rule of the engine's own.
            std::string card_name = text("name", name);
            std::string card_description = text("description", description);
            auto card = morvel::AgentCard::create(std::move(card_name), std::move(card_description));
            if (!card) throw_python(PyExc_RuntimeError, card.error().message());
            return CardObject{std::move(*card)};
          }),
          py::arg("name"), py::arg("description"));
  cls.def(
      "with_capability",
      [](const CardObject& self, py::handle capability) {
        // Works on a copy, so the original card and other holders of it do not change. The copy
        // keeps the original's id, and a capability added twice is listed twice.
        morvel::AgentCard copy = self.card;
        copy.capabilities.push_back(text("capability", capability));
        return make_agent_card(std::move(copy));
      },
      py::arg("capability"), "Returns a new card (builder pattern).");
  cls.def(
      "has_capability",
      [](const CardObject& self, py::handle capability) {
        return card_has(self.card, argument("capability", [&] { return extract_str(capability); }));
      },
      py::arg("capability"));
  cls.def_property_readonly("id", [](const CardObject& self) { return to_py_str(self.card.id); },
                            "The auto-generated agent ID.");
  cls.def_property_readonly("name", [](const CardObject& self) { return to_py_str(self.card.name); });
  cls.def_property_readonly("description", [](const CardObject& self) { return to_py_str(self.card.description); });
  cls.def_property_readonly("capabilities", [](const CardObject& self) {
    py::list out;
    for (const auto& capability : self.card.capabilities) out.append(to_py_str(capability));
    return out;
  });
  cls.def("__repr__", [](const CardObject& self) { return to_py_str(card_repr(self.card)); });
}

// Returns a reference into the Python object, so it is valid only while the caller keeps that
// object alive.
const morvel::AgentCard& card_argument(py::handle card) {
  return governance_area::instance_argument<CardObject>(card, card_class, "card").card;
}

// ---- registry ----------------------------------------------------------------------------

struct RegistryObject {
  // Shared, because an A2AProtocol built from this object holds the same registry and may outlive
  // it.
  std::shared_ptr<morvel::AgentRegistry> registry = std::make_shared<morvel::AgentRegistry>();
};

ClassType registry_class{"AgentRegistry"};

void define_registry(py::class_<RegistryObject>& cls) {
  cls.def(py::init([] { return RegistryObject{}; }));
  cls.def(
      "register",
      [](const RegistryObject& self, py::handle card) {
        return to_py_str(registry_value(self.registry->register_card(card_argument(card))));
      },
      py::arg("card"), "Register an agent card. Returns the agent's ID.");
  cls.def(
      "get",
      [](const RegistryObject& self, py::handle agent_id) -> py::object {
        // A failed lookup and a missing card are different outcomes: the first raises through
        // registry_value, the second gives None.
        auto card = registry_value(self.registry->get(argument("agent_id", [&] { return extract_str(agent_id); })));
        if (!card) return py::none();
        return make_agent_card(std::move(*card));
      },
      py::arg("agent_id"));
  cls.def(
      "deregister",
      [](const RegistryObject& self, py::handle agent_id) {
        return registry_value(self.registry->deregister(argument("agent_id", [&] { return extract_str(agent_id); })));
      },
      py::arg("agent_id"));
  cls.def(
      "discover",
      [](const RegistryObject& self, py::handle capability) {
        return card_list(
            registry_value(self.registry->discover(argument("capability", [&] { return extract_str(capability); }))));
      },
      py::arg("capability"));
  cls.def("list_all", [](const RegistryObject& self) { return card_list(registry_value(self.registry->list_all())); });
  // The engine's len can itself report an error, so len() and repr() of a registry may raise
  // RuntimeError.
  cls.def("__len__", [](const RegistryObject& self) { return registry_value(self.registry->len()); });
  cls.def("__repr__", [](const RegistryObject& self) {
    return to_py_str(fmt::format("AgentRegistry(count={})", registry_value(self.registry->len())));
  });
}

// ---- bus ---------------------------------------------------------------------------------

struct BusObject {
  explicit BusObject(GuardedRuntime rt) : runtime(std::move(rt)) {}
  // The queues are shared with any protocol made from this bus, while the runtime is this object's
  // own. Being declared first, the bus pointer is destroyed after the runtime.
  std::shared_ptr<morvel::InMemoryMessageBus> bus = std::make_shared<morvel::InMemoryMessageBus>();
  GuardedRuntime runtime;
};

ClassType bus_class{"InMemoryMessageBus"};

void define_bus(py::class_<BusObject>& cls) {
  cls.def(py::init([] { return std::make_unique<BusObject>(team_runtime("rudivir-bus")); }));
  cls.def(
      "send",
      [](BusObject& self, py::handle from_agent, py::handle to_agent, py::handle payload) {
        // The arguments become C++ values before any work is started, since the work on the
        // runtime must not touch Python objects. A bad argument therefore leaves the queues as
        // they were.
        std::string from = text("from_agent", from_agent);
        std::string to = text("to_agent", to_agent);
        morvel::BusMessage message = new_message(std::move(from), std::move(to), payload_value(payload));
        bus_result("bus send failed: ", drive_team_work(self.runtime, self.bus->send(std::move(message))));
      },
      py::arg("from_agent"), py::arg("to_agent"), py::arg("payload"));
  cls.def(
      "peek",
      [](BusObject& self, py::handle agent_id) {
        std::string id = text("agent_id", agent_id);
        return bus_result("bus peek failed: ", drive_team_work(self.runtime, self.bus->peek(std::move(id))));
      },
      py::arg("agent_id"));
  cls.def(
      "receive",
      [](BusObject& self, py::handle agent_id) {
        std::string id = text("agent_id", agent_id);
        // receive gets a copy of the id, because the original is needed afterwards to put the
        // messages back on the right queue if a conversion fails.
        auto messages = bus_result("bus receive failed: ", drive_team_work(self.runtime, self.bus->receive(id)));
        return dicts_or_restore(self.runtime, *self.bus, std::move(id), std::move(messages));
      },
      py::arg("agent_id"));
  cls.def("__repr__", [](const BusObject&) { return to_py_str("InMemoryMessageBus()"); });
}

// ---- protocol --------------------------------------------------------------------------

struct ProtocolObject {
  ProtocolObject(std::shared_ptr<morvel::AgentRegistry> registry, std::shared_ptr<morvel::InMemoryMessageBus> queues,
                 GuardedRuntime rt)
      : bus(std::move(queues)), protocol(std::move(registry), bus), runtime(std::move(rt)) {}
  // Must stay declared before protocol. Members are initialised in declaration order, and protocol
  // is built from this member after the constructor's own parameter has been moved from.
  std::shared_ptr<morvel::InMemoryMessageBus> bus;
  morvel::A2AProtocol protocol;
  GuardedRuntime runtime;
};

ClassType protocol_class{"A2AProtocol"};

void define_protocol(py::class_<ProtocolObject>& cls) {
  cls.def(py::init([](py::handle registry, py::handle bus) {
            // Just the shared pointers are taken from the two Python objects, so the protocol goes
            // on working after they are gone. It gets a runtime of its own and does not use the
            // bus object's.
            auto& cards = governance_area::instance_argument<RegistryObject>(registry, registry_class, "registry");
            auto& queues = governance_area::instance_argument<BusObject>(bus, bus_class, "bus");
            return std::make_unique<ProtocolObject>(cards.registry, queues.bus, team_runtime("rudivir-a2a"));
          }),
          py::arg("registry"), py::arg("bus"));
  // One function bound under two names, so discover and discover_agents cannot drift apart.
  auto discover = [](const ProtocolObject& self, py::handle capability) {
    return card_list(
        registry_value(self.protocol.discover(argument("capability", [&] { return extract_str(capability); }))));
  };
  cls.def("discover", discover, py::arg("capability"));
  cls.def("discover_agents", discover, py::arg("capability"), "Discover all agents that have a given capability.");
  // Discards the id that the registry returns, so Python gets None here, unlike
  // AgentRegistry.register.
  cls.def(
      "register_agent",
      [](ProtocolObject& self, py::handle card) { (void)registry_value(self.protocol.register_agent(card_argument(card))); },
      py::arg("card"));
  cls.def(
      "send_message",
      [](ProtocolObject& self, py::handle from_agent, py::handle to_agent, py::handle content) {
        std::string from = text("from_agent", from_agent);
        std::string to = text("to_agent", to_agent);
        std::string body = text("content", content);
        // Goes straight to the shared bus and does not look the recipient up in the registry here.
        morvel::BusMessage message = new_message(std::move(from), std::move(to), content_payload(std::move(body)));
        bus_result("a2a send_message failed: ", drive_team_work(self.runtime, self.bus->send(std::move(message))));
      },
      py::arg("from_agent"), py::arg("to_agent"), py::arg("content"));
  cls.def(
      "receive_message",
      [](ProtocolObject& self, py::handle agent_id) -> py::object {
        std::string id = text("agent_id", agent_id);
        // One message taken off the front under the bus's lock: the rest stay queued in
        // order, and a concurrent receive never sees the queue empty while messages wait.
        auto message =
            bus_result("a2a receive_message failed: ", drive_team_work(self.runtime, self.bus->receive_one(id)));
        if (!message) return py::none();
        // A vector of one lets this share the restore path of receive: if the conversion fails,
        // the message returns to the front of the queue. On success the list has exactly one
        // entry, which is what index 0 picks.
        std::vector<morvel::BusMessage> taken;
        taken.push_back(std::move(*message));
        return dicts_or_restore(self.runtime, *self.bus, std::move(id), std::move(taken))[0];
      },
      py::arg("agent_id"));
  cls.def(
      "discover_and_delegate",
      [](ProtocolObject& self, py::handle from_agent, py::handle capability, py::handle content) {
        std::string from = text("from_agent", from_agent);
        std::string wanted = text("capability", capability);
        std::string body = text("content", content);
        auto cards = registry_value(self.protocol.discover(wanted));
        // Built once and kept const, because each message made in the loop needs its own copy of
        // it.
        const core::Value payload = content_payload(std::move(body));
        // Sends one message per matching card, one after the other. A failing send raises at once
        // and ends the loop, with the earlier messages already on their queues. The sender is not
        // compared with the cards, so it can be among the recipients. No match means no send and a
        // return value of 0.
        for (const auto& card : cards) {
          morvel::BusMessage message = new_message(from, card.id, payload);
          bus_result("a2a discover_and_delegate send failed: ",
                     drive_team_work(self.runtime, self.bus->send(std::move(message))));
        }
        return cards.size();
      },
      py::arg("from_agent"), py::arg("capability"), py::arg("content"));
  // Hands the choice of recipient to the engine's protocol object and returns the one message it
  // yields, where discover_and_delegate returns a count. The task is a JSON-compatible value and
  // not just text, and it is converted before from_agent is.
  cls.def(
      "delegate",
      [](ProtocolObject& self, py::handle capability, py::handle task, py::handle from_agent) {
        std::string wanted = text("capability", capability);
        core::Value payload = payload_value(task);
        std::string from = text("from_agent", from_agent);
        auto message = bus_result("delegate failed: ", drive_team_work(self.runtime, self.protocol.delegate(
                                                                                          std::move(wanted), std::move(from),
                                                                                          std::move(payload))));
        return message_dict(message);
      },
      py::arg("capability"), py::arg("task"), py::arg("from_agent"));
  cls.def("__repr__", [](const ProtocolObject&) { return to_py_str("A2AProtocol(...)"); });
}

}  // namespace

// The one place in this code where an engine card becomes a Python AgentCard; with_capability, get
// and card_list all come through it.
py::object make_agent_card(morvel::AgentCard card) {
  return governance_area::make_object(card_class, CardObject{std::move(card)});
}

// Each class is created from its define function and its docs, then added to the module. The same
// ClassType objects serve the instance checks on arguments, so a card, registry or bus is
// recognised by the type made here.
void register_agent_messaging(py::module_& module) {
  using governance_area::area_class;
  add_to_module(module, "AgentCard",
                area_class<CardObject>(card_class, module,
                                       signature_doc("AgentCard", "name, description",
                                                     "An agent capability declaration for the A2A protocol."),
                                       define_card, true));
  add_to_module(module, "AgentRegistry",
                area_class<RegistryObject>(registry_class, module,
                                           signature_doc("AgentRegistry", "",
                                                         "Registry for discovering agents by their capabilities.\n\n"
                                                         "Thread-safe. Use with the A2A protocol for multi-agent "
                                                         "discovery."),
                                           define_registry, true));
  add_to_module(module, "InMemoryMessageBus",
                area_class<BusObject>(bus_class, module,
                                      signature_doc("InMemoryMessageBus", "",
                                                    "In-memory message bus for A2A communication.\n\n"
                                                    "A test- and dev-scale primitive: a queue grows until its "
                                                    "recipient drains it, so a producer whose recipient never reads "
                                                    "will eventually exhaust memory. Use a bounded durable bus for "
                                                    "production traffic, or consume messages promptly."),
                                      define_bus, true));
  add_to_module(module, "A2AProtocol",
                area_class<ProtocolObject>(protocol_class, module,
                                           signature_doc("A2AProtocol", "registry, bus",
                                                         "High-level A2A protocol combining agent discovery and "
                                                         "messaging.\n\nIts queues grow without a cap; see "
                                                         "InMemoryMessageBus."),
                                           define_protocol, true));
}

}  // namespace rudivir::python::team_area
