// LlmDeployment (a one-shot handle on an engine deployment, made only by its class
// methods) and AzureOpenAiConfig.
#include <cerrno>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "core/file_read.h"
#include "crypto/wipe.h"
#include "llm_area.h"
#include "morvel/llm/auth/gcp.h"
#include "morvel/llm/azure.h"
#include "morvel/llm/cloud_presets.h"
#include "morvel/llm/presets.h"
#include "utf8/utf8.h"

namespace rudivir::python::llm_area {
namespace {

struct DeploymentObject {
  explicit DeploymentObject(morvel::LlmDeployment d) : slot(std::move(d)) {}
  std::mutex lock;
  bool poisoned = false;  // a holder failed while the slot was locked
  std::optional<morvel::LlmDeployment> slot;
  BorrowFlag borrow;
};

struct AzureConfigObject {
  explicit AzureConfigObject(morvel::AzureOpenAiConfig c) : config(std::move(c)) {}
  ~AzureConfigObject() { crypto::secure_wipe(config.api_key.data(), config.api_key.capacity()); }
  morvel::AzureOpenAiConfig config;
  BorrowFlag borrow;
};

ClassType deployment_class{"LlmDeployment"};
ClassType azure_config_class{"AzureOpenAiConfig"};

constexpr const char* kConsumed = "LlmDeployment already consumed by LlmClient.from_deployment()";
constexpr const char* kPoisoned = "LlmDeployment lock poisoned";

py::object new_deployment_handle(morvel::LlmDeployment deployment) {
  (void)deployment_class.get();
  return py::cast(std::make_unique<DeploymentObject>(std::move(deployment)));
}

[[noreturn]] void raise_preset(const morvel::PresetError& error) { throw_python(PyExc_ValueError, error.message()); }
[[noreturn]] void raise_endpoint(morvel::EndpointRejection rejection) {
  throw_python(PyExc_ValueError, morvel::endpoint_rejection_message(rejection));
}

py::object unwrap_preset(std::expected<morvel::LlmDeployment, morvel::PresetError>&& built) {
  if (!built) raise_preset(built.error());
  return new_deployment_handle(std::move(*built));
}

py::object unwrap_endpoint(std::expected<morvel::LlmDeployment, morvel::EndpointRejection>&& built) {
  if (!built) raise_endpoint(built.error());
  return new_deployment_handle(std::move(*built));
}

std::string text_argument(const char* name, py::handle value) {
  return argument(name, [&] { return extract_string(value); });
}

std::optional<std::string> optional_text_argument(const char* name, py::handle value) {
  if (value.is_none()) return std::nullopt;
  return text_argument(name, value);
}

// What the accessors read of a deployment, under its lock.
template <typename Read>
auto read_slot(DeploymentObject& self, Read read) {
  SharedBorrow borrow(self.borrow);
  std::unique_lock guard(self.lock);
  if (self.poisoned) throw_python(PyExc_RuntimeError, kPoisoned);
  if (!self.slot) throw_python(PyExc_RuntimeError, kConsumed);
  auto value = read(*self.slot);
  guard.unlock();
  return value;
}

// The short description of a failed credential-file read, as the platform words its
// error kinds; the path and the system's own text are never shown.
std::string_view read_failure_kind(const std::error_code& code) {
  if (code == core::not_a_regular_file()) return "invalid input parameter";
  switch (code.value()) {
    case ENOENT: return "entity not found";
    case EACCES:
    case EPERM: return "permission denied";
    case EISDIR: return "is a directory";
    case EFBIG: return "file too large";
    case ENOTDIR: return "not a directory";
    case ELOOP: return "filesystem loop or indirection limit (e.g. symlink loop)";
    default: return "uncategorized error";
  }
}

// The Google credential of a Vertex deployment: the named file, else the environment.
std::shared_ptr<const morvel::AuthStrategy> resolve_vertex_credentials(const std::optional<std::string>& path) {
  if (!path) {
    auto strategy = morvel::gcp_strategy_for_path(std::nullopt);
    if (!strategy) raise_preset(strategy.error());
    return std::move(*strategy);
  }
  constexpr std::uint64_t kMaxCredentialFile = 1u << 20;
  auto text = core::read_regular_file(*path, kMaxCredentialFile);
  if (!text) {
    throw_python(PyExc_ValueError,
                 "vertex credentials_path unreadable (" + std::string(read_failure_kind(text.error())) + ")");
  }
  SecretText secret;
  secret.text = std::move(*text);
  if (!utf8::is_valid(secret.text)) throw_python(PyExc_ValueError, "vertex credentials_path unreadable (invalid data)");
  auto strategy = morvel::auth::gcp_auth_from_json(secret.text);
  if (!strategy) throw_python(PyExc_ValueError, strategy.error().message());
  return std::move(*strategy);
}

template <typename F, typename... Extra>
void def_classmethod(py::handle cls, const char* name, F&& f, const Extra&... extra) {
  py::cpp_function function(std::forward<F>(f), py::name(name), py::scope(cls),
                            py::sibling(py::getattr(cls, name, py::none())), extra...);
  py::object method = py::reinterpret_steal<py::object>(checked(PyClassMethod_New(function.ptr())));
  if (PyObject_SetAttrString(cls.ptr(), name, method.ptr()) != 0) throw_current();
}

struct KeylessPreset {
  const char* method;
  const char* engine_name;
  const char* doc;
};

constexpr KeylessPreset kKeylessPresets[] = {
    {"openai", "openai", "The OpenAI public API, no credential attached."},
    {"anthropic", "anthropic", "The Anthropic public API, no credential attached."},
    {"google", "google", "The Gemini public API, no credential attached."},
    {"cohere", "cohere", "The Cohere public API."},
    {"mistral", "mistral", "The Mistral public API."},
    {"perplexity", "perplexity", "The Perplexity public API."},
    {"huggingface", "huggingface", "The Hugging Face inference API."},
    {"deepseek", "deepseek", "The DeepSeek public API."},
    {"groq", "groq", "The Groq public API."},
    {"together", "together", "The Together public API."},
    {"fireworks", "fireworks", "The Fireworks public API."},
    {"openrouter", "openrouter", "The OpenRouter public API."},
    {"ollama_default", "ollama", "A local Ollama server on the loopback host, port 11434."},
    {"docker_model_runner", "docker_model_runner", "Docker Model Runner on the loopback host, port 12434."},
};

constexpr const char* kKeyedPresets[] = {"openai",   "anthropic", "google",     "deepseek",
                                         "groq",     "together",  "fireworks",  "openrouter"};

constexpr const char* kEnvPresets[] = {"openai",     "deepseek",  "groq",   "together", "fireworks",   "openrouter",
                                       "perplexity", "anthropic", "google", "cohere",   "mistral",     "huggingface"};

constexpr const char* kBedrockFamilies[] = {"llama", "titan", "mistral", "cohere", "claude"};
constexpr const char* kVertexFamilies[] = {"claude", "gemini", "maas", "llama", "mistral"};

constexpr const char* kDeploymentDoc =
    "A language-model deployment target: a preset binding a wire protocol, an endpoint,\n"
    "a credential strategy and a model grammar.\n"
    "\n"
    "Deployments are made only through the class methods (openai(), groq_with_key(key),\n"
    "ollama(base_url), bedrock_claude(region, bearer_token), ...), so every endpoint,\n"
    "credential strategy and model grammar is validated when the handle is made.\n"
    "LlmClient.from_deployment() consumes the handle once; afterwards its accessors\n"
    "raise RuntimeError.";

void define_deployment(py::class_<DeploymentObject>& cls) {
  py::handle type = cls;
  for (const auto& preset : kKeylessPresets) {
    const char* engine_name = preset.engine_name;
    def_classmethod(
        type, preset.method,
        [engine_name](py::handle) { return new_deployment_handle(*morvel::fixed_preset(engine_name)); },
        signature_doc(preset.method, "$cls", preset.doc).c_str());
  }
  for (const char* provider : kKeyedPresets) {
    std::string method = std::string(provider) + "_with_key";
    def_classmethod(
        type, method.c_str(),
        [provider](py::handle, py::handle key) {
          SecretText secret(argument("key", [&] { return extract_str(key); }));
          return new_deployment_handle(*morvel::keyed_preset(provider, secret.release()));
        },
        py::arg("cls"), py::arg("key"),
        signature_doc(method, "$cls, key", "The provider's public API with the API key attached.").c_str());
  }
  for (const char* provider : kEnvPresets) {
    std::string method = std::string(provider) + "_from_env";
    def_classmethod(
        type, method.c_str(), [method](py::handle) { return new_deployment_handle(*morvel::preset_from_env(method)); },
        signature_doc(method, "$cls",
                      "The provider's API configured by its environment variables (<PREFIX>_API_KEY,\n"
                      "<PREFIX>_BASE_URL, <PREFIX>_MODEL); without a key no credential is attached.")
            .c_str());
  }
  def_classmethod(
      type, "openai_compatible",
      [](py::handle, py::handle base_url, py::handle api_key) {
        std::string url = text_argument("base_url", base_url);
        SecretText secret(argument("api_key", [&] { return extract_str(api_key); }));
        return unwrap_endpoint(morvel::openai_compatible_preset(url, secret.release()));
      },
      py::arg("cls"), py::arg("base_url"), py::arg("api_key"),
      signature_doc("openai_compatible", "$cls, base_url, api_key",
                    "A public OpenAI-compatible endpoint with a bearer key; private and loopback\n"
                    "addresses are refused (use ollama() or docker_model_runner_with_url() for local servers).")
          .c_str());
  def_classmethod(
      type, "anthropic_compatible",
      [](py::handle, py::handle base_url, py::handle api_key) {
        std::string url = text_argument("base_url", base_url);
        SecretText secret(argument("api_key", [&] { return extract_str(api_key); }));
        return unwrap_endpoint(morvel::anthropic_compatible_preset(url, secret.release()));
      },
      py::arg("cls"), py::arg("base_url"), py::arg("api_key"),
      signature_doc("anthropic_compatible", "$cls, base_url, api_key",
                    "A public Anthropic-compatible endpoint with an Anthropic API key.")
          .c_str());
  def_classmethod(
      type, "ollama",
      [](py::handle, py::handle base_url) {
        return unwrap_endpoint(morvel::ollama_preset(text_argument("base_url", base_url)));
      },
      py::arg("cls"), py::arg("base_url"),
      signature_doc("ollama", "$cls, base_url", "An Ollama server on a loopback URL (localhost, 127.0.0.1 or [::1]).")
          .c_str());
  def_classmethod(
      type, "docker_model_runner_with_url",
      [](py::handle, py::handle base_url) {
        return unwrap_endpoint(morvel::docker_model_runner_preset(text_argument("base_url", base_url)));
      },
      py::arg("cls"), py::arg("base_url"),
      signature_doc("docker_model_runner_with_url", "$cls, base_url", "Docker Model Runner on a loopback URL.")
          .c_str());

  for (const char* family : kBedrockFamilies) {
    std::string preset = std::string("bedrock_") + family;
    def_classmethod(
        type, preset.c_str(),
        [preset](py::handle, py::handle region, py::handle bearer_token) {
          std::string where = text_argument("region", region);
          SecretText token(argument("bearer_token", [&] { return extract_str(bearer_token); }));
          auto built = morvel::bedrock_family_preset(preset, where, morvel::BedrockBearer(token.release()));
          return unwrap_preset(std::move(*built));
        },
        py::arg("cls"), py::arg("region"), py::arg("bearer_token"),
        signature_doc(preset, "$cls, region, bearer_token", "AWS Bedrock in an allowed region with a bearer token.")
            .c_str());
    std::string sigv4 = preset + "_sigv4";
    def_classmethod(
        type, sigv4.c_str(),
        [preset](py::handle, py::handle region, py::handle access_key_id, py::handle secret_access_key,
                 py::handle session_token) {
          std::string where = text_argument("region", region);
          SecretText key_id(argument("access_key_id", [&] { return extract_str(access_key_id); }));
          SecretText secret(argument("secret_access_key", [&] { return extract_str(secret_access_key); }));
          std::optional<std::string> session;
          SecretText session_copy;
          if (!session_token.is_none()) {
            session_copy.text = argument("session_token", [&] { return extract_string(session_token); });
            session = session_copy.release();
          }
          auto parts = morvel::build_sigv4_parts(where, key_id.release(), secret.release(), std::move(session));
          if (!parts) throw_python(PyExc_ValueError, parts.error().message());
          auto built = morvel::bedrock_family_preset(preset, where, std::move(*parts));
          return unwrap_preset(std::move(*built));
        },
        py::arg("cls"), py::arg("region"), py::arg("access_key_id"), py::arg("secret_access_key"),
        py::arg_v("session_token", py::none(), "None"),
        signature_doc(sigv4, "$cls, region, access_key_id, secret_access_key, session_token=None",
                      "AWS Bedrock in an allowed region with SigV4 request signing.")
            .c_str());
  }
  for (const char* family : kVertexFamilies) {
    std::string preset = std::string("vertex_") + family;
    def_classmethod(
        type, preset.c_str(),
        [preset](py::handle, py::handle project, py::handle region, py::handle credentials_path) {
          std::string p = text_argument("project", project);
          std::string r = text_argument("region", region);
          auto path = optional_text_argument("credentials_path", credentials_path);
          auto strategy = resolve_vertex_credentials(path);
          return unwrap_preset(std::move(*morvel::vertex_preset(preset, p, r, std::nullopt, std::move(strategy))));
        },
        py::arg("cls"), py::arg("project"), py::arg("region"), py::arg_v("credentials_path", py::none(), "None"),
        signature_doc(preset, "$cls, project, region, credentials_path=None",
                      "Google Vertex AI in a project and region; the credential comes from the file at\n"
                      "credentials_path, else from GOOGLE_APPLICATION_CREDENTIALS, else the metadata server.")
            .c_str());
  }
  def_classmethod(
      type, "vertex_endpoint",
      [](py::handle, py::handle project, py::handle region, py::handle endpoint_id, py::handle credentials_path) {
        std::string p = text_argument("project", project);
        std::string r = text_argument("region", region);
        std::string id = text_argument("endpoint_id", endpoint_id);
        auto path = optional_text_argument("credentials_path", credentials_path);
        auto strategy = resolve_vertex_credentials(path);
        return unwrap_preset(
            std::move(*morvel::vertex_preset("vertex_endpoint", p, r, std::string_view(id), std::move(strategy))));
      },
      py::arg("cls"), py::arg("project"), py::arg("region"), py::arg("endpoint_id"),
      py::arg_v("credentials_path", py::none(), "None"),
      signature_doc("vertex_endpoint", "$cls, project, region, endpoint_id, credentials_path=None",
                    "A self-deployed Vertex AI endpoint (numeric endpoint id).")
          .c_str());
  def_classmethod(
      type, "azure_openai_with_api_key",
      [](py::handle, py::handle resource, py::handle deployment, py::handle api_key, py::handle api_version) {
        std::string res = text_argument("resource", resource);
        std::string dep = text_argument("deployment", deployment);
        SecretText key(argument("api_key", [&] { return extract_str(api_key); }));
        auto version = optional_text_argument("api_version", api_version);
        return unwrap_preset(morvel::azure_openai_with_api_key(res, dep, key.release(), std::move(version)));
      },
      py::arg("cls"), py::arg("resource"), py::arg("deployment"), py::arg("api_key"),
      py::arg_v("api_version", py::none(), "None"),
      signature_doc("azure_openai_with_api_key", "$cls, resource, deployment, api_key, api_version=None",
                    "An Azure OpenAI deployment of a resource with an API key (API version 2024-10-21\n"
                    "unless given; only letters, digits, '.', '_' and '-' are accepted in it).")
          .c_str());
  def_classmethod(
      type, "azure_openai",
      [](py::handle, py::handle resource, py::handle deployment) {
        std::string res = text_argument("resource", resource);
        std::string dep = text_argument("deployment", deployment);
        return unwrap_preset(morvel::azure_openai_from_env_credential(res, dep));
      },
      py::arg("cls"), py::arg("resource"), py::arg("deployment"),
      signature_doc("azure_openai", "$cls, resource, deployment",
                    "An Azure OpenAI deployment with the Entra credential the AZURE_* variables configure\n"
                    "(AZURE_OPENAI_API_KEY, workload identity, or managed identity).")
          .c_str());

  cls.def(
      "preset_name",
      [](DeploymentObject& self) { return to_py_str(read_slot(self, [](auto& d) { return d.preset; })); },
      signature_doc("preset_name", "$self", "The preset's name, for example \"openai\" or \"bedrock_claude\".").c_str());
  cls.def(
      "auth_strategy_kind",
      [](DeploymentObject& self) {
        return to_py_str(read_slot(self, [](auto& d) { return std::string(d.auth ? d.auth->name() : "static_none"); }));
      },
      signature_doc("auth_strategy_kind", "$self", "The kind of the credential strategy; never the credential.")
          .c_str());
  cls.def(
      "wire_protocol_kind",
      [](DeploymentObject& self) {
        return to_py_str(read_slot(self, [](auto& d) { return std::string(morvel::wire_protocol_name(d.wire)); }));
      },
      signature_doc("wire_protocol_kind", "$self", "The wire protocol, for example \"openai_chat\".").c_str());
  cls.def(
      "supports",
      [](DeploymentObject& self) {
        auto flags = read_slot(self, [](auto& d) { return morvel::deployment_supports(d.preset); });
        py::dict out;
        out["tools"] = py::bool_(flags.tools);
        out["vision"] = py::bool_(flags.vision);
        out["batch"] = py::bool_(flags.batch);
        out["caching"] = py::bool_(flags.caching);
        out["audio"] = py::bool_(flags.audio);
        return out;
      },
      signature_doc("supports", "$self",
                    "The preset's capabilities: {\"tools\", \"vision\", \"batch\", \"caching\", \"audio\"} to bools.")
          .c_str());
  cls.def("__repr__", [](DeploymentObject& self) {
    SharedBorrow borrow(self.borrow);
    std::unique_lock guard(self.lock);
    if (self.poisoned) return to_py_str("LlmDeployment(<poisoned>)");
    if (!self.slot) return to_py_str("LlmDeployment(<consumed>)");
    ReprBuilder r("LlmDeployment");
    r.str("preset", self.slot->preset);
    r.str("wire_protocol", morvel::wire_protocol_name(self.slot->wire));
    r.str("auth", self.slot->auth ? self.slot->auth->name() : "static_none");
    guard.unlock();
    return to_py_str(r.finish());
  });
}

constexpr const char* kAzureConfigDoc =
    "AzureOpenAiConfig(endpoint, deployment, api_version, api_key)\n"
    "--\n"
    "\n"
    "Configuration for an Azure OpenAI Service deployment.\n"
    "\n"
    "Args:\n"
    "    endpoint: the HTTPS endpoint URL of the Azure resource.\n"
    "    deployment: the deployment name.\n"
    "    api_version: the API version, in the form \"2024-10-21\".\n"
    "    api_key: the API key (never shown).\n"
    "\n"
    "Example:\n"
    "    >>> config = AzureOpenAiConfig(\"https://my-resource.openai.azure.com\", \"gpt-4o\",\n"
    "    ...                            \"2024-10-21\", \"<key>\")\n"
    "    >>> config.chat_url()\n"
    "    'https://my-resource.openai.azure.com/openai/deployments/gpt-4o/chat/completions?api-version=2024-10-21'";

void define_azure_config(py::class_<AzureConfigObject>& cls) {
  cls.def(py::init([](py::handle endpoint, py::handle deployment, py::handle api_version, py::handle api_key) {
            morvel::AzureOpenAiConfigBuilder builder;
            builder.endpoint = text_argument("endpoint", endpoint);
            builder.deployment = text_argument("deployment", deployment);
            builder.api_version = text_argument("api_version", api_version);
            SecretText key(argument("api_key", [&] { return extract_str(api_key); }));
            builder.api_key = key.release();
            auto built = builder.build();
            crypto::secure_wipe(builder.api_key->data(), builder.api_key->capacity());
            if (!built) throw_python(PyExc_ValueError, built.error().message());
            return std::make_unique<AzureConfigObject>(std::move(*built));
          }),
          py::arg("endpoint"), py::arg("deployment"), py::arg("api_version"), py::arg("api_key"));
  cls.def(
      "chat_url",
      [](AzureConfigObject& self) {
        SharedBorrow borrow(self.borrow);
        return to_py_str(morvel::azure_chat_url(self.config));
      },
      signature_doc("chat_url", "$self", "The chat-completions URL of the deployment.").c_str());
  cls.def("__repr__", [](AzureConfigObject& self) {
    SharedBorrow borrow(self.borrow);
    return to_py_str(ReprBuilder("AzureOpenAiConfig").str("chat_url", morvel::azure_chat_url(self.config)).finish());
  });
}

}  // namespace

morvel::LlmDeployment take_deployment(py::handle handle) {
  auto& self = handle.cast<DeploymentObject&>();
  SharedBorrow borrow(self.borrow);
  std::lock_guard guard(self.lock);
  if (self.poisoned) throw_python(PyExc_RuntimeError, kPoisoned);
  if (!self.slot) throw_python(PyExc_RuntimeError, kConsumed);
  morvel::LlmDeployment taken = std::move(*self.slot);
  self.slot.reset();
  return taken;
}

py::handle llm_deployment_type(py::module_ module) {
  return deployment_class.get_or_create([&] {
    DocOptions options;
    py::class_<DeploymentObject> cls(module, "LlmDeployment", kDeploymentDoc);
    define_deployment(cls);
    set_class_module(cls, "rudivir");
    forbid_python_construction(cls);
    return py::object(cls);
  });
}

py::handle llm_deployment_class() { return deployment_class.get(); }

py::handle azure_openai_config_type(py::module_ module) {
  return azure_config_class.get_or_create([&] {
    DocOptions options;
    py::class_<AzureConfigObject> cls(module, "AzureOpenAiConfig", kAzureConfigDoc);
    define_azure_config(cls);
    set_class_module(cls, "builtins");
    return py::object(cls);
  });
}

}  // namespace rudivir::python::llm_area
