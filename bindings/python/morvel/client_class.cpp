// LlmClient: construction from the environment, a deployment or a script (the mock),
// the per-request time-out and retries, embeddings and model listing.
#include <charconv>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "async_bridge.h"
#include "core/governance_posture.h"
#include "core/unicode_case.h"
#include "llm_area.h"
#include "morvel/llm/client.h"
#include "morvel/llm/mock.h"
#include "toolkit/sequence.h"

namespace rudivir::python::llm_area {
namespace {

struct ClientObject {
  std::shared_ptr<const morvel::LlmClient> client;
  std::shared_ptr<const morvel::OutboundEffectInterceptor> governance;
  // With a governance pair: the same client (transport and mock shared) whose own egress
  // hook is the interceptor, for the calls this class makes itself (embed).
  std::shared_ptr<const morvel::LlmClient> governed;
  BorrowFlag borrow;
};

ClassType client_class{"LlmClient"};

// embed and list_models share one pool for the process, started on first use.
core::async::ThreadPoolHost& llm_runtime() {
  static const GuardedRuntime* runtime = new GuardedRuntime(GuardedRuntime::create("rudivir-llm", 2));
  return runtime->get();
}

// One client call with the interpreter lock released: on a plain thread it runs right
// here (no thread hop); on a worker of a runtime, which must not block, it goes through
// the bridge to the shared pool. The awaitable is only started on the second road.
template <typename Inline, typename Work>
auto run_client_call(Inline&& here, Work&& work) -> std::expected<decltype(here()), BridgeError> {
  if (!core::async::on_executor_pool_thread()) {
    GilRelease release;
    return here();
  }
  return python::block_on(llm_runtime(), work());
}

// The shortest decimal form that reads back to the value, never with an exponent.
std::string plain_decimal(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec != std::errc()) return std::to_string(value);
  return std::string(buffer, end);
}

struct TransportOptions {
  std::optional<double> timeout_secs;
  std::optional<std::uint32_t> max_retries;
};

TransportOptions transport_arguments(py::handle timeout_secs, py::handle max_retries) {
  TransportOptions options;
  if (!timeout_secs.is_none()) options.timeout_secs = argument("timeout_secs", [&] { return extract_f64(timeout_secs); });
  if (!max_retries.is_none()) {
    options.max_retries = argument("max_retries", [&] { return extract_int<std::uint32_t>(max_retries); });
  }
  return options;
}

void apply_transport_options(morvel::LlmClient& client, const TransportOptions& options) {
  if (options.timeout_secs) {
    const double secs = *options.timeout_secs;
    if (!std::isfinite(secs) || secs < 0 || secs >= 18446744073709551616.0) {
      throw_python(PyExc_ValueError,
                   "timeout_secs must be a finite, positive number of seconds representable as a duration "
                   "(0 < timeout_secs < 1.8446744e19), got " +
                       plain_decimal(secs));
    }
    const double nanos = std::round(secs * 1e9);
    if (nanos == 0) throw_python(PyExc_ValueError, "timeout_secs must be > 0, got " + plain_decimal(secs));
    // Deadlines are computed on a 64-bit nanosecond clock: a century is as long as any
    // request can wait.
    constexpr double kLongest = 100.0 * 365 * 24 * 3600 * 1e9;
    client.with_timeout(std::chrono::nanoseconds(static_cast<std::int64_t>(std::min(nanos, kLongest))));
  }
  if (options.max_retries) client.clamp_max_retries(*options.max_retries);
}

std::optional<bool> ungoverned_argument(py::handle ungoverned) {
  if (ungoverned.is_none()) return std::nullopt;
  return argument("ungoverned", [&] { return extract_bool(ungoverned); });
}

py::object new_client_object(morvel::LlmClient client,
                             std::shared_ptr<const morvel::OutboundEffectInterceptor> governance = nullptr) {
  (void)client_class.get();
  auto object = std::make_unique<ClientObject>();
  object->client = std::make_shared<const morvel::LlmClient>(std::move(client));
  object->governance = std::move(governance);
  return py::cast(std::move(object));
}

py::object new_mock_client(std::shared_ptr<morvel::MockLlmProvider> provider) {
  return new_client_object(morvel::LlmClient::with_mock(std::move(provider)));
}

morvel::MockLlmProvider& mock_of(const ClientObject& self, std::string_view control) {
  if (!self.client->mock) {
    throw_python(PyExc_RuntimeError, std::string(control) +
                                         " is only available on mock clients (use LlmClient(provider='mock') or "
                                         "LlmClient.mock())");
  }
  return *self.client->mock;
}

// The embedding providers by name (lower-cased; "pplx" is not taken here).
std::optional<morvel::LlmProvider> embed_provider(std::string_view name) {
  auto lowered = core::unicode_to_lower(name);
  if (!lowered || *lowered == "pplx") return std::nullopt;
  auto parsed = morvel::parse_llm_provider(*lowered);
  if (!parsed) return std::nullopt;
  return *parsed;
}

constexpr const char* kClientDoc =
    "LlmClient(provider=None, governance=None, role_address=None, ungoverned=None, timeout_secs=None, "
    "max_retries=None)\n"
    "--\n"
    "\n"
    "LLM provider client for making API calls.\n"
    "\n"
    "provider=None configures the client from the environment (see from_env());\n"
    "provider=\"mock\" builds a scripted client that answers without network traffic.\n"
    "governance and role_address attach egress governance and are given together.\n"
    "ungoverned=True opts a real client out of the RUDIVIR_GOVERNANCE_REQUIRED posture.\n"
    "timeout_secs caps each provider request (default 60); max_retries is the number of\n"
    "retries after the first attempt (at most 10).\n"
    "\n"
    "Raises:\n"
    "    ValueError: governance and role_address not given together, an empty role address,\n"
    "        ungoverned=True with a governance pair, the governance-required posture active\n"
    "        without governance or opt-out, an unknown provider, or a bad timeout_secs.\n"
    "    RuntimeError: the environment configuration failed (\"failed to create LLM client\n"
    "        from env: ...\").";

constexpr const char* kFromEnvDoc =
    "A client configured by the environment, with every configuration found attached.\n"
    "\n"
    "In order of precedence: a deployment URI in RUDIVIR_LLM_DEPLOYMENT (bedrock_*://,\n"
    "vertex_*://, azure_openai://, groq://, openai_compatible:// schemes), the provider\n"
    "selector RUDIVIR_LLM_PROVIDER, then the per-provider key variables such as\n"
    "OPENAI_API_KEY, ANTHROPIC_API_KEY and GOOGLE_API_KEY.\n"
    "\n"
    "Raises the LlmError family (LlmAuthError when no key is configured).";

constexpr const char* kEmbedDoc =
    "Embedding vectors of the texts, one per text in input order.\n"
    "\n"
    "provider: openai, anthropic, google (gemini), mistral, cohere, ollama, huggingface (hf),\n"
    "perplexity, docker or deepseek (any letter case). With model absent the provider's\n"
    "default embedding model is used (\"text-embedding-3-small\" for OpenAI,\n"
    "\"text-embedding-004\" for Google, \"nomic-embed-text\" for Ollama). dimensions is sent\n"
    "where the provider's request format has it; user is the end-user id sent to OpenAI.";

void define_client(py::class_<ClientObject>& cls) {
  cls.def(py::init([](py::handle provider, py::handle governance, py::handle role_address, py::handle ungoverned,
                      py::handle timeout_secs, py::handle max_retries) {
            std::optional<std::string> name;
            if (!provider.is_none()) name = argument("provider", [&] { return extract_string(provider); });
            check_governance_argument(governance);
            std::optional<std::string> role;
            if (!role_address.is_none()) role = argument("role_address", [&] { return extract_string(role_address); });
            std::optional<bool> opt_out = ungoverned_argument(ungoverned);
            TransportOptions options = transport_arguments(timeout_secs, max_retries);

            auto pair = validate_governance_role_pair(governance, role);
            const bool is_mock = name && *name == "mock";
            if (opt_out == true) {
              if (pair) {
                throw_python(PyExc_ValueError, "cannot pass both ungoverned=True and a (governance, role_address) pair");
              }
              if (!is_mock) core::warn_governance_opt_out(true, kClientSite);
            } else {
              check_governance_required(opt_out, pair != nullptr, is_mock, kClientSite);
            }

            morvel::LlmClient client;
            if (is_mock) {
              client = morvel::LlmClient::with_mock(std::make_shared<morvel::MockLlmProvider>());
            } else if (name) {
              throw_python(PyExc_ValueError, "unknown provider: " + *name + "; use \"mock\" or None (reads from env)");
            } else {
              auto configured = morvel::LlmClient::from_env();
              if (!configured) {
                throw_python(PyExc_RuntimeError, "failed to create LLM client from env: " + configured.error().message());
              }
              client = std::move(*configured);
              client.apply_pool_settings();
            }
            apply_transport_options(client, options);
            auto object = std::make_unique<ClientObject>();
            if (pair) {
              auto governed = std::make_shared<morvel::LlmClient>(client);
              governed->governance = pair;
              object->governed = std::move(governed);
            }
            object->client = std::make_shared<const morvel::LlmClient>(std::move(client));
            object->governance = std::move(pair);
            return object;
          }),
          py::arg_v("provider", py::none(), "None"), py::arg_v("governance", py::none(), "None"),
          py::arg_v("role_address", py::none(), "None"), py::arg_v("ungoverned", py::none(), "None"),
          py::arg_v("timeout_secs", py::none(), "None"), py::arg_v("max_retries", py::none(), "None"));

  cls.def_static(
      "from_env",
      [](py::handle ungoverned, py::handle timeout_secs, py::handle max_retries) {
        std::optional<bool> opt_out = ungoverned_argument(ungoverned);
        TransportOptions options = transport_arguments(timeout_secs, max_retries);
        check_real_egress_opt_out(opt_out);
        auto configured = morvel::LlmClient::from_env();
        if (!configured) raise_llm_error(configured.error());
        configured->apply_pool_settings();
        apply_transport_options(*configured, options);
        return new_client_object(std::move(*configured));
      },
      py::arg_v("ungoverned", py::none(), "None"), py::arg_v("timeout_secs", py::none(), "None"),
      py::arg_v("max_retries", py::none(), "None"),
      signature_doc("from_env", "ungoverned=None, timeout_secs=None, max_retries=None", kFromEnvDoc).c_str());

  cls.def_static(
      "from_deployment",
      [](py::handle deployment, py::handle ungoverned, py::handle timeout_secs, py::handle max_retries) {
        argument("deployment", [&] {
          check_instance(deployment, llm_deployment_class(), "LlmDeployment");
        });
        std::optional<bool> opt_out = ungoverned_argument(ungoverned);
        TransportOptions options = transport_arguments(timeout_secs, max_retries);
        check_real_egress_opt_out(opt_out);
        // Consumed here, before the options are checked: a refused option does not give
        // the deployment back.
        morvel::LlmClient client = morvel::LlmClient::from_deployment(take_deployment(deployment));
        client.apply_pool_settings();
        apply_transport_options(client, options);
        return new_client_object(std::move(client));
      },
      py::arg("deployment"), py::arg_v("ungoverned", py::none(), "None"),
      py::arg_v("timeout_secs", py::none(), "None"), py::arg_v("max_retries", py::none(), "None"),
      signature_doc("from_deployment", "deployment, ungoverned=None, timeout_secs=None, max_retries=None",
                    "A client wired to the deployment's wire protocol, credential, endpoint and model\n"
                    "grammar. The deployment handle is consumed.")
          .c_str());

  cls.def_static(
      "mock",
      [](py::handle responses, py::handle default_response) {
        std::vector<std::string> texts;
        if (!responses.is_none()) texts = argument("responses", [&] { return extract_str_sequence(responses); });
        std::optional<std::string> fallback;
        if (!default_response.is_none()) {
          fallback = argument("default_response", [&] { return extract_string(default_response); });
        }
        auto provider = std::make_shared<morvel::MockLlmProvider>();
        for (auto& text : texts) provider->add_response(std::move(text));
        if (fallback) provider->set_default_response(std::move(*fallback));
        return new_mock_client(std::move(provider));
      },
      py::arg_v("responses", py::none(), "None"), py::arg_v("default_response", py::none(), "None"),
      signature_doc("mock", "responses=None, default_response=None",
                    "A scripted client: answers with the responses in order, then with the default\n"
                    "response (\"Mock response\" unless given). Mock clients make no network egress, so\n"
                    "there is nothing to govern: no governance or posture check applies to them.")
          .c_str());

  cls.def_static(
      "mock_script",
      [](py::handle script) {
        std::vector<py::object> items = argument("script", [&] { return sequence_items(script); });
        std::vector<morvel::MockScriptItem> turns;
        turns.reserve(items.size());
        constexpr const char* kItemError = "mock_script items must be a str (final text) or a list[ToolCallRequest]";
        for (const auto& item : items) {
          if (PyUnicode_Check(item.ptr())) {
            turns.emplace_back(morvel::MockScriptText{extract_string(item)});
            continue;
          }
          if (!PySequence_Check(item.ptr())) throw_python(PyExc_TypeError, kItemError);
          std::vector<py::object> elements = sequence_items(item);
          std::vector<morvel::ToolCallRequest> calls;
          calls.reserve(elements.size());
          for (const auto& element : elements) {
            auto request = tool_call_request_of(element);
            if (!request) throw_python(PyExc_TypeError, kItemError);
            calls.push_back(std::move(*request));
          }
          turns.emplace_back(std::move(calls));
        }
        return new_mock_client(std::make_shared<morvel::MockLlmProvider>(std::move(turns)));
      },
      py::arg("script"),
      signature_doc("mock_script", "script",
                    "A scripted client answering from the script first: a str item is a final text, a\n"
                    "list of ToolCallRequest is a turn of tool calls (empty content, finish reason\n"
                    "tool_call); then from the reply queue, then the default response.")
          .c_str());

  cls.def(
      "add_response",
      [](ClientObject& self, py::handle response) {
        SharedBorrow borrow(self.borrow);
        std::string text = argument("response", [&] { return extract_string(response); });
        mock_of(self, "add_response").add_response(std::move(text));
      },
      py::arg("response"),
      signature_doc("add_response", "$self, response", "Appends a reply to the mock's queue.").c_str());
  cls.def(
      "set_default_response",
      [](ClientObject& self, py::handle response) {
        SharedBorrow borrow(self.borrow);
        std::string text = argument("response", [&] { return extract_string(response); });
        mock_of(self, "set_default_response").set_default_response(std::move(text));
      },
      py::arg("response"),
      signature_doc("set_default_response", "$self, response", "Replaces the mock's default reply.").c_str());
  cls.def(
      "reset_mock",
      [](ClientObject& self) {
        SharedBorrow borrow(self.borrow);
        mock_of(self, "reset_mock").reset();
      },
      signature_doc("reset_mock", "$self",
                    "Empties the mock's queue and script and clears its records; the default reply stays.")
          .c_str());

  cls.def(
      "embed",
      [](ClientObject& self, py::handle texts, py::handle provider, py::handle model, py::handle dimensions,
         py::handle user) {
        SharedBorrow borrow(self.borrow);
        std::vector<std::string> inputs = argument("texts", [&] { return extract_str_sequence(texts); });
        std::string name = argument("provider", [&] { return extract_string(provider); });
        morvel::EmbedRequest request;
        if (!model.is_none()) request.model = argument("model", [&] { return extract_string(model); });
        if (!dimensions.is_none()) {
          request.dimensions = argument("dimensions", [&] { return extract_int<std::uint32_t>(dimensions); });
        }
        if (!user.is_none()) request.user = argument("user", [&] { return extract_string(user); });
        auto resolved = embed_provider(name);
        if (!resolved) {
          llm_provider_error.raise("unknown provider: " + name +
                                   "; supported: openai, anthropic, google, mistral, cohere, ollama, huggingface, "
                                   "perplexity, docker, deepseek");
        }
        request.provider = *resolved;
        request.governance_target = name;
        // A governed client asks the interceptor before the request, with the model (or the
        // provider) as the target.
        std::shared_ptr<const morvel::LlmClient> client = self.governed ? self.governed : self.client;
        auto rows = run_client_call(
            [&] { return client->embed_sync(inputs, request); },
            [&] {
              return [](std::shared_ptr<const morvel::LlmClient> c, std::vector<std::string> t,
                        morvel::EmbedRequest r)
                         -> boost::asio::awaitable<std::expected<morvel::EmbeddingRows, morvel::LlmClientError>> {
                co_return co_await c->embed(t, r);
              }(client, inputs, request);
            });
        if (!rows) llm_error.raise(rows.error().message);
        if (!*rows) {
          const auto& error = rows->error();
          // The posture's refusal is a ValueError; an interceptor's denial or failure is a
          // RuntimeError.
          if (error.kind == morvel::LlmClientError::Kind::Governance && error.text != morvel::governance_refusal_text()) {
            throw_python(PyExc_RuntimeError, error.message());
          }
          raise_llm_error(error);
        }
        py::list out;
        for (const auto& row : **rows) {
          py::list vector;
          for (double v : row) vector.append(py::float_(v));
          out.append(std::move(vector));
        }
        return out;
      },
      py::arg("texts"), py::arg("provider"), py::arg_v("model", py::none(), "None"),
      py::arg_v("dimensions", py::none(), "None"), py::arg_v("user", py::none(), "None"),
      signature_doc("embed", "$self, texts, provider, model=None, dimensions=None, user=None", kEmbedDoc).c_str());

  cls.def(
      "list_models",
      [](ClientObject& self) {
        SharedBorrow borrow(self.borrow);
        auto entries = run_client_call(
            [&] { return self.client->list_models_sync(); },
            [&] {
              return [](std::shared_ptr<const morvel::LlmClient> c)
                         -> boost::asio::awaitable<
                             std::expected<std::vector<morvel::ModelEntry>, morvel::LlmClientError>> {
                co_return co_await c->list_models();
              }(self.client);
            });
        if (!entries) throw_python(PyExc_RuntimeError, entries.error().message);
        if (!*entries) throw_python(PyExc_RuntimeError, "list_models failed: " + entries->error().message());
        py::list out;
        for (const auto& entry : **entries) {
          py::dict model;
          model["id"] = to_py_str(entry.id);
          model["provider"] = to_py_str(entry.provider);
          model["created"] = entry.created ? py::object(py::int_(*entry.created)) : py::object(py::none());
          out.append(std::move(model));
        }
        return out;
      },
      signature_doc("list_models", "$self",
                    "The models the configured providers offer: {\"id\", \"provider\", \"created\"} dicts.\n"
                    "Providers that fail to list are logged and skipped.")
          .c_str());

  cls.def_property_readonly(
      "is_mock",
      [](ClientObject& self) {
        SharedBorrow borrow(self.borrow);
        return self.client->mock != nullptr;
      },
      "Whether the client answers from a script.");
  cls.def_property_readonly(
      "call_count",
      [](ClientObject& self) {
        SharedBorrow borrow(self.borrow);
        return mock_of(self, "call_count").call_count();
      },
      "The number of completions the mock has answered.");
  cls.def_property_readonly(
      "last_prompt",
      [](ClientObject& self) -> py::object {
        SharedBorrow borrow(self.borrow);
        auto prompt = mock_of(self, "last_prompt").last_prompt();
        if (!prompt) return py::none();
        return to_py_str(*prompt);
      },
      "The text of the last message of the mock's last request, or None.");
  cls.def_property_readonly(
      "prompt_history",
      [](ClientObject& self) {
        SharedBorrow borrow(self.borrow);
        py::list out;
        for (const auto& prompt : mock_of(self, "prompt_history").prompt_history()) out.append(to_py_str(prompt));
        return out;
      },
      "The recorded prompts of the mock, oldest first.");
  cls.def_property_readonly(
      "timeout_secs",
      [](ClientObject& self) {
        SharedBorrow borrow(self.borrow);
        return std::chrono::duration<double>(self.client->timeout).count();
      },
      "The per-request time-out in seconds.");
  cls.def_property_readonly(
      "max_retries",
      [](ClientObject& self) {
        SharedBorrow borrow(self.borrow);
        return self.client->max_retries;
      },
      "The retries after the first attempt.");
  cls.def("__repr__", [](ClientObject& self) {
    SharedBorrow borrow(self.borrow);
    if (self.client->mock) {
      return to_py_str("LlmClient(provider='mock', call_count=" + std::to_string(self.client->mock->call_count()) + ")");
    }
    return to_py_str("LlmClient(from_env)");
  });
}

}  // namespace

std::optional<ClientHandles> client_handles(py::handle object) {
  if (!py::isinstance(object, client_class.get())) return std::nullopt;
  auto& self = object.cast<ClientObject&>();
  SharedBorrow borrow(self.borrow);
  return ClientHandles{self.client, self.governance};
}

py::handle llm_client_type(py::module_ module) {
  return client_class.get_or_create([&] {
    DocOptions options;
    py::class_<ClientObject> cls(module, "LlmClient", kClientDoc);
    define_client(cls);
    set_class_module(cls, "builtins");
    return py::object(cls);
  });
}

}  // namespace rudivir::python::llm_area
