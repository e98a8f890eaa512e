#include "platform/http.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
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

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string to_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// "25s" for whole seconds, else "1500ms".
std::string format_duration(milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

}  // namespace

// ---- Headers -----------------------------------------------------------------

void Headers::add(std::string name, std::string value) {
  entries_.emplace_back(std::move(name), std::move(value));
}

void Headers::set(std::string_view name, std::string value) {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& e) { return iequals(e.first, name); });
  if (it == entries_.end()) {
    entries_.emplace_back(std::string(name), std::move(value));
    return;
  }
  it->second = std::move(value);
  auto first = it - entries_.begin();
  entries_.erase(std::remove_if(entries_.begin() + first + 1, entries_.end(),
                                [&](const Entry& e) { return iequals(e.first, name); }),
                 entries_.end());
}

void Headers::remove(std::string_view name) {
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                [&](const Entry& e) { return iequals(e.first, name); }),
                 entries_.end());
}

bool Headers::has(std::string_view name) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const Entry& e) { return iequals(e.first, name); });
}

std::string Headers::get(std::string_view name) const {
  for (const auto& [n, v] : entries_) {
    if (iequals(n, name)) return v;
  }
  return {};
}

std::vector<std::string> Headers::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : entries_) {
    if (iequals(n, name)) out.push_back(v);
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
bool global_init() {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

std::optional<std::string> url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
  CurlStr owned(out);
  return std::string(out);
}

struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // lower case, IPv6 without brackets
  std::string port;    // explicit or the scheme's default
};

std::optional<UrlParts> parse_url(std::string_view url) {
  if (!global_init()) return std::nullopt;
  UrlPtr u(curl_url());
  if (!u) return std::nullopt;
  std::string text(url);
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  UrlParts p;
  p.scheme = to_lower(url_part(u.get(), CURLUPART_SCHEME).value_or(""));
  p.host = to_lower(url_part(u.get(), CURLUPART_HOST).value_or(""));
  if (p.host.size() >= 2 && p.host.front() == '[' && p.host.back() == ']') {
    p.host = p.host.substr(1, p.host.size() - 2);
  }
  p.port = url_part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
  return p;
}

// `location` resolved against `base`, or nullopt when it is no valid URL.
std::optional<std::string> resolve_reference(const std::string& base, const std::string& location) {
  UrlPtr u(curl_url());
  if (!u) return std::nullopt;
  if (curl_url_set(u.get(), CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
          CURLUE_OK) {
    return std::nullopt;
  }
  return url_part(u.get(), CURLUPART_URL);
}

// The URL as shown in error texts: a password is replaced by "***".
std::string redact_url(const std::string& url) {
  if (url.find('@') == std::string::npos) return url;
  UrlPtr u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return url;
  }
  if (!url_part(u.get(), CURLUPART_PASSWORD)) return url;
  if (curl_url_set(u.get(), CURLUPART_PASSWORD, "***", 0) != CURLUE_OK) return url;
  return url_part(u.get(), CURLUPART_URL).value_or(url);
}

// `Post "http://host/path"`: the method with only its first letter upper
// case, then the quoted URL.
std::string url_prefix(std::string_view method, const std::string& url) {
  std::string op = to_lower(method);
  if (!op.empty() && op[0] >= 'a' && op[0] <= 'z') op[0] = static_cast<char>(op[0] - 'a' + 'A');
  return op + " \"" + redact_url(url) + "\"";
}

Error net_error(std::string_view method, const std::string& url, NetStep step, std::string reason) {
  std::string text = url_prefix(method, url) + ": " + reason;
  return Error::with(NetworkError{step, std::move(reason), true}, std::move(text));
}

Error url_error(std::string_view method, const std::string& url, std::string_view reason) {
  return Error(url_prefix(method, url) + ": " + std::string(reason));
}

bool valid_header_text(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool valid_header_name(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return c > ' ' && c < 127 && c != ':';
  });
}

}  // namespace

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
  bool abort(std::optional<Error> err) {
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

  bool ok() const { return multi_ != nullptr; }

  void add(std::shared_ptr<Transfer> t) { post({Op::Add, std::move(t)}); }
  void remove(std::shared_ptr<Transfer> t) { post({Op::Remove, std::move(t)}); }
  void resume(std::shared_ptr<Transfer> t) { post({Op::Resume, std::move(t)}); }

  ~Engine() {
    if (!multi_) return;
    thread_.request_stop();
    curl_multi_wakeup(multi_.get());
    thread_.join();
    gone_ = true;
  }

  // True once the engine was destroyed at process exit.
  static bool gone() { return gone_; }

 private:
  enum class Op { Add, Remove, Resume };
  struct Command {
    Op op;
    std::shared_ptr<Transfer> transfer;
  };

  Engine() {
    if (!global_init()) return;
    multi_.reset(curl_multi_init());
    if (!multi_) return;
    try {
      thread_ = std::jthread([this](std::stop_token st) { run(st); });
    } catch (const std::exception&) {
      multi_.reset();  // no thread: every request fails with "http client unavailable"
    }
  }

  void post(Command c) {
    if (!multi_) return;
    {
      std::lock_guard lock(mu_);
      commands_.push_back(std::move(c));
    }
    curl_multi_wakeup(multi_.get());
  }

  void run(std::stop_token st);
  void apply(Command& c);
  void complete(const std::shared_ptr<Transfer>& t, CURLcode code);
  void fail(const std::shared_ptr<Transfer>& t, Error err);
  void detach(const std::shared_ptr<Transfer>& t);
  void check_deadlines(Clock::time_point now);
  int poll_timeout_ms(Clock::time_point now) const;

  MultiPtr multi_;
  std::mutex mu_;  // guards commands_
  std::vector<Command> commands_;
  // Transfer thread only: every transfer currently added to multi_.
  std::unordered_map<Transfer*, std::shared_ptr<Transfer>> active_;
  inline static std::atomic<bool> gone_{false};
  std::jthread thread_;  // last member: joined before the rest goes
};

void Engine::run(std::stop_token st) {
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
    for (auto& c : batch) apply(c);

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
      complete(t, code);
      detach(t);
    }
    auto now = Clock::now();
    check_deadlines(now);
    curl_multi_poll(multi_.get(), nullptr, 0, poll_timeout_ms(Clock::now()), nullptr);
  }

  for (auto& [raw, t] : std::unordered_map(active_)) {
    fail(t, Error("http: client shut down"));
    detach(t);
  }
}

void Engine::apply(Command& c) {
  auto& t = c.transfer;
  switch (c.op) {
    case Op::Add: {
      {
        std::lock_guard lock(t->mu);
        if (t->finished) return;  // aborted before it started
      }
      if (curl_multi_add_handle(multi_.get(), t->easy.get()) != CURLM_OK) {
        fail(t, net_error(t->method, t->url, NetStep::Other, "cannot start the transfer"));
        return;
      }
      t->in_multi = true;
      active_.emplace(t.get(), t);
      return;
    }
    case Op::Remove:
      detach(t);
      return;
    case Op::Resume:
      if (t->in_multi) curl_easy_pause(t->easy.get(), CURLPAUSE_CONT);
      return;
  }
}

void Engine::detach(const std::shared_ptr<Transfer>& t) {
  if (!t->in_multi) return;
  curl_multi_remove_handle(multi_.get(), t->easy.get());
  t->in_multi = false;
  active_.erase(t.get());
}

void Engine::fail(const std::shared_ptr<Transfer>& t, Error err) {
  std::lock_guard lock(t->mu);
  if (t->finished) return;
  t->finished = true;
  t->error = std::move(err);
  t->cv.notify_all();
}

bool is_tls_failure(CURLcode code) {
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
NetStep failure_step(const Transfer& t, CURLcode code) {
  if (t.sent) return NetStep::AfterSend;
  if (code == CURLE_COULDNT_RESOLVE_HOST) return NetStep::Resolve;
  if (code == CURLE_COULDNT_RESOLVE_PROXY || code == CURLE_PROXY) return NetStep::Proxy;
  if (is_tls_failure(code)) return NetStep::TLS;
  curl_off_t connect_us = 0;
  curl_easy_getinfo(t.easy.get(), CURLINFO_CONNECT_TIME_T, &connect_us);
  bool tcp_connected = connect_us > 0;
  if (t.proxied) return NetStep::Proxy;  // connect, tunnel or handshake through the proxy
  switch (code) {
    case CURLE_COULDNT_CONNECT:
      return NetStep::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return tcp_connected && t.https ? NetStep::TLS : NetStep::Connect;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
      // The connection broke before the request went out (during TLS, say).
      return tcp_connected && t.https ? NetStep::TLS : NetStep::Connect;
    default:
      return NetStep::Other;
  }
}

std::string failure_reason(const Transfer& t, CURLcode code, NetStep step) {
  long os_errno = 0;
  curl_easy_getinfo(t.easy.get(), CURLINFO_OS_ERRNO, &os_errno);
  if (code == CURLE_COULDNT_CONNECT && os_errno != 0 && (step == NetStep::Connect || step == NetStep::Proxy)) {
    std::string where = step == NetStep::Proxy ? "connect to proxy" : "connect to";
    std::string target = step == NetStep::Proxy ? t.proxy : t.url;
    if (target.find("://") == std::string::npos) target = "http://" + target;
    if (auto u = parse_url(target); u && !u->host.empty()) where += " " + u->host + " port " + u->port;
    return where + ": " + std::strerror(static_cast<int>(os_errno));
  }
  std::string reason = t.errbuf[0] != '\0' ? std::string(t.errbuf) : curl_easy_strerror(code);
  return std::string(trim(reason));
}

void Engine::complete(const std::shared_ptr<Transfer>& t, CURLcode code) {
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
  NetStep step = failure_step(*t, code);
  fail(t, net_error(t->method, t->url, step, failure_reason(*t, code, step)));
}

void Engine::check_deadlines(Clock::time_point now) {
  std::vector<std::pair<std::shared_ptr<Transfer>, Error>> expired;
  for (auto& [raw, t] : active_) {
    if (t->total_due && now >= *t->total_due) {
      NetStep step = t->sent ? NetStep::AfterSend : (t->proxied ? NetStep::Proxy : NetStep::Connect);
      expired.emplace_back(t, net_error(t->method, t->url, step,
                                        "request time limit of " +
                                            format_duration(t->limits.total) + " exceeded"));
    } else if (!t->got_headers && t->headers_due && now >= *t->headers_due) {
      expired.emplace_back(
          t, net_error(t->method, t->url, NetStep::AfterSend, "timeout awaiting response headers"));
    }
  }
  for (auto& [t, err] : expired) {
    fail(t, std::move(err));
    detach(t);
  }
}

int Engine::poll_timeout_ms(Clock::time_point now) const {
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

size_t header_line(Transfer* t, char* data, size_t size, size_t n);
size_t body_data(Transfer* t, char* data, size_t size, size_t n);

// The callbacks run inside curl, a C library: nothing may be thrown through
// it. Running out of memory there ends the transfer.
size_t on_header(char* data, size_t size, size_t n, void* userp) {
  try {
    return header_line(static_cast<Transfer*>(userp), data, size, n);
  } catch (const std::exception&) {
    return 0;
  }
}

size_t on_body(char* data, size_t size, size_t n, void* userp) {
  try {
    return body_data(static_cast<Transfer*>(userp), data, size, n);
  } catch (const std::exception&) {
    return 0;
  }
}

size_t header_line(Transfer* t, char* data, size_t size, size_t n) {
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
    for (auto& [name, value] : t->fields) t->headers.add(std::move(name), std::move(value));
    t->fields.clear();
    t->headers_done = true;
    t->got_headers = true;
    t->cv.notify_all();
    return len;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t->fields.empty()) {
    // Obsolete line folding: continues the previous value.
    t->fields.back().second += " ";
    t->fields.back().second += trim(line);
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;  // not a header field; ignore
  t->fields.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  return len;
}

size_t body_data(Transfer* t, char* data, size_t size, size_t n) {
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

int on_prereq(void* userp, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(userp);
  t->sent = true;
  if (t->limits.headers.count() > 0) t->headers_due = Clock::now() + t->limits.headers;
  return CURL_PREREQFUNC_OK;
}

// The header time-out counts from the end of the request: while the request
// body is still going out, the deadline moves with it.
int on_progress(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(userp);
  if (t->sent && !t->got_headers && ulnow != t->uploaded) {
    t->uploaded = ulnow;
    if (t->limits.headers.count() > 0) t->headers_due = Clock::now() + t->limits.headers;
  }
  return 0;
}

}  // namespace

// ---- Proxy choice ----------------------------------------------------------------

ProxyEnv ProxyEnv::from(const std::function<const char*(const char*)>& getenv) {
  auto pick = [&](const char* lower_name, const char* upper_name) {
    const char* v = getenv(lower_name);
    if (v != nullptr && *v != '\0') return std::string(v);
    v = getenv(upper_name);
    return std::string(v != nullptr ? v : "");
  };
  ProxyEnv env;
  env.http_proxy = pick("http_proxy", "HTTP_PROXY");
  env.https_proxy = pick("https_proxy", "HTTPS_PROXY");
  env.no_proxy = pick("no_proxy", "NO_PROXY");
  return env;
}

ProxyEnv ProxyEnv::from_environment() {
  return from([](const char* name) -> const char* { return std::getenv(name); });
}

namespace {

// An IP address in network byte order; 4 or 16 bytes.
struct IpAddr {
  int family = 0;
  std::array<unsigned char, 16> bytes{};
  int bits() const { return family == AF_INET ? 32 : 128; }
};

std::optional<IpAddr> parse_ip(const std::string& s) {
  IpAddr a;
  if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) {
    a.family = AF_INET;
    return a;
  }
  if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) {
    a.family = AF_INET6;
    return a;
  }
  return std::nullopt;
}

bool prefix_matches(const IpAddr& net, int prefix, const IpAddr& ip) {
  if (net.family != ip.family || prefix < 0 || prefix > net.bits()) return false;
  int full = prefix / 8;
  if (!std::equal(net.bytes.begin(), net.bytes.begin() + full, ip.bytes.begin())) return false;
  int rest = prefix % 8;
  if (rest == 0) return true;
  unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (net.bytes[full] & mask) == (ip.bytes[full] & mask);
}

bool is_loopback(const std::string& host) {
  if (host == "localhost") return true;
  auto ip = parse_ip(host);
  if (!ip) return false;
  if (ip->family == AF_INET) return ip->bytes[0] == 127;
  static const std::array<unsigned char, 16> one{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (ip->bytes == one) return true;
  // IPv4-mapped ::ffff:127.x.y.z
  static const std::array<unsigned char, 12> mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::equal(mapped.begin(), mapped.end(), ip->bytes.begin()) && ip->bytes[12] == 127;
}

// Whether one NO_PROXY entry (lower case, trimmed, non-empty) covers host:port.
bool no_proxy_matches(std::string entry, const UrlParts& u) {
  if (entry == "*") return true;
  std::string port;
  if (entry.front() == '[') {
    auto close = entry.find(']');
    if (close == std::string::npos) return false;
    if (close + 1 < entry.size() && entry[close + 1] == ':') port = entry.substr(close + 2);
    entry = entry.substr(1, close - 1);
  } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
    auto colon = entry.find(':');
    port = entry.substr(colon + 1);
    entry = entry.substr(0, colon);
  }
  if (!port.empty() && port != u.port) return false;
  if (entry.empty()) return false;

  if (auto slash = entry.find('/'); slash != std::string::npos) {
    auto net = parse_ip(entry.substr(0, slash));
    auto ip = parse_ip(u.host);
    if (!net || !ip) return false;
    int prefix = -1;
    std::string bits = entry.substr(slash + 1);
    if (bits.empty() || bits.size() > 3 ||
        !std::all_of(bits.begin(), bits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    prefix = std::stoi(bits);
    return prefix_matches(*net, prefix, *ip);
  }
  if (auto net = parse_ip(entry)) {
    auto ip = parse_ip(u.host);
    return ip && prefix_matches(*net, net->bits(), *ip);
  }
  std::string_view domain(entry);
  if (domain.substr(0, 2) == "*.") domain.remove_prefix(2);
  if (!domain.empty() && domain.front() == '.') domain.remove_prefix(1);
  if (domain.empty()) return false;
  std::string_view host(u.host);
  return host == domain || (ends_with(host, domain) && host[host.size() - domain.size() - 1] == '.');
}

}  // namespace

std::string choose_proxy(std::string_view url, const ProxyEnv& env) {
  auto u = parse_url(url);
  if (!u || u->host.empty()) return {};
  const std::string& proxy = u->scheme == "https" ? env.https_proxy
                             : u->scheme == "http" ? env.http_proxy
                                                   : std::string();
  if (proxy.empty() || is_loopback(u->host)) return {};
  std::string_view list(env.no_proxy);
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view item = trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (!item.empty() && no_proxy_matches(to_lower(item), *u)) return {};
  }
  return proxy;
}

// ---- Building a transfer ---------------------------------------------------------

namespace {

// `total_due` is the deadline of the whole exchange, redirects included.
Result<std::shared_ptr<Transfer>> make_transfer(const Request& req, std::string_view op_method,
                                                std::optional<Clock::time_point> total_due) {
  auto parts = parse_url(req.url);
  if (!parts || parts->host.empty()) return fail(url_error(op_method, req.url, "invalid URL"));
  if (parts->scheme != "http" && parts->scheme != "https") {
    return fail(url_error(op_method, req.url, "unsupported protocol scheme \"" + parts->scheme + "\""));
  }
  if (req.method.empty() || !valid_header_name(req.method)) {
    return fail(url_error(op_method, req.url, "invalid method \"" + req.method + "\""));
  }
  for (const auto& [name, value] : req.headers.entries()) {
    if (!valid_header_name(name)) {
      return fail(url_error(op_method, req.url, "invalid header field name \"" + name + "\""));
    }
    if (!valid_header_text(value)) {
      return fail(url_error(op_method, req.url, "invalid header field value for \"" + name + "\""));
    }
  }
  if (!global_init() || !Engine::get().ok()) {
    return fail(url_error(op_method, req.url, "http client unavailable"));
  }

  auto t = std::make_shared<Transfer>();
  t->easy.reset(curl_easy_init());
  if (!t->easy) return fail(url_error(op_method, req.url, "http client unavailable"));
  t->method = std::string(op_method);
  t->url = req.url;
  t->body = req.body;
  t->limits = req.limits;
  t->max_body = req.max_body;
  t->total_due = total_due;
  t->https = parts->scheme == "https";
  std::string proxy = req.proxy ? *req.proxy : choose_proxy(req.url, ProxyEnv::from_environment());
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

  check(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header));
  check(curl_easy_setopt(h, CURLOPT_HEADERDATA, t.get()));
  check(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body));
  check(curl_easy_setopt(h, CURLOPT_WRITEDATA, t.get()));
  check(curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, on_prereq));
  check(curl_easy_setopt(h, CURLOPT_PREREQDATA, t.get()));
  check(curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress));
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
  for (const auto& [name, value] : req.headers.entries()) {
    append(value.empty() ? name + ";" : name + ": " + value);
  }
  if (!req.headers.has("Expect")) append("Expect:");
  if (with_body && !req.headers.has("Content-Type")) append("Content-Type:");
  t->header_list.reset(list);
  check(curl_easy_setopt(h, CURLOPT_HTTPHEADER, t->header_list.get()));
  if (!req.headers.has("Accept-Encoding")) {
    t->decoding = true;
    check(curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, ""));
  }

  if (rc != CURLE_OK) {
    return fail(url_error(op_method, req.url, std::string("cannot set up request: ") + curl_easy_strerror(rc)));
  }
  return t;
}

bool is_followed_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Whether credentials may follow a redirect from `from_host` to `to_host`:
// the same host, or one of its subdomains.
bool same_site(const std::string& from_host, const std::string& to_host) {
  if (from_host == to_host) return true;
  return ends_with(to_host, from_host) && to_host[to_host.size() - from_host.size() - 1] == '.';
}

}  // namespace

// ---- Body --------------------------------------------------------------------------

// Lets stream() construct a Body, whose constructor is private.
struct BodyAccess {
  static Body make(std::shared_ptr<Transfer> t, CancelHook hook) { return Body(std::move(t), std::move(hook)); }
};

Body::Body(std::shared_ptr<Transfer> t, CancelHook hook) : transfer_(std::move(t)), hook_(std::move(hook)) {}

Body::Body(Body&& o) noexcept : transfer_(std::move(o.transfer_)), hook_(std::move(o.hook_)) {}

Body& Body::operator=(Body&& o) noexcept {
  if (this != &o) {
    close();
    hook_ = std::move(o.hook_);
    transfer_ = std::move(o.transfer_);
  }
  return *this;
}

Body::~Body() { close(); }

void Body::close() {
  hook_.reset();
  if (!transfer_) return;
  if (transfer_->abort(std::nullopt) && !Engine::gone()) Engine::get().remove(transfer_);
  // Keep the transfer: truncated() and the end of the body stay readable.
}

bool Body::truncated() const {
  if (!transfer_) return false;
  std::lock_guard lock(transfer_->mu);
  return transfer_->limit_reached;
}

Result<std::optional<std::string>> Body::next(const Context& ctx) {
  if (!transfer_) return std::optional<std::string>();
  Transfer& t = *transfer_;
  std::unique_lock lock(t.mu);
  ctx.wait(lock, t.cv, [&] { return !t.buffer.empty() || t.finished; });
  if (ctx.cancelled()) {
    lock.unlock();
    Error err = ctx.error();
    if (transfer_->abort(err) && !Engine::gone()) Engine::get().remove(transfer_);
    return fail(err);
  }
  if (!t.buffer.empty()) {
    std::string out;
    out.swap(t.buffer);
    bool resume = t.paused;
    t.paused = false;
    lock.unlock();
    if (resume && !Engine::gone()) Engine::get().resume(transfer_);
    return std::optional<std::string>(std::move(out));
  }
  if (t.error) return fail(*t.error);
  return std::optional<std::string>();
}

Result<std::string> Body::read_all(const Context& ctx, std::size_t limit) {
  std::string out;
  for (;;) {
    auto chunk = next(ctx);
    if (!chunk) return fail(chunk.error());
    if (!*chunk) return out;
    out += **chunk;
    if (limit > 0 && out.size() >= limit) {
      if (out.size() > limit) out.resize(limit);
      close();
      return out;
    }
  }
}

// ---- Requests ----------------------------------------------------------------------

Result<StreamResponse> stream(const Context& ctx, Request req) {
  const std::string op_method = req.method;
  std::optional<Clock::time_point> total_due;
  if (req.limits.total.count() > 0) total_due = Clock::now() + req.limits.total;
  for (int hop = 0;; ++hop) {
    if (ctx.cancelled()) return fail(ctx.error());
    auto made = make_transfer(req, op_method, total_due);
    if (!made) return fail(made.error());
    std::shared_ptr<Transfer> t = *made;

    // The hook runs inside ctx.cancel(), while ctx is alive.
    const Context* cp = &ctx;
    CancelHook hook = ctx.on_cancel([t, cp] {
      if (t->abort(cp->error()) && !Engine::gone()) Engine::get().remove(t);
    });
    Body body = BodyAccess::make(t, std::move(hook));
    Engine::get().add(t);

    int status = 0;
    Headers headers;
    {
      std::unique_lock lock(t->mu);
      ctx.wait(lock, t->cv, [&] { return t->headers_done || t->finished; });
      if (ctx.cancelled()) return fail(ctx.error());
      if (!t->headers_done) {
        if (t->error) return fail(*t->error);
        return fail(net_error(op_method, req.url, NetStep::AfterSend, "connection closed before response"));
      }
      status = t->status;
      headers = t->headers;
    }

    std::string location = headers.get("Location");
    if (req.redirects.max > 0 && is_followed_status(status) && !location.empty()) {
      auto target = resolve_reference(req.url, location);
      if (!target) return fail(url_error(op_method, req.url, "invalid redirect location \"" + location + "\""));
      if (hop + 1 > req.redirects.max) {
        return fail(url_error(op_method, *target,
                              "stopped after " + std::to_string(req.redirects.max) + " redirects"));
      }
      auto from = parse_url(req.url);
      auto to = parse_url(*target);
      Request next = req;
      next.url = *target;
      if (status == 301 || status == 302 || status == 303) {
        if (next.method != "GET" && next.method != "HEAD") next.method = "GET";
        next.body.clear();
        next.headers.remove("Content-Type");
        next.headers.remove("Content-Length");
      }
      if (!from || !to || !same_site(from->host, to->host)) {
        for (const char* name : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) {
          next.headers.remove(name);
        }
      }
      if (req.redirects.check) {
        RedirectHop info{hop + 1, status, req.url, *target, to ? to->host : std::string(), next.method};
        auto verdict = req.redirects.check(info);
        if (!verdict) return fail(Error::wrap(url_prefix(op_method, *target), verdict.error()));
      }
      req = std::move(next);
      continue;  // `body` goes, ending the redirect's transfer
    }

    if (t->decoding) {
      std::string encoding = to_lower(headers.get("Content-Encoding"));
      if (!encoding.empty() && encoding != "identity") {
        headers.remove("Content-Encoding");
        headers.remove("Content-Length");
      }
    }
    return StreamResponse{status, std::move(headers), req.url, std::move(body)};
  }
}

Result<Response> do_request(const Context& ctx, Request req) {
  auto s = stream(ctx, std::move(req));
  if (!s) return fail(s.error());
  auto body = s->body.read_all(ctx);
  if (!body) return fail(body.error());
  return Response{s->status, std::move(s->headers), std::move(s->url), std::move(*body), s->body.truncated()};
}

bool requestMayHaveReachedServer(const Error& err) {
  const NetworkError* ne = as<NetworkError>(err);
  if (ne == nullptr) return true;
  switch (ne->step) {
    case NetStep::Resolve:
    case NetStep::Connect:
    case NetStep::Proxy:
    case NetStep::TLS:
      return false;
    default:
      return true;
  }
}

}  // namespace vrn::http
