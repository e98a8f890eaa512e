#include "platform/http.h"
#include "platform/http_internal.h"
#include "platform/strings.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <curl/curl.h>

namespace vrn::http {

// ---- Small helpers -----------------------------------------------------------

namespace {


std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// "25s" for whole seconds, else "1500ms".
std::string FormatDuration(milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

}  // namespace

// ---- Headers -----------------------------------------------------------------

void Headers::Add(std::string name, std::string value) {
  entries_.emplace_back(std::move(name), std::move(value));
}

void Headers::Set(std::string_view name, std::string value) {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& e) { return strings::EqualFold(e.first, name); });
  if (it == entries_.end()) {
    entries_.emplace_back(std::string(name), std::move(value));
    return;
  }
  it->second = std::move(value);
  auto first = it - entries_.begin();
  entries_.erase(std::remove_if(entries_.begin() + first + 1, entries_.end(),
                                [&](const Entry& e) { return strings::EqualFold(e.first, name); }),
                 entries_.end());
}

void Headers::Remove(std::string_view name) {
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                [&](const Entry& e) { return strings::EqualFold(e.first, name); }),
                 entries_.end());
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const Entry& e) { return strings::EqualFold(e.first, name); });
}

std::string Headers::get(std::string_view name) const {
  for (const auto& [n, v] : entries_) {
    if (strings::EqualFold(n, name)) return v;
  }
  return {};
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : entries_) {
    if (strings::EqualFold(n, name)) out.push_back(v);
  }
  return out;
}

// ---- curl ownership ----------------------------------------------------------

namespace {

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;

struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;

struct CurlStrDeleter {
  void operator()(char* p) const { curl_free(p); }
};
using CurlStr = std::unique_ptr<char, CurlStrDeleter>;

// curl_global_init is not thread-safe and must run once, before any handle.
// It is never undone: handles may outlive static destruction order.
bool GlobalInit() {
  static const bool kOk = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return kOk;
}

std::optional<std::string> UrlPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
  CurlStr owned(out);
  return std::string(out);
}

}  // namespace

std::optional<UrlParts> ParseUrl(std::string_view url) {
  if (!GlobalInit()) return std::nullopt;
  UrlPtr u(curl_url());
  if (!u) return std::nullopt;
  std::string text(url);
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  UrlParts p;
  p.scheme = strings::AsciiLower(UrlPart(u.get(), CURLUPART_SCHEME).value_or(""));
  p.host = strings::AsciiLower(UrlPart(u.get(), CURLUPART_HOST).value_or(""));
  if (p.host.size() >= 2 && p.host.front() == '[' && p.host.back() == ']') {
    p.host = p.host.substr(1, p.host.size() - 2);
  }
  p.port = UrlPart(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
  return p;
}

namespace {

// `location` resolved against `base`, or nullopt when it is no valid URL.
std::optional<std::string> ResolveReference(const std::string& base, const std::string& location) {
  UrlPtr u(curl_url());
  if (!u) return std::nullopt;
  if (curl_url_set(u.get(), CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
          CURLUE_OK) {
    return std::nullopt;
  }
  return UrlPart(u.get(), CURLUPART_URL);
}

// `Post "http://host/path"`: the method with only its first letter upper
// case, then the quoted URL.
std::string UrlPrefix(std::string_view method, const std::string& url) {
  std::string op = strings::AsciiLower(method);
  if (!op.empty() && op[0] >= 'a' && op[0] <= 'z') op[0] = static_cast<char>(op[0] - 'a' + 'A');
  return op + " \"" + RedactUrl(url) + "\"";
}

Error NetError(std::string_view method, const std::string& url, NetStep step, std::string reason) {
  std::string text = UrlPrefix(method, url) + ": " + reason;
  return Error::With(NetworkError{step, std::move(reason), true}, std::move(text));
}

Error UrlError(std::string_view method, const std::string& url, std::string_view reason) {
  return Error(UrlPrefix(method, url) + ": " + std::string(reason));
}

bool ValidHeaderText(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool ValidHeaderName(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return c > ' ' && c < 127 && c != ':';
  });
}

}  // namespace

namespace {

// `url` with the password of its user information replaced by "***",
// found by the text alone: for URLs that curl cannot parse.
std::string RedactUrlText(const std::string& url) {
  const std::size_t scheme = url.find("://");
  const std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
  if (end == start) return url;
  const std::size_t at = url.rfind('@', end - 1);
  if (at == std::string::npos || at < start) return url;
  const std::size_t colon = url.find(':', start);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + "***" + url.substr(at);
}

}  // namespace

std::string RedactUrl(const std::string& url) {
  if (url.find('@') == std::string::npos) return url;
  UrlPtr u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return RedactUrlText(url);
  }
  if (!UrlPart(u.get(), CURLUPART_PASSWORD)) return url;
  if (curl_url_set(u.get(), CURLUPART_PASSWORD, "***", 0) != CURLUE_OK) return url;
  return UrlPart(u.get(), CURLUPART_URL).value_or(url);
}

// Read by hand, not by curl's parser: the check runs before the REPL's
// prompt, and nothing else there needs libcurl, whose loading is most of
// the start-up time. What passes here and still does not parse is refused
// by curl at the first request, with its reason.
Result<void> CheckServiceUrl(const std::string& url) {
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return Fail("the URL contains a space or a control character");
  }
  // No scheme guessing: "notaurl" is refused here instead of being sent to
  // http://notaurl/ and failing there after name lookups.
  const std::size_t sep = url.find("://");
  if (sep == std::string::npos) return Fail("no scheme (http:// or https://)");
  const std::string_view scheme = std::string_view(url).substr(0, sep);
  if (!strings::EqualFold(scheme, "http") && !strings::EqualFold(scheme, "https")) {
    return Fail("the scheme is not http or https");
  }
  std::string_view authority = std::string_view(url).substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority, port;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return Fail("an IPv6 address without its closing bracket");
    host = authority.substr(1, close - 1);
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return Fail("text after the IPv6 address");
    if (!rest.empty()) port = rest.substr(1);
    if (host.find_first_not_of("0123456789abcdefABCDEF:.%") != std::string_view::npos) {
      return Fail("a bad IPv6 address");
    }
  } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return Fail("no host");
  for (unsigned char c : host) {
    if (c < 0x80 && !std::isalnum(c) && c != '-' && c != '.' && c != '_' && c != ':' && c != '%') {
      return Fail("a bad host name");
    }
  }
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos ||
      (!port.empty() && std::stoi(std::string(port)) > 65535)) {
    return Fail("a bad port number");
  }
  return {};
}

// ---- Transfer ------------------------------------------------------------------

// Unread body bytes held per transfer before it is paused.
constexpr std::size_t kBodyBuffer = 512 * 1024;

// One request on the wire. The caller's thread fills the setup fields before
// handing it to the engine; from then on curl and the engine-only fields are
// touched by the transfer thread alone, and the shared fields under `mu`.
class Transfer {
 public:
  // Setup (immutable once started).
  SlistPtr header_list;
  SlistPtr connect_to;  // CURLOPT_CONNECT_TO of a pinned request
  std::function<std::optional<std::string>(const sockaddr*)> vet_peer;
  std::string body;
  std::string method;     // method named in error texts (of the first request)
  std::string url;
  Limits limits;
  std::size_t max_body = 0;
  std::string proxy;      // proxy URL; empty for a direct connection
  bool proxied = false;
  bool https = false;
  bool decoding = false;  // curl decodes Content-Encoding for us
  std::optional<Clock::time_point> total_due;  // of the whole exchange
  char errbuf[CURL_ERROR_SIZE] = {};           // written by curl on the transfer thread
  std::optional<std::string> peer_refused;     // vet_peer's refusal; transfer thread only

  // Transfer thread only.
  bool in_multi = false;
  bool sent = false;            // curl started writing the request
  bool got_headers = false;     // mirrors headers_done for the deadline check
  curl_off_t uploaded = -1;     // request bytes written at the last check
  std::optional<Clock::time_point> headers_due;

  // Shared with the reading thread.
  std::mutex mu;  // guards the fields from here to `error`
  std::condition_variable_any cv;
  bool headers_done = false;
  bool finished = false;  // no more data will come (end, failure or abort)
  bool paused = false;    // curl holds data until the reader drains the buffer
  bool limit_reached = false;
  int status = 0;
  std::vector<Headers::Entry> fields;  // header block being received
  Headers headers;                     // complete once headers_done
  std::string buffer;
  std::size_t kept = 0;
  std::optional<Error> error;

  // Setup as well; the last member, so that it is cleaned up before anything
  // its options point to.
  EasyPtr easy;

  // Ends the transfer from the reading side. With `err` (a cancellation) the
  // error replaces any unread data, even when the transfer had already ended;
  // without (a quiet close) reads report the end of the body. Returns whether
  // this call ended it (and so must take it off the engine).
  bool Abort(std::optional<Error> err) {
    std::lock_guard lock(mu);
    bool ending = !finished;
    if (err && (ending || !buffer.empty())) error = std::move(err);
    buffer.clear();
    finished = true;
    cv.notify_all();
    return ending;
  }
};

namespace {

// The transfer thread: one curl multi handle that drives every transfer of the
// process. Other threads talk to it through a command list and
// curl_multi_wakeup, which interrupts curl_multi_poll at once.
class Engine {
 public:
  static Engine& get() {
    static Engine engine;
    return engine;
  }

  bool Ok() const { return multi_ != nullptr; }

  void Add(std::shared_ptr<Transfer> t) { Post({Op::kAdd, std::move(t)}); }
  void Remove(std::shared_ptr<Transfer> t) { Post({Op::kRemove, std::move(t)}); }
  void Resume(std::shared_ptr<Transfer> t) { Post({Op::kResume, std::move(t)}); }

  ~Engine() {
    if (!multi_) return;
    thread_.request_stop();
    curl_multi_wakeup(multi_.get());
    thread_.join();
    gone_ = true;
  }

  // True once the engine was destroyed at process exit.
  static bool Gone() { return gone_; }

 private:
  enum class Op { kAdd, kRemove, kResume };
  struct Command {
    Op op;
    std::shared_ptr<Transfer> transfer;
  };

  Engine() {
    if (!GlobalInit()) return;
    multi_.reset(curl_multi_init());
    if (!multi_) return;
    try {
      thread_ = std::jthread([this](std::stop_token st) { Run(st); });
    } catch (const std::exception&) {
      multi_.reset();  // no thread: every request fails with "http client unavailable"
    }
  }

  void Post(Command c) {
    if (!multi_) return;
    {
      std::lock_guard lock(mu_);
      commands_.push_back(std::move(c));
    }
    curl_multi_wakeup(multi_.get());
  }

  void Run(std::stop_token st);
  void Apply(Command& c);
  void Complete(const std::shared_ptr<Transfer>& t, CURLcode code);
  void Fail(const std::shared_ptr<Transfer>& t, Error err);
  void Detach(const std::shared_ptr<Transfer>& t);
  void CheckDeadlines(Clock::time_point now);
  int PollTimeoutMs(Clock::time_point now) const;

  MultiPtr multi_;
  std::mutex mu_;  // guards commands_
  std::vector<Command> commands_;
  // Transfer thread only: every transfer currently added to multi_.
  std::unordered_map<Transfer*, std::shared_ptr<Transfer>> active_;
  inline static std::atomic<bool> gone_{false};
  std::jthread thread_;  // last member: joined before the rest goes
};

void Engine::Run(std::stop_token st) {
  pthread_setname_np(pthread_self(), "vrn-http");
  // A peer that closed its end turns a TLS write into SIGPIPE; with
  // CURLOPT_NOSIGNAL curl leaves that to us. Blocked here, the write fails
  // with EPIPE instead of ending the process.
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);

  while (!st.stop_requested()) {
    std::vector<Command> batch;
    {
      std::lock_guard lock(mu_);
      batch.swap(commands_);
    }
    for (auto& c : batch) Apply(c);

    int running = 0;
    curl_multi_perform(multi_.get(), &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Transfer* raw = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &raw);
      auto it = active_.find(raw);
      if (it == active_.end()) continue;
      auto t = it->second;
      CURLcode code = msg->data.result;
      Complete(t, code);
      Detach(t);
    }
    auto now = Clock::now();
    CheckDeadlines(now);
    curl_multi_poll(multi_.get(), nullptr, 0, PollTimeoutMs(Clock::now()), nullptr);
  }

  for (auto& [raw, t] : std::unordered_map(active_)) {
    Fail(t, Error("http: client shut down"));
    Detach(t);
  }
}

void Engine::Apply(Command& c) {
  auto& t = c.transfer;
  switch (c.op) {
    case Op::kAdd: {
      {
        std::lock_guard lock(t->mu);
        if (t->finished) return;  // aborted before it started
      }
      if (curl_multi_add_handle(multi_.get(), t->easy.get()) != CURLM_OK) {
        Fail(t, NetError(t->method, t->url, NetStep::kOther, "cannot start the transfer"));
        return;
      }
      t->in_multi = true;
      active_.emplace(t.get(), t);
      return;
    }
    case Op::kRemove:
      Detach(t);
      return;
    case Op::kResume:
      if (t->in_multi) curl_easy_pause(t->easy.get(), CURLPAUSE_CONT);
      return;
  }
}

void Engine::Detach(const std::shared_ptr<Transfer>& t) {
  if (!t->in_multi) return;
  curl_multi_remove_handle(multi_.get(), t->easy.get());
  t->in_multi = false;
  active_.erase(t.get());
}

void Engine::Fail(const std::shared_ptr<Transfer>& t, Error err) {
  std::lock_guard lock(t->mu);
  if (t->finished) return;
  t->finished = true;
  t->error = std::move(err);
  t->cv.notify_all();
}

bool IsTlsFailure(CURLcode code) {
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return true;
    default:
      return false;
  }
}

// Where a failed transfer stopped. Before curl started writing the request
// nothing can have reached the server, whatever the code says.
NetStep FailureStep(const Transfer& t, CURLcode code) {
  if (t.sent) return NetStep::kAfterSend;
  if (code == CURLE_COULDNT_RESOLVE_HOST) return NetStep::kResolve;
  if (code == CURLE_COULDNT_RESOLVE_PROXY || code == CURLE_PROXY) return NetStep::kProxy;
  if (IsTlsFailure(code)) return NetStep::kTLS;
  curl_off_t connect_us = 0;
  curl_easy_getinfo(t.easy.get(), CURLINFO_CONNECT_TIME_T, &connect_us);
  bool tcp_connected = connect_us > 0;
  if (t.proxied) return NetStep::kProxy;  // connect, tunnel or handshake through the proxy
  switch (code) {
    case CURLE_COULDNT_CONNECT:
      return NetStep::kConnect;
    case CURLE_OPERATION_TIMEDOUT:
      return tcp_connected && t.https ? NetStep::kTLS : NetStep::kConnect;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
      // The connection broke before the request went out (during TLS, say).
      return tcp_connected && t.https ? NetStep::kTLS : NetStep::kConnect;
    default:
      return NetStep::kOther;
  }
}

std::string FailureReason(const Transfer& t, CURLcode code, NetStep step) {
  long os_errno = 0;
  curl_easy_getinfo(t.easy.get(), CURLINFO_OS_ERRNO, &os_errno);
  if (code == CURLE_COULDNT_CONNECT && os_errno != 0 && (step == NetStep::kConnect || step == NetStep::kProxy)) {
    std::string where = step == NetStep::kProxy ? "connect to proxy" : "connect to";
    std::string target = step == NetStep::kProxy ? t.proxy : t.url;
    if (target.find("://") == std::string::npos) target = "http://" + target;
    if (auto u = ParseUrl(target); u && !u->host.empty()) where += " " + u->host + " port " + u->port;
    return where + ": " + std::strerror(static_cast<int>(os_errno));
  }
  std::string reason = t.errbuf[0] != '\0' ? std::string(t.errbuf) : curl_easy_strerror(code);
  return std::string(Trim(reason));
}

void Engine::Complete(const std::shared_ptr<Transfer>& t, CURLcode code) {
  bool limit_reached = false;
  {
    std::lock_guard lock(t->mu);
    if (t->finished) return;
    limit_reached = t->limit_reached;
  }
  if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && limit_reached)) {
    long status = 0;
    curl_easy_getinfo(t->easy.get(), CURLINFO_RESPONSE_CODE, &status);
    std::lock_guard lock(t->mu);
    if (!t->headers_done) {
      t->headers_done = true;
      if (t->status == 0) t->status = static_cast<int>(status);
    }
    t->finished = true;
    t->cv.notify_all();
    return;
  }
  if (t->peer_refused) {
    Fail(t, NetError(t->method, t->url, NetStep::kConnect, *t->peer_refused));
    return;
  }
  NetStep step = FailureStep(*t, code);
  Fail(t, NetError(t->method, t->url, step, FailureReason(*t, code, step)));
}

void Engine::CheckDeadlines(Clock::time_point now) {
  std::vector<std::pair<std::shared_ptr<Transfer>, Error>> expired;
  for (auto& [raw, t] : active_) {
    if (t->total_due && now >= *t->total_due) {
      NetStep step = t->sent ? NetStep::kAfterSend : (t->proxied ? NetStep::kProxy : NetStep::kConnect);
      expired.emplace_back(t, NetError(t->method, t->url, step,
                                        "request time limit of " +
                                            FormatDuration(t->limits.total) + " exceeded"));
    } else if (!t->got_headers && t->headers_due && now >= *t->headers_due) {
      expired.emplace_back(
          t, NetError(t->method, t->url, NetStep::kAfterSend, "timeout awaiting response headers"));
    }
  }
  for (auto& [t, err] : expired) {
    Fail(t, std::move(err));
    Detach(t);
  }
}

int Engine::PollTimeoutMs(Clock::time_point now) const {
  if (active_.empty()) return 60000;  // new work wakes the poll
  auto next = now + std::chrono::seconds(1);
  for (const auto& [raw, t] : active_) {
    if (t->total_due) next = std::min(next, *t->total_due);
    if (!t->got_headers && t->headers_due) next = std::min(next, *t->headers_due);
  }
  auto ms = std::chrono::ceil<milliseconds>(next - now).count();
  return static_cast<int>(std::clamp<long long>(ms, 0, 1000));
}

// ---- curl callbacks (transfer thread) -----------------------------------------

size_t HeaderLine(Transfer* t, char* data, size_t size, size_t n);
size_t BodyData(Transfer* t, char* data, size_t size, size_t n);

// The callbacks run inside curl, a C library: nothing may be thrown through
// it. Running out of memory there ends the transfer.
size_t OnHeader(char* data, size_t size, size_t n, void* userp) {
  try {
    return HeaderLine(static_cast<Transfer*>(userp), data, size, n);
  } catch (const std::exception&) {
    return 0;
  }
}

size_t OnBody(char* data, size_t size, size_t n, void* userp) {
  try {
    return BodyData(static_cast<Transfer*>(userp), data, size, n);
  } catch (const std::exception&) {
    return 0;
  }
}

size_t HeaderLine(Transfer* t, char* data, size_t size, size_t n) {
  size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  std::lock_guard lock(t->mu);
  if (t->finished) return 0;  // aborted: stop the transfer
  if (t->headers_done) return len;  // trailers are not kept
  if (line.substr(0, 5) == "HTTP/") {
    // A new status line starts a new header block (after 1xx answers).
    auto sp = line.find(' ');
    int code = 0;
    if (sp != std::string_view::npos) {
      for (std::size_t i = sp + 1; i < line.size() && i < sp + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') break;
        code = code * 10 + (line[i] - '0');
      }
    }
    t->status = code;
    t->fields.clear();
    return len;
  }
  if (line.empty()) {
    if (t->status >= 100 && t->status < 200 && t->status != 101) {
      t->status = 0;  // informational: the real answer follows
      return len;
    }
    for (auto& [name, value] : t->fields) t->headers.Add(std::move(name), std::move(value));
    t->fields.clear();
    t->headers_done = true;
    t->got_headers = true;
    t->cv.notify_all();
    return len;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t->fields.empty()) {
    // Obsolete line folding: continues the previous value.
    t->fields.back().second += " ";
    t->fields.back().second += Trim(line);
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;  // not a header field; ignore
  t->fields.emplace_back(std::string(Trim(line.substr(0, colon))), std::string(Trim(line.substr(colon + 1))));
  return len;
}

size_t BodyData(Transfer* t, char* data, size_t size, size_t n) {
  size_t len = size * n;
  std::lock_guard lock(t->mu);
  if (t->finished) return 0;  // aborted: stop the transfer
  if (!t->headers_done) {
    t->headers_done = true;  // a response without a header block
    t->got_headers = true;
  }
  size_t take = len;
  if (t->max_body > 0 && t->kept + len > t->max_body) {
    take = t->max_body - t->kept;
    t->limit_reached = true;
  }
  if (!t->limit_reached && !t->buffer.empty() && t->buffer.size() + len > kBodyBuffer) {
    t->paused = true;  // curl keeps this data and offers it again after resume
    return CURL_WRITEFUNC_PAUSE;
  }
  t->buffer.append(data, take);
  t->kept += take;
  t->cv.notify_all();
  return t->limit_reached ? 0 : len;  // 0 ends the transfer at the limit
}

// Opens the sockets of transfers that vet their peers; an address the
// vetting refuses gets no socket at all.
curl_socket_t OnOpenSocket(void* userp, curlsocktype, struct curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(userp);
  try {
    if (auto refusal = t->vet_peer(&address->addr)) {
      if (!t->peer_refused) t->peer_refused = std::move(refusal);
      return CURL_SOCKET_BAD;
    }
  } catch (const std::exception&) {
    return CURL_SOCKET_BAD;
  }
  return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

int OnPrereq(void* userp, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(userp);
  t->sent = true;
  if (t->limits.headers.count() > 0) t->headers_due = Clock::now() + t->limits.headers;
  return CURL_PREREQFUNC_OK;
}

// The header time-out counts from the end of the request: while the request
// body is still going out, the deadline moves with it.
int OnProgress(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(userp);
  if (t->sent && !t->got_headers && ulnow != t->uploaded) {
    t->uploaded = ulnow;
    if (t->limits.headers.count() > 0) t->headers_due = Clock::now() + t->limits.headers;
  }
  return 0;
}

}  // namespace

// ---- Building a transfer ---------------------------------------------------------

namespace {

// `total_due` is the deadline of the whole exchange, redirects included.
Result<std::shared_ptr<Transfer>> MakeTransfer(const Request& req, std::string_view op_method,
                                                std::optional<Clock::time_point> total_due) {
  auto parts = ParseUrl(req.url);
  if (!parts || parts->host.empty()) return Fail(UrlError(op_method, req.url, "invalid URL"));
  if (parts->scheme != "http" && parts->scheme != "https") {
    return Fail(UrlError(op_method, req.url, "unsupported protocol scheme \"" + parts->scheme + "\""));
  }
  if (req.method.empty() || !ValidHeaderName(req.method)) {
    return Fail(UrlError(op_method, req.url, "invalid method \"" + req.method + "\""));
  }
  for (const auto& [name, value] : req.headers.Entries()) {
    if (!ValidHeaderName(name)) {
      return Fail(UrlError(op_method, req.url, "invalid header field name \"" + name + "\""));
    }
    if (!ValidHeaderText(value)) {
      return Fail(UrlError(op_method, req.url, "invalid header field value for \"" + name + "\""));
    }
  }
  if (!GlobalInit() || !Engine::get().Ok()) {
    return Fail(UrlError(op_method, req.url, "http client unavailable"));
  }

  auto t = std::make_shared<Transfer>();
  t->easy.reset(curl_easy_init());
  if (!t->easy) return Fail(UrlError(op_method, req.url, "http client unavailable"));
  t->method = std::string(op_method);
  t->url = req.url;
  t->body = req.body;
  t->limits = req.limits;
  t->max_body = req.max_body;
  t->total_due = total_due;
  t->https = parts->scheme == "https";
  std::string proxy = req.proxy ? *req.proxy : ChooseProxy(req.url, ProxyEnv::FromEnvironment());
  t->proxied = !proxy.empty();
  t->proxy = proxy;

  CURL* h = t->easy.get();
  CURLcode rc = CURLE_OK;
  auto check = [&rc](CURLcode c) {
    if (c != CURLE_OK && rc == CURLE_OK) rc = c;
  };
  check(curl_easy_setopt(h, CURLOPT_PRIVATE, t.get()));
  check(curl_easy_setopt(h, CURLOPT_URL, t->url.c_str()));
  check(curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t->errbuf));
  check(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https"));
  check(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
  // Removing a transfer must not wait for a stuck name lookup.
  check(curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L));
  check(curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS)));
  check(curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str()));
  check(curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
  if (!req.connect_address.empty() && proxy.empty()) {
    // "::ADDR:" connects every host and port of this transfer to ADDR on the
    // same port.
    std::string addr = req.connect_address.find(':') != std::string::npos ? "[" + req.connect_address + "]"
                                                                           : req.connect_address;
    t->connect_to.reset(curl_slist_append(nullptr, ("::" + addr + ":").c_str()));
    if (!t->connect_to) rc = CURLE_OUT_OF_MEMORY;
    check(curl_easy_setopt(h, CURLOPT_CONNECT_TO, t->connect_to.get()));
  }
  if (req.vet_peer) {
    t->vet_peer = req.vet_peer;
    check(curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket));
    check(curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, t.get()));
  }

  auto connect_ms = req.limits.connect + req.limits.tls;
  if (connect_ms.count() > 0) {
    check(curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_ms.count())));
  }
  if (req.limits.keep_alive.count() > 0) {
    long secs = static_cast<long>(std::max<long long>(
        1, std::chrono::ceil<std::chrono::seconds>(req.limits.keep_alive).count()));
    check(curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L));
    check(curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, secs));
    check(curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, secs));
  }

  check(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader));
  check(curl_easy_setopt(h, CURLOPT_HEADERDATA, t.get()));
  check(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody));
  check(curl_easy_setopt(h, CURLOPT_WRITEDATA, t.get()));
  check(curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, OnPrereq));
  check(curl_easy_setopt(h, CURLOPT_PREREQDATA, t.get()));
  check(curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress));
  check(curl_easy_setopt(h, CURLOPT_XFERINFODATA, t.get()));
  check(curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L));

  const std::string& m = req.method;
  bool with_body = !t->body.empty() || m == "POST" || m == "PUT" || m == "PATCH";
  if (m == "HEAD") {
    check(curl_easy_setopt(h, CURLOPT_NOBODY, 1L));
  } else if (with_body) {
    check(curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size())));
    check(curl_easy_setopt(h, CURLOPT_POSTFIELDS, t->body.data()));
    if (m != "POST") check(curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str()));
  } else if (m != "GET") {
    check(curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str()));
  } else {
    check(curl_easy_setopt(h, CURLOPT_HTTPGET, 1L));
  }

  // The caller's headers in order. curl's own additions that the caller did
  // not ask for are switched off: "Expect: 100-continue" and the form
  // Content-Type of POSTFIELDS.
  curl_slist* list = nullptr;
  auto append = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) {
      rc = CURLE_OUT_OF_MEMORY;
      return;
    }
    list = next;
  };
  for (const auto& [name, value] : req.headers.Entries()) {
    append(value.empty() ? name + ";" : name + ": " + value);
  }
  if (!req.headers.Has("Expect")) append("Expect:");
  if (with_body && !req.headers.Has("Content-Type")) append("Content-Type:");
  t->header_list.reset(list);
  check(curl_easy_setopt(h, CURLOPT_HTTPHEADER, t->header_list.get()));
  if (!req.headers.Has("Accept-Encoding")) {
    t->decoding = true;
    check(curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, ""));
  }

  if (rc != CURLE_OK) {
    return Fail(UrlError(op_method, req.url, std::string("cannot set up request: ") + curl_easy_strerror(rc)));
  }
  return t;
}

bool IsFollowedStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Whether credentials may follow a redirect from `from_host` to `to_host`:
// the same host, or one of its subdomains.
bool SameSite(const std::string& from_host, const std::string& to_host) {
  if (from_host == to_host) return true;
  return to_host.ends_with(from_host) && to_host[to_host.size() - from_host.size() - 1] == '.';
}

}  // namespace

// ---- Body --------------------------------------------------------------------------

// Lets stream() construct a Body, whose constructor is private.
struct BodyAccess {
  static Body Make(std::shared_ptr<Transfer> t, CancelHook hook) { return Body(std::move(t), std::move(hook)); }
};

Body::Body(std::shared_ptr<Transfer> t, CancelHook hook) : transfer_(std::move(t)), hook_(std::move(hook)) {}

Body::Body(Body&& o) noexcept : transfer_(std::move(o.transfer_)), hook_(std::move(o.hook_)) {}

Body& Body::operator=(Body&& o) noexcept {
  if (this != &o) {
    Close();
    hook_ = std::move(o.hook_);
    transfer_ = std::move(o.transfer_);
  }
  return *this;
}

Body::~Body() { Close(); }

void Body::Close() {
  hook_.Reset();
  if (!transfer_) return;
  if (transfer_->Abort(std::nullopt) && !Engine::Gone()) Engine::get().Remove(transfer_);
  // Keep the transfer: truncated() and the end of the body stay readable.
}

bool Body::Truncated() const {
  if (!transfer_) return false;
  std::lock_guard lock(transfer_->mu);
  return transfer_->limit_reached;
}

Result<std::optional<std::string>> Body::Next(const Context& ctx) {
  if (!transfer_) return std::optional<std::string>();
  Transfer& t = *transfer_;
  std::unique_lock lock(t.mu);
  ctx.Wait(lock, t.cv, [&] { return !t.buffer.empty() || t.finished; });
  if (ctx.Cancelled()) {
    lock.unlock();
    Error err = ctx.Error();
    if (transfer_->Abort(err) && !Engine::Gone()) Engine::get().Remove(transfer_);
    return Fail(err);
  }
  if (!t.buffer.empty()) {
    std::string out;
    out.swap(t.buffer);
    bool resume = t.paused;
    t.paused = false;
    lock.unlock();
    if (resume && !Engine::Gone()) Engine::get().Resume(transfer_);
    return std::optional<std::string>(std::move(out));
  }
  if (t.error) return Fail(*t.error);
  return std::optional<std::string>();
}

Result<std::string> Body::ReadAll(const Context& ctx, std::size_t limit) {
  std::string out;
  for (;;) {
    auto chunk = Next(ctx);
    if (!chunk) return Fail(chunk.error());
    if (!*chunk) return out;
    out += **chunk;
    if (limit > 0 && out.size() >= limit) {
      if (out.size() > limit) out.resize(limit);
      Close();
      return out;
    }
  }
}

// ---- Requests ----------------------------------------------------------------------

Result<StreamResponse> Stream(const Context& ctx, Request req) {
  const std::string op_method = req.method;
  std::optional<Clock::time_point> total_due;
  if (req.limits.total.count() > 0) total_due = Clock::now() + req.limits.total;
  for (int hop = 0;; ++hop) {
    if (ctx.Cancelled()) return Fail(ctx.Error());
    auto made = MakeTransfer(req, op_method, total_due);
    if (!made) return Fail(made.error());
    std::shared_ptr<Transfer> t = *made;

    // The hook runs inside ctx.cancel(), while ctx is alive.
    const Context* cp = &ctx;
    CancelHook hook = ctx.OnCancel([t, cp] {
      if (t->Abort(cp->Error()) && !Engine::Gone()) Engine::get().Remove(t);
    });
    Body body = BodyAccess::Make(t, std::move(hook));
    Engine::get().Add(t);

    int status = 0;
    Headers headers;
    {
      std::unique_lock lock(t->mu);
      ctx.Wait(lock, t->cv, [&] { return t->headers_done || t->finished; });
      if (ctx.Cancelled()) return Fail(ctx.Error());
      if (!t->headers_done) {
        if (t->error) return Fail(*t->error);
        return Fail(NetError(op_method, req.url, NetStep::kAfterSend, "connection closed before response"));
      }
      status = t->status;
      headers = t->headers;
    }

    std::string location = headers.get("Location");
    if (req.redirects.max > 0 && IsFollowedStatus(status) && !location.empty()) {
      auto target = ResolveReference(req.url, location);
      if (!target) return Fail(UrlError(op_method, req.url, "invalid redirect location \"" + location + "\""));
      if (hop + 1 > req.redirects.max) {
        return Fail(UrlError(op_method, *target,
                              "stopped after " + std::to_string(req.redirects.max) + " redirects"));
      }
      auto from = ParseUrl(req.url);
      auto to = ParseUrl(*target);
      Request next = req;
      next.url = *target;
      if (status == 301 || status == 302 || status == 303) {
        if (next.method != "GET" && next.method != "HEAD") next.method = "GET";
        next.body.clear();
        next.headers.Remove("Content-Type");
        next.headers.Remove("Content-Length");
      }
      if (!from || !to || !SameSite(from->host, to->host)) {
        for (const char* name : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) {
          next.headers.Remove(name);
        }
      }
      if (req.redirects.check) {
        RedirectHop info{hop + 1, status, req.url, *target, to ? to->host : std::string(), next.method};
        auto verdict = req.redirects.check(info);
        if (!verdict) return Fail(Error::Wrap(UrlPrefix(op_method, *target), verdict.error()));
      }
      req = std::move(next);
      continue;  // `body` goes, ending the redirect's transfer
    }

    if (t->decoding) {
      std::string encoding = strings::AsciiLower(headers.get("Content-Encoding"));
      if (!encoding.empty() && encoding != "identity") {
        headers.Remove("Content-Encoding");
        headers.Remove("Content-Length");
      }
    }
    return StreamResponse{status, std::move(headers), req.url, std::move(body)};
  }
}

Result<Response> DoRequest(const Context& ctx, Request req) {
  auto s = Stream(ctx, std::move(req));
  if (!s) return Fail(s.error());
  auto body = s->body.ReadAll(ctx);
  if (!body) return Fail(body.error());
  return Response{s->status, std::move(s->headers), std::move(s->url), std::move(*body), s->body.Truncated()};
}

bool RequestMayHaveReachedServer(const Error& err) {
  const NetworkError* ne = As<NetworkError>(err);
  if (ne == nullptr) return true;
  switch (ne->step) {
    case NetStep::kResolve:
    case NetStep::kConnect:
    case NetStep::kProxy:
    case NetStep::kTLS:
      return false;
    default:
      return true;
  }
}

}  // namespace vrn::http
