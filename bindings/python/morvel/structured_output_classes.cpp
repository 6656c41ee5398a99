// StructuredOutput and RetryConfig: one JSON value found in a model's answer and checked
// against a schema, asking the model again with a correction prompt when it fails.
#include <fmt/format.h>

#include <string>
#include <utility>

#include "agent_area.h"
#include "async_bridge.h"
#include "core/json.h"
#include "core/log.h"
#include "morvel/outbound_effect.h"

namespace rudivir::python::agent_area {

namespace asio = boost::asio;
using core::LogLevel;

namespace {

constexpr std::string_view kStructuredTarget = "rudivir_morvel::output::structured";

// The constructor takes all members but `borrow`, which starts in its default state. The methods
// hold a SharedBorrow on that flag while they read the schema and retry settings.
struct StructuredOutputObject {
  StructuredOutputObject(core::Value s, morvel::RetryConfig r, GuardedRuntime rt)
      : schema(std::move(s)), retry(std::move(r)), runtime(std::move(rt)) {}
  core::Value schema;
  morvel::RetryConfig retry;
  GuardedRuntime runtime;
  BorrowFlag borrow;
};
struct RetryConfigObject {
  morvel::RetryConfig value;
};

ClassType structured_output_class{"StructuredOutput"};
ClassType retry_config_class{"RetryConfig"};

// Used by both constructors, so `max_retries` has the same range in each: that of an unsigned
// 32-bit integer. The callers deal with None beforehand.
std::uint32_t retries_argument(py::handle max_retries) {
  return argument("max_retries", [&] { return extract_int<std::uint32_t>(max_retries); });
}

// Turns a failed runtime creation into a RuntimeError with a fixed prefix. throw_python leaves by
// exception, so the function needs no return after the handler.
GuardedRuntime new_runtime(const char* prefix) {
  try {
    return GuardedRuntime::create(prefix);
  } catch (const std::exception& e) {
    throw_python(PyExc_RuntimeError, std::string("failed to create the asynchronous runtime: ") + e.what());
  }
}

// One correction request: governed first when the client carries an interceptor, then a
// single user message holding the prompt and nothing else.
asio::awaitable<std::expected<std::string, morvel::MorvelError>> structured_retry_chat_call(
    const std::shared_ptr<const morvel::LlmClient>& client,
    const std::shared_ptr<const morvel::OutboundEffectInterceptor>& interceptor, const std::string& model,
    std::string prompt) {
  // A null interceptor means that the client is ungoverned, and the request goes straight to the
  // model.
  if (interceptor) {
    // The effect tells the gate the kind of call and the model name; the prompt text is not part
    // of it. It is a named local, so it stays alive in the coroutine frame while the guard is
    // awaited.
    morvel::OutboundEffect effect;
    effect.kind = morvel::OutboundEffectKind::LlmCall;
    effect.model = model;
    auto gating = morvel::outbound_effect_guard(interceptor, effect);
    auto gate = co_await std::move(gating);
    // A refusal ends the coroutine before client->chat is reached. The gate's own error is passed
    // on when there is one, and the general text is used otherwise.
    if (!gate.allowed()) co_return std::unexpected(gate.error.value_or(morvel::MorvelError::other("outbound effect refused")));
  }
  morvel::ChatRequest request;
  request.model = model;
  request.messages.push_back(morvel::ConversationTurn::text(morvel::MessageRole::User, std::move(prompt)));
  // `request` stays in the coroutine frame until the await below is done, so the call can refer to
  // it throughout.
  auto calling = client->chat(request);
  auto answer = co_await std::move(calling);
  // Converted so that a failed model call and a refused gate reach structured_retry_loop as the
  // same error type.
  if (!answer) co_return std::unexpected(morvel::to_agent_error(answer.error()));
  co_return std::move(answer->content);
}

void define_structured_output(py::class_<StructuredOutputObject>& cls) {
  cls.def(py::init([](py::handle schema, py::handle max_retries) {
            morvel::RetryConfig retry;
            // None leaves the default of morvel::RetryConfig in place. Only the number of retries
            // can be set here; the correction template also keeps its default.
            if (!max_retries.is_none()) retry.max_retries = retries_argument(max_retries);
            // Both arguments are converted before the runtime is created, so a bad schema raises
            // without starting one.
            core::Value value = schema_argument(schema);
            return std::make_unique<StructuredOutputObject>(std::move(value), std::move(retry),
                                                            new_runtime("rudivir-structured"));
          }),
          py::arg("schema"), py::arg_v("max_retries", py::int_(3), "3"));
  cls.def(
      "parse",
      [](StructuredOutputObject& self, py::handle raw_text) {
        // Held until the method returns, because the schema is read during parsing. A shared
        // borrow suffices since nothing is modified.
        SharedBorrow borrow(self.borrow);
        std::string_view text = argument("raw_text", [&] { return extract_str(raw_text); });
        auto parsed = morvel::parse_structured_output(text, self.schema);
        // A plain parse failure is a ValueError, whereas parse_with_retry reports its final
        // failure as RuntimeError.
        if (!parsed) throw_python(PyExc_ValueError, "structured output parse failed: " + parsed.error().message());
        return json_to_py(*parsed);
      },
      py::arg("raw_text"),
      signature_doc("parse", "$self, raw_text",
                    "Parses raw LLM text and returns a validated Python dict.\n\n"
                    "The JSON is taken from the whole text, a fenced block, or the first balanced\n"
                    "object or array. Raises ValueError when none is found or it fails the schema.")
          .c_str());
  cls.def(
      "parse_with_retry",
      [](StructuredOutputObject& self, py::handle raw_text, py::handle llm_client, py::handle model) {
        SharedBorrow borrow(self.borrow);
        std::string text = argument("raw_text", [&] { return extract_string(raw_text); });
        // Yields the client together with its governance interceptor, so that the retries go
        // through the same gate as the client's own settings ask for. This runs before the first
        // parse: a wrong `llm_client` raises even when the text would have parsed.
        auto handles = argument("llm_client", [&] {
          auto found = llm_area::client_handles(llm_client);
          if (!found) throw_not_instance(llm_client, "LlmClient");
          return std::move(*found);
        });
        std::string model_name = argument("model", [&] { return extract_string(model); });
        // The first attempt needs no runtime: text that parses is answered on this thread.
        auto first = morvel::parse_structured_output(text, self.schema);
        if (first) {
          RUDIVIR_LOG(LogLevel::Debug, kStructuredTarget, "structured output parsed successfully on first attempt");
          return json_to_py(*first);
        }
        RUDIVIR_LOG(LogLevel::Debug, kStructuredTarget,
                    fmt::format("structured output parse failed on first attempt: {}", first.error().message()));
        // The first failure is moved into the loop, which builds its first correction prompt from
        // it and does not parse the original text again. The schema and retry settings are copied
        // into the coroutine, while the client handles are moved.
        auto outcome = python::block_on(self.runtime.get(),
                                structured_retry_loop(std::move(first.error()), self.schema, self.retry,
                                                      std::move(handles.client), std::move(handles.governance),
                                                      std::move(model_name)));
        // The result has two layers: the outer one fails when block_on itself could not deliver a
        // result, the inner one when the retry loop ended in an error. Both become RuntimeError,
        // but only the second gets the prefix.
        if (!outcome) throw_python(PyExc_RuntimeError, outcome.error().message);
        if (!*outcome) {
          throw_python(PyExc_RuntimeError, "structured output with retry failed: " + outcome->error().message());
        }
        // The first dereference opens the outer layer and the second the parsed value; both were
        // checked above.
        return json_to_py(**outcome);
      },
      py::arg("raw_text"), py::arg("llm_client"), py::arg_v("model", py::str("mock-model"), "'mock-model'"),
      signature_doc("parse_with_retry", "$self, raw_text, llm_client, model=\"mock-model\"",
                    "Parses raw LLM text with automatic retry via the given LLM client.\n\n"
                    "When the text does not yield valid JSON, a correction prompt listing the errors\n"
                    "is sent to the model, up to max_retries times. With a governed client every\n"
                    "retry's model call is put to the governance engine before it is made, and a\n"
                    "denial blocks it. Exhausted retries or a denial raise RuntimeError.")
          .c_str());
  cls.def_property_readonly(
      "max_retries",
      [](StructuredOutputObject& self) {
        SharedBorrow borrow(self.borrow);
        return self.retry.max_retries;
      },
      "The number of correction retries.");
  cls.def("__repr__", [](StructuredOutputObject& self) {
    SharedBorrow borrow(self.borrow);
    return to_py_str("StructuredOutput(max_retries=" + std::to_string(self.retry.max_retries) + ")");
  });
}

void define_retry_config(py::class_<RetryConfigObject>& cls) {
  cls.def(py::init([](py::handle max_retries, py::handle template_text) {
            RetryConfigObject object;
            // Each None keeps the matching default of morvel::RetryConfig, so `RetryConfig(None,
            // None)` is valid.
            if (!max_retries.is_none()) object.value.max_retries = retries_argument(max_retries);
            if (!template_text.is_none()) {
              std::string text = argument("template", [&] { return extract_string(template_text); });
              // with_template returns false when it does not accept the text. A template such as
              // "Fix this: {errors}" is turned down because {schema} is missing, and no object is
              // created.
              if (!object.value.with_template(std::move(text))) {
                throw_python(PyExc_ValueError, "template must contain both {errors} and {schema} placeholders");
              }
            }
            return object;
          }),
          py::arg_v("max_retries", py::int_(3), "3"), py::arg_v("template", py::none(), "None"));
  cls.def_property_readonly(
      "max_retries", [](RetryConfigObject& self) { return self.value.max_retries; }, "The number of correction retries.");
  cls.def_property_readonly(
      "template", [](RetryConfigObject& self) { return to_py_str(self.value.template_text); },
      "The correction-prompt template, with {errors} and {schema} placeholders.");
  cls.def("__repr__", [](RetryConfigObject& self) {
    return to_py_str("RetryConfig(max_retries=" + std::to_string(self.value.max_retries) + ")");
  });
}

}  // namespace

// The parameters are taken by value because this is a coroutine: the copies live in its frame, so
// they do not depend on the caller's objects across the awaits.
asio::awaitable<std::expected<core::Value, morvel::MorvelError>> structured_retry_loop(
    morvel::StructuredOutputError first_failure, core::Value schema, morvel::RetryConfig retry,
    std::shared_ptr<const morvel::LlmClient> client, std::shared_ptr<const morvel::OutboundEffectInterceptor> interceptor,
    std::string model) {
  std::string schema_text;
  core::write_json_pretty(schema_text, schema);
  // Falls back to the compact form if the pretty printer wrote nothing. The text is made once and
  // used in each correction prompt.
  if (schema_text.empty()) schema_text = core::to_json(schema);
  morvel::StructuredOutputError last = std::move(first_failure);
  // The first answer was parsed by the caller and does not count as an attempt. With max_retries=3
  // the model is asked at most three times; with 0 the loop is skipped and the first failure is
  // reported.
  for (std::uint32_t attempt = 1; attempt <= retry.max_retries; ++attempt) {
    // The prompt gets the errors of the latest failure only; those of earlier rounds are not
    // gathered up.
    std::string prompt = morvel::build_correction_prompt(retry, morvel::structured_error_lines(last), schema_text);
    RUDIVIR_LOG(LogLevel::Debug, kStructuredTarget, "retrying structured output with correction prompt",
                {"attempt", attempt}, {"max_retries", retry.max_retries});
    // Checked inside the loop, so a missing client matters only when a retry is due. With
    // max_retries=0 the parse failure is returned instead.
    if (!client) co_return std::unexpected(morvel::MorvelError::configuration("no LLM client for the retry"));
    // The callee takes client, interceptor and model by reference. They are parameters of this
    // coroutine and stay in its frame until the await has finished, so they must not be moved from
    // here; later attempts need them too.
    auto calling = structured_retry_chat_call(client, interceptor, model, std::move(prompt));
    auto answer = co_await std::move(calling);
    // A denial or a failed model call ends the loop at once, even with attempts left. Only an
    // answer that fails to parse or validate leads to another round.
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    auto reparsed = morvel::parse_structured_output(*answer, schema);
    if (reparsed) {
      RUDIVIR_LOG(LogLevel::Debug, kStructuredTarget, "structured output parsed successfully on retry",
                  {"attempt", attempt});
      co_return std::move(*reparsed);
    }
    RUDIVIR_LOG(LogLevel::Debug, kStructuredTarget,
                fmt::format("structured output retry failed: {}", reparsed.error().message()), {"attempt", attempt});
    // Feeds the next round. With max_retries=2, the caller's failure shapes prompt 1, the failure
    // of answer 1 shapes prompt 2, and the failure of answer 2 is the one reported below.
    last = std::move(reparsed.error());
  }
  co_return std::unexpected(morvel::structured_output_failure(retry, last));
}

// Ties the static class slot to define_structured_output, the callback that adds the constructor,
// methods and properties.
py::handle structured_output_type(py::module_ module) {
  return agent_class_type<StructuredOutputObject>(
      structured_output_class, module,
      signature_doc("StructuredOutput", "schema, max_retries=3",
                    "Coordinator for parsing and validating structured LLM output.\n"
                    "\n"
                    "Example:\n"
                    "    so = StructuredOutput({\"type\": \"object\", \"required\": [\"name\"]})\n"
                    "    so.parse('Here you go: {\"name\": \"Ada\"}')  # {'name': 'Ada'}"),
      define_structured_output);
}

py::handle retry_config_type(py::module_ module) {
  return agent_class_type<RetryConfigObject>(
      retry_config_class, module,
      signature_doc("RetryConfig", "max_retries=3, template=None",
                    "Configuration for automatic retry with correction prompts.\n"
                    "\n"
                    "A template must hold both {errors} and {schema}."),
      define_retry_config);
}

}  // namespace rudivir::python::agent_area
