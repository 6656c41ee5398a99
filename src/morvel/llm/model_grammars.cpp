// The model grammars of the preset families: which caller model identifiers each accepts,
// the catalogue aliases of the cloud families and the identifier sent for them.
#include <fmt/format.h>

#include <array>
#include <span>

#include "morvel/llm/chat.h"
#include "morvel/llm/deployment.h"

namespace rudivir::morvel {

namespace {

// Plain ASCII ranges, independent of the locale. Bytes of 0x80 and above match none of them, so
// non-ASCII names are refused.
bool caller_model_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == ':' || c == '/' || c == '@' || c == '-';
}

// Carries the length and fingerprint in place of the identifier, so the refused text does not
// reach the error message.
ModelGrammarError invalid(std::string_view model) {
  return ModelGrammarError{ModelGrammarError::Kind::InvalidModelId, {}, model.size(), name_fingerprint(model)};
}

// The caller-model expression alone, without the ".." rule.
std::expected<void, ModelGrammarError> check_expression(std::string_view model) {
  // Accepts 1 to 256 bytes. The ok flag also guards the loop: a name of 257 bytes is refused
  // without a scan, and the scan stops at the first bad character.
  bool ok = !model.empty() && model.size() <= 256;
  for (std::size_t i = 0; ok && i < model.size(); ++i) ok = caller_model_char(static_cast<unsigned char>(model[i]));
  if (!ok) return std::unexpected(invalid(model));
  return {};
}

// The common starting point of the grammars: only model_id is filled in, and the other members
// keep their defaults until a grammar overrides them.
ResolvedModel unchanged(std::string_view model) {
  ResolvedModel resolved;
  resolved.model_id = std::string(model);
  return resolved;
}

// Accepts whatever passes the character and length check and sends it as it stands. name_ is a
// view, so the text given to the constructor must outlive the object; open_grammar passes string
// literals.
class OpenGrammar final : public ModelGrammar {
 public:
  OpenGrammar(std::string_view name, bool last) : name_(name), last_(last) {}
  std::expected<ResolvedModel, ModelGrammarError> resolve(std::string_view model) const override {
    if (auto ok = check_expression(model); !ok) return std::unexpected(ok.error());
    return unchanged(model);
  }
  std::string_view name() const noexcept override { return name_; }
  bool routes_last() const noexcept override { return last_; }

 private:
  std::string_view name_;
  bool last_;
};

class AnthropicGrammar final : public ModelGrammar {
 public:
  std::expected<ResolvedModel, ModelGrammarError> resolve(std::string_view model) const override {
    if (auto ok = check_expression(model); !ok) return std::unexpected(ok.error());
    ResolvedModel resolved = unchanged(model);
    // A prefix test, so a longer identifier such as "claude-opus-4-8-x" gets the floor too. For
    // other models temperature_floor stays at its default.
    if (model.starts_with("claude-opus-4-8")) resolved.temperature_floor = 0.0f;
    return resolved;
  }
  std::string_view name() const noexcept override { return "anthropic_messages"; }
  bool routes_last() const noexcept override { return false; }
};

// Azure OpenAI serves the caller's own deployment names; the OpenAI family rules decide
// which sampling and token-limit members the body carries.
class AzureOpenAiGrammar final : public ModelGrammar {
 public:
  std::expected<ResolvedModel, ModelGrammarError> resolve(std::string_view model) const override {
    if (auto ok = check_expression(model); !ok) return std::unexpected(ok.error());
    ResolvedModel resolved = unchanged(model);
    // The rules are looked up by the deployment name the caller gives, since that is the only
    // identifier available here. Both results are then written explicitly, so reasoning is always
    // Yes or No for this family.
    ModelParamRules rules = model_rejects_param(model);
    resolved.reasoning = rules.drops_sampling ? ReasoningMode::Yes : ReasoningMode::No;
    resolved.use_max_completion_tokens = rules.needs_max_completion_tokens;
    return resolved;
  }
  std::string_view name() const noexcept override { return "azure_openai"; }
  bool routes_last() const noexcept override { return false; }
};

// Accepts publisher-qualified names: a slash is required, together with either the "-maas" ending
// or one of the listed publishers.
class VertexMaasGrammar final : public ModelGrammar {
 public:
  std::expected<ResolvedModel, ModelGrammarError> resolve(std::string_view model) const override {
    if (auto ok = check_expression(model); !ok) return std::unexpected(ok.error());
    // For example "meta/x" passes by its publisher and "other/x-maas" by its ending, while
    // "x-maas" fails for want of a slash and "publishers/meta/x" is refused by the first test.
    bool ok = !model.starts_with("publishers/") && model.find('/') != std::string_view::npos && model.size() >= 5 &&
              (model.ends_with("-maas") || model.starts_with("meta/") || model.starts_with("mistralai/") ||
               model.starts_with("ai21/") || model.starts_with("qwen/"));
    if (!ok) return std::unexpected(ModelGrammarError{ModelGrammarError::Kind::NotInGrammar, "vertex_maas", 0, {}});
    return unchanged(model);
  }
  std::string_view name() const noexcept override { return "vertex_maas"; }
  bool routes_last() const noexcept override { return false; }
};

// Maps a short name to the identifier sent in its place. The match is on the whole name, not on a
// prefix.
struct Alias {
  std::string_view from;
  std::string_view to;
};

// A catalogue family: the full base check, then the aliases, then the accepted prefixes.
class CatalogueGrammar final : public ModelGrammar {
 public:
  // The spans and the name are not copied, so the tables must outlive the grammar. The ones passed
  // in this code are namespace constants, or an empty span for a family without aliases.
  CatalogueGrammar(std::string_view name, std::span<const Alias> aliases, std::span<const std::string_view> prefixes,
                   bool opus_floor)
      : name_(name), aliases_(aliases), prefixes_(prefixes), opus_floor_(opus_floor) {}

  std::expected<ResolvedModel, ModelGrammarError> resolve(std::string_view model) const override {
    // Unlike the grammars above, this one also applies the traversal rule, and does so before
    // either table is consulted.
    if (auto ok = check_caller_model(model); !ok) return std::unexpected(ok.error());
    std::optional<ResolvedModel> resolved;
    // Aliases must come before prefixes: "gemini-1.5-flash" also starts with "gemini-", so in the
    // other order it would be sent unchanged instead of as "gemini-1.5-flash-002".
    for (const auto& alias : aliases_) {
      if (alias.from == model) {
        resolved = unchanged(alias.to);
        break;
      }
    }
    // Runs only when no alias matched. "gemini-1.5-flash-8b" equals no alias, so it is accepted
    // here by its prefix and sent as given.
    for (std::size_t i = 0; !resolved && i < prefixes_.size(); ++i) {
      if (model.starts_with(prefixes_[i])) resolved = unchanged(model);
    }
    // The error names the family only; the length and fingerprint stay empty because the
    // identifier itself was well formed.
    if (!resolved) return std::unexpected(ModelGrammarError{ModelGrammarError::Kind::NotInGrammar, std::string(name_), 0, {}});
    // Looks at the resolved identifier and searches anywhere in it, because the model name may
    // follow a prefix, as in "us.anthropic.claude-opus-4-8".
    if (opus_floor_ && resolved->model_id.find("claude-opus-4-8") != std::string::npos) {
      resolved->temperature_floor = 0.0f;
    }
    return std::move(*resolved);
  }
  std::string_view name() const noexcept override { return name_; }
  bool routes_last() const noexcept override { return false; }

 private:
  std::string_view name_;
  std::span<const Alias> aliases_;
  std::span<const std::string_view> prefixes_;
  bool opus_floor_;
};

// This family has no aliases, so both the full publisher path and the short "claude-" form are
// sent exactly as given.
constexpr std::array<std::string_view, 2> kVertexClaudePrefixes = {"publishers/anthropic/models/", "claude-"};

// Every short name here would also pass by prefix; the table exists to send a numbered version
// instead. A new entry changes what callers of that name are served.
constexpr std::array<Alias, 4> kVertexGeminiAliases = {{
    {"gemini-1.5-flash", "gemini-1.5-flash-002"},
    {"gemini-2.0-flash", "gemini-2.0-flash-001"},
    {"gemini-1.5-pro", "gemini-1.5-pro-002"},
    {"gemini-2.0-pro", "gemini-2.0-pro-001"},
}};
constexpr std::array<std::string_view, 2> kVertexGeminiPrefixes = {"publishers/google/models/", "gemini-"};

// Short Claude names start with none of the prefixes below, so this table is their only way in.
// One that is not listed is refused as NotInGrammar.
constexpr std::array<Alias, 3> kBedrockClaudeAliases = {{
    {"claude-opus-4-5", "anthropic.claude-opus-4-5-v1:0"},
    {"claude-haiku-4-5", "anthropic.claude-haiku-4-5-v1:0"},
    {"claude-sonnet-4-6", "anthropic.claude-sonnet-4-6-v1:0"},
}};
// The match is made at the start of the identifier, so each regional form needs its own entry:
// "us.anthropic." is not covered by "anthropic.".
constexpr std::array<std::string_view, 5> kBedrockClaudePrefixes = {"anthropic.", "us.anthropic.", "eu.anthropic.",
                                                                    "ap.anthropic.", "global.anthropic."};

// These short names begin with "llama-", which no prefix below accepts, so a new short name needs
// a row here.
constexpr std::array<Alias, 6> kBedrockLlamaAliases = {{
    {"llama-3-8b", "meta.llama3-8b-instruct-v1:0"},
    {"llama-3-70b", "meta.llama3-70b-instruct-v1:0"},
    {"llama-3-1-8b", "meta.llama3-1-8b-instruct-v1:0"},
    {"llama-3-1-70b", "meta.llama3-1-70b-instruct-v1:0"},
    {"llama-3-2-90b", "meta.llama3-2-90b-instruct-v1:0"},
    {"llama-3-2-11b", "meta.llama3-2-11b-instruct-v1:0"},
}};
constexpr std::array<std::string_view, 4> kBedrockLlamaPrefixes = {"meta.", "us.meta.", "eu.meta.", "ap.meta."};

constexpr std::array<Alias, 4> kBedrockTitanAliases = {{
    {"titan-text-lite", "amazon.titan-text-lite-v1"},
    {"titan-embed-text", "amazon.titan-embed-text-v2:0"},
    {"titan-text-express", "amazon.titan-text-express-v1"},
    {"titan-text-premier", "amazon.titan-text-premier-v1:0"},
}};
// No dot at the end, unlike the other Bedrock prefixes, because a hyphen follows in
// "amazon.titan-text-lite-v1". Other "amazon." identifiers are refused.
constexpr std::array<std::string_view, 1> kBedrockTitanPrefixes = {"amazon.titan"};

// "mistral-7b" does not match the "mistral." prefix, since a hyphen stands where the dot is
// expected, so it needs its alias. "mistral-large" and "mistral-large-2407" cannot be confused,
// whatever their order, because the whole name is compared.
constexpr std::array<Alias, 4> kBedrockMistralAliases = {{
    {"mistral-7b", "mistral.mistral-7b-instruct-v0:2"},
    {"mixtral-8x7b", "mistral.mixtral-8x7b-instruct-v0:1"},
    {"mistral-large", "mistral.mistral-large-2402-v1:0"},
    {"mistral-large-2407", "mistral.mistral-large-2407-v1:0"},
}};
constexpr std::array<std::string_view, 4> kBedrockMistralPrefixes = {"mistral.", "us.mistral.", "eu.mistral.",
                                                                     "ap.mistral."};

// As whole names are compared, "command-r" does not capture "command-r-plus".
constexpr std::array<Alias, 6> kBedrockCohereAliases = {{
    {"command-r", "cohere.command-r-v1:0"},
    {"command-text", "cohere.command-text-v14"},
    {"command-light", "cohere.command-light-text-v14"},
    {"command-r-plus", "cohere.command-r-plus-v1:0"},
    {"embed-english", "cohere.embed-english-v3"},
    {"embed-multilingual", "cohere.embed-multilingual-v3"},
}};
constexpr std::array<std::string_view, 1> kBedrockCoherePrefixes = {"cohere."};

// The position in this array is also the position of the grammar built for it in open_grammar. The
// declared size must grow with each added name.
constexpr std::array<std::string_view, 7> kOpenNames = {"openai_chat",   "google_generate_content", "cohere_generate",
                                                        "mistral_chat",  "ollama_native",
                                                        "huggingface_inference", "vertex_endpoint"};

}  // namespace

std::string ModelGrammarError::message() const {
  if (kind == Kind::NotInGrammar) return fmt::format("caller_model is not valid for grammar '{}'", grammar);
  return fmt::format("caller_model failed validation (length {}, fingerprint {})", length, fingerprint);
}

// The expression is checked first, so the traversal test sees only short ASCII text. Both failures
// give the same InvalidModelId error, which does not tell a caller which rule was broken.
std::expected<void, ModelGrammarError> check_caller_model(std::string_view model) {
  if (auto ok = check_expression(model); !ok) return ok;
  if (has_traversal_segment(model)) return std::unexpected(invalid(model));
  return {};
}

// Returns a shared grammar for one of the open names, or null for any other name, which
// model_grammar relies on to go on searching.
std::shared_ptr<const ModelGrammar> open_grammar(std::string_view name) {
  // Built once, on the first call, and C++ makes that initialisation thread-safe. Later calls hand
  // out the same immutable objects.
  static const auto kGrammars = [] {
    std::array<std::shared_ptr<const ModelGrammar>, kOpenNames.size()> out;
    for (std::size_t i = 0; i < kOpenNames.size(); ++i) {
      // Only "vertex_endpoint" is built with the flag that routes_last() returns.
      out[i] = std::make_shared<OpenGrammar>(kOpenNames[i], kOpenNames[i] == "vertex_endpoint");
    }
    return out;
  }();
  for (std::size_t i = 0; i < kOpenNames.size(); ++i) {
    if (kOpenNames[i] == name) return kGrammars[i];
  }
  return nullptr;
}

std::shared_ptr<const ModelGrammar> anthropic_grammar() {
  static const std::shared_ptr<const ModelGrammar> kGrammar = std::make_shared<AnthropicGrammar>();
  return kGrammar;
}

// Finds a grammar by family name: first the open ones, then Anthropic, then the cloud table. No
// name occurs in two of these groups, so the order does not affect the result. An unknown name
// gives null, which the caller must check.
std::shared_ptr<const ModelGrammar> model_grammar(std::string_view name) {
  if (auto open = open_grammar(name)) return open;
  if (name == "anthropic_messages") return anthropic_grammar();
  struct Entry {
    std::string_view name;
    std::shared_ptr<const ModelGrammar> grammar;
  };
  // The key of each row is repeated as the grammar's own name, and the two must agree, since
  // name() also supplies the text of NotInGrammar errors. The last argument is true for the two
  // Claude families only, which turns on the temperature floor check.
  static const std::array<Entry, 9> kCloud = {{
      {"azure_openai", std::make_shared<AzureOpenAiGrammar>()},
      {"vertex_claude", std::make_shared<CatalogueGrammar>("vertex_claude", std::span<const Alias>(),
                                                           kVertexClaudePrefixes, true)},
      {"vertex_gemini",
       std::make_shared<CatalogueGrammar>("vertex_gemini", kVertexGeminiAliases, kVertexGeminiPrefixes, false)},
      {"vertex_maas", std::make_shared<VertexMaasGrammar>()},
      {"bedrock_claude",
       std::make_shared<CatalogueGrammar>("bedrock_claude", kBedrockClaudeAliases, kBedrockClaudePrefixes, true)},
      {"bedrock_llama",
       std::make_shared<CatalogueGrammar>("bedrock_llama", kBedrockLlamaAliases, kBedrockLlamaPrefixes, false)},
      {"bedrock_titan",
       std::make_shared<CatalogueGrammar>("bedrock_titan", kBedrockTitanAliases, kBedrockTitanPrefixes, false)},
      {"bedrock_mistral",
       std::make_shared<CatalogueGrammar>("bedrock_mistral", kBedrockMistralAliases, kBedrockMistralPrefixes, false)},
      {"bedrock_cohere",
       std::make_shared<CatalogueGrammar>("bedrock_cohere", kBedrockCohereAliases, kBedrockCoherePrefixes, false)},
  }};
  for (const auto& entry : kCloud) {
    if (entry.name == name) return entry.grammar;
  }
  return nullptr;
}

}  // namespace rudivir::morvel
