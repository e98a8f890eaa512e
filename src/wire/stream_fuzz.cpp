// libFuzzer target for the stream parser (and the protocol's other readers
// of outside bytes). Built only with -DVRN_FUZZ=ON and clang:
//
//   CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DVRN_FUZZ=ON -DVRN_TESTS=OFF
//   ninja -C build-fuzz stream_fuzz && build-fuzz/bin/stream_fuzz -max_total_time=60
//
// Besides crashes it checks one property: feeding a stream in pieces gives
// exactly the events and the outcome of feeding it whole.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "wire/api_error.h"
#include "wire/chat.h"
#include "wire/stream.h"

namespace {

using namespace vrn::wire;

struct Outcome {
  std::vector<Event> events;
  bool ok = true;
  std::string err;
};

Outcome Run(std::string_view body, const ParseOptions& opts, std::uint8_t step_seed) {
  Outcome out;
  StreamParser parser(opts, [&](Event&& e) {
    out.events.push_back(std::move(e));
    return true;
  });
  std::size_t pos = 0;
  std::size_t step = step_seed == 0 ? body.size() + 1 : step_seed;
  while (pos < body.size()) {
    auto r = parser.Feed(body.substr(pos, step));
    pos += step;
    if (!r) {
      out.ok = false;
      out.err = r.error().Message();
      return out;
    }
    if (*r == StreamParser::Progress::kDone) return out;
    step = (step * 7 + 3) % 61 + 1;  // vary the piece sizes
  }
  if (auto r = parser.Finish(); !r) {
    out.ok = false;
    out.err = r.error().Message();
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  ParseOptions opts;
  opts.strict = (data[0] & 1) != 0;
  opts.retry_forbidden = (data[0] & 2) != 0;
  opts.request_id = "rid";
  std::uint8_t step = data[1];
  std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);

  Outcome whole = Run(body, opts, 0);
  Outcome pieces = Run(body, opts, step);
  if (whole.ok != pieces.ok || whole.err != pieces.err || whole.events != pieces.events) std::abort();

  // Other readers of outside bytes: none may crash, whatever the input.
  (void)ParseChatRequest(body);
  (void)ParseChatMessage(body);
  (void)ParseStreamChunk(body);
  (void)ParseHTTPError(500, {}, body);
  (void)UnwrapData(body);
  (void)Snippet(body);
  for (const Event& e : whole.events) {
    if (e.err) {
      (void)e.err->Error();
      (void)ToJSON(*e.err);
    }
    (void)ToJSON(e.tool_calls);
  }
  return 0;
}
