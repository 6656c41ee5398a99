// Every registered node type reports, as its settings, every configuration key its creation
// reads that is not a declared input. The keys read are taken from the creation code itself
// (the type's create() or from_config() and the helpers it hands the configuration to), so
// a setting added to a create() without being reported fails here.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/node_registry.h"
#include "core/nodes/async/registration.h"
#include "core/nodes/builtin_nodes.h"
#include "core/setting_keys.h"
#include "enterprise/abac/abac.h"
#include "nodes/registration.h"
#include "runtime/nodes/subworkflow_node.h"

namespace rudivir::nodes {
namespace {

namespace fs = std::filesystem;
using Keys = std::set<std::string>;

// The source text with comments blanked out; string and character literals are kept.
std::string without_comments(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"' || c == '\'') {
      const std::size_t start = i;
      for (++i; i < text.size() && text[i] != c; ++i) {
        if (text[i] == '\\') ++i;
      }
      out.append(text, start, i - start + 1);
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      while (i < text.size() && text[i] != '\n') ++i;
      out.push_back('\n');
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      i = text.find("*/", i + 2);
      if (i == std::string::npos) break;
      ++i;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The node sources: the library, the core types and the nested-workflow node.
class Sources {
 public:
  Sources() {
    const fs::path root(RUDIVIR_SOURCE_DIR);
    for (const char* dir : {"src/nodes", "src/core/nodes", "src/runtime/nodes", "src/enterprise/abac"}) {
      for (const auto& entry : fs::recursive_directory_iterator(root / dir)) {
        const std::string path = entry.path().string();
        if (!entry.is_regular_file() || path.find("/tests/") != std::string::npos ||
            path.find("/fuzz/") != std::string::npos) {
          continue;
        }
        const auto ext = entry.path().extension();
        if (ext != ".cpp" && ext != ".h") continue;
        std::ifstream in(entry.path());
        std::stringstream buffer;
        buffer << in.rdbuf();
        text_ += without_comments(buffer.str());
        text_ += "\n";
      }
    }
    static const std::regex constant(R"(constexpr\s+std::string_view\s+(k\w+)\s*=\s*"([^"]*)\")");
    for (std::sregex_iterator it(text_.begin(), text_.end(), constant), end; it != end; ++it) {
      constants_.emplace((*it)[1].str(), (*it)[2].str());
    }
  }

  bool empty() const { return text_.empty(); }

  // The bodies of the definitions of `name` (a qualified or a plain function name) that take
  // a ValueMap, each with the name of that parameter.
  struct Definition {
    std::string var;
    std::string body;
  };
  std::vector<Definition> definitions(const std::string& name) const {
    std::vector<Definition> out;
    static const std::regex map_param(R"(ValueMap\s*&{0,2}\s*(\w+)\s*$)");
    std::size_t pos = 0;
    while ((pos = text_.find(name + "(", pos)) != std::string::npos) {
      const std::size_t open = pos + name.size();
      // `AlertNode::create` is not `PagerDutyAlertNode::create`; a plain helper name is not
      // a member of the same name.
      const char before = pos == 0 ? ' ' : text_[pos - 1];
      const bool qualified = name.find("::") != std::string::npos;
      const bool boundary = !(std::isalnum(static_cast<unsigned char>(before)) || before == '_' ||
                              (!qualified && (before == ':' || before == '.' || before == '>')));
      pos = open + 1;
      if (!boundary) continue;
      const std::size_t close = matching(open, '(', ')');
      if (close == std::string::npos) continue;
      // A definition: the parameter list is followed by qualifiers and a body.
      std::size_t brace = close + 1;
      while (brace < text_.size() && text_[brace] != '{' && text_[brace] != ';' && text_[brace] != ')' &&
             text_[brace] != ',' && text_[brace] != '}') {
        ++brace;
      }
      if (brace >= text_.size() || text_[brace] != '{') continue;
      const std::string params = text_.substr(open + 1, close - open - 1);
      std::string var;
      std::size_t start = 0;
      for (std::size_t comma = 0; start <= params.size(); start = comma + 1) {
        comma = params.find(',', start);
        if (comma == std::string::npos) comma = params.size();
        std::smatch m;
        const std::string param = params.substr(start, comma - start);
        if (std::regex_search(param, m, map_param)) var = m[1].str();
      }
      if (var.empty() && params.find("ValueMap") == std::string::npos) continue;
      const std::size_t end = matching(brace, '{', '}');
      if (end == std::string::npos) continue;
      out.push_back({var, text_.substr(brace, end - brace + 1)});
    }
    return out;
  }

  // Every lower-case text literal of the body and of the helpers it hands `var` to.
  Keys literals(const Definition& def, const std::string& cls, std::set<std::string>& seen) const {
    Keys keys;
    static const std::regex literal(R"re("([a-z][a-z0-9_]*)")re");
    for (std::sregex_iterator it(def.body.begin(), def.body.end(), literal), end; it != end; ++it) {
      keys.insert((*it)[1].str());
    }
    static const std::regex constant(R"(\b(k\w+)\b)");
    for (std::sregex_iterator it(def.body.begin(), def.body.end(), constant), end; it != end; ++it) {
      if (auto c = constants_.find((*it)[1].str()); c != constants_.end()) keys.insert(c->second);
    }
    if (def.var.empty()) return keys;
    for (const std::string& helper : helpers_given(def.body, def.var)) {
      if (!seen.insert(helper).second) continue;
      for (const Definition& d : helper_definitions(cls, helper)) keys.merge(literals(d, cls, seen));
    }
    return keys;
  }

  // Keys the body reads from `var` (`var.get("k")`, `var.contains(kK)`, `helper(var, "k")`),
  // following the helpers the configuration is handed to.
  Keys keys_read(const Definition& def, const std::string& cls, std::set<std::string>& seen) const {
    Keys keys;
    if (def.var.empty()) return keys;  // an unnamed configuration is not read
    const std::string v = def.var;
    const std::string key = R"((?:"([^"]+)\"|\b(k\w+)\b))";
    const std::regex direct("\\b" + v + R"(\s*(?:\.|->)\s*(?:get|contains|find|at)\s*\(\s*)" + key);
    const std::regex passed("\\(\\s*" + v + "\\s*,\\s*" + key);
    for (const std::regex* re : {&direct, &passed}) {
      for (std::sregex_iterator it(def.body.begin(), def.body.end(), *re), end; it != end; ++it) {
        if ((*it)[1].matched) {
          keys.insert((*it)[1].str());
        } else if (auto c = constants_.find((*it)[2].str()); c != constants_.end()) {
          keys.insert(c->second);
        }
      }
    }
    for (const std::string& helper : helpers_given(def.body, v)) {
      if (!seen.insert(helper).second) continue;
      for (const Definition& d : helper_definitions(cls, helper)) keys.merge(keys_read(d, cls, seen));
    }
    return keys;
  }

 private:
  // A free function of that name, or a member of the node's class.
  std::vector<Definition> helper_definitions(const std::string& cls, const std::string& helper) const {
    auto out = definitions(helper);
    for (auto& d : definitions(cls + "::" + helper)) out.push_back(std::move(d));
    return out;
  }

  // The functions called in `body` with `var` among their arguments; node methods are looked
  // up by their qualified names only.
  static std::vector<std::string> helpers_given(const std::string& body, const std::string& var) {
    std::vector<std::string> out;
    static const std::regex call(R"((\w+)\s*(?:<[\w:, ]*>)?\s*\()");
    const std::regex word("\\b" + var + "\\b");
    for (std::sregex_iterator it(body.begin(), body.end(), call), end; it != end; ++it) {
      const std::string name = (*it)[1].str();
      if (name == "create" || name == "execute" || name == "execute_async" || name == "if" || name == "for" ||
          name == "while" || name == "switch" || name == "return") {
        continue;
      }
      const std::size_t open = static_cast<std::size_t>(it->position() + it->length()) - 1;
      int depth = 0;
      std::size_t close = open;
      for (; close < body.size(); ++close) {
        if (body[close] == '(') ++depth;
        if (body[close] == ')' && --depth == 0) break;
      }
      const std::string args = body.substr(open + 1, close - open - 1);
      if (std::regex_search(args, word)) out.push_back(name);
    }
    return out;
  }

  std::size_t matching(std::size_t open, char left, char right) const {
    int depth = 0;
    for (std::size_t i = open; i < text_.size(); ++i) {
      const char c = text_[i];
      if (c == '"' || c == '\'') {
        for (++i; i < text_.size() && text_[i] != c; ++i) {
          if (text_[i] == '\\') ++i;
        }
      } else if (c == left) {
        ++depth;
      } else if (c == right && --depth == 0) {
        return i;
      }
    }
    return std::string::npos;
  }

  std::string text_;
  std::map<std::string, std::string> constants_;
};

// The function that creates a type's nodes from their configuration, where it is not
// `<Type>::create` or `<Type>::from_config`.
const std::map<std::string, std::vector<std::string>>& creation_functions() {
  static const std::map<std::string, std::vector<std::string>> map = {
      {"RetryNode", {"RetryNodeFactory::create", "RetrySettings::from_config"}},
      {"ParallelNode", {"ParallelNodeFactory::create"}},
      {"WaitNode", {"WaitNodeFactory::create"}},
      {"SubworkflowNode", {"SubworkflowNodeFactory::create"}},
      {"ABACPermissionEvaluatorNode", {"abac_node_from_config"}},
  };
  return map;
}

// The one setting a type cannot be created without.
const std::map<std::string, std::pair<std::string, std::string>>& creation_configs() {
  static const std::map<std::string, std::pair<std::string, std::string>> map = {
      {"SubworkflowNode", {"definition", R"({"version":"1.0","nodes":[{"type_name":"NoOpNode","node_id":"a","config":{}}],"connections":[],"enable_cycles":false})"}},
      {"WebSocketNode", {"url", "wss://example.com/socket"}},
      {"GraphQLNode", {"endpoint", "https://example.com/graphql"}},
      {"EnterpriseAuditLoggerNode", {"signing_key", "a-real-secret-for-the-test"}},
  };
  return map;
}

// Types whose factories take no configuration at all.
const std::set<std::string>& configuration_free() {
  static const std::set<std::string> types = {
      "NoOpNode", "LogNode", "MergeNode", "ConditionalNode", "ErrorHandlerNode", "LoopNode",
      "JSONTransformNode", "TextTransformNode", "DataMapperNode", "SchemaValidatorNode",
      "FormatConverterNode", "ArrayOperationsNode", "StringOperationsNode", "MathOperationsNode",
      "LogProcessorNode", "PerformanceAnomalyNode", "PerformanceBenchmarkNode",
      "ConnectionDashboardNode", "MetricsCollectorNode", "TransactionMonitorNode", "DeadlockDetectorNode",
      "RaceConditionDetectorNode",
  };
  return types;
}

// The types a Python NodeRegistry holds.
std::shared_ptr<core::NodeRegistry> full_registry() {
  auto fill = [] {
    auto registry = std::make_shared<core::NodeRegistry>();
    (void)core::nodes::register_builtin_core_nodes(*registry, core::nodes::waiting_control_flow_factories());
    register_all_nodes(*registry);
    (void)registry->register_factory(enterprise::abac_node_factory());
    return registry;
  };
  auto registry = fill();
  (void)registry->register_factory(runtime::nodes::subworkflow_node_registration(fill()));
  return registry;
}

std::string listed(const Keys& keys) {
  std::string out;
  for (const auto& k : keys) out += (out.empty() ? "" : ", ") + k;
  return out;
}

TEST(SettingKeys, EveryRegisteredTypeReportsTheSettingsItsCreationReads) {
  const Sources sources;
  ASSERT_FALSE(sources.empty());
  const auto registry = full_registry();
  const auto types = registry->list_types();
  ASSERT_GE(types.size(), 140u);
  std::size_t with_settings = 0;
  std::size_t creation_keys = 0;
  std::size_t run_keys = 0;
  for (const std::string_view type_view : types) {
    const std::string type(type_view);
    SCOPED_TRACE(type);
    std::vector<std::string> names{type + "::create", type + "::from_config"};
    if (auto it = creation_functions().find(type); it != creation_functions().end()) names = it->second;
    std::vector<Sources::Definition> defs;
    for (const auto& name : names) {
      for (auto& d : sources.definitions(name)) defs.push_back(std::move(d));
    }
    if (defs.empty()) {
      EXPECT_TRUE(configuration_free().contains(type)) << "no creation code found for " << type;
    }
    Keys strict;
    Keys mentioned;
    for (const auto& d : defs) {
      std::set<std::string> seen{names.front()};
      strict.merge(sources.keys_read(d, type, seen));
      seen = {names.front()};
      mentioned.merge(sources.literals(d, type, seen));
    }
    strict.erase("allow_unknown_config_keys");

    core::ValueMap config;
    if (auto it = creation_configs().find(type); it != creation_configs().end()) {
      config.insert(it->second.first, core::Value(it->second.second));
    }
    auto node = registry->create(type_view, std::move(config));
    if (!node) {
      ADD_FAILURE() << "cannot create " << type << ": " << node.error().message();
      continue;
    }
    Keys declared;
    for (const auto& p : (*node)->input_params()) declared.insert(std::string(p.name.view()));
    for (const auto& p : registry->get(type_view)->inputs) declared.insert(std::string(p.name.view()));

    Keys reported;
    if (const auto* own = dynamic_cast<const core::SettingKeys*>(node->get())) {
      for (auto k : own->setting_keys()) reported.emplace(k);
    }
    if (!reported.empty()) ++with_settings;

    // Keys the node's execution reads from its inputs: configuration is merged into them.
    Keys run_read;
    for (const auto* name : {"::execute", "::execute_async"}) {
      for (const auto& d : sources.definitions(type + name)) {
        std::set<std::string> seen{type + name};
        run_read.merge(sources.keys_read(d, type, seen));
      }
    }
    run_keys += run_read.size();
    for (const auto& k : run_read) {
      const bool env_name = std::all_of(k.begin(), k.end(), [](char c) { return std::isupper(static_cast<unsigned char>(c)) || c == '_'; });
      if (!env_name && !declared.contains(k) && !reported.contains(k) && !strict.contains(k)) {
        ADD_FAILURE() << type << " runs on an undeclared input it does not report: " << k;
      }
    }

    creation_keys += strict.size();
    Keys missing;
    for (const auto& k : strict) {
      if (!declared.contains(k) && !reported.contains(k)) missing.insert(k);
    }
    EXPECT_TRUE(missing.empty()) << type << " reads settings it does not report: " << listed(missing);
    Keys stale;
    for (const auto& k : reported) {
      if (!mentioned.contains(k) && !run_read.contains(k)) stale.insert(k);
    }
    EXPECT_TRUE(stale.empty()) << type << " reports settings it never reads: " << listed(stale);
    Keys redundant;
    for (const auto& k : reported) {
      if (declared.contains(k) && !strict.contains(k)) redundant.insert(k);
    }
    EXPECT_TRUE(redundant.empty()) << type << " reports declared inputs its creation does not read: "
                                   << listed(redundant);
  }
  // The scan finds the settings at all: a regression in it would pass every type.
  EXPECT_GT(with_settings, 60u);
  EXPECT_GT(creation_keys, 100u);
  EXPECT_GT(run_keys, 300u);
}

}  // namespace
}  // namespace rudivir::nodes
