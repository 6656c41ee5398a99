// The value classes of the language-model client: provider kinds and capabilities,
// finish reasons, message roles, token usage, responses and tool calls.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/unicode_case.h"
#include "llm_area.h"
#include "morvel/llm/provider.h"
#include "toolkit/fast_method.h"

namespace rudivir::python::llm_area {
namespace {

// Wraps the morvel enums and structs in small C++ objects and exposes them to Python through
// pybind11. Each class has a ClassType slot, which its *_type function hands to
// builtins_class_type with a name, a doc text and a define_* function that attaches the members.
// Python arguments come in through the constructors, which turn parse failures into ValueError;
// native values go out through the make_* helpers. Those helpers call get() on the slot ahead of
// py::cast, because pybind11 cannot cast a C++ type that has no registered class. Properties build
// new Python objects on every read, so changing what they return leaves the wrapped value as it
// was.
struct ProviderObject {
  morvel::LlmProvider value;
};
// Holds text where the provider, reason and role wrappers hold an enum. The constructor admits
// only the texts in kCapabilities; make_capability stores what it is given.
struct CapabilityObject {
  std::string value;
};
struct FinishReasonObject {
  morvel::FinishReason value;
};
struct MessageRoleObject {
  morvel::MessageRole value;
};
struct TokenUsageObject {
  morvel::TokenUsage value;
};
struct ToolCallRequestObject {
  morvel::ToolCallRequest value;
};
struct ToolCallResultObject {
  morvel::ToolCallResult value;
};
struct LlmResponseObject {
  morvel::LlmResponse value;
};
// Owns a request and an optional result; an empty result shows in Python as None.
struct ToolCallRecordObject {
  morvel::ToolCallRecord value;
};

// One slot per class, shared by the *_type function that passes it to builtins_class_type and by
// the code that calls get() before a cast or a type check. Both sides must use the same slot. The
// name given here is repeated in the *_type call and, for the text-like classes, in the repr.
ClassType provider_class{"LlmProvider"};
ClassType capability_class{"ProviderCapability"};
ClassType finish_reason_class{"FinishReason"};
ClassType message_role_class{"MessageRole"};
ClassType token_usage_class{"TokenUsage"};
ClassType tool_call_request_class{"ToolCallRequest"};
ClassType tool_call_result_class{"ToolCallResult"};
ClassType llm_response_class{"LlmResponse"};
ClassType tool_call_record_class{"ToolCallRecord"};

// The texts that the ProviderCapability constructor accepts, compared exactly. The provider's
// capabilities property does not consult this table, so a capability added to the morvel provider
// data has to be added here too; otherwise Python could receive a value whose text the constructor
// rejects.
constexpr std::string_view kCapabilities[] = {"chat",       "streaming", "tool_calling", "json_mode", "vision",
                                              "audio",      "embeddings", "reasoning",   "byok"};

// Py_NotImplemented is a shared singleton, so a reference is borrowed and counted rather than
// stolen. Returning it, instead of False or an exception, lets Python try the other operand before
// falling back to its default.
py::object not_implemented() { return py::reinterpret_borrow<py::object>(Py_NotImplemented); }

// Equality against texts only: anything else (another instance too) is left to the
// interpreter's identity comparison; no hash, so instances are not set members.
template <typename Object, typename Value>
void define_text_equality(py::class_<Object>& cls, Value value_text) {
  // ProviderCapability('chat') == 'chat' is True and == 'Chat' is False. Two separate
  // ProviderCapability('chat') instances compare unequal: both sides return NotImplemented and
  // Python then compares identity. value_text is captured by copy because the lambda outlives this
  // function.
  cls.def("__eq__", [value_text](Object& self, py::handle other) -> py::object {
    if (!PyUnicode_Check(other.ptr())) return not_implemented();
    return py::bool_(extract_str(other) == value_text(self));
  });
  // Needs the same type test as __eq__, so that a non-text operand falls back to identity here too
  // and the two operators stay opposites.
  cls.def("__ne__", [value_text](Object& self, py::handle other) -> py::object {
    if (!PyUnicode_Check(other.ptr())) return not_implemented();
    return py::bool_(extract_str(other) != value_text(self));
  });
  // With None here, hash() raises TypeError, so instances cannot be dict keys either.
  cls.attr("__hash__") = py::none();
}

// Gives a text-like class its value property, its repr and its text equality, all fed by one
// value_text callable so that the three agree. __str__ is left to the caller, because LlmProvider
// prints its display name there instead of its value.
template <typename Object, typename Value>
void define_value_texts(py::class_<Object>& cls, const char* class_name, Value value_text) {
  cls.def_property_readonly(
      "value", [value_text](Object& self) { return to_py_str(value_text(self)); }, "The value text.");
  // Keeps the class_name pointer, not a copy of the text, so callers must pass a string that lives
  // as long as the class, such as a literal. The result looks like ProviderCapability('chat').
  cls.def("__repr__", [value_text, class_name](Object& self) {
    return to_py_str(std::string(class_name) + "('" + std::string(value_text(self)) + "')");
  });
  define_text_equality(cls, value_text);
}

// Skips the kCapabilities check that the Python constructor makes; the text is copied, so the view
// need not outlive the call.
py::object make_capability(std::string_view text) {
  (void)capability_class.get();
  return py::cast(CapabilityObject{std::string(text)});
}

// Copies the usage, so the Python object stays valid after the response it was read from is gone.
py::object make_usage(const morvel::TokenUsage& usage) {
  (void)token_usage_class.get();
  return py::cast(TokenUsageObject{usage});
}

// Builds a new object per call. Two reads of a response's finish_reason are therefore different
// instances and compare unequal; compare them with a text or through value.
py::object make_finish_reason(morvel::FinishReason reason) {
  (void)finish_reason_class.get();
  return py::cast(FinishReasonObject{reason});
}

// Copies the whole request, arguments included, so that the Python object does not depend on the
// response or record that holds the original.
py::object make_request(const morvel::ToolCallRequest& request) {
  (void)tool_call_request_class.get();
  return py::cast(ToolCallRequestObject{request});
}

py::object make_result(const morvel::ToolCallResult& result) {
  (void)tool_call_result_class.get();
  return py::cast(ToolCallResultObject{result});
}

// Returns an owned string, for arguments that are stored in the object or quoted in an error after
// parsing.
std::string text_argument(const char* name, py::handle value) {
  return argument(name, [&] { return extract_string(value); });
}

void define_provider(py::class_<ProviderObject>& cls) {
  cls.def(py::init([](py::handle provider) {
            std::string_view name = argument("provider", [&] { return extract_str(provider); });
            auto parsed = morvel::parse_llm_provider(name);
            // The next line dereferences the parse result, so throw_python must leave by exception
            // here; the other constructors rely on the same rule.
            if (!parsed) throw_python(PyExc_ValueError, parsed.error().message());
            return ProviderObject{*parsed};
          }),
          py::arg("provider"));
  // An alternative to the constructor that starts from a model name. A name that matches no
  // provider raises ValueError rather than returning None.
  cls.def_static(
      "from_model",
      [](py::handle model) {
        std::string_view name = argument("model", [&] { return extract_str(model); });
        auto detected = morvel::detect_provider_from_model(name);
        if (!detected) throw_python(PyExc_ValueError, detected.error().message());
        (void)provider_class.get();
        return py::cast(ProviderObject{*detected});
      },
      py::arg("model"),
      signature_doc("from_model", "model", "The provider a model name belongs to, by its prefix.").c_str());
  // The text is passed on without a look at kCapabilities, so this method raises no "unknown
  // capability" error of its own, unlike the ProviderCapability constructor.
  cls.def(
      "has_capability",
      [](ProviderObject& self, py::handle capability) {
        std::string_view text = argument("capability", [&] { return extract_str(capability); });
        return morvel::has_capability(self.value, text);
      },
      py::arg("capability"),
      signature_doc("has_capability", "$self, capability", "Whether the provider lists the capability (exact text).")
          .c_str());
  // Equality, value and repr use this text, while __str__ below uses the display name. Code that
  // compares a provider with a string must therefore use the value text, not what str() prints.
  auto value_text = [](const ProviderObject& self) { return morvel::provider_value(self.value); };
  define_value_texts(cls, "LlmProvider", value_text);
  cls.def("__str__", [](ProviderObject& self) { return to_py_str(morvel::display_name(self.value)); });
  cls.def_property_readonly(
      "display_name", [](ProviderObject& self) { return to_py_str(morvel::display_name(self.value)); },
      "The provider's display name, for example \"OpenAI\".");
  cls.def_property_readonly(
      "base_url", [](ProviderObject& self) { return to_py_str(morvel::default_base_url(self.value)); },
      "The provider's built-in base URL.");
  cls.def_property_readonly(
      "api_key_env_vars",
      [](ProviderObject& self) {
        py::list out;
        // Appends in the order morvel returns, which callers depend on because it is the lookup
        // order.
        for (std::string_view name : morvel::api_key_env_vars(self.value)) out.append(to_py_str(name));
        return out;
      },
      "The environment variables that hold the provider's API key, in lookup order.");
  cls.def_property_readonly(
      "capabilities",
      [](ProviderObject& self) {
        py::list out;
        for (std::string_view name : morvel::capabilities(self.value)) out.append(make_capability(name));
        return out;
      },
      "The provider's capabilities, as ProviderCapability values.");
}

void define_capability(py::class_<CapabilityObject>& cls) {
  cls.def(py::init([](py::handle capability) {
            std::string text = text_argument("capability", capability);
            bool known = false;
            // Exact comparison without trimming or case folding: "chat" passes, while "Chat"
            // raises "unknown capability: Chat". An empty text matches no entry and is rejected as
            // well.
            for (std::string_view c : kCapabilities) known = known || c == text;
            if (!known) throw_python(PyExc_ValueError, "unknown capability: " + text);
            // The text may be moved only here, after the error message above has had its chance to
            // use it.
            return CapabilityObject{std::move(text)};
          }),
          py::arg("capability"));
  auto value_text = [](const CapabilityObject& self) -> std::string_view { return self.value; };
  define_value_texts(cls, "ProviderCapability", value_text);
  cls.def("__str__", [](CapabilityObject& self) { return to_py_str(self.value); });
}

void define_finish_reason(py::class_<FinishReasonObject>& cls) {
  cls.def(py::init([](py::handle reason) {
            std::string_view text = argument("reason", [&] { return extract_str(reason); });
            auto parsed = morvel::parse_finish_reason(text);
            // The error is passed as the message itself, whereas the provider parser returns an
            // error object whose message() must be called.
            if (!parsed) throw_python(PyExc_ValueError, parsed.error());
            return FinishReasonObject{*parsed};
          }),
          py::arg("reason"));
  auto value_text = [](const FinishReasonObject& self) { return morvel::finish_reason_value(self.value); };
  define_value_texts(cls, "FinishReason", value_text);
  cls.def("__str__", [](FinishReasonObject& self) { return to_py_str(morvel::finish_reason_value(self.value)); });
}

void define_message_role(py::class_<MessageRoleObject>& cls) {
  cls.def(py::init([](py::handle role) {
            std::string text = text_argument("role", role);
            auto parsed = morvel::parse_message_role(text);
            if (!parsed) {
              // Quotes the rejected text and spells out the accepted roles, so this list must be
              // kept in step with parse_message_role.
              throw_python(PyExc_ValueError, "unknown role: " + text + "; expected system/user/assistant/tool");
            }
            return MessageRoleObject{*parsed};
          }),
          py::arg("role"));
  auto value_text = [](const MessageRoleObject& self) { return morvel::role_value(self.value); };
  define_value_texts(cls, "MessageRole", value_text);
  cls.def("__str__", [](MessageRoleObject& self) { return to_py_str(morvel::role_value(self.value)); });
}

// Serves both __repr__ and __str__. Counts of 10 and 5 with a derived total give
// TokenUsage(prompt=10, completion=5, total=15).
std::string usage_text(const morvel::TokenUsage& u) {
  return "TokenUsage(prompt=" + std::to_string(u.prompt_tokens) + ", completion=" + std::to_string(u.completion_tokens) +
         ", total=" + std::to_string(u.total_tokens) + ")";
}

// Every argument is optional, so TokenUsage() is a zero usage. Only a total of None, given or
// defaulted, is derived from the other two.
void define_token_usage(py::class_<TokenUsageObject>& cls) {
  cls.def(py::init([](py::handle prompt_tokens, py::handle completion_tokens, py::handle total_tokens) {
            morvel::TokenUsage usage;
            usage.prompt_tokens = argument("prompt_tokens", [&] { return extract_u64(prompt_tokens); });
            usage.completion_tokens = argument("completion_tokens", [&] { return extract_u64(completion_tokens); });
            if (total_tokens.is_none()) {
              // Unsigned addition wraps on overflow, and a wrapped sum is smaller than either
              // operand; the next line uses that to detect it and caps the total. For example, a
              // prompt of UINT64_MAX plus a completion of 1 wraps to 0, which is below the prompt,
              // so the total becomes UINT64_MAX.
              usage.total_tokens = usage.prompt_tokens + usage.completion_tokens;
              if (usage.total_tokens < usage.prompt_tokens) usage.total_tokens = UINT64_MAX;
            } else {
              // An explicit total is stored as given and not checked against the parts:
              // TokenUsage(10, 5, 3) keeps 3, and a total of 0 stays 0.
              usage.total_tokens = argument("total_tokens", [&] { return extract_u64(total_tokens); });
            }
            return TokenUsageObject{usage};
          }),
          py::arg_v("prompt_tokens", py::int_(0), "0"), py::arg_v("completion_tokens", py::int_(0), "0"),
          py::arg_v("total_tokens", py::none(), "None"));
  cls.def_property_readonly(
      "prompt_tokens", [](TokenUsageObject& self) { return self.value.prompt_tokens; }, "Tokens in the prompt.");
  cls.def_property_readonly(
      "completion_tokens", [](TokenUsageObject& self) { return self.value.completion_tokens; },
      "Tokens in the completion.");
  cls.def_property_readonly(
      "total_tokens", [](TokenUsageObject& self) { return self.value.total_tokens; },
      "The total as the provider (or the constructor) reported it.");
  // Returns a new usage and leaves both operands unchanged; the sums themselves come from
  // morvel::add_usage.
  cls.def("__add__", [](TokenUsageObject& self, py::handle other) -> py::object {
    py::handle type = token_usage_class.get();
    // Accepts subclasses of TokenUsage too. The test has to come before the cast below, which
    // would throw a pybind11 cast error on a foreign type; NotImplemented makes Python raise its
    // usual TypeError if the other operand cannot add either.
    if (!PyObject_TypeCheck(other.ptr(), reinterpret_cast<PyTypeObject*>(type.ptr()))) return not_implemented();
    return make_usage(morvel::add_usage(self.value, other.cast<TokenUsageObject&>().value));
  });
  cls.def("__repr__", [](TokenUsageObject& self) { return to_py_str(usage_text(self.value)); });
  cls.def("__str__", [](TokenUsageObject& self) { return to_py_str(usage_text(self.value)); });
}

// Leaves the arguments out of the text; they can be read through the arguments property.
std::string request_text(const morvel::ToolCallRequest& r) {
  return "ToolCallRequest(id='" + r.id + "', tool_name='" + r.tool_name + "')";
}

void define_tool_call_request(py::class_<ToolCallRequestObject>& cls) {
  cls.def(py::init([](py::handle id, py::handle tool_name, py::handle arguments) {
            morvel::ToolCallRequest request;
            request.id = text_argument("id", id);
            request.tool_name = text_argument("tool_name", tool_name);
            // The arguments take a round trip through Python's json module: dumps turns the object
            // into text and the core reader parses that text into the native value. An object that
            // dumps cannot serialise raises json's own exception from this line, before the
            // ValueError below can apply. JSON keeps no tuples, so (1, 2) reads back as a list.
            py::object dumped = cached_module(PyModuleId::Json).attr("dumps")(arguments);
            auto parsed = core::read_json_value(extract_str(dumped));
            if (!parsed) throw_python(PyExc_ValueError, "invalid arguments JSON: " + parsed.error().to_string());
            request.arguments = std::move(*parsed);
            return ToolCallRequestObject{std::move(request)};
          }),
          py::arg("id"), py::arg("tool_name"), py::arg("arguments"));
  cls.def_property_readonly(
      "id", [](ToolCallRequestObject& self) { return to_py_str(self.value.id); }, "The call id.");
  cls.def_property_readonly(
      "tool_name", [](ToolCallRequestObject& self) { return to_py_str(self.value.tool_name); }, "The tool's name.");
  cls.def_property_readonly(
      "arguments", [](ToolCallRequestObject& self) { return json_value_to_py(self.value.arguments); },
      "The arguments, as Python values.");
  cls.def("__repr__", [](ToolCallRequestObject& self) { return to_py_str(request_text(self.value)); });
  cls.def("__str__", [](ToolCallRequestObject& self) { return to_py_str(request_text(self.value)); });
}

// Shows is_error in lower case, as true or false, not as Python's True or False, and leaves the
// content out.
std::string result_text(const morvel::ToolCallResult& r) {
  return "ToolCallResult(call_id='" + r.call_id + "', tool_name='" + r.tool_name +
         "', is_error=" + (r.is_error ? "true" : "false") + ")";
}

void define_tool_call_result(py::class_<ToolCallResultObject>& cls) {
  cls.def(py::init([](py::handle call_id, py::handle tool_name, py::handle content, py::handle is_error) {
            morvel::ToolCallResult result;
            result.call_id = text_argument("call_id", call_id);
            result.tool_name = text_argument("tool_name", tool_name);
            // Converted directly by py_any_to_json_value, not through json.dumps as the request's
            // arguments are, so the two need not accept the same objects or raise the same errors.
            result.content = argument("content", [&] { return py_any_to_json_value(content); });
            result.is_error = argument("is_error", [&] { return extract_bool(is_error); });
            return ToolCallResultObject{std::move(result)};
          }),
          py::arg("call_id"), py::arg("tool_name"), py::arg("content"), py::arg_v("is_error", py::bool_(false), "False"));
  cls.def_property_readonly(
      "call_id", [](ToolCallResultObject& self) { return to_py_str(self.value.call_id); }, "The call id.");
  cls.def_property_readonly(
      "tool_name", [](ToolCallResultObject& self) { return to_py_str(self.value.tool_name); }, "The tool's name.");
  cls.def_property_readonly(
      "content", [](ToolCallResultObject& self) { return json_value_to_py(self.value.content); },
      "The result content, as Python values.");
  cls.def_property_readonly(
      "is_error", [](ToolCallResultObject& self) { return self.value.is_error; }, "Whether the call failed.");
  cls.def("__repr__", [](ToolCallResultObject& self) { return to_py_str(result_text(self.value)); });
  cls.def("__str__", [](ToolCallResultObject& self) { return to_py_str(result_text(self.value)); });
}

// Builds the text for __repr__ and __str__, with the content cut to a short preview and the tool
// calls given only as a number.
std::string response_text(const morvel::LlmResponse& r) {
  // The first 40 characters (Unicode scalar values) of the content.
  std::size_t end = 0;
  std::size_t chars = 0;
  // end counts bytes and chars counts characters. Empty content skips the loop and gives an empty
  // preview without dots.
  while (end < r.content.size() && chars < 40) {
    // Steps over the lead byte, then over the UTF-8 continuation bytes, whose top two bits are 10.
    // For "é", stored as C3 A9, end goes from 0 to 1 and then to 2, since A9 & C0 is 80, and chars
    // rises by one. Without the inner loop the cut could fall inside a character.
    ++end;
    while (end < r.content.size() && (static_cast<unsigned char>(r.content[end]) & 0xC0) == 0x80) ++end;
    ++chars;
  }
  std::string shown = r.content.substr(0, end);
  // The dots appear only when something was cut: 40 letters are shown whole, while 41 give the
  // first 40 and "...".
  if (end < r.content.size()) shown += "...";
  return "LlmResponse(content='" + shown + "', finish_reason='" + std::string(morvel::finish_reason_value(r.finish_reason)) +
         "', tool_calls=" + std::to_string(r.tool_calls.size()) + ")";
}

// Defines no constructor, so Python code cannot create a response; make_llm_response below wraps
// native ones.
void define_llm_response(py::class_<LlmResponseObject>& cls) {
  cls.def_property_readonly(
      "content", [](LlmResponseObject& self) { return to_py_str(self.value.content); }, "The response text.");
  cls.def_property_readonly(
      "finish_reason", [](LlmResponseObject& self) { return make_finish_reason(self.value.finish_reason); },
      "Why the model stopped.");
  cls.def_property_readonly(
      "tool_calls",
      [](LlmResponseObject& self) {
        py::list out;
        // Each read builds a new list of copied requests. Appending to it does not change the
        // response or has_tool_calls, and a caller that loops often should keep the list.
        for (const auto& call : self.value.tool_calls) out.append(make_request(call));
        return out;
      },
      "The tool calls the model requested.");
  cls.def_property_readonly(
      "usage", [](LlmResponseObject& self) { return make_usage(self.value.usage); }, "The token usage.");
  cls.def_property_readonly(
      "has_tool_calls", [](LlmResponseObject& self) { return self.value.has_tool_calls(); },
      "Whether the model requested tool calls.");
  cls.def("__repr__", [](LlmResponseObject& self) { return to_py_str(response_text(self.value)); });
  cls.def("__str__", [](LlmResponseObject& self) { return to_py_str(response_text(self.value)); });
}

std::string record_text(const morvel::ToolCallRecord& r) {
  return "ToolCallRecord(tool='" + r.request.tool_name + "', has_result=" + (r.result ? "true" : "false") + ")";
}

// Has no constructor either, and exposes the request and result as copies in their own Python
// classes.
void define_tool_call_record(py::class_<ToolCallRecordObject>& cls) {
  cls.def_property_readonly(
      "request", [](ToolCallRecordObject& self) { return make_request(self.value.request); }, "The request.");
  cls.def_property_readonly(
      "result",
      [](ToolCallRecordObject& self) -> py::object {
        // The result may be dereferenced only after this test, as an empty optional holds no value
        // to copy.
        if (!self.value.result) return py::none();
        return make_result(*self.value.result);
      },
      "The result, or None.");
  cls.def("__repr__", [](ToolCallRecordObject& self) { return to_py_str(record_text(self.value)); });
  cls.def("__str__", [](ToolCallRecordObject& self) { return to_py_str(record_text(self.value)); });
}

// Joins signature and summary with the "--" separator line that CPython looks for when it derives
// __text_signature__ from a type's doc. The signature must begin with the class's own name,
// followed by the parenthesis, or Python will not recognise it.
std::string class_doc(std::string_view signature, std::string_view summary) {
  return std::string(signature) + "\n--\n\n" + std::string(summary);
}

}  // namespace

// Returns a py::handle, which owns no reference; a caller that wants to keep the class must take
// its own. The other *_type functions do the same.
py::handle llm_provider_type(py::module_ module) {
  return builtins_class_type<ProviderObject>(provider_class, module, "LlmProvider",
                                    class_doc("LlmProvider(provider)", "Supported LLM providers."), define_provider);
}
py::handle provider_capability_type(py::module_ module) {
  return builtins_class_type<CapabilityObject>(
      capability_class, module, "ProviderCapability",
      class_doc("ProviderCapability(capability)", "A capability that an LLM provider may support."), define_capability);
}
py::handle finish_reason_type(py::module_ module) {
  return builtins_class_type<FinishReasonObject>(finish_reason_class, module, "FinishReason",
                                        class_doc("FinishReason(reason)", "Why the LLM stopped generating."),
                                        define_finish_reason);
}
py::handle message_role_type(py::module_ module) {
  return builtins_class_type<MessageRoleObject>(
      message_role_class, module, "MessageRole",
      class_doc("MessageRole(role)", "The role of a message author in a conversation."), define_message_role);
}
// The defaults in this signature text are written by hand and must match the py::arg_v defaults in
// define_token_usage.
py::handle token_usage_type(py::module_ module) {
  return builtins_class_type<TokenUsageObject>(
      token_usage_class, module, "TokenUsage",
      class_doc("TokenUsage(prompt_tokens=0, completion_tokens=0, total_tokens=None)",
                "Token usage information from an LLM completion."),
      define_token_usage);
}
py::handle tool_call_request_type(py::module_ module) {
  return builtins_class_type<ToolCallRequestObject>(
      tool_call_request_class, module, "ToolCallRequest",
      class_doc("ToolCallRequest(id, tool_name, arguments)", "A request to call a tool, as returned by the LLM."),
      define_tool_call_request);
}
py::handle tool_call_result_type(py::module_ module) {
  return builtins_class_type<ToolCallResultObject>(
      tool_call_result_class, module, "ToolCallResult",
      class_doc("ToolCallResult(call_id, tool_name, content, is_error=False)",
                "The result of executing a single tool call."),
      define_tool_call_result);
}
// Passes a plain summary without a signature, as the class has no constructor to describe;
// ToolCallRecord below does likewise.
py::handle llm_response_type(py::module_ module) {
  return builtins_class_type<LlmResponseObject>(llm_response_class, module, "LlmResponse",
                                       "A response from an LLM provider.", define_llm_response, false);
}
py::handle tool_call_record_type(py::module_ module) {
  return builtins_class_type<ToolCallRecordObject>(tool_call_record_class, module, "ToolCallRecord",
                                          "A record of a tool call with its optional result.", define_tool_call_record,
                                          false);
}

// Reads a native request out of a Python object. An object of another type gives nullopt instead
// of an exception, so callers can use this as a type test; the request returned is a copy,
// independent of the Python object.
std::optional<morvel::ToolCallRequest> tool_call_request_of(py::handle object) {
  py::handle type = tool_call_request_class.get();
  // Scripts and tool runs read thousands of them: an exact instance is read past the cast.
  if (const auto* exact = exact_cpp_value<ToolCallRequestObject>(object.ptr(), type)) return exact->value;
  // Reached when the fast read gave no value, as for an instance of a Python subclass. The check
  // must precede the cast, which throws on a foreign type.
  if (!PyObject_TypeCheck(object.ptr(), reinterpret_cast<PyTypeObject*>(type.ptr()))) return std::nullopt;
  return object.cast<ToolCallRequestObject&>().value;
}

py::object make_tool_call_result(morvel::ToolCallResult result) { return make_result(result); }

// Takes the response by value and moves it into the Python object, so a caller that passes a
// temporary or uses std::move avoids copying the content and the tool calls.
py::object make_llm_response(morvel::LlmResponse response) {
  (void)llm_response_class.get();
  return py::cast(LlmResponseObject{std::move(response)});
}

}  // namespace rudivir::python::llm_area
