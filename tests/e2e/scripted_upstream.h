// A model server for the end-to-end tests: an OpenAI-compatible upstream
// that vrn-backend forwards to (`--model upstream:URL`). It records what the
// model was sent and, like real model servers, refuses a conversation that
// holds a tool call without its result.
#pragma once

#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "loopback_server.h"

namespace vrn::e2e {

namespace scripted_upstream_detail {
using json = nlohmann::json;

// The first tool call that has no result among the tool messages right
// after its assistant message; empty when every call is answered.
inline std::string Unanswered(const json& messages) {
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const json& m = messages[i];
    if (m.value("role", "") != "assistant" || !m.contains("tool_calls")) continue;
    std::set<std::string> answered;
    for (std::size_t k = i + 1; k < messages.size() && messages[k].value("role", "") == "tool"; ++k) {
      answered.insert(messages[k].value("tool_call_id", ""));
    }
    for (const json& call : m["tool_calls"]) {
      if (!answered.count(call.value("id", ""))) return call.value("id", "?");
    }
  }
  return "";
}

// "run <command>" from the user is answered with a bash call of the
// command; anything else with "ok".
class ScriptedUpstream {
 public:
  ScriptedUpstream()
      : server_([](test_support::Conn& conn, const test_support::Received& req, int index) {
          json body = json::parse(req.body, nullptr, false);
          const json messages = body.is_object() ? body.value("messages", json::array()) : json::array();
          if (const std::string id = Unanswered(messages); !id.empty()) {
            conn.Respond(400, json{{"error", {{"message", "tool call " + id + " has no result"}}}}.dump(),
                         "Content-Type: application/json\r\n");
            return;
          }
          const json& last = messages.empty() ? json::object() : messages.back();
          const std::string text = last.value("content", "");
          conn.StartStream();
          if (last.value("role", "") == "user" && text.starts_with("run ")) {
            json call = {{"index", 0},
                         {"id", "call_" + std::to_string(index)},
                         {"type", "function"},
                         {"function", {{"name", "bash"}, {"arguments", json{{"command", text.substr(4)}}.dump()}}}};
            conn.Send("data: " +
                      json{{"choices", {{{"index", 0}, {"delta", {{"role", "assistant"}, {"tool_calls", {call}}}}}}}}
                          .dump() +
                      "\n\n");
            conn.Send("data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"tool_calls\"}]}\n\n");
          } else {
            conn.Send("data: {\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\",\"content\":\"ok\"}}]}\n\n");
            conn.Send("data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n");
          }
          conn.Send("data: {\"choices\":[],\"usage\":{\"prompt_tokens\":5,\"completion_tokens\":1,"
                    "\"total_tokens\":6}}\n\n");
          conn.Send("data: [DONE]\n\n");
        }) {}
  std::string Model() const { return "upstream:" + server_.Url() + "/v1"; }
  // The messages of the newest request.
  json LastMessages() const {
    auto all = server_.Requests();
    if (all.empty()) return json::array();
    json body = json::parse(all.back().body, nullptr, false);
    return body.is_object() ? body.value("messages", json::array()) : json::array();
  }
  // The system message of the newest request; empty when there was none.
  std::string LastSystem() const {
    for (const auto& m : LastMessages()) {
      if (m.value("role", "") == "system") return m.value("content", "");
    }
    return "";
  }

 private:
  test_support::RequestServer server_;
};

}  // namespace scripted_upstream_detail

using scripted_upstream_detail::ScriptedUpstream;
using scripted_upstream_detail::Unanswered;

}  // namespace vrn::e2e
