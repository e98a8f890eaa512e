/*
 * Tests the JSON-RPC encoding and decoding helpers, id comparison, content flattening and
 * ServerConfig's transport choice and timeout. It also tests the tool Adapter's naming, definition
 * and summary, and OneLine. Each test builds values directly and compares exact strings, so the
 * expected texts also pin byte-level details such as member order and the ellipsis character.
 */
#include "mcp/jsonrpc.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mcp/adapter.h"
#include "mcp/attach.h"

namespace vrn::mcp {
namespace {

TEST(JsonRpc, EncodesCompactlyInMemberOrder) {
  // The id text "1" appears as the number 1, and params keep their given text.
  EXPECT_EQ(EncodeRequest("1", "tools/list", "{}"), R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{}})");
  EXPECT_EQ(EncodeNotification("notifications/initialized", ""),
            R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  WireMessage reply;
  reply.id = R"("srv-1")";
  reply.error = RpcError{-32601, "method not found: x", ""};
  // An empty data member is left out of the error object.
  EXPECT_EQ(Encode(reply), R"({"jsonrpc":"2.0","id":"srv-1","error":{"code":-32601,"message":"method not found: x"}})");
}

TEST(JsonRpc, DecodesKindsAndErrors) {
  auto req = DecodeMessage(R"({"jsonrpc":"2.0","id":"a","method":"ping"})");
  ASSERT_TRUE(req);
  EXPECT_TRUE(req->IsRequest());
  EXPECT_EQ(req->id, R"("a")");
  auto note = DecodeMessage(R"({"jsonrpc":"2.0","method":"notifications/x","params":{"b":1,"a":2}})");
  ASSERT_TRUE(note);
  EXPECT_TRUE(note->IsNotification());
  EXPECT_EQ(note->params, R"({"b":1,"a":2})");  // member order kept
  auto resp = DecodeMessage(R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"bad","data":[1]}})");
  ASSERT_TRUE(resp);
  EXPECT_TRUE(resp->IsResponse());
  ASSERT_TRUE(resp->error);
  EXPECT_EQ(MakeRpcError(*resp->error).Message(), "mcp: rpc error -32602: bad");
  EXPECT_EQ(resp->error->data, "[1]");
  // Refused: a non-object, invalid JSON, a non-string method and a non-object error.
  for (const char* bad : {"[1]", "{nope", R"({"method":5})", R"({"id":1,"error":"x"})"}) {
    EXPECT_FALSE(DecodeMessage(bad)) << bad;
  }
  // 200000 bytes of brackets exceed the depth limit and are refused before parsing.
  EXPECT_FALSE(DecodeMessage(std::string(100000, '[') + std::string(100000, ']')));
}

TEST(JsonRpc, IdsEqual) {
  struct Case {
    const char *a, *b;
    bool equal;
  } cases[] = {
      {"1", "1", true},          {"1", "1.0", true},     {"1", R"("1")", false},
      {R"("x")", R"("x")", true}, {"2", "1", false},      {"1e0", "1", true},
      {"18446744073709551615", "18446744073709551615", true},
  };
  // The 20-digit value does not fit int64 but matches by identical text.
  for (const auto& c : cases) EXPECT_EQ(IdsEqual(c.a, c.b), c.equal) << c.a << " vs " << c.b;
}

TEST(JsonRpc, FlattenContent) {
  auto content = nlohmann::ordered_json::parse(R"([
    {"type":"text","text":"hello"},
    {"type":"image","mimeType":"image/png","data":"MTIzNDU="},
    {"type":"video","text":"ignored"},
    {"type":"audio","mimeType":"audio/wav","data":"!!!!!!!!"},
    {"type":"image","mimeType":"image/gif"},
    {"type":"resource","resource":{"uri":"file:///a","text":"inline"}},
    {"type":"resource","resource":{"uri":"file:///b"}},
    {"type":"resource"},
    {"type":"resource_link","uri":"file:///c"},
    {"type":"text","text":""}
  ])");
  // Pieces in order: hello; 5 decoded bytes; 8 invalid characters estimated as 6 bytes; no data
  // gives 0. The video block and the resource without an object add no piece, and the final empty
  // text leaves a trailing newline.
  EXPECT_EQ(FlattenContent(content),
            "hello\n[image image/png, 5 bytes]\n[audio audio/wav, 6 bytes]\n[image image/gif, 0 bytes]\n"
            "inline\n[resource file:///b]\n[link file:///c]\n");
}

TEST(ServerConfig, TransportChoiceAndTimeout) {
  ServerConfig c;
  c.command = "srv";
  // A blank URL falls back to the command.
  c.url = "  ";
  EXPECT_FALSE(c.IsHTTP());
  // Surrounding spaces are ignored only for the check; the field keeps them.
  c.url = " http://127.0.0.1:1/mcp ";
  EXPECT_TRUE(c.IsHTTP());
  EXPECT_EQ(c.Timeout(), std::chrono::seconds(60));
  c.timeout_sec = -3;
  EXPECT_EQ(c.Timeout(), std::chrono::seconds(60));
  c.timeout_sec = 7;
  EXPECT_EQ(c.Timeout(), std::chrono::seconds(7));
}

TEST(Adapter, NamesAreSanitised) {
  struct Case {
    std::string server, tool, name;
  } cases[] = {
      {"my files", "read-file", "mcp__my_files__read-file"},
      {"a.b", "x y", "mcp__a_b__x_y"},
      {"сервер", "инструмент_1", "mcp__" + std::string(6, '_') + "__" + std::string(10, '_') + "_1"},
      {"ok_Name-2", "Tool", "mcp__ok_Name-2__Tool"},
  };
  // Per the expected names, characters other than ASCII letters, digits, _ and - become _, and
  // each Cyrillic letter gives a single _ rather than one per UTF-8 byte.
  for (const auto& c : cases) {
    ToolInfo info;
    info.name = c.tool;
    EXPECT_EQ(Adapter(c.server, info, nullptr).Name(), c.name);
  }
  EXPECT_EQ(Sanitize("сервер"), "______");
}

TEST(Adapter, DefinitionSummaryAndClass) {
  ToolInfo info;
  // The name holds a terminal escape sequence, which the summary shows as \e rather than raw.
  info.name = "get\x1b[2J";
  const std::string prefix = "[MCP srv] ";
  // The description is sized so prefix plus description is exactly 1000 characters, which is kept
  // whole; one more character (й) cuts it to 990 d's plus an ellipsis.
  info.description = std::string(1000 - prefix.size(), 'd');
  Adapter whole("srv", info, nullptr);
  EXPECT_EQ(whole.Def().function.description, prefix + info.description);
  EXPECT_EQ(whole.Def().function.parameters, R"({"type":"object"})");
  EXPECT_EQ(whole.Def().type, "function");
  info.description += "й";
  EXPECT_EQ(Adapter("srv", info, nullptr).Def().function.description, prefix + std::string(990, 'd') + "…");

  // A tool with no hints counts as mutating; read_only wins over destructive.
  EXPECT_TRUE(whole.Mutating());
  info.read_only = true;
  info.destructive = true;
  EXPECT_FALSE(Adapter("srv", info, nullptr).Mutating());

  // Arguments are re-serialised with sorted keys; text that does not parse shows as {}.
  EXPECT_EQ(whole.Summary(R"({"b":1,"a":"x"})"), R"(mcp srv/get\e[2J {"a":"x","b":1})");
  EXPECT_EQ(whole.Summary("not json"), "mcp srv/get\\e[2J {}");
  const std::string long_args = R"({"k":")" + std::string(200, 'v') + R"("})";
  // Long arguments are cut to 100 characters plus an ellipsis.
  EXPECT_EQ(whole.Summary(long_args), "mcp srv/get\\e[2J " + long_args.substr(0, 100) + "…");
}

TEST(OneLine, FlattensAndCuts) {
  // Runs of whitespace collapse to one space and the ends are trimmed.
  EXPECT_EQ(OneLine("  a\n\n b\tc  ", 90), "a b c");
  // The limit counts characters, including the ellipsis: "abcdef" at 4 keeps three letters, while
  // four Cyrillic letters fit whole.
  EXPECT_EQ(OneLine("abcdef", 4), "abc…");
  EXPECT_EQ(OneLine("абвг", 4), "абвг");
}

}  // namespace
}  // namespace vrn::mcp
