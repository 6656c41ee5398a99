/*
 * Fills the records by which node types describe themselves: library_metadata takes parameter
 * lists, such as make_param entries, and adds the library's version and author.
 */
#include "nodes/library_node.h"

#include <string>

namespace rudivir::nodes {

core::ParamDef make_param(std::string_view name, core::ParamType type, std::string_view description,
                          bool required, std::optional<core::Value> default_value) {
  core::ParamDef def;
  def.name = core::SharedText(name);
  def.param_type = std::move(type);
  def.description = std::string(description);
  def.default_value = std::move(default_value);
  def.required = required;
  return def;
}

core::NodeMetadata library_metadata(std::string_view type_name, std::string_view description,
                                    std::string_view category, std::vector<core::ParamDef> inputs,
                                    std::vector<core::ParamDef> outputs,
                                    std::initializer_list<std::string_view> tags) {
  core::NodeMetadata m;
  // The three views are copied into strings, so the record stays valid once the caller's text is
  // gone; the two parameter lists are taken over by move.
  m.type_name = std::string(type_name);
  m.description = std::string(description);
  m.category = std::string(category);
  m.inputs = std::move(inputs);
  m.outputs = std::move(outputs);
  m.version = std::string(kLibraryNodeVersion);
  m.author = std::string(kLibraryNodeAuthor);
  m.tags.reserve(tags.size());
  for (std::string_view tag : tags) m.tags.emplace_back(tag);
  return m;
}

}  // namespace rudivir::nodes
