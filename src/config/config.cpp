#include "config/config.h"

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <utility>

#include <yaml-cpp/yaml.h>

#include "platform/fs.h"
#include "platform/strings.h"

namespace vrn::config {
namespace {

// ---- Text helpers -----------------------------------------------------------

std::string StripTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// ---- YAML access ------------------------------------------------------------
//
// Nodes are only ever read through const references: yaml-cpp's non-const
// operator[] inserts missing keys.

// The value under `key` in the map `map`, keys compared without regard to
// ASCII case; a null node when `map` is not a map or has no such key (absent
// and null mean the same everywhere here). When several keys match, the last
// one wins, as a repeated key overrides an earlier one.
YAML::Node Lookup(const YAML::Node& map, std::string_view key) {
  // Kept in an optional because Node's assignment writes through to the
  // node it refers to instead of rebinding.
  std::optional<YAML::Node> found;
  if (!map.IsMap()) return YAML::Node();
  // Map entries are yielded by value (a key/value pair of nodes); binding the
  // entry itself keeps its members alive for the loop body.
  for (const auto& entry : map) {
    const YAML::Node& k = entry.first;
    if (k.IsScalar() && strings::AsciiLower(k.Scalar()) == key) found.emplace(entry.second);
  }
  return found ? *found : YAML::Node();
}

// A scalar as text; nullopt for null, sequences and maps.
std::optional<std::string> ScalarText(const YAML::Node& n) {
  if (!n.IsScalar()) return std::nullopt;
  return n.Scalar();
}

// ---- Lenient decoding of mcp_servers ----------------------------------------
//
// A value that cannot be converted leaves its field at its zero value; null
// counts as "not given". Nothing here reports a problem.

std::string LenientString(const YAML::Node& n) { return ScalarText(n).value_or(""); }

int LenientInt(const YAML::Node& n) {
  int v = 0;
  if (n.IsScalar() && YAML::convert<int>::decode(n, v)) return v;
  return 0;
}

bool LenientBool(const YAML::Node& n) {
  bool v = false;
  if (n.IsScalar() && YAML::convert<bool>::decode(n, v)) return v;
  return false;
}

// A list of scalars; a single scalar becomes a list of one; a null entry is
// the empty text. Any entry that is a list or a map empties the whole field,
// since dropping one argument would silently change the command.
std::vector<std::string> LenientList(const YAML::Node& n) {
  std::vector<std::string> out;
  if (n.IsScalar()) {
    out.push_back(n.Scalar());
    return out;
  }
  if (!n.IsSequence()) return out;
  for (const YAML::Node& item : n) {
    if (item.IsNull()) {
      out.emplace_back();
    } else if (item.IsScalar()) {
      out.push_back(item.Scalar());
    } else {
      return {};
    }
  }
  return out;
}

// A string-keyed table of scalars; null values are the empty text. Any key or
// value that is a list or a map empties the whole field.
std::map<std::string, std::string> LenientTable(const YAML::Node& n) {
  std::map<std::string, std::string> out;
  if (!n.IsMap()) return out;
  for (const auto& entry : n) {
    const YAML::Node& k = entry.first;
    const YAML::Node& v = entry.second;
    if (!k.IsScalar() || !(v.IsScalar() || v.IsNull())) return {};
    out[k.Scalar()] = v.IsNull() ? std::string() : v.Scalar();
  }
  return out;
}

MCPServer DecodeServer(const YAML::Node& rec) {
  MCPServer s;
  s.name = LenientString(Lookup(rec, "name"));
  s.command = LenientString(Lookup(rec, "command"));
  s.args = LenientList(Lookup(rec, "args"));
  s.env = LenientTable(Lookup(rec, "env"));
  s.url = LenientString(Lookup(rec, "url"));
  s.headers = LenientTable(Lookup(rec, "headers"));
  s.timeout_sec = LenientInt(Lookup(rec, "timeout_sec"));
  s.disabled = LenientBool(Lookup(rec, "disabled"));
  return s;
}

// Records that are not maps cannot describe a server and are skipped; a
// `mcp_servers` that is not a list gives no servers.
std::vector<MCPServer> DecodeServers(const YAML::Node& list) {
  std::vector<MCPServer> out;
  if (!list.IsSequence()) return out;
  for (const YAML::Node& rec : list) {
    if (rec.IsMap()) out.push_back(DecodeServer(rec));
  }
  return out;
}

// ---- config.yaml ------------------------------------------------------------

// The settings config.yaml gives. A scalar key is present only when the file
// sets it to a scalar; a null or a list/map there leaves the lower layer.
struct FileLayer {
  std::map<std::string, std::string, std::less<>> scalars;
  std::vector<std::string> allow, ask, deny;
  std::vector<MCPServer> servers;
};

constexpr std::string_view kScalarKeys[] = {"base_url", "web_base", "model", "locale",
                                            "permission_mode"};

// Rules under `permissions.<kind>`: the scalar entries of a list, as written.
// Entries of other types are dropped; a value that is not a list gives none.
std::vector<std::string> ConfigRules(const YAML::Node& perms, std::string_view kind) {
  std::vector<std::string> out;
  const YAML::Node list = Lookup(perms, kind);
  if (!list.IsSequence()) return out;
  for (const YAML::Node& item : list) {
    if (item.IsScalar()) out.push_back(item.Scalar());
  }
  return out;
}

FileLayer DecodeConfig(const YAML::Node& root) {
  FileLayer f;
  if (!root.IsMap()) return f;
  for (std::string_view key : kScalarKeys) {
    if (auto v = ScalarText(Lookup(root, key))) f.scalars.emplace(std::string(key), *v);
  }
  const YAML::Node perms = Lookup(root, "permissions");
  f.allow = ConfigRules(perms, "allow");
  f.ask = ConfigRules(perms, "ask");
  f.deny = ConfigRules(perms, "deny");
  f.servers = DecodeServers(Lookup(root, "mcp_servers"));
  return f;
}

// config.yaml in `dir`, or an empty layer when it is absent, unreadable or
// not YAML. Failures are deliberately silent: the defaults stand.
FileLayer ReadConfig(const std::string& dir) {
  auto text = fs::ReadFile(fs::Join(dir, "config.yaml"));
  if (!text) return {};
  try {
    return DecodeConfig(YAML::Load(*text));
  } catch (const std::exception&) {
    return {};
  }
}

// ---- permissions.yaml -------------------------------------------------------

std::string At(const std::string& path, const YAML::Node& n) {
  const YAML::Mark m = n.Mark();
  if (m.is_null()) return path + ": ";
  return path + ": line " + std::to_string(m.line + 1) + ", column " +
         std::to_string(m.column + 1) + ": ";
}

// The rules under `kind`: absent or null is no rules; otherwise a list whose
// entries are all non-null scalars.
Result<std::vector<std::string>> FileRules(const std::string& path, const YAML::Node& root,
                                            std::string_view kind) {
  std::vector<std::string> out;
  const YAML::Node list = Lookup(root, kind);
  if (list.IsNull()) return out;
  if (!list.IsSequence()) {
    return Fail(At(path, list) + std::string(kind) + " must be a list of strings");
  }
  for (const YAML::Node& item : list) {
    if (!item.IsScalar()) {
      return Fail(At(path, item) + std::string(kind) + " must be a list of strings");
    }
    out.push_back(item.Scalar());
  }
  return out;
}

Result<RuleFile> DecodeRuleFile(const std::string& path, const YAML::Node& root) {
  RuleFile f;
  if (root.IsNull()) return f;  // empty file, or comments only
  if (!root.IsMap()) {
    return Fail(At(path, root) + "expected a map with the keys allow, ask and deny");
  }
  auto allow = FileRules(path, root, "allow");
  if (!allow) return Fail(allow.error());
  auto ask = FileRules(path, root, "ask");
  if (!ask) return Fail(ask.error());
  auto deny = FileRules(path, root, "deny");
  if (!deny) return Fail(deny.error());
  f.allow = std::move(*allow);
  f.ask = std::move(*ask);
  f.deny = std::move(*deny);
  return f;
}

}  // namespace

Result<std::optional<RuleFile>> ReadRuleFile(const std::string& path) {
  auto text = fs::ReadFile(path);
  if (!text) {
    const SystemError* se = As<SystemError>(text.error());
    if (se && (se->code == ENOENT || se->code == ENOTDIR)) return std::optional<RuleFile>();
    return Fail(text.error());
  }
  try {
    auto f = DecodeRuleFile(path, YAML::Load(*text));
    if (!f) return Fail(f.error());
    return std::optional<RuleFile>(std::move(*f));
  } catch (const std::exception& e) {
    return Fail(path + ": " + e.what());
  }
}

namespace {

// ---- Layers -----------------------------------------------------------------

// The environment variable of `key` when set and non-empty, else the file's
// value, else `fallback`.
std::string Layered(std::string_view key, const FileLayer& file, const EnvLookup& env,
                    std::string_view fallback) {
  if (auto v = env("VRN_" + strings::AsciiUpper(key)); v && !v->empty()) return *v;
  if (auto it = file.scalars.find(key); it != file.scalars.end()) return it->second;
  return std::string(fallback);
}

}  // namespace

EnvLookup ProcessEnv() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

Result<std::string> ConfigDir() { return ConfigDir(ProcessEnv()); }

Result<std::string> ConfigDir(const EnvLookup& env) {
  // A relative XDG_CONFIG_HOME is invalid by the XDG base-directory rules and
  // is ignored, as those rules ask; the home directory is used instead.
  if (auto xdg = env("XDG_CONFIG_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
    return fs::Join(*xdg, "vrn");
  }
  if (auto home = env("HOME"); home && !home->empty()) {
    return fs::Join(fs::Join(*home, ".config"), "vrn");
  }
  return Fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
}

Config Load() { return Load(ProcessEnv()); }

Config Load(const EnvLookup& env) {
  const auto dir = ConfigDir(env);
  const FileLayer file = dir ? ReadConfig(*dir) : FileLayer{};

  Config cfg;
  cfg.base_url = StripTrailingSlashes(Layered("base_url", file, env, kDefaultBaseURL));
  cfg.web_base = StripTrailingSlashes(Layered("web_base", file, env, kDefaultWebBase));
  cfg.model = Layered("model", file, env, kDefaultModel);
  cfg.locale = NormLocale(Layered("locale", file, env, "ru"));

  if (auto mode = env("VRN_MODE"); mode && !strings::TrimSpace(*mode).empty()) {
    cfg.permission_mode = *mode;
  } else if (auto pm = Layered("permission_mode", file, env, ""); !strings::TrimSpace(pm).empty()) {
    cfg.permission_mode = pm;
  }

  cfg.permission_allow = file.allow;
  cfg.permission_ask = file.ask;
  cfg.permission_deny = file.deny;
  cfg.mcp_servers = file.servers;

  if (dir) {
    auto rules = ReadRuleFile(fs::Join(*dir, "permissions.yaml"));
    if (!rules) {
      cfg.permissions_file_error = rules.error().Message();
    } else if (*rules) {
      cfg.permission_file_allow = std::move((*rules)->allow);
      cfg.permission_file_ask = std::move((*rules)->ask);
      cfg.permission_file_deny = std::move((*rules)->deny);
      cfg.permission_allow = AppendNew(cfg.permission_allow, cfg.permission_file_allow);
      cfg.permission_ask = AppendNew(cfg.permission_ask, cfg.permission_file_ask);
      cfg.permission_deny = AppendNew(cfg.permission_deny, cfg.permission_file_deny);
    }
  }
  return cfg;
}

std::string NormLocale(std::string_view text) {
  return strings::AsciiLower(strings::TrimSpace(text)).starts_with("en") ? "en" : "ru";
}

std::vector<std::string> AppendNew(const std::vector<std::string>& base,
                                   const std::vector<std::string>& extra) {
  std::vector<std::string> out = base;
  for (const std::string& e : extra) {
    const std::string_view key = strings::TrimSpace(e);
    bool seen = false;
    for (const std::string& have : out) {
      if (strings::TrimSpace(have) == key) {
        seen = true;
        break;
      }
    }
    if (!seen) out.push_back(e);
  }
  return out;
}

}  // namespace vrn::config
