// The command line of vrn-backend.
//
//   vrn-backend serve [--addr HOST:PORT] [--web-addr HOST:PORT] [--db PATH]
//                     [--model demo|upstream:URL] [--upstream-key-env NAME]
//                     [--faults] [--pace-ms N] [--lease-seconds N]
//   vrn-backend keys create [--db PATH] [--name NAME]
//   vrn-backend keys list [--db PATH]
//   vrn-backend keys revoke KEY [--db PATH]
//   vrn-backend users add NAME [--subscription] [--db PATH]
//   vrn-backend users list [--db PATH]
//   vrn-backend users remove NAME [--db PATH]
//   vrn-backend help | --help | version | --version
//
// Flags take their value as the next argument or after "=".
#pragma once

#include <string>
#include <vector>

#include "platform/error.h"

namespace vrn::backend {

struct CliCommand {
  enum class Verb {
    kServe,
    kKeysCreate,
    kKeysList,
    kKeysRevoke,
    kUsersAdd,
    kUsersList,
    kUsersRemove,
    kHelp,
    kVersion
  } verb = Verb::kHelp;
  std::string addr = "127.0.0.1:7433";
  std::string web_addr = "127.0.0.1:7434";
  std::string db;  // empty: the default path
  std::string model = "demo";
  std::string upstream_key_env;
  // The origins clients and browsers use when a TLS-terminating proxy or a
  // load balancer stands in front ("https://api.example.com"); empty: the
  // listeners' own http origins.
  std::string public_url;
  std::string public_web_url;
  bool faults = false;
  int pace_ms = 10;
  int lease_seconds = 15;  // serve: see ServiceOptions::lease
  std::string name;  // keys create
  std::string key;   // keys revoke
  std::string user;  // users add, users remove
  bool subscription = false;  // users add
};

// Parses the arguments after the program name. Errors are usage errors.
Result<CliCommand> ParseCli(const std::vector<std::string>& args);

// The default database path: $XDG_DATA_HOME/vrn-backend/backend.db, or
// ~/.local/share/vrn-backend/backend.db.
Result<std::string> DefaultDbPath();

// The usage text.
extern const char* const kUsage;

// Runs the command line; returns the process exit status (0 success, 1
// failure, 2 usage error).
int RunCli(int argc, char** argv);

}  // namespace vrn::backend
