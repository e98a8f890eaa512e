#include "execution_run.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vrn::backend {
namespace {

using ojson = nlohmann::ordered_json;

// The members of `d`'s chunk as the JSON encoder writes them.
std::string Encoded(const Delta& d) {
  const std::string body = wire::Encode(ChunkOf(d)).dump(-1, ' ', false, ojson::error_handler_t::replace);
  return body.substr(1, body.size() - 2);  // without the braces
}

Delta Text(std::string reasoning, std::string content, std::string finish = "") {
  Delta d;
  d.reasoning = std::move(reasoning);
  d.content = std::move(content);
  d.finish_reason = std::move(finish);
  return d;
}

// Stored transcripts are replayed byte for byte, so the direct writer must
// agree with the encoder on every text it takes.
TEST(ChunkWriter, WritesWhatTheEncoderWrites) {
  std::string controls;
  for (int c = 0; c < 0x20; ++c) controls.push_back(static_cast<char>(c));
  const Delta cases[] = {
      Text("", "Hello, world"),
      Text("thinking…", ""),
      Text("a", "b", "stop"),
      Text("", "", "tool_calls"),
      Text("", "quote \" backslash \\ slash / del \x7f"),
      Text("", controls),
      Text("", "Привет, мир — 你好 🙂 \xEF\xBF\xBF \xF4\x8F\xBF\xBF"),
      Text("", std::string("nul\0inside", 10)),
  };
  for (const Delta& d : cases) {
    std::string out = "prefix";
    ASSERT_TRUE(AppendDeltaMembers(out, d)) << d.content;
    EXPECT_EQ(out, "prefix" + Encoded(d)) << d.content;
    EXPECT_TRUE(ojson::accept("{" + out.substr(6) + "}"));
  }
}

// What it does not write itself is left whole to the encoder: the output is
// untouched, so the caller's fallback starts clean.
TEST(ChunkWriter, LeavesTheRestToTheEncoder) {
  Delta call;
  call.tool_calls.push_back({0, "call_1", "function", "ls", "{}"});
  Delta usage;
  usage.usage = wire::Usage{};
  const Delta cases[] = {
      call,
      usage,
      Text("", "cut \xE2\x82"),             // truncated sequence
      Text("fine", "overlong \xC0\xAF"),   // overlong '/'
      Text("", "surrogate \xED\xA0\x80"),  // U+D800
      Text("", "too high \xF4\x90\x80\x80"),
      Text("", "lone \x80 continuation"),
      Text("", "ok", "bad \xFF"),
  };
  for (const Delta& d : cases) {
    std::string out = "prefix";
    EXPECT_FALSE(AppendDeltaMembers(out, d)) << d.content;
    EXPECT_EQ(out, "prefix");
  }
}

}  // namespace
}  // namespace vrn::backend
