// The vrn backend service: the API listener (chat on both channels,
// executions, the sign-in endpoints, models, fault control) and the web
// listener (the guard key; the sign-in pages).
//
// Chat requests are executions: each is recorded under its owner and
// idempotency key before the model is called, its streamed answer (the
// event-stream text exactly as sent) or its JSON answer is stored when it
// ends, and a repeat of the same request is answered from storage instead of
// calling the model again. The answer goes on being produced and stored when
// the client goes away mid-stream, so a lookup finds it completed.
//
// Routes are grouped by channel: the balance channel authenticates a Bearer
// API key; the subscription channel a DPoP-bound access token of a device
// sign-in with its request proof (sign_in_api.h), with the same chat and
// execution handlers under its prefix.
//
// Thread-safety: start() once; stop() from any thread (also from a signal
// relay); the accessors from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "faults.h"
#include "listener.h"
#include "model.h"
#include "platform/error.h"
#include "sign_in_desk.h"
#include "store.h"

namespace vrn::backend {

class SignInStore;

struct ServiceOptions {
  std::string api_host = "127.0.0.1";
  int api_port = 7433;  // 0 picks a free port
  std::string web_host = "127.0.0.1";
  int web_port = 7434;
  std::string db_path;           // ":memory:" for a private in-memory database
  std::shared_ptr<Model> model;  // required
  bool faults = false;           // enable fault mode and its /_faults routes
  // The origins clients and browsers see when a TLS-terminating proxy or a
  // load balancer stands in front ("https://api.example.com", no path);
  // empty: "http://" and the Host header of each request. DPoP proofs name
  // the API origin in their htu; the pages check Origin against the web
  // origin and mark their cookie Secure under https.
  std::string public_api_url;
  std::string public_web_url;
  std::size_t threads = 512;     // connection threads per API listener
  std::int64_t retention_days = 30;  // finished executions older than this are deleted
  // How long a running execution stays this instance's without a renewal;
  // renewed every third of it. A dead instance's executions fail after it.
  std::chrono::milliseconds lease = kDefaultLease;
  ReadLimits read_limits;            // of every listener: slow clients
  // Called, on a listener's thread, when a listener stops serving by itself
  // (not through stop()); the service is then useless and failed() is true.
  std::function<void()> on_failure;
};

class Service {
 public:
  // Opens the database, binds both listeners and starts serving.
  static Result<std::unique_ptr<Service>> Start(ServiceOptions opts);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // "http://HOST:PORT" with the bound port.
  std::string ApiUrl() const;
  std::string WebUrl() const;

  // Ends open streams (their executions are recorded as failed), stops both
  // listeners and waits for their threads. Idempotent.
  void Stop();

  // True once a listener stopped serving by itself.
  bool Failed() const;

  vrn::backend::Store& Store();
  // The fault table; nullptr unless fault mode is on.
  vrn::backend::Faults* Faults();
  // What the sign-in web pages use: accounts, pending device sign-ins, usage.
  SignInDesk& Desk();
  // The sign-in service's state (accounts, device sign-ins, sessions).
  SignInStore& SignIn();

  class Impl;

 private:
  explicit Service(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vrn::backend
