/*
 * Builds a word index over the registered tools, ranks them against a query, and keeps a bounded
 * queue of the tools switched on so far. The index and the settings are fixed once the constructor
 * returns, so searching needs no lock; the mutex guards only the queue. Searching with activation
 * feeds the ranked names into that queue, and the list of definitions is put together from the
 * always-active tools and the queue.
 */
#include "morvel_executor_core/tool_hydrator.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace rudivir::morvel_executor_core {

// Any byte outside ASCII letters and digits ends a term, including the bytes of multi-byte
// characters. "Read-File_2" gives "read", "file" and "2".
std::vector<std::string> search_terms(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= '0' && u <= '9')) {
      current += c;
    } else if (u >= 'A' && u <= 'Z') {
      current += static_cast<char>(u - 'A' + 'a');
    } else if (!current.empty()) {
      out.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before the next term is
      // built.
      current.clear();
    }
  }
  // Text that ends in a letter or digit has no separator after it to flush the last term.
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

TfIdfToolHydrator::TfIdfToolHydrator(const morvel::ToolRegistry& registry, ToolHydratorSettings settings)
    : settings_(std::move(settings)) {
  for (const std::string& name : registry.names()) {
    Entry entry{registry.find(name), {}};
    std::vector<std::string> terms = search_terms(entry.tool->name + " " + entry.tool->description);
    for (const std::string& term : terms) entry.term_frequency[term] += 1.0;
    // Turns counts into shares of the tool's terms: a word used twice among six becomes 2/6. The
    // map holds each distinct word once, so a repeated word still raises its document frequency by
    // one. A tool without terms skips the loop, and with it the division by zero.
    for (auto& [term, count] : entry.term_frequency) {
      count /= static_cast<double>(terms.size());
      ++document_frequency_[term];
    }
    tools_.emplace(name, std::move(entry));
  }
}

bool TfIdfToolHydrator::is_always_active(const std::string& name) const {
  return settings_.always_active.contains(name);
}

std::vector<ToolSearchHit> TfIdfToolHydrator::search(std::string_view query, std::size_t limit) const {
  const std::vector<std::string> terms = search_terms(query);
  const auto documents = static_cast<double>(tools_.size());
  std::vector<ToolSearchHit> hits;
  for (const auto& [name, entry] : tools_) {
    double score = 0.0;
    for (const std::string& term : terms) {
      auto tf = entry.term_frequency.find(term);
      if (tf == entry.term_frequency.end()) continue;
      // The lookup cannot miss, because the constructor counted every term that any entry holds.
      const auto df = static_cast<double>(document_frequency_.find(term)->second);
      // The added 1.0 keeps a word found in every tool above zero. With four tools, a word found
      // in one weighs ln(5/2) + 1, about 1.92, and a word found in two weighs ln(5/3) + 1, about
      // 1.51.
      score += tf->second * (std::log((documents + 1.0) / (df + 1.0)) + 1.0);
    }
    if (score > 0.0) hits.push_back({name, entry.tool->description, score});
  }
  // Names are unique map keys, so the tie-break gives equal scores a fixed order.
  std::sort(hits.begin(), hits.end(), [](const ToolSearchHit& a, const ToolSearchHit& b) {
    return a.relevance != b.relevance ? a.relevance > b.relevance : a.name < b.name;
  });
  if (hits.size() > limit) hits.resize(limit);
  return hits;
}

// The caller must hold mutex_, which is not recursive and so cannot be locked again here.
void TfIdfToolHydrator::hydrate_locked(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    // Keeping always-active tools out of the queue stops them from being counted or offered twice,
    // and keeping unknown names out lets later lookups succeed.
    if (!tools_.contains(name) || is_always_active(name)) continue;
    std::erase(hydrated_, name);
    hydrated_.push_back(name);
  }
  while (hydrated_.size() > settings_.max_hydrated) hydrated_.pop_front();
}

void TfIdfToolHydrator::hydrate(const std::vector<std::string>& names) {
  std::lock_guard lock(mutex_);
  hydrate_locked(names);
}

void TfIdfToolHydrator::dehydrate() {
  std::lock_guard lock(mutex_);
  hydrated_.clear();
}

std::size_t TfIdfToolHydrator::total_tool_count() const {
  return tools_.size() + (settings_.auto_include_search_tool ? 1 : 0);
}

std::size_t TfIdfToolHydrator::active_tool_count() const {
  std::size_t always = settings_.auto_include_search_tool ? 1 : 0;
  // Walks the configured names, which may include some that were never registered; those add
  // nothing.
  for (const std::string& name : settings_.always_active) always += tools_.contains(name) ? 1 : 0;
  std::lock_guard lock(mutex_);
  return always + hydrated_.size();
}

std::vector<std::string> TfIdfToolHydrator::search_and_activate(std::string_view query, std::size_t top_k) {
  std::vector<std::string> names;
  for (ToolSearchHit& hit : search(query, top_k)) names.push_back(std::move(hit.name));
  // Taken only after the search, which reads nothing the mutex guards.
  std::lock_guard lock(mutex_);
  hydrate_locked(names);
  return names;
}

// The order is fixed: the meta-tool, then always-active tools by name, then hydrated tools from
// oldest to newest.
std::vector<morvel::ToolDefinition> TfIdfToolHydrator::active_tool_definitions() const {
  std::vector<morvel::ToolDefinition> out;
  if (settings_.auto_include_search_tool) {
    morvel::ToolDefinition search;
    search.name = std::string(kSearchToolName);
    search.description = "Search the available tools by keyword and make the best matches available.";
    core::ValueMap query;
    query.insert("type", core::Value(std::string("string")));
    query.insert("description", core::Value(std::string("Keywords describing the tool you need")));
    search.properties.insert("query", core::Value(std::move(query)));
    search.required = {"query"};
    out.push_back(std::move(search));
  }
  for (const auto& [name, entry] : tools_) {
    if (is_always_active(name)) out.push_back(entry.tool->definition());
  }
  std::lock_guard lock(mutex_);
  // The lookup needs no check: only names found in tools_ enter the queue, and tools_ never
  // changes after construction.
  for (const std::string& name : hydrated_) out.push_back(tools_.find(name)->second.tool->definition());
  return out;
}

}  // namespace rudivir::morvel_executor_core
