// The API side of the sign-in service: the device sign-in and token
// endpoints, the session and revocation calls, account usage, the guard
// key, and the authenticator of the subscription channel.
//
// Every call but the guard key is DPoP-bound (dpop_verify.h): the proof is
// checked against the request's method and its URL as the client addressed
// it ("http://" + the Host header + the request target, normalised as DPoP
// does), and access tokens are only accepted with proofs of the key their
// session was signed in with. Requests of the subscription channel (chat,
// executions, usage) also carry a request proof (request_proof.h).
//
// Handlers return the JSON answer or an error carrying a wire::APIError;
// the service sends either. GuardKey's errors are plain texts, which the
// service sends as such (the client reports them as "guard: <text>").
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "dpop_verify.h"
#include "platform/error.h"
#include "sign_in_store.h"

namespace httplib {
struct Request;
}

namespace vrn::backend {

// The confirmation page, relative to the web origin.
inline constexpr std::string_view kVerificationPath = "/device";

class SignInApi {
 public:
  // `public_url`: the API origin clients address ("https://api.example.com")
  // when a proxy stands in front; empty: "http://" and the request's Host.
  explicit SignInApi(SignInStore& store, std::string public_url = {})
      : store_(store),
        public_url_(std::move(public_url)),
        replays_(200000, [&store](const std::string& id, std::int64_t until, std::int64_t now) {
          return store.UseProof(id, until, now);
        }) {}

  Result<nlohmann::ordered_json> Authorize(const httplib::Request& req);
  Result<nlohmann::ordered_json> Token(const httplib::Request& req);
  Result<nlohmann::ordered_json> Session(const httplib::Request& req);
  Result<nlohmann::ordered_json> Revoke(const httplib::Request& req);
  Result<nlohmann::ordered_json> Usage(const httplib::Request& req);
  Result<nlohmann::ordered_json> GuardKey(const httplib::Request& req);

  // The owner ("user:<id>") of a subscription-channel request: a valid
  // DPoP-bound access token of an account with the subscription, and a
  // valid request proof.
  Result<std::string> AuthenticateSubscription(const httplib::Request& req);

  SignInStore& Store() { return store_; }

 private:
  struct Access;
  Result<Access> CheckAccess(const httplib::Request& req);
  Result<void> CheckRequestProof(const httplib::Request& req, const std::string& family_id);

  Result<VerifiedDpop> CheckProof(const httplib::Request& req, std::optional<std::string_view> token);

  SignInStore& store_;
  std::string public_url_;
  ReplayCache replays_;
};

}  // namespace vrn::backend
