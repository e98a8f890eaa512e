/*
 * Starts the configured MCP servers in parallel and keeps each server's status and live Client.
 * Start runs StartOne on one thread per enabled entry and returns once all have finished. StartOne
 * dials, then lists tools, each step under its own 15 s limit, and publishes the result under mu_.
 * Statuses and Tools read that shared state under the same lock, and Close closes every stored
 * client on its own thread.
 */
#include "mcp/manager.h"

#include <cctype>
#include <thread>

#include "mcp/adapter.h"

namespace vrn::mcp {
namespace {

using namespace std::chrono_literals;

// Each of the two start steps of one server gets this long.
constexpr auto kStepLimit = 15s;

// Trims both ends, so a server with no name and no version gets "" rather than " ".
std::string Trimmed(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  return s.substr(i);
}

}  // namespace

// Entries are added only here, so the indices StartOne uses stay valid while its threads run.
Manager::Manager(std::vector<ServerConfig> configs) {
  for (auto& cfg : configs) {
    Entry e;
    e.status.name = cfg.name;
    e.cfg = std::move(cfg);
    entries_.push_back(std::move(e));
  }
}

Manager::~Manager() { Close(); }

void Manager::Start(const Context& ctx) {
  std::vector<std::jthread> tasks;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].cfg.disabled) {
      std::lock_guard lock(mu_);
      entries_[i].status.state = "disabled";
      continue;
    }
    // ctx is captured by reference; this holds because every task is joined before Start returns.
    tasks.emplace_back([this, &ctx, i] { StartOne(ctx, i); });
  }
  tasks.clear();  // joins every task
}

void Manager::StartOne(const Context& ctx, std::size_t i) {
  const ServerConfig& cfg = entries_[i].cfg;  // never changes after construction
  auto fail = [&](const Error& err) {
    std::lock_guard lock(mu_);
    entries_[i].status.state = "failed";
    entries_[i].status.error = err.Message();
    entries_[i].status.tools.clear();
  };
  // Each step gets a fresh child of ctx, so the 15 s for listing start after the dial instead of
  // being shared with it.
  auto dial_ctx = Below(ctx, kStepLimit);
  auto client = Client::Dial(*dial_ctx, cfg);
  if (!client) return fail(client.error());
  auto list_ctx = Below(ctx, kStepLimit);
  auto tools = (*client)->ListTools(*list_ctx);
  if (!tools) {
    (*client)->Close();
    return fail(tools.error());
  }
  ServerInfo info = (*client)->Info();
  std::lock_guard lock(mu_);
  Entry& e = entries_[i];
  e.client = std::move(*client);
  e.status.state = "ok";
  e.status.error.clear();
  e.status.tools = std::move(*tools);
  e.status.server = Trimmed(info.name + " " + info.version);
}

std::vector<Status> Manager::Statuses() const {
  std::lock_guard lock(mu_);
  std::vector<Status> out;
  for (const auto& e : entries_) out.push_back(e.status);
  return out;
}

std::vector<std::unique_ptr<tools::Tool>> Manager::Tools() const {
  std::lock_guard lock(mu_);
  std::vector<std::unique_ptr<tools::Tool>> out;
  for (const auto& e : entries_) {
    if (!e.client) continue;
    for (const auto& t : e.status.tools) out.push_back(std::make_unique<Adapter>(e.cfg.name, t, e.client));
  }
  return out;
}

void Manager::Close() {
  std::vector<std::shared_ptr<Client>> clients;
  {
    std::lock_guard lock(mu_);
    for (auto& e : entries_) {
      if (e.client) clients.push_back(e.client);
    }
  }
  std::vector<std::jthread> closing;
  // Each close runs on its own thread; the jthreads join when closing goes out of scope, so Close
  // returns only after every client has closed.
  for (auto& c : clients) closing.emplace_back([c] { c->Close(); });
}

}  // namespace vrn::mcp
