// Helpers for the backend's tests: a service on a free loopback port, an
// HTTP client for it, and the parsed form of a streamed answer.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "demo_model.h"
#include "wire/stream.h"
#include "service.h"

namespace vrn::backend::testing {

using json = nlohmann::json;

// What a streamed answer said, as the client's own parser reads it.
struct Parsed {
  bool ok = false;  // the parser accepted the stream
  std::string error;
  std::string text;
  std::string reasoning;
  std::vector<wire::ToolCall> calls;
  std::optional<wire::Usage> usage;
  std::optional<wire::APIError> stream_error;
  std::string finish;
  bool done = false;
};

// Runs the client's SSE parser, with strict passed through, and folds its events into one Parsed.
// Text and reasoning concatenate across events, while tool calls, usage, stream error and finish
// keep only the last such event's value. ok is false and error holds the parser's message when
// ParseSSE fails.
inline Parsed parse_stream(std::string_view body, bool strict = false) {
  std::vector<wire::Event> events;
  wire::ParseOptions opts;
  opts.strict = strict;
  auto r = wire::ParseSSE(body, opts, events);
  Parsed p;
  p.ok = r.has_value();
  if (!r) p.error = r.error().Message();
  for (auto& ev : events) {
    switch (ev.type) {
      case wire::kEventText: p.text += ev.content; break;
      case wire::kEventReasoning: p.reasoning += ev.content; break;
      case wire::kEventToolCalls: p.calls = ev.tool_calls; break;
      case wire::kEventUsage: p.usage = ev.usage; break;
      case wire::kEventError: p.stream_error = ev.err; break;
      case wire::kEventFinish: p.finish = ev.finish; break;
      case wire::kEventDone: p.done = true; break;
    }
  }
  return p;
}

// Builds a request for model "demo" with one user message. An empty key leaves idempotency_key
// out, and each tool name becomes a function with an empty description and bare object parameters.
inline json chat_body(const std::string& prompt, const std::string& key, bool stream = true,
                      std::vector<std::string> tools = {}) {
  json b = {{"model", "demo"},
            {"messages", json::array({{{"role", "user"}, {"content", prompt}}})},
            {"stream", stream}};
  if (!key.empty()) b["idempotency_key"] = key;
  if (!tools.empty()) {
    json t = json::array();
    for (const auto& name : tools) {
      t.push_back({{"type", "function"},
                   {"function", {{"name", name}, {"description", ""}, {"parameters", {{"type", "object"}}}}}});
    }
    b["tools"] = t;
  }
  return b;
}

// A running service with one API key, on free loopback ports.
class ServiceFixture : public ::testing::Test {
 protected:
  void SetUp() override { start(); }
  // Checks svc because start() can fail its assertions before svc is assigned, leaving it null.
  void TearDown() override {
    if (svc) svc->Stop();
  }

  // Port 0 lets each listener take a free port. Without a model, a DemoModel with zero delay is
  // used. The ASSERTs here only return from this helper, so the calling test keeps running after a
  // failed start.
  void start(std::shared_ptr<Model> model = nullptr, bool faults = true, const std::string& db_path = ":memory:") {
    ServiceOptions o;
    o.api_port = 0;
    o.web_port = 0;
    o.db_path = db_path;
    o.faults = faults;
    o.threads = 64;
    o.model = model ? model : std::make_shared<DemoModel>(DemoOptions{std::chrono::milliseconds(0)});
    auto s = Service::Start(std::move(o));
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    svc = std::move(*s);
    // Every request helper below sends this key as a bearer token.
    auto k = svc->Store().CreateKey("test");
    ASSERT_TRUE(k.has_value());
    key = *k;
  }

  // Each call makes a fresh client against the service's API URL, with a 20 second read timeout
  // and a 5 second connect timeout.
  std::unique_ptr<httplib::Client> client() const {
    auto c = std::make_unique<httplib::Client>(svc->ApiUrl());
    c->set_read_timeout(20);
    c->set_connection_timeout(5);
    return c;
  }
  httplib::Headers auth() const { return {{"Authorization", "Bearer " + key}}; }

  httplib::Result post(const std::string& path, const json& body) const {
    return client()->Post(path, auth(), body.dump(), "application/json");
  }
  httplib::Result chat(const json& body) const { return post("/v1/chat/completions", body); }
  httplib::Result lookup(const std::string& idem) const {
    return post("/v1/inference/executions/lookup", {{"idempotency_key", idem}});
  }
  httplib::Result fetch(const std::string& id) const {
    return client()->Get("/v1/inference/executions/" + id, auth());
  }
  // Sends fault rules to /_faults without the auth header and fails the test unless the answer is
  // 200.
  void faults(const json& rules) const {
    auto r = client()->Post("/_faults", rules.dump(), "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
  }
  // Gives a null json when the request itself fails; a body that is not JSON makes json::parse
  // throw.
  json counters() const {
    auto r = client()->Get("/_faults");
    return r ? json::parse(r->body)["counters"] : json();
  }

  std::unique_ptr<Service> svc;
  std::string key;
};

}  // namespace vrn::backend::testing
