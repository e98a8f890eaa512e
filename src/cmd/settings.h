// The command-line settings of this process.
//
// The parser fills them before any action runs; the session driver and the
// commands read them. Only the main thread writes them.
#pragma once

#include <string>

namespace vrn::cmd {

struct Settings {
  std::string lang;    // --lang: locale override
  std::string model;   // --model: model override
  bool yes = false;    // --yes/-y: start the gate in bypass
  bool no_mcp = false;
  bool no_agents_md = false;  // also set by VRN_AGENTS_MD=off|0
  std::string mode;    // --mode: permission mode text
  bool continue_session = false;  // --continue/-c
  bool no_tools = false;
  bool plain = false;
  bool no_thinking = false;
  bool no_web = false;
  std::string tool;    // --tool of `permissions check`
  std::string key;     // --key of `login`
};

// The process-wide settings.
Settings& GlobalSettings();

// Set by /login so that the next session begins with the sign-in menu.
extern bool login_requested;

}  // namespace vrn::cmd
