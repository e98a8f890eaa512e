// The tools of one session, in the order they are offered to the model.
//
// The registry owns its tools. A name may be marked hidden: its tool stays
// present (Has) but is neither offered to the model (Defs) nor callable
// (Get), which is how plan mode shows exit_plan and /review hides the
// editing tools for one turn. Nothing here fails: adding, removing and
// hiding always succeed and a lookup of an absent name finds nothing.
//
// Thread-safety: none. A registry belongs to one session's turn loop and to
// the session driver between turns.
#pragma once

#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "wire/chat.h"
#include "tools/tool.h"

namespace vrn::tools {

class Registry {
 public:
  // An empty registry.
  Registry() = default;
  Registry(Registry&&) = default;
  Registry& operator=(Registry&&) = default;

  // A new registry holding the built-in tools in their fixed order (bash,
  // read, write, edit, glob, grep, ls, web_search, web_fetch, as far as they
  // are built). Nothing is hidden. The plan tool is not among them: the
  // session adds it with its approval function.
  static Registry Default();

  // Sets the entry for `tool`'s name. A new name goes to the end of the
  // order; a present one is replaced in place, keeping its position (the
  // replaced tool is destroyed). A null tool is ignored.
  void Add(std::unique_ptr<Tool> tool);

  // The tool of that name, or nullptr when absent or hidden. The pointer is
  // valid until the name is removed or replaced, or the registry destroyed.
  Tool* Get(std::string_view name) const;

  // Whether a tool of that name is present, hidden or not.
  bool Has(std::string_view name) const;

  // Removes each present name from the table and the order; absent names
  // are ignored.
  void Remove(std::initializer_list<std::string_view> names);

  // Records the hidden mark for `name`, which need not be present.
  void SetHidden(std::string_view name, bool hidden);

  // The definitions of the tools in order, hidden names left out. Asked for
  // every model request, so hiding takes effect on the next request.
  std::vector<wire::ToolDef> Defs() const;

  // The names in order, hidden ones included.
  const std::vector<std::string>& Names() const { return order_; }

 private:
  bool Hidden(std::string_view name) const;

  std::map<std::string, std::unique_ptr<Tool>, std::less<>> tools_;
  std::vector<std::string> order_;  // each name of tools_ once
  std::map<std::string, bool, std::less<>> hidden_;
};

}  // namespace vrn::tools
