#include "webdriver.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "free_port.h"
#include "platform/base64.h"
#include "platform/context.h"
#include "platform/fs.h"
#include "platform/http.h"

extern char** environ;

namespace vrn::test_support {

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// The key under which WebDriver answers an element reference.
constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

// One WebDriver call: the answer's "value", or an error naming the call
// and WebDriver's own error and message.
Result<json> Call(const std::string& base, const std::string& method, const std::string& path,
                  const std::string& body, std::chrono::milliseconds limit) {
  http::Request req(method, base + path, body);
  if (!body.empty()) req.headers.Set("Content-Type", "application/json; charset=utf-8");
  req.limits.total = limit;
  req.limits.headers = limit;
  req.proxy = "";
  const std::string what = "webdriver " + method + " " + path;
  auto res = http::DoRequest(*Context::Make(), std::move(req));
  if (!res) return Fail(Error::Wrap(what, res.error()));
  json answer = json::parse(res->body, nullptr, false);
  if (answer.is_discarded() || !answer.is_object()) {
    return Fail(what + ": not a WebDriver answer (HTTP " + std::to_string(res->status) + "): " + res->body.substr(0, 200));
  }
  json value = answer.contains("value") ? answer["value"] : json();
  if (res->status != 200) {
    std::string error = value.is_object() ? value.value("error", "") : "";
    std::string message = value.is_object() ? value.value("message", "") : "";
    return Fail(what + ": " + error + ": " + message.substr(0, 500));
  }
  return value;
}

std::vector<std::string> Environment(const std::string& dir) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    // The browser keeps its configuration and caches in our directory.
    if (entry.starts_with("XDG_CONFIG_HOME=") || entry.starts_with("XDG_CACHE_HOME=")) continue;
    env.emplace_back(entry);
  }
  env.push_back("XDG_CONFIG_HOME=" + dir + "/config");
  env.push_back("XDG_CACHE_HOME=" + dir + "/cache");
  return env;
}

json Capabilities(const BrowserOptions& opts, const std::string& dir) {
  json args = {"--headless=new", "--no-sandbox", "--disable-gpu", "--user-data-dir=" + dir + "/profile",
               "--disable-dev-shm-usage", "--no-first-run", "--no-default-browser-check", "--disable-extensions",
               // Nothing but the pages under test: no updates, sync or
               // metrics traffic, and no proxy between the browser and
               // the loopback servers.
               "--disable-background-networking", "--disable-component-update", "--disable-sync",
               "--disable-default-apps", "--no-proxy-server", "--disable-crash-reporter"};
  json chrome = {{"binary", opts.chromium}, {"args", args}};
  if (!opts.accept_language.empty()) {
    chrome["args"].push_back("--accept-lang=" + opts.accept_language);
    chrome["prefs"] = {{"intl", {{"accept_languages", opts.accept_language}}}};
  }
  return {{"capabilities", {{"alwaysMatch", {{"browserName", "chrome"}, {"goog:chromeOptions", chrome}}}}}};
}

}  // namespace

std::optional<std::string> Browser::Unavailable(const BrowserOptions& opts) {
  for (const std::string& program : {opts.chromedriver, opts.chromium}) {
    if (::access(program.c_str(), X_OK) != 0) {
      return program + " is not installed (Debian packages chromium and chromium-driver)";
    }
  }
  return std::nullopt;
}

Result<std::unique_ptr<Browser>> Browser::Start(const BrowserOptions& opts) {
  if (auto why = Unavailable(opts)) return Fail(*why);
  std::unique_ptr<Browser> b(new Browser());
  b->call_limit_ = opts.call_limit;
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vrn-browser-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return Fail(MakeSystemError("mkdtemp " + tmpl, errno));
  b->dir_ = tmpl;

  // The driver may lose the race for a free port to another process: then
  // it exits at once, and another port is tried.
  std::string last_error = "chromedriver did not start";
  for (int attempt = 0; attempt < 3 && !b->driver_; ++attempt) {
    auto port = FreeLoopbackPort();
    if (!port) return Fail(port.error());
    process::SpawnOptions so;
    so.program = opts.chromedriver;
    so.args = {"--port=" + std::to_string(*port), "--log-path=" + b->dir_ + "/chromedriver.log"};
    so.env = Environment(b->dir_);
    so.output = process::Output::kDiscard;
    auto child = process::Child::Start(so);
    if (!child) return Fail(Error::Wrap("start " + opts.chromedriver, child.error()));
    const std::string base = "http://127.0.0.1:" + std::to_string(*port);
    const auto deadline = Clock::now() + opts.start_limit;
    bool ready = false;
    while (!ready && Clock::now() < deadline && !child->Exited()) {
      auto status = Call(base, "GET", "/status", "", std::chrono::seconds(5));
      if (status && status->is_object() && status->value("ready", false)) {
        ready = true;
      } else {
        if (!status) last_error = status.error().Message();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    if (!ready) {
      if (Clock::now() >= deadline) return Fail("chromedriver was not ready in time: " + last_error);
      continue;  // exited: the port was taken
    }
    b->driver_ = std::move(*child);
    b->base_ = base;
  }
  if (!b->driver_) return Fail(last_error);

  auto session = Call(b->base_, "POST", "/session", Capabilities(opts, b->dir_).dump(), opts.start_limit);
  if (!session) return Fail(Error::Wrap("open a Chromium session", session.error()));
  if (!session->is_object() || !(*session)["sessionId"].is_string()) return Fail("webdriver: no session id");
  b->session_ = (*session)["sessionId"].get<std::string>();
  return b;
}

Browser::~Browser() { End(); }

void Browser::End() {
  if (!session_.empty()) {
    // Closes the browser cleanly; the kill below covers a browser or
    // driver that does not answer.
    (void)Call(base_, "DELETE", "/session/" + session_, "", std::chrono::seconds(15));
    session_.clear();
  }
  driver_.reset();  // kills the driver's process group (the browser's too) and reaps it
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    dir_.clear();
  }
}

Result<std::string> Browser::SessionCall(const std::string& method, const std::string& path,
                                         const std::string& body) {
  if (session_.empty()) return Fail("webdriver: no session");
  auto value = Call(base_, method, "/session/" + session_ + path, body, call_limit_);
  if (!value) return Fail(value.error());
  return value->dump();
}

namespace {

Result<json> Parsed(Result<std::string> text) {
  if (!text) return Fail(text.error());
  return json::parse(*text);
}

}  // namespace

Result<void> Browser::Navigate(const std::string& url) {
  auto r = SessionCall("POST", "/url", json{{"url", url}}.dump());
  if (!r) return Fail(r.error());
  return {};
}

Result<Browser::Element> Browser::Find(std::string_view css) {
  auto v = Parsed(SessionCall("POST", "/element", json{{"using", "css selector"}, {"value", std::string(css)}}.dump()));
  if (!v) return Fail(v.error());
  if (!v->is_object() || !(*v)[kElementKey].is_string()) return Fail("webdriver: no element reference for " + std::string(css));
  return Element{(*v)[kElementKey].get<std::string>()};
}

Result<void> Browser::Type(const Element& e, std::string_view text) {
  auto r = SessionCall("POST", "/element/" + e.id + "/value", json{{"text", std::string(text)}}.dump());
  if (!r) return Fail(r.error());
  return {};
}

Result<void> Browser::Click(const Element& e) {
  auto r = SessionCall("POST", "/element/" + e.id + "/click", "{}");
  if (!r) return Fail(r.error());
  return {};
}

Result<std::string> Browser::Text(const Element& e) {
  auto v = Parsed(SessionCall("GET", "/element/" + e.id + "/text", ""));
  if (!v) return Fail(v.error());
  return v->is_string() ? v->get<std::string>() : std::string();
}

Result<std::string> Browser::PageText() {
  auto body = Find("body");
  if (!body) return Fail(body.error());
  return Text(*body);
}

Result<std::string> Browser::PageSource() {
  auto v = Parsed(SessionCall("GET", "/source", ""));
  if (!v) return Fail(v.error());
  return v->is_string() ? v->get<std::string>() : std::string();
}

Result<std::string> Browser::CurrentUrl() {
  auto v = Parsed(SessionCall("GET", "/url", ""));
  if (!v) return Fail(v.error());
  return v->is_string() ? v->get<std::string>() : std::string();
}

Result<std::vector<BrowserCookie>> Browser::Cookies() {
  auto v = Parsed(SessionCall("GET", "/cookie", ""));
  if (!v) return Fail(v.error());
  std::vector<BrowserCookie> out;
  if (!v->is_array()) return out;
  for (const json& c : *v) {
    if (!c.is_object()) continue;
    out.push_back({c.value("name", ""), c.value("value", ""), c.value("path", ""), c.value("httpOnly", false),
                   c.value("secure", false), c.value("sameSite", "")});
  }
  return out;
}

Result<std::string> Browser::Screenshot() {
  auto v = Parsed(SessionCall("GET", "/screenshot", ""));
  if (!v) return Fail(v.error());
  if (!v->is_string()) return Fail("webdriver: no screenshot");
  return Base64Decode(v->get<std::string>());
}

Result<std::string> Browser::WaitForText(std::string_view needle, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  std::string last;
  for (;;) {
    // A page being replaced answers with a stale or missing body for a
    // moment: such errors only mean "not yet".
    if (auto text = PageText()) {
      if (text->find(needle) != std::string::npos) return *text;
      last = *text;
    }
    if (Clock::now() >= deadline) {
      return Fail("the page never showed \"" + std::string(needle) + "\"; it showed: " + last.substr(0, 2000));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

std::string Browser::DriverLog() const {
  if (dir_.empty()) return "";
  auto text = fs::ReadFile(dir_ + "/chromedriver.log");
  if (!text) return "";
  return text->size() > 8192 ? text->substr(text->size() - 8192) : *text;
}

}  // namespace vrn::test_support
