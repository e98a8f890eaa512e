/*
 * Adapts the client to the runner's Backend interface and sends every call on the one channel
 * given at construction. Stream wraps a successful client stream in ChatEvents, whose Next pops
 * from that stream's event queue.
 */
#include "agent/client_backend.h"

namespace vrn::agent {
namespace {

// The events of a client stream; destroying it stops the stream's reader.
class ChatEvents : public EventSource {
 public:
  explicit ChatEvents(std::unique_ptr<client::ChatStream> stream) : stream_(std::move(stream)) {}
  std::optional<wire::Event> Next(const Context& ctx) override { return stream_->Events().Pop(ctx); }

 private:
  std::unique_ptr<client::ChatStream> stream_;
};

}  // namespace

Result<std::unique_ptr<EventSource>> ClientBackend::Stream(const Context& ctx, wire::ChatRequest& req) {
  auto stream = client_.Stream(ctx, channel_, req);
  // A client error is forwarded as it is, so an APIError payload reaches the runner intact.
  if (!stream) return tl::unexpected(stream.error());
  return std::make_unique<ChatEvents>(std::move(*stream));
}

Result<wire::Execution> ClientBackend::Lookup(const Context& ctx, std::string_view idempotency_key) {
  return client_.Lookup(ctx, channel_, idempotency_key);
}

Result<wire::Execution> ClientBackend::Fetch(const Context& ctx, std::string_view execution_id) {
  return client_.GetExecution(ctx, channel_, execution_id);
}

}  // namespace vrn::agent
