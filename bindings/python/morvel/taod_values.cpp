// The value classes the think-act-observe-decide loop speaks about: execution modes,
// autonomy postures, next steps, memory kinds, tool access, observations, decisions and
// conversation turns. All are built from text and never change.
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "agent_area.h"
#include "core/debug_text.h"
#include "core/timestamp.h"
#include "core/unicode_case.h"
#include "toolkit/sequence.h"

namespace rudivir::python::agent_area {

namespace {

// code is an index into kModes and must stay below its size, because the readers in define_mode
// index the array without a bounds check. The constructor there stores just what code_of found.
struct ModeObject {
  std::uint8_t code = 0;
};
// level counts from 1, not 0: 1 is the first entry of kPostures and 5 the last. The default of 1
// keeps the lookup at level - 1 inside the array.
struct PostureObject {
  std::uint8_t level = 1;
};
// code is an index into kSteps: 0 is "continue", 1 is "done" and 2 is "escalate".
struct StepObject {
  std::uint8_t code = 0;
};
struct MemoryKindObject {
  std::uint8_t code = 0;
};
// tools is filled for Constrained alone and stays empty for None and Full, so mode has to be read
// to tell the three apart. An empty list given from Python is still Constrained, not None.
struct ToolAccessObject {
  enum class Mode : std::uint8_t { None, Full, Constrained };
  Mode mode = Mode::None;
  std::vector<std::string> tools;
};
struct ObservationObject {
  std::string summary;
};
// step indexes the same kSteps table as StepObject, so both classes accept the same names. An
// absent response and an empty one are different states: the text "" still counts as a response.
struct DecisionObject {
  std::uint8_t step = 0;
  std::optional<std::string> response;
};
// Holds the core turn by value; the properties in define_turn read its fields directly.
struct TurnObject {
  morvel::ConversationTurn turn;
};

ClassType mode_class{"ExecutionMode"};
// is_at_most and __eq__ also read this handle to check that the other operand is an AgentPosture
// before casting it.
ClassType posture_class{"AgentPosture"};
ClassType step_class{"AgentNextStep"};
ClassType memory_kind_class{"MemoryConfigKind"};
ClassType tool_access_class{"ToolAccess"};
ClassType observation_class{"Observation"};
ClassType decision_class{"Decision"};
ClassType turn_class{"ConversationTurn"};

// A name's position is its code, and both parsing and printing go through this table. The error
// text in define_mode spells the choices out again, so a new name has to be added there too.
constexpr std::array<std::string_view, 2> kModes = {"autonomous", "single_shot"};
// The order carries meaning: position + 1 is the autonomy level that is_at_most compares. The
// numbers in posture_level are written out separately and have to agree with these positions.
constexpr std::array<std::string_view, 5> kPostures = {"pseudo_agent", "supervised", "shared_planning",
                                                       "continuous_insight", "delegated"};
// Shared by AgentNextStep and Decision; a name added here is accepted by both constructors.
constexpr std::array<std::string_view, 3> kSteps = {"continue", "done", "escalate"};
constexpr std::array<std::string_view, 2> kMemoryKinds = {"none", "session"};

// append_debug_str writes onto an existing string; this wrapper gives the result as a value that
// can be joined into an error message.
std::string quoted(std::string_view text) {
  std::string out;
  core::append_debug_str(out, text);
  return out;
}

// Exact, case-sensitive search that returns the position in the table: "done" in kSteps gives 1,
// while "Done" gives nullopt. The result is narrowed to eight bits, so a table may hold at most
// 256 names.
template <std::size_t N>
std::optional<std::uint8_t> code_of(const std::array<std::string_view, N>& names, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == text) return static_cast<std::uint8_t>(i);
  }
  return std::nullopt;
}

// Expects text that is already lowercased, since the comparison is exact. Several names may share
// a level, and the alias is not remembered: "tool" gives level 2, which then reads back as
// "supervised".
std::optional<std::uint8_t> posture_level(std::string_view lowered) {
  // "autonomous" here is an alias for level 4, so a posture built from it reports
  // "continuous_insight". It has nothing to do with the execution mode of the same name.
  static constexpr std::pair<std::string_view, std::uint8_t> kNames[] = {
      {"pseudo_agent", 1}, {"pseudo", 1},     {"supervised", 2},         {"tool", 2},      {"shared_planning", 3},
      {"continuous_insight", 4}, {"autonomous", 4}, {"delegated", 5}, {"delegating", 5},
  };
  for (const auto& [name, level] : kNames) {
    if (name == lowered) return level;
  }
  return std::nullopt;
}

// Borrowing takes a new reference to the interpreter's singleton, which the returned object later
// gives back. Returning it from a comparison lets Python try the other operand and then fall back
// to identity.
py::object not_implemented() { return py::reinterpret_borrow<py::object>(Py_NotImplemented); }

// `!=` as the negation of the interpreter's whole `==` protocol.
py::object negated_equality(py::handle self, py::handle other) {
  // This call answers 1 at once when both operands are the same object, and otherwise runs the
  // reflected and identity steps that a direct call of __eq__ would miss.
  const int equal = PyObject_RichCompareBool(self.ptr(), other.ptr(), Py_EQ);
  // A negative answer means a comparison raised; the exception is already set in the interpreter
  // and error_already_set carries it onward.
  if (equal < 0) throw py::error_already_set();
  return py::bool_(equal == 0);
}

// Equality against texts only; other operands (instances too) fall back to identity.
template <typename Object, typename Name>
void define_text_equality(py::class_<Object>& cls, Name name) {
  // name is copied into the lambda because the method outlives this function. For a mode holding
  // "autonomous", comparison with the str "autonomous" is true, but comparison with a second
  // ExecutionMode("autonomous") is false.
  cls.def("__eq__", [name](Object& self, py::handle other) -> py::object {
    if (!PyUnicode_Check(other.ptr())) return not_implemented();
    return py::bool_(extract_str(other) == name(self));
  });
  // Goes through the full == protocol, so a pair that __eq__ declines still gets the identity
  // answer, negated, and the two operators cannot disagree.
  cls.def("__ne__", [](py::handle self, py::handle other) { return negated_equality(self, other); });
  // An object equal to a str would have to share that str's hash to work in a dict. Setting None
  // makes instances unhashable, so they cannot be dict keys or set members.
  cls.attr("__hash__") = py::none();
}

// name is the Python parameter name; it travels with the conversion into argument().
std::string text_arg(const char* name, py::handle value) {
  return argument(name, [&] { return extract_string(value); });
}

// Parsing, value, __str__ and __repr__ all meet in kModes, so a constructed mode prints exactly
// the name it was built from.
void define_mode(py::class_<ModeObject>& cls) {
  cls.def(py::init([](py::handle mode) {
            std::string text = text_arg("mode", mode);
            auto code = code_of(kModes, text);
            // The lookup does no trimming or case folding, so "Autonomous" ends here with a
            // ValueError.
            if (!code) throw_python(PyExc_ValueError, "unknown mode: " + quoted(text) + "; expected autonomous/single_shot");
            return ModeObject{*code};
          }),
          py::arg("mode"));
  // One accessor serves the property, both text forms and the equality, which keeps them in step.
  // The returned view points into a constexpr table and does not depend on the object's life.
  auto name = [](ModeObject& self) { return kModes[self.code]; };
  cls.def_property_readonly("value", [name](ModeObject& self) { return to_py_str(name(self)); }, "The mode name.");
  cls.def("__str__", [name](ModeObject& self) { return to_py_str(name(self)); });
  cls.def("__repr__", [name](ModeObject& self) { return to_py_str("ExecutionMode('" + std::string(name(self)) + "')"); });
  define_text_equality(cls, name);
}

// Postures differ from the text-like classes here: they ignore case, accept aliases, compare with
// each other by level and can be hashed.
void define_posture(py::class_<PostureObject>& cls) {
  cls.def(py::init([](py::handle posture) {
            std::string text = text_arg("posture", posture);
            // When lowercasing yields no result the original text is looked up as it stands.
            // "Supervised" becomes "supervised" and then level 2.
            std::string lowered = core::unicode_to_lower(text).value_or(text);
            auto level = posture_level(lowered);
            if (!level) {
              // The message shows the lowered text, not what the caller typed, and lists the
              // canonical names without the aliases.
              throw_python(PyExc_ValueError, "unknown posture: '" + lowered +
                                                 "'. Expected: pseudo_agent, supervised, shared_planning, "
                                                 "continuous_insight, delegated");
            }
            return PostureObject{*level};
          }),
          py::arg("posture"));
  // Turns the 1-based level into a 0-based index: level 3 reads entry 2, "shared_planning".
  // posture_level yields 1 to 5, so the subtraction cannot wrap.
  auto name = [](const PostureObject& self) { return kPostures[self.level - 1]; };
  cls.def_property_readonly("value", [name](PostureObject& self) { return to_py_str(name(self)); },
                            "The canonical posture name.");
  cls.def_property_readonly("level", [](PostureObject& self) { return self.level; }, "The autonomy level, 1 to 5.");
  // Compares levels, and equal levels count: supervised (2) is at most delegated (5) and at most
  // itself, but not at most pseudo_agent (1).
  cls.def(
      "is_at_most",
      [](PostureObject& self, py::handle other) {
        // The explicit reference return type keeps the lambda from handing back a copy. The
        // reference points into the Python object behind other, which the caller keeps alive
        // during the call.
        auto& that = argument("other", [&]() -> PostureObject& {
          // The type is checked before the cast, so a wrong operand is reported by class name.
          // Unlike __eq__, this method raises for a foreign type, a str included.
          if (!py::isinstance(other, posture_class.get())) throw_not_instance(other, "AgentPosture");
          return other.cast<PostureObject&>();
        });
        return self.level <= that.level;
      },
      py::arg("other"),
      signature_doc("is_at_most", "$self, other", "Whether this posture is at most as autonomous as `other`.").c_str());
  cls.def("__str__", [name](PostureObject& self) { return to_py_str(name(self)); });
  cls.def("__repr__", [name](PostureObject& self) { return to_py_str("AgentPosture('" + std::string(name(self)) + "')"); });
  // Two postures built from different aliases are equal when their levels match, as with
  // "delegated" and "delegating". A str is declined here, so posture == "supervised" comes out
  // false.
  cls.def("__eq__", [](PostureObject& self, py::handle other) -> py::object {
    if (!py::isinstance(other, posture_class.get())) return not_implemented();
    return py::bool_(self.level == other.cast<PostureObject&>().level);
  });
  cls.def("__ne__", [](py::handle self, py::handle other) { return negated_equality(self, other); });
  // Equal postures have equal levels and therefore equal hashes, as dict and set lookups need. The
  // values 1 to 5 also stay clear of -1, which Python reserves for a failed hash.
  cls.def("__hash__", [](PostureObject& self) { return static_cast<Py_hash_t>(self.level); });
}

// Same scheme as define_mode, with kSteps as the table.
void define_step(py::class_<StepObject>& cls) {
  cls.def(py::init([](py::handle step) {
            std::string text = text_arg("step", step);
            auto code = code_of(kSteps, text);
            if (!code) throw_python(PyExc_ValueError, "unknown step: " + quoted(text) + "; expected continue/done/escalate");
            return StepObject{*code};
          }),
          py::arg("step"));
  auto name = [](StepObject& self) { return kSteps[self.code]; };
  cls.def_property_readonly("value", [name](StepObject& self) { return to_py_str(name(self)); }, "The step name.");
  cls.def("__str__", [name](StepObject& self) { return to_py_str(name(self)); });
  cls.def("__repr__", [name](StepObject& self) { return to_py_str("AgentNextStep('" + std::string(name(self)) + "')"); });
  // Lets Python code write step == "done" directly; the price is that two step objects with the
  // same name are not equal and that steps cannot be hashed.
  define_text_equality(cls, name);
}

// No text equality is installed, so these objects keep Python's default identity comparison and
// hash. kind == "session" is false; callers compare kind.value.
void define_memory_kind(py::class_<MemoryKindObject>& cls) {
  cls.def(py::init([](py::handle kind) {
            std::string text = text_arg("kind", kind);
            auto code = code_of(kMemoryKinds, text);
            if (!code) throw_python(PyExc_ValueError, "unknown memory config: " + quoted(text) + "; expected none/session");
            return MemoryKindObject{*code};
          }),
          py::arg("kind"));
  auto repr = [](MemoryKindObject& self) {
    return to_py_str("MemoryConfigKind('" + std::string(kMemoryKinds[self.code]) + "')");
  };
  cls.def_property_readonly(
      "value", [](MemoryKindObject& self) { return to_py_str(kMemoryKinds[self.code]); }, "The memory kind name.");
  // str() gives the same form as repr(), MemoryConfigKind('session'), unlike the mode and step
  // classes, whose str() is the bare name.
  cls.def("__str__", repr);
  cls.def("__repr__", repr);
}

// Accepts two shapes of input, a keyword str or a sequence of names, and reduces them to a mode
// plus a list.
void define_tool_access(py::class_<ToolAccessObject>& cls) {
  using Mode = ToolAccessObject::Mode;
  cls.def(py::init([](py::handle access) {
            return argument("access", [&] {
              ToolAccessObject object;
              // A str is itself a sequence in Python, so it has to be sorted out before the list
              // branch gets a chance to see it.
              if (PyUnicode_Check(access.ptr())) {
                std::string text = extract_string(access);
                // A default object already has mode None and no tools, so nothing needs to be set.
                if (text == "none") return object;
                if (text == "full") {
                  object.mode = Mode::Full;
                  return object;
                }
                throw_python(PyExc_ValueError,
                             "unknown tool access: " + quoted(text) + "; expected none/full or a list of names");
              }
              try {
                // Whatever Python error the conversion raises is replaced below by one TypeError
                // that names the accepted forms.
                object.tools = extract_str_sequence(access);
              } catch (py::error_already_set&) {
                throw_python(PyExc_TypeError, "expected str ('none'/'full') or list of tool name strings");
              }
              // Set only after the names were read. An empty list arrives here as well and gives
              // "constrained" with nothing allowed.
              object.mode = Mode::Constrained;
              return object;
            });
          }),
          py::arg("access"));
  cls.def_property_readonly(
      "mode",
      [](ToolAccessObject& self) {
        switch (self.mode) {
          case Mode::None: return to_py_str("none");
          case Mode::Full: return to_py_str("full");
          case Mode::Constrained: break;
        }
        return to_py_str("constrained");
      },
      "\"none\", \"constrained\" or \"full\".");
  cls.def_property_readonly(
      "allowed_tools",
      [](ToolAccessObject& self) {
        // Each read builds a new list, so a caller who changes it does not change the stored
        // names.
        py::list out;
        for (const auto& name : self.tools) out.append(to_py_str(name));
        return out;
      },
      "The allowed tool names (empty for none and full).");
  // The constrained form lists the names in their given order, each passed through
  // append_debug_str, with a separator before every name but the first.
  auto repr = [](ToolAccessObject& self) {
    if (self.mode == Mode::None) return to_py_str("ToolAccess('none')");
    if (self.mode == Mode::Full) return to_py_str("ToolAccess('full')");
    std::string out = "ToolAccess([";
    for (std::size_t i = 0; i < self.tools.size(); ++i) {
      if (i > 0) out += ", ";
      core::append_debug_str(out, self.tools[i]);
    }
    return to_py_str(out + "])");
  };
  cls.def("__str__", repr);
  cls.def("__repr__", repr);
}

// At most `limit` bytes, cut before a character that would be split.
std::string byte_excerpt(const std::string& text, std::size_t limit) {
  // Text of exactly limit bytes is returned whole; the dots are added on top of the limit, not
  // counted in it.
  if (text.size() <= limit) return text;
  // text is longer than limit here, so text[cut] exists. With limit 50 and a three-byte character
  // at bytes 49 to 51, byte 50 is a continuation byte; cut steps back to 49 and the character is
  // dropped whole.
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut) + "...";
}

// At most `limit` characters.
std::string char_excerpt(const std::string& text, std::size_t limit) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // UTF-8 continuation bytes have the bits 10 on top; skipping them counts each character once,
    // at its first byte.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // Reached only when one more character begins after limit of them, so text with exactly limit
    // characters is kept whole. With limit 40 and 41 two-byte characters it stops at i = 80 and
    // keeps 80 bytes.
    if (count == limit) return text.substr(0, i) + "...";
    ++count;
  }
  return text;
}

void define_observation(py::class_<ObservationObject>& cls) {
  cls.def(py::init([](py::handle summary) { return ObservationObject{text_arg("summary", summary)}; }),
          py::arg("summary"));
  cls.def_property_readonly(
      "summary", [](ObservationObject& self) { return to_py_str(self.summary); }, "The synthesized observation.");
  // Constant for this class: the object stores a summary and nothing that could update a context.
  cls.def_property_readonly(
      "has_context_update", [](ObservationObject&) { return false; }, "Whether the observation updates the context.");
  // Only the printed form is shortened, to 50 bytes; the summary property returns the full text.
  // The excerpt is inserted without escaping.
  auto repr = [](ObservationObject& self) {
    return to_py_str("Observation(summary='" + byte_excerpt(self.summary, 50) + "')");
  };
  cls.def("__str__", repr);
  cls.def("__repr__", repr);
}

void define_decision(py::class_<DecisionObject>& cls) {
  cls.def(py::init([](py::handle next_step, py::handle response) {
            // Both arguments are converted before the step name is looked up, so a response of the
            // wrong type is reported ahead of an unknown step.
            std::string step = text_arg("next_step", next_step);
            DecisionObject object;
            // None leaves response unset; any str, even an empty one, is stored.
            if (!response.is_none()) object.response = text_arg("response", response);
            auto code = code_of(kSteps, step);
            if (!code) throw_python(PyExc_ValueError, "unknown step: " + quoted(step));
            object.step = *code;
            return object;
          }),
          py::arg("next_step"), py::arg_v("response", py::none(), "None"));
  cls.def_property_readonly(
      "next_step", [](DecisionObject& self) { return to_py_str(kSteps[self.step]); }, "The next step's name.");
  cls.def_property_readonly(
      "response",
      [](DecisionObject& self) -> py::object {
        if (!self.response) return py::none();
        return to_py_str(*self.response);
      },
      "The response text, or None.");
  // Prints whether a response exists, not its text. An empty response prints has_response=true.
  auto repr = [](DecisionObject& self) {
    return to_py_str("Decision(next_step='" + std::string(kSteps[self.step]) +
                     "', has_response=" + (self.response ? "true" : "false") + ")");
  };
  cls.def("__str__", repr);
  cls.def("__repr__", repr);
}

// Shared by the three factories, which differ only in role. Text is extracted before the core turn
// is created, so a refused argument creates no turn.
py::object make_turn(morvel::MessageRole role, py::handle content) {
  std::string text = text_arg("content", content);
  (void)turn_class.get();
  // The cast hands the turn to Python as its own object and needs the class for TurnObject to be
  // registered by then.
  return py::cast(TurnObject{morvel::ConversationTurn::text(role, std::move(text))});
}

// No constructor is defined, so calling the class from Python fails; the static methods are the
// way to create a turn.
void define_turn(py::class_<TurnObject>& cls) {
  using morvel::MessageRole;
  cls.def_static(
      "user", [](py::handle content) { return make_turn(MessageRole::User, content); }, py::arg("content"),
      signature_doc("user", "content", "Create a user turn.").c_str());
  cls.def_static(
      "system", [](py::handle content) { return make_turn(MessageRole::System, content); }, py::arg("content"),
      signature_doc("system", "content", "Create a system turn.").c_str());
  cls.def_static(
      "assistant", [](py::handle content) { return make_turn(MessageRole::Assistant, content); }, py::arg("content"),
      signature_doc("assistant", "content", "Create an assistant turn.").c_str());
  cls.def_property_readonly(
      "role", [](TurnObject& self) { return to_py_str(morvel::role_value(self.turn.role)); }, "The role name.");
  cls.def_property_readonly(
      "content", [](TurnObject& self) { return to_py_str(self.turn.content); }, "The text content.");
  cls.def_property_readonly(
      "timestamp",
      [](TurnObject& self) {
        // Formatted on every read from the stamp stored in the turn, so repeated reads agree. The
        // zone is written as +00:00, not Z.
        return to_py_str(core::format_rfc3339(self.turn.timestamp, core::Rfc3339Fraction::Auto,
                                              core::Rfc3339Zone::PlusZero));
      },
      "When the turn was created (ISO 8601).");
  // A missing list and an empty list both give false; the first test also guards the access behind
  // the second.
  cls.def_property_readonly(
      "has_tool_calls", [](TurnObject& self) { return self.turn.tool_calls && !self.turn.tool_calls->empty(); },
      "Whether the turn carries tool calls.");
  cls.def_property_readonly(
      "has_tool_results", [](TurnObject& self) { return self.turn.tool_results && !self.turn.tool_results->empty(); },
      "Whether the turn carries tool results.");
  // The content is cut by characters, 40 of them, while Observation cuts its summary by bytes.
  auto repr = [](TurnObject& self) {
    return to_py_str("ConversationTurn(role='" + std::string(morvel::role_value(self.turn.role)) + "', content='" +
                     char_excerpt(self.turn.content, 40) + "')");
  };
  cls.def("__str__", repr);
  cls.def("__repr__", repr);
}

}  // namespace

// The struct, the handle and the define function form one set. The compiler ties define_mode to
// ModeObject, but every handle has the same type, so a swapped handle would still compile.
py::handle execution_mode_type(py::module_ module) {
  return agent_class_type<ModeObject>(
      mode_class, module,
      signature_doc("ExecutionMode", "mode",
                    "The execution mode for an agent.\n\n"
                    "\"autonomous\": full TAOD loop; \"single_shot\": one LLM call."),
      define_mode);
}

py::handle agent_posture_type(py::module_ module) {
  return agent_class_type<PostureObject>(
      posture_class, module,
      signature_doc("AgentPosture", "posture", "Five-level agent autonomy posture (frozen discriminants)."),
      define_posture);
}

py::handle agent_next_step_type(py::module_ module) {
  return agent_class_type<StepObject>(
      step_class, module, signature_doc("AgentNextStep", "step", "What the agent should do next after the decide phase."),
      define_step);
}

py::handle memory_config_kind_type(py::module_ module) {
  return agent_class_type<MemoryKindObject>(
      memory_kind_class, module,
      signature_doc("MemoryConfigKind", "kind",
                    "Memory configuration for an agent.\n\n"
                    "\"none\": no persistent memory; \"session\": in-memory, session-scoped."),
      define_memory_kind);
}

py::handle tool_access_type(py::module_ module) {
  return agent_class_type<ToolAccessObject>(
      tool_access_class, module,
      signature_doc("ToolAccess", "access",
                    "Tool access configuration for an agent.\n\n"
                    "\"none\": no tools available; \"full\": all registered tools; or a list of tool\n"
                    "names for constrained access."),
      define_tool_access);
}

py::handle observation_type(py::module_ module) {
  return agent_class_type<ObservationObject>(
      observation_class, module,
      signature_doc("Observation", "summary",
                    "The output of the observe phase: synthesized observation from action results."),
      define_observation);
}

py::handle decision_type(py::module_ module) {
  return agent_class_type<DecisionObject>(
      decision_class, module,
      signature_doc("Decision", "next_step, response=None", "The output of the decide phase: what to do next."),
      define_decision);
}

// The docstring is passed without a call signature, in line with define_turn, which registers no
// constructor.
py::handle conversation_turn_type(py::module_ module) {
  return agent_class_type<TurnObject>(
      turn_class, module,
      "A single turn in a conversation between user, assistant, and tools.\n"
      "\n"
      "Attributes: role, content, and timestamp (ISO 8601, when the turn was created).",
      define_turn, false);
}

}  // namespace rudivir::python::agent_area
