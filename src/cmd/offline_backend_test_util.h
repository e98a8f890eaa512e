// A backend for the command tests that never answers: every call fails
// with "offline". The tests it serves exercise what happens before a
// request (slash commands, history repair), not the model.
#pragma once

#include <memory>
#include <string_view>

#include "agent/loop.h"

namespace vrn::cmd {

class NoBackend : public agent::Backend {
 public:
  Result<std::unique_ptr<agent::EventSource>> Stream(const Context&, wire::ChatRequest&) override {
    return Fail("offline");
  }
  Result<wire::Execution> Lookup(const Context&, std::string_view) override { return Fail("offline"); }
  Result<wire::Execution> Fetch(const Context&, std::string_view) override { return Fail("offline"); }
  bool Subscription() const override { return false; }
};

}  // namespace vrn::cmd
