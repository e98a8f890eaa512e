// The lease keeper of one serving instance: from one background thread it
// renews, every third of a lease, the leases of every execution still
// pending under the instance (one statement for all of them, never a write
// per streamed piece), then fails the executions of any other instance
// whose lease has passed (Store::FailAbandoned).
//
// A renewal that fails (the database is down, locked or read-only) stalls
// nothing but this thread: streams write nothing to the database until they
// end. Once renewals have failed for longer than a lease, other instances
// may take this instance's running executions for abandoned; that is
// reported, once, and again when renewals work again. A run that has lost
// its execution that way does not overwrite it when it ends (Outcome::attempt).
//
// Thread-safety: construct and destroy from one thread; the keeper thread
// only calls the Store, whose members are thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "platform/context.h"
#include "store.h"

namespace vrn::backend {

class LeaseKeeper {
 public:
  // Receives the keeper's reports, one line each without the newline.
  using Report = std::function<void(const std::string&)>;

  // Starts the thread; it ends when `parent` is cancelled or the keeper is
  // destroyed. An empty `report` writes to standard error.
  LeaseKeeper(Store& store, std::string instance, std::chrono::milliseconds lease, const ContextPtr& parent,
              Report report = {});
  // Stops the thread and waits for it (at most one store call).
  ~LeaseKeeper();
  LeaseKeeper(const LeaseKeeper&) = delete;
  LeaseKeeper& operator=(const LeaseKeeper&) = delete;

 private:
  void Loop();

  Store& store_;
  const std::string instance_;
  const std::chrono::milliseconds lease_;
  Report report_;
  ContextPtr ctx_;      // before thread_: outlives it
  std::jthread thread_;
};

}  // namespace vrn::backend
