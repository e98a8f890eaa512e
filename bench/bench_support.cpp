#include "bench_support.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>

namespace vrn::bench {

Result<std::unique_ptr<DemoBackend>> StartDemoBackend(const std::string& bin, const std::string& dir) {
  const std::string db = dir + "/backend.db";
  auto ctx = Context::Make();
  process::SpawnOptions keys;
  keys.program = bin + "/vrn-backend";
  keys.args = {"keys", "create", "--db", db};
  auto created = process::RunBounded(*ctx, keys, std::chrono::seconds(30), 4096);
  if (!created) return tl::unexpected(created.error());
  std::string key = created->head;
  while (!key.empty() && (key.back() == '\n' || key.back() == ' ')) key.pop_back();
  if (!created->status.Success() || key.empty()) {
    return Fail("vrn-backend keys create failed (" + created->status.Describe() + "): " + created->head);
  }

  process::SpawnOptions serve;
  serve.program = bin + "/vrn-backend";
  serve.args = {"serve", "--addr", "127.0.0.1:0", "--web-addr", "127.0.0.1:0",
                "--db", db, "--model", "demo", "--pace-ms", "0"};
  serve.output = process::Output::kSeparate;
  auto child = process::Child::Start(serve);
  if (!child) return tl::unexpected(child.error());
  auto b = std::unique_ptr<DemoBackend>(new DemoBackend{std::move(*child), "", std::move(key)});
  std::string line;
  char c;
  while (b->api.empty() && ::read(b->child.OutFd().get(), &c, 1) == 1) {
    if (c != '\n') {
      line += c;
      continue;
    }
    if (line.starts_with("api ")) b->api = line.substr(4);
    line.clear();
  }
  if (b->api.empty()) return Fail("vrn-backend did not print its api address");
  return b;
}

std::string ReadTrimmed(const std::string& path) {
  std::string out;
  if (FILE* f = std::fopen(path.c_str(), "r")) {
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    std::fclose(f);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

}  // namespace vrn::bench
