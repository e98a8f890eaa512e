/*
 * Runs the lease keeper loop on a thread started by the constructor. The thread wakes every third
 * of a lease and renews this instance's leases. When renewals have failed for longer than a lease
 * it reports this once, and reports again when a renewal succeeds. It then sweeps abandoned
 * executions. The destructor cancels the child context and joins the thread.
 */
#include "lease_keeper.h"

#include <algorithm>
#include <cstdio>

namespace vrn::backend {

LeaseKeeper::LeaseKeeper(Store& store, std::string instance, std::chrono::milliseconds lease,
                         const ContextPtr& parent, Report report)
    : store_(store),
      instance_(std::move(instance)),
      lease_(lease),
      report_(std::move(report)),
      ctx_(parent->Child()) {
  if (!report_) {
    report_ = [](const std::string& line) { std::fprintf(stderr, "vrn-backend: %s\n", line.c_str()); };
  }
  // Started last, so every member Loop reads is already set.
  thread_ = std::jthread([this] { Loop(); });
}

LeaseKeeper::~LeaseKeeper() {
  // Cancelling wakes the SleepFor in Loop, so the join waits at most for the store call in
  // progress.
  ctx_->Cancel();
  if (thread_.joinable()) thread_.join();
}

void LeaseKeeper::Loop() {
  using Clock = std::chrono::steady_clock;
  // For example, a 1000 ms lease gives a period of 333 ms. A lease under 3 ms would give zero, so
  // the period is floored at 1 ms.
  const auto period = std::max(lease_ / 3, std::chrono::milliseconds(1));
  auto last_renewed = Clock::now();
  bool lapsed = false;         // reported: renewals failed for longer than a lease
  bool sweep_failing = false;  // reported: the sweep fails
  auto seconds = [](Clock::duration d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
  };
  while (ctx_->SleepFor(period)) {
    auto renewed = store_.RenewLeases(instance_, lease_);
    const auto now = Clock::now();
    if (renewed) {
      if (lapsed) {
        report_("execution leases renewed again after " + seconds(now - last_renewed) + " s");
      }
      lapsed = false;
      last_renewed = now;
    } else if (!lapsed && now - last_renewed > lease_) {
      lapsed = true;
      report_("cannot renew execution leases for " + seconds(now - last_renewed) + " s (" +
              renewed.error().Message() +
              "): other instances may take this instance's running executions for abandoned and run their "
              "repeats again; outcomes of runs taken over are not recorded");
    }
    // A cancel that arrives during the renewal skips the sweep, so shutdown waits for no second
    // store call.
    if (ctx_->Cancelled()) break;
    // Its own executions are left out: this instance is alive, even when
    // it could not renew just now.
    auto swept = store_.FailAbandoned(instance_);
    // Reported only when the sweep goes from working to failing. A later success clears
    // `sweep_failing`, so the next failure is reported again.
    if (!swept && !sweep_failing) report_("cannot fail abandoned executions: " + swept.error().Message());
    sweep_failing = !swept;
  }
}

}  // namespace vrn::backend
