// The runner's Backend over the real backend client, on one channel.
//
// The client is not owned and must outlive this object. Used from the
// runner's thread; each stream's reader runs on the thread the client gives it.
#pragma once

#include "agent/loop.h"
#include "client/client.h"

namespace vrn::agent {

class ClientBackend : public Backend {
 public:
  ClientBackend(client::Client& client, client::Channel channel) : client_(client), channel_(channel) {}

  Result<std::unique_ptr<EventSource>> Stream(const Context& ctx, wire::ChatRequest& req) override;
  Result<wire::Execution> Lookup(const Context& ctx, std::string_view idempotency_key) override;
  Result<wire::Execution> Fetch(const Context& ctx, std::string_view execution_id) override;
  bool Subscription() const override { return channel_ == client::kChannelSubscription; }

 private:
  client::Client& client_;
  client::Channel channel_;
};

}  // namespace vrn::agent
