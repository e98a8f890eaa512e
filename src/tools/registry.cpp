/*
 * Keeps tools by name. Default builds one of each built-in through the kBuiltins factory table,
 * Add inserts or replaces a tool, and Remove erases it. order_ records the order in which names
 * were first added, and Defs follows it when listing definitions for the model. hidden_ is a
 * separate map from name to flag; Get and Defs consult it but Has does not, so a hidden tool still
 * counts as present. A hidden mark may be set for a name that has no tool.
 */
#include "tools/registry.h"

#include <algorithm>

#include "tools/bash_tool.h"
#include "tools/file_tools.h"
#include "tools/search.h"
#include "tools/web_fetch.h"
#include "tools/web_search.h"

namespace vrn::tools {

namespace {

// One factory per type lets kBuiltins be a constexpr array of plain function pointers.
template <class T>
std::unique_ptr<Tool> Make() {
  return std::make_unique<T>();
}

// The built-in tools in the order they are offered to the model. A new
// built-in tool is one line here, in its place.
constexpr std::unique_ptr<Tool> (*kBuiltins[])() = {
    Make<BashTool>,
    Make<ReadTool>,
    Make<WriteTool>,
    Make<EditTool>,
    Make<GlobTool>,
    Make<GrepTool>,
    Make<LsTool>,
    Make<WebSearchTool>,
    Make<WebFetchTool>,
};

}  // namespace

Registry Registry::Default() {
  Registry r;
  for (auto make : kBuiltins) r.Add(make());
  return r;
}

void Registry::Add(std::unique_ptr<Tool> tool) {
  if (!tool) return;
  std::string name = tool->Name();
  auto it = tools_.find(name);
  if (it != tools_.end()) {
    // A replacement keeps the name's original place in order_, so a tool added under a built-in's
    // name is offered where the built-in was.
    it->second = std::move(tool);
    return;
  }
  order_.push_back(name);
  tools_.emplace(std::move(name), std::move(tool));
}

Tool* Registry::Get(std::string_view name) const {
  auto it = tools_.find(name);
  // Hidden tools come back as nullptr here even though Has still reports them.
  if (it == tools_.end() || Hidden(name)) return nullptr;
  return it->second.get();
}

bool Registry::Has(std::string_view name) const { return tools_.find(name) != tools_.end(); }

void Registry::Remove(std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    auto it = tools_.find(name);
    if (it == tools_.end()) continue;
    tools_.erase(it);
    // std::erase removes every equal entry from order_; Add never puts in more than one.
    std::erase(order_, name);
  }
}

void Registry::SetHidden(std::string_view name, bool hidden) {
  auto it = hidden_.find(name);
  if (it == hidden_.end()) {
    // Hidden marks are kept across Remove and Add of the same name.
    hidden_.emplace(std::string(name), hidden);
  } else {
    it->second = hidden;
  }
}

bool Registry::Hidden(std::string_view name) const {
  auto it = hidden_.find(name);
  return it != hidden_.end() && it->second;
}

std::vector<wire::ToolDef> Registry::Defs() const {
  std::vector<wire::ToolDef> defs;
  defs.reserve(order_.size());
  for (const std::string& name : order_) {
    // find never fails here, because Add and Remove update order_ and tools_ together, so both
    // always hold the same names.
    if (!Hidden(name)) defs.push_back(tools_.find(name)->second->Def());
  }
  return defs;
}

}  // namespace vrn::tools
