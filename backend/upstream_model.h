// An upstream OpenAI-compatible chat-completions server as the model.
//
// Each request is forwarded to URL + "/chat/completions" with the members
// such servers reject removed (idempotency_key), always streamed (a
// non-streamed request is assembled here), and usage asked for. The
// upstream stream passes through piece by piece as it arrives. Upstream
// failures become this service's codes with honest retry facts:
//
//   could not connect                  503 UPSTREAM_UNAVAILABLE  safe, not attempted
//   upstream 503                       503 UPSTREAM_UNAVAILABLE  safe, not attempted
//   upstream 429                       429 RATE_LIMITED          safe, not attempted
//   upstream 400, 422                  400 BAD_REQUEST           not safe, not attempted
//   upstream 404                       400 MODEL_NOT_FOUND       not safe, not attempted
//   upstream 401, 403                  500 UPSTREAM_AUTH_FAILED  not safe, not attempted
//   other statuses, broken streams,
//   time-outs after sending            500 UPSTREAM_ERROR        not safe, attempted
//
// The API key comes from the environment variable named on the command line
// and is sent only to the upstream, never logged.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "model.h"

namespace vrn::backend {

struct UpstreamOptions {
  // Base URL of the OpenAI-compatible API ("http://127.0.0.1:8080/v1"); a
  // trailing "/chat/completions" is accepted and removed.
  std::string url;
  std::string api_key;  // empty: no Authorization header
  std::chrono::seconds connect_timeout{10};
  // Longest silence of the upstream while it answers.
  std::chrono::seconds read_timeout{300};
};

// The threads that read upstream answers (upstream_model.cpp).
class UpstreamReaders;

class UpstreamModel : public Model {
 public:
  // Fails when the URL is not an http or https URL.
  static Result<std::unique_ptr<UpstreamModel>> Create(UpstreamOptions opts);

  Result<std::unique_ptr<Generation>> Start(const ContextPtr& ctx, const ChatCall& call) override;
  Result<std::vector<std::string>> List(const Context& ctx) override;
  bool Remote() const override { return true; }

 private:
  UpstreamOptions opts_;
  std::string origin_;  // scheme://host[:port]
  std::string prefix_;  // path before /chat/completions, without trailing "/"
  std::shared_ptr<UpstreamReaders> readers_;  // shared with the generations
};

}  // namespace vrn::backend
