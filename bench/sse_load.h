// A lean load client for event streams, for the backend benchmarks.
//
// One thread drives every connection through epoll: raw sockets, the
// request sent as prepared bytes, the chunked body decoded in place without
// copying and without parsing its events. Measuring hundreds of streams on a
// two-core machine must not cost the client more than the server it
// measures, so it never parses JSON nor keeps what it reads (only the last
// bytes, to see that a stream ended with its end marker).
//
// Thread-safety: RunSseLoad() is self-contained; call it from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vrn::bench {

// One request of a load run.
struct SseRequest {
  int port = 0;          // on 127.0.0.1
  std::string raw;       // the whole HTTP/1.1 request, with "Connection: close"
  double start_at = 0;   // seconds after the run starts
};

struct SseStream {
  bool ok = false;          // status 200 and the body ended with "data: [DONE]\n\n"
  int status = 0;
  std::size_t bytes = 0;    // body bytes (after chunk decoding)
  double first_byte = -1;   // seconds from the request's start to its first body byte
  double total = 0;         // seconds from the request's start to its end
  std::string error;        // why it is not ok, when it is not
};

struct SseRun {
  std::vector<SseStream> streams;  // in the order of the requests
  double wall = 0;                 // first start to last end, seconds
  int peak = 0;                    // most streams between first byte and end at once
};

// Runs `requests`, each at its start time, to their ends or until
// `limit_seconds` have passed (what is still open then fails).
SseRun RunSseLoad(const std::vector<SseRequest>& requests, double limit_seconds = 300);

// A POST of `body` (JSON) to `path` with the given extra header lines
// ("Name: value\r\n" each), ready for SseRequest::raw.
std::string PostRequest(const std::string& path, const std::string& body, const std::string& headers = "");

// The q-quantile (0..1) of `values` (sorted in place); 0 when empty.
double Quantile(std::vector<double>& values, double q);

// User + system CPU seconds process `pid` has used so far; 0 when unknown.
// On a machine shared with other work, throughput per CPU second of the
// server is the figure that does not depend on what else runs.
double CpuSeconds(int pid);

}  // namespace vrn::bench
