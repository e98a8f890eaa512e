// Settings of one run: defaults, the user's config.yaml, VRN_ environment
// variables (highest first: environment, file, defaults), and the rules saved
// in permissions.yaml.
//
// Loading never fails: a missing or broken config.yaml leaves the defaults;
// a broken permissions.yaml is reported through PermissionsFileError.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace vrn::config {

// The addresses on which `vrn-backend serve` listens by default.
inline constexpr std::string_view kDefaultBaseURL = "http://127.0.0.1:7433";
inline constexpr std::string_view kDefaultWebBase = "http://127.0.0.1:7434";
inline constexpr std::string_view kDefaultModel = "deepseek-chat";

// One configured MCP server (a record of `mcp_servers` in config.yaml).
struct MCPServer {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::string url;
  std::map<std::string, std::string> headers;
  int timeout_sec = 0;
  bool disabled = false;

  bool operator==(const MCPServer&) const = default;
};

struct Config {
  std::string base_url;  // no trailing "/"
  std::string web_base;  // no trailing "/"
  std::string model;
  std::string locale;          // "ru" or "en"
  std::string permission_mode;  // as found, unparsed; empty when unset
  std::vector<std::string> permission_allow;
  std::vector<std::string> permission_ask;
  std::vector<std::string> permission_deny;
  std::vector<std::string> permission_file_allow;
  std::vector<std::string> permission_file_ask;
  std::vector<std::string> permission_file_deny;
  std::vector<MCPServer> mcp_servers;
  std::string permissions_file_error;  // empty unless permissions.yaml exists and failed to read
};

// Looks up an environment variable; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

// The process environment.
EnvLookup ProcessEnv();

// Loads the settings; never fails.
Config Load();
Config Load(const EnvLookup& env);

// "$XDG_CONFIG_HOME/vrn" (XDG_CONFIG_HOME must be absolute), else
// "$HOME/.config/vrn"; an error when neither can be determined.
Result<std::string> ConfigDir();
Result<std::string> ConfigDir(const EnvLookup& env);

// The rules of a permissions.yaml file, as written.
struct RuleFile {
  std::vector<std::string> allow, ask, deny;
};

// permissions.yaml at `path`: nullopt when it does not exist, an error
// naming the file (and the line, for a syntax or shape error) when it exists
// but cannot be read or is not a valid rule file.
Result<std::optional<RuleFile>> ReadRuleFile(const std::string& path);

// Trimmed and lower-cased; "en" for anything beginning with "en", else "ru".
std::string NormLocale(std::string_view text);

// `base` followed by each entry of `extra` not already present, comparing
// entries with surrounding white space trimmed; entries keep their text.
std::vector<std::string> AppendNew(const std::vector<std::string>& base,
                                   const std::vector<std::string>& extra);

}  // namespace vrn::config
