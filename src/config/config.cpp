#include "config/config.h"

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <utility>

#include <yaml-cpp/yaml.h>

#include "platform/fs.h"

namespace vrn::config {
namespace {

// ---- Text helpers -----------------------------------------------------------

bool ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// UTF-8 encodings of the non-ASCII white-space code points (NEL, NBSP, the
// Unicode space separators, line and paragraph separators). Rules and locale
// values are typed by people, and a pasted no-break space should not make two
// otherwise equal rules differ.
constexpr std::string_view kUnicodeSpaces[] = {
    "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005",
    "\u2006", "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F",
    "\u3000",
};

std::string_view trim(std::string_view s) {
  for (bool changed = true; changed && !s.empty();) {
    changed = false;
    if (ascii_space(s.front())) {
      s.remove_prefix(1);
      changed = true;
      continue;
    }
    for (std::string_view sp : kUnicodeSpaces) {
      if (s.starts_with(sp)) {
        s.remove_prefix(sp.size());
        changed = true;
        break;
      }
    }
  }
  for (bool changed = true; changed && !s.empty();) {
    changed = false;
    if (ascii_space(s.back())) {
      s.remove_suffix(1);
      changed = true;
      continue;
    }
    for (std::string_view sp : kUnicodeSpaces) {
      if (s.ends_with(sp)) {
        s.remove_suffix(sp.size());
        changed = true;
        break;
      }
    }
  }
  return s;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string strip_trailing_slashes(std::string s) {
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
YAML::Node lookup(const YAML::Node& map, std::string_view key) {
  // Kept in an optional because Node's assignment writes through to the
  // node it refers to instead of rebinding.
  std::optional<YAML::Node> found;
  if (!map.IsMap()) return YAML::Node();
  // Map entries are yielded by value (a key/value pair of nodes); binding the
  // entry itself keeps its members alive for the loop body.
  for (const auto& entry : map) {
    const YAML::Node& k = entry.first;
    if (k.IsScalar() && ascii_lower(k.Scalar()) == key) found.emplace(entry.second);
  }
  return found ? *found : YAML::Node();
}

// A scalar as text; nullopt for null, sequences and maps.
std::optional<std::string> scalar_text(const YAML::Node& n) {
  if (!n.IsScalar()) return std::nullopt;
  return n.Scalar();
}

// ---- Lenient decoding of mcp_servers ----------------------------------------
//
// A value that cannot be converted leaves its field at its zero value; null
// counts as "not given". Nothing here reports a problem.

std::string lenient_string(const YAML::Node& n) { return scalar_text(n).value_or(""); }

int lenient_int(const YAML::Node& n) {
  int v = 0;
  if (n.IsScalar() && YAML::convert<int>::decode(n, v)) return v;
  return 0;
}

bool lenient_bool(const YAML::Node& n) {
  bool v = false;
  if (n.IsScalar() && YAML::convert<bool>::decode(n, v)) return v;
  return false;
}

// A list of scalars; a single scalar becomes a list of one; a null entry is
// the empty text. Any entry that is a list or a map empties the whole field,
// since dropping one argument would silently change the command.
std::vector<std::string> lenient_list(const YAML::Node& n) {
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
std::map<std::string, std::string> lenient_table(const YAML::Node& n) {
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

MCPServer decode_server(const YAML::Node& rec) {
  MCPServer s;
  s.Name = lenient_string(lookup(rec, "name"));
  s.Command = lenient_string(lookup(rec, "command"));
  s.Args = lenient_list(lookup(rec, "args"));
  s.Env = lenient_table(lookup(rec, "env"));
  s.URL = lenient_string(lookup(rec, "url"));
  s.Headers = lenient_table(lookup(rec, "headers"));
  s.TimeoutSec = lenient_int(lookup(rec, "timeout_sec"));
  s.Disabled = lenient_bool(lookup(rec, "disabled"));
  return s;
}

// Records that are not maps cannot describe a server and are skipped; a
// `mcp_servers` that is not a list gives no servers.
std::vector<MCPServer> decode_servers(const YAML::Node& list) {
  std::vector<MCPServer> out;
  if (!list.IsSequence()) return out;
  for (const YAML::Node& rec : list) {
    if (rec.IsMap()) out.push_back(decode_server(rec));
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
std::vector<std::string> config_rules(const YAML::Node& perms, std::string_view kind) {
  std::vector<std::string> out;
  const YAML::Node list = lookup(perms, kind);
  if (!list.IsSequence()) return out;
  for (const YAML::Node& item : list) {
    if (item.IsScalar()) out.push_back(item.Scalar());
  }
  return out;
}

FileLayer decode_config(const YAML::Node& root) {
  FileLayer f;
  if (!root.IsMap()) return f;
  for (std::string_view key : kScalarKeys) {
    if (auto v = scalar_text(lookup(root, key))) f.scalars.emplace(std::string(key), *v);
  }
  const YAML::Node perms = lookup(root, "permissions");
  f.allow = config_rules(perms, "allow");
  f.ask = config_rules(perms, "ask");
  f.deny = config_rules(perms, "deny");
  f.servers = decode_servers(lookup(root, "mcp_servers"));
  return f;
}

// config.yaml in `dir`, or an empty layer when it is absent, unreadable or
// not YAML. Failures are deliberately silent: the defaults stand.
FileLayer read_config(const std::string& dir) {
  auto text = fs::read_file(fs::join(dir, "config.yaml"));
  if (!text) return {};
  try {
    return decode_config(YAML::Load(*text));
  } catch (const std::exception&) {
    return {};
  }
}

// ---- permissions.yaml -------------------------------------------------------

struct RuleFile {
  std::vector<std::string> allow, ask, deny;
};

std::string at(const std::string& path, const YAML::Node& n) {
  const YAML::Mark m = n.Mark();
  if (m.is_null()) return path + ": ";
  return path + ": line " + std::to_string(m.line + 1) + ", column " +
         std::to_string(m.column + 1) + ": ";
}

// The rules under `kind`: absent or null is no rules; otherwise a list whose
// entries are all non-null scalars.
Result<std::vector<std::string>> file_rules(const std::string& path, const YAML::Node& root,
                                            std::string_view kind) {
  std::vector<std::string> out;
  const YAML::Node list = lookup(root, kind);
  if (list.IsNull()) return out;
  if (!list.IsSequence()) {
    return fail(at(path, list) + std::string(kind) + " must be a list of strings");
  }
  for (const YAML::Node& item : list) {
    if (!item.IsScalar()) {
      return fail(at(path, item) + std::string(kind) + " must be a list of strings");
    }
    out.push_back(item.Scalar());
  }
  return out;
}

Result<RuleFile> decode_rule_file(const std::string& path, const YAML::Node& root) {
  RuleFile f;
  if (root.IsNull()) return f;  // empty file, or comments only
  if (!root.IsMap()) {
    return fail(at(path, root) + "expected a map with the keys allow, ask and deny");
  }
  auto allow = file_rules(path, root, "allow");
  if (!allow) return fail(allow.error());
  auto ask = file_rules(path, root, "ask");
  if (!ask) return fail(ask.error());
  auto deny = file_rules(path, root, "deny");
  if (!deny) return fail(deny.error());
  f.allow = std::move(*allow);
  f.ask = std::move(*ask);
  f.deny = std::move(*deny);
  return f;
}

// permissions.yaml at `path`: nullopt when it does not exist, an error when
// it exists but cannot be read or is not a valid rule file.
Result<std::optional<RuleFile>> read_rule_file(const std::string& path) {
  auto text = fs::read_file(path);
  if (!text) {
    const SystemError* se = as<SystemError>(text.error());
    if (se && (se->code == ENOENT || se->code == ENOTDIR)) return std::optional<RuleFile>();
    return fail(text.error());
  }
  try {
    auto f = decode_rule_file(path, YAML::Load(*text));
    if (!f) return fail(f.error());
    return std::optional<RuleFile>(std::move(*f));
  } catch (const std::exception& e) {
    return fail(path + ": " + e.what());
  }
}

// ---- Layers -----------------------------------------------------------------

// The environment variable of `key` when set and non-empty, else the file's
// value, else `fallback`.
std::string layered(std::string_view key, const FileLayer& file, const EnvLookup& env,
                    std::string_view fallback) {
  if (auto v = env("VRN_" + ascii_upper(key)); v && !v->empty()) return *v;
  if (auto it = file.scalars.find(key); it != file.scalars.end()) return it->second;
  return std::string(fallback);
}

}  // namespace

EnvLookup process_env() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

Result<std::string> ConfigDir() { return ConfigDir(process_env()); }

Result<std::string> ConfigDir(const EnvLookup& env) {
  // A relative XDG_CONFIG_HOME is invalid by the XDG base-directory rules and
  // is ignored, as those rules ask; the home directory is used instead.
  if (auto xdg = env("XDG_CONFIG_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
    return fs::join(*xdg, "vrn");
  }
  if (auto home = env("HOME"); home && !home->empty()) {
    return fs::join(fs::join(*home, ".config"), "vrn");
  }
  return fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
}

Config Load() { return Load(process_env()); }

Config Load(const EnvLookup& env) {
  const auto dir = ConfigDir(env);
  const FileLayer file = dir ? read_config(*dir) : FileLayer{};

  Config cfg;
  cfg.BaseURL = strip_trailing_slashes(layered("base_url", file, env, kDefaultBaseURL));
  cfg.WebBase = strip_trailing_slashes(layered("web_base", file, env, kDefaultWebBase));
  cfg.Model = layered("model", file, env, kDefaultModel);
  cfg.Locale = NormLocale(layered("locale", file, env, "ru"));

  if (auto mode = env("VRN_MODE"); mode && !trim(*mode).empty()) {
    cfg.PermissionMode = *mode;
  } else if (auto pm = layered("permission_mode", file, env, ""); !trim(pm).empty()) {
    cfg.PermissionMode = pm;
  }

  cfg.PermissionAllow = file.allow;
  cfg.PermissionAsk = file.ask;
  cfg.PermissionDeny = file.deny;
  cfg.MCPServers = file.servers;

  if (dir) {
    auto rules = read_rule_file(fs::join(*dir, "permissions.yaml"));
    if (!rules) {
      cfg.PermissionsFileError = rules.error().message();
    } else if (*rules) {
      cfg.PermissionFileAllow = std::move((*rules)->allow);
      cfg.PermissionFileAsk = std::move((*rules)->ask);
      cfg.PermissionFileDeny = std::move((*rules)->deny);
      cfg.PermissionAllow = appendNew(cfg.PermissionAllow, cfg.PermissionFileAllow);
      cfg.PermissionAsk = appendNew(cfg.PermissionAsk, cfg.PermissionFileAsk);
      cfg.PermissionDeny = appendNew(cfg.PermissionDeny, cfg.PermissionFileDeny);
    }
  }
  return cfg;
}

std::string NormLocale(std::string_view text) {
  return ascii_lower(trim(text)).starts_with("en") ? "en" : "ru";
}

std::vector<std::string> appendNew(const std::vector<std::string>& base,
                                   const std::vector<std::string>& extra) {
  std::vector<std::string> out = base;
  for (const std::string& e : extra) {
    const std::string_view key = trim(e);
    bool seen = false;
    for (const std::string& have : out) {
      if (trim(have) == key) {
        seen = true;
        break;
      }
    }
    if (!seen) out.push_back(e);
  }
  return out;
}

}  // namespace vrn::config
