/*
 * Serves the browser side of the device sign-in and the account page. RegisterSignInPages binds
 * seven routes to one shared Pages object. Each handler looks up or starts a browser session,
 * keyed by the SHA-256 of a random cookie id, and renders HTML from a fixed two-language text
 * table. A GET of /device with a code shows the sign-in form until the session is signed in, then
 * a confirm form whose POST to /device/decide hands the decision to the SignInDesk. POSTs are
 * checked for origin and CSRF token, sign-ins are held back by per-name and per-address failure
 * counters, and a successful sign-in replaces the session with a new signed-in one. Sessions and
 * failure tables live in memory under one mutex and are swept at most once a minute.
 */
#include "sign_in_pages.h"

#include <arpa/inet.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <httplib.h>

#include "platform/crypto.h"
#include "platform/strings.h"

namespace vrn::backend {

namespace {

using Clock = std::chrono::steady_clock;

// ---- Texts ------------------------------------------------------------------------

enum class Lang { kEn, kRu };

// Each value indexes kTexts by its number, so a new message needs a row at the same position in
// kTexts. kCount must stay last, because the size check compares the table against it.
enum class Msg {
  kTitleDevice,
  kTitleAccount,
  kName,
  kPassword,
  kSignIn,
  kSignInToApprove,
  kSignInForAccount,
  kWrong,
  kLocked,
  kMissingFields,
  kBadForm,
  kBadOrigin,
  kCheckCode,
  kApproveOnlyYours,
  kSignedInAs,
  kApprove,
  kDecline,
  kSignOut,
  kApproved,
  kDeclined,
  kExpired,
  kUnknown,
  kUnknownOrExpired,
  kDecided,
  kIneligible,
  kEnterCode,
  kCode,
  kContinue,
  kSignedOut,
  kSubscription,
  kSubscriptionYes,
  kSubscriptionNo,
  kRequests,
  kPromptTokens,
  kCompletionTokens,
  kKeys,
  kNoKeys,
  kKeyHint,
  kKeyCreated,
  kKeyState,
  kKeyActive,
  kKeyRevoked,
  kAccountUnavailable,
  kBadDecision,
  kTryAgain,
  kCount,
};

// `key` is only read by the compile-time order check; lookups go by position in the table.
struct MsgText {
  Msg key;
  const char* en;
  const char* ru;
};

// One row per message; the table's order is the enum's (checked below).
constexpr MsgText kTexts[] = {
    {Msg::kTitleDevice, "Sign in to vrn", "Вход в vrn"},
    {Msg::kTitleAccount, "Your vrn account", "Ваш аккаунт vrn"},
    {Msg::kName, "Name", "Имя"},
    {Msg::kPassword, "Password", "Пароль"},
    {Msg::kSignIn, "Sign in", "Войти"},
    {Msg::kSignInToApprove, "Sign in to confirm the sign-in of vrn.", "Войдите, чтобы подтвердить вход vrn."},
    {Msg::kSignInForAccount, "Sign in to see your account.", "Войдите, чтобы увидеть свой аккаунт."},
    {Msg::kWrong, "Wrong name or password.", "Неверное имя или пароль."},
    {Msg::kLocked, "Too many failed attempts. Try again later.",
     "Слишком много неудачных попыток. Попробуйте позже."},
    {Msg::kMissingFields, "Enter your name and password.", "Введите имя и пароль."},
    {Msg::kBadForm, "The form has expired. Try again.", "Форма устарела. Попробуйте ещё раз."},
    {Msg::kBadOrigin, "The request came from another site and was refused.",
     "Запрос пришёл с другого сайта и отклонён."},
    {Msg::kCheckCode, "Check that vrn shows the code", "Проверьте, что vrn показывает код"},
    {Msg::kApproveOnlyYours, "Allow only if you started this sign-in yourself.",
     "Разрешайте, только если вы сами начали этот вход."},
    {Msg::kSignedInAs, "Signed in as", "Вы вошли как"},
    // vrn login tells the user to press "Allow" («Разрешить»).
    {Msg::kApprove, "Allow", "Разрешить"},
    {Msg::kDecline, "Decline", "Отклонить"},
    {Msg::kSignOut, "Sign out", "Выйти"},
    {Msg::kApproved, "vrn is signed in. You can close this window and return to the terminal.",
     "vrn вошёл в аккаунт. Можно закрыть это окно и вернуться в терминал."},
    {Msg::kDeclined, "The sign-in was declined: vrn is not signed in. You can close this window.",
     "Вход отклонён: vrn не вошёл в аккаунт. Можно закрыть это окно."},
    {Msg::kExpired, "The code has expired. Run vrn login again.",
     "Срок действия кода истёк. Запустите vrn login ещё раз."},
    {Msg::kUnknown, "Unknown code. Check the code that vrn shows, or run vrn login again.",
     "Неизвестный код. Проверьте код, который показывает vrn, или запустите vrn login ещё раз."},
    {Msg::kUnknownOrExpired, "This code is unknown or has expired. Run vrn login again.",
     "Этот код неизвестен или его срок истёк. Запустите vrn login ещё раз."},
    {Msg::kDecided, "This code has already been used.", "Этот код уже использован."},
    {Msg::kIneligible,
     "Your account cannot sign in for the subscription. Use an API key instead (vrn login --key).",
     "Ваш аккаунт не может входить по подписке. Используйте ключ API (vrn login --key)."},
    {Msg::kEnterCode, "Enter the code that vrn shows.", "Введите код, который показывает vrn."},
    {Msg::kCode, "Code", "Код"},
    {Msg::kContinue, "Continue", "Продолжить"},
    {Msg::kSignedOut, "You are signed out.", "Вы вышли из аккаунта."},
    {Msg::kSubscription, "Subscription", "Подписка"},
    {Msg::kSubscriptionYes, "available", "доступна"},
    {Msg::kSubscriptionNo, "not available", "недоступна"},
    {Msg::kRequests, "Requests", "Запросы"},
    {Msg::kPromptTokens, "Prompt tokens", "Токены запросов"},
    {Msg::kCompletionTokens, "Completion tokens", "Токены ответов"},
    {Msg::kKeys, "API keys", "Ключи API"},
    {Msg::kNoKeys, "No API keys.", "Ключей API нет."},
    {Msg::kKeyHint, "Key", "Ключ"},
    {Msg::kKeyCreated, "Created", "Создан"},
    {Msg::kKeyState, "State", "Состояние"},
    {Msg::kKeyActive, "active", "действует"},
    {Msg::kKeyRevoked, "revoked", "отозван"},
    {Msg::kAccountUnavailable, "The account cannot be shown right now. Try again later.",
     "Сейчас аккаунт не удаётся показать. Попробуйте позже."},
    {Msg::kBadDecision, "Choose Allow or Decline.", "Выберите «Разрешить» или «Отклонить»."},
    {Msg::kTryAgain, "Back to the sign-in page", "Вернуться на страницу входа"},
};
// Stops the build when the table has a row more or fewer than the enum has messages.
static_assert(std::size(kTexts) == static_cast<std::size_t>(Msg::kCount));

// Walks the table at compile time: row i must carry the Msg whose value is i, which lets T index
// directly. Swapping the kName and kPassword rows, for example, makes it return false at i = 2.
constexpr bool TextsInOrder() {
  for (std::size_t i = 0; i < std::size(kTexts); ++i) {
    if (static_cast<std::size_t>(kTexts[i].key) != i) return false;
  }
  return true;
}
static_assert(TextsInOrder());

// The text of `m`, HTML-escaped (the table is ours, but escaping every text
// keeps a quote in a translation from breaking an attribute).
std::string T(Lang lang, Msg m) {
  // A direct index by enum value, sound only because of the two static_asserts above.
  const MsgText& t = kTexts[static_cast<std::size_t>(m)];
  // Every language but kRu gets the English text.
  return HtmlEscape(lang == Lang::kRu ? t.ru : t.en);
}

// The language of the pages from Accept-Language: the listed language of
// highest weight among those we have (earlier wins a tie); English when
// none is listed.
Lang LangOf(const httplib::Request& req) {
  // A missing header reads as "", so the loop never runs and English is returned.
  const std::string header = req.get_header_value("Accept-Language");
  Lang best = Lang::kEn;
  // The best weight starts at 0, so a language listed with q=0 never wins over the English
  // default.
  double best_q = 0;
  std::string_view rest = header;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    // Splits on commas; the last item takes the rest of the header.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const auto semi = item.find(';');
    // The tag is trimmed and lowercased, so " RU-ru" becomes "ru-ru".
    const std::string tag = strings::LowerTrim(item.substr(0, semi));
    double q = 1;
    if (semi != std::string_view::npos) {
      const std::string param = strings::LowerTrim(item.substr(semi + 1));
      // Only a parameter text that begins with "q=" sets the weight; any other keeps 1. A
      // malformed number reads as 0 through strtod, and such an item is then never chosen.
      if (param.starts_with("q=")) q = std::strtod(param.c_str() + 2, nullptr);
    }
    // The primary subtag is the part before the first '-', so "en-gb" counts as "en"; "*" or "de"
    // match neither language and are skipped.
    const std::string primary = tag.substr(0, tag.find('-'));
    std::optional<Lang> lang;
    if (primary == "ru") lang = Lang::kRu;
    if (primary == "en") lang = Lang::kEn;
    // Strictly greater, so a tie keeps the earlier item: "ru;q=0.9, en;q=0.9" gives Russian, and
    // "en-US, ru;q=0.8" gives English at weight 1.
    if (lang && q > best_q) {
      best = *lang;
      best_q = q;
    }
  }
  return best;
}

// ---- Forms, cookies, URLs ---------------------------------------------------------


// The fields of an application/x-www-form-urlencoded body; the first of
// repeated names wins. Only the body is read: a field in the query string
// of a POST does not count, so no token or password is taken from a URL.
using Form = std::unordered_map<std::string, std::string>;

// Empty pairs (from "&&" or a trailing "&") are skipped, and a pair without '=' gets an empty
// value. "a=1&a=2&b" gives a="1" and b="".
Form ParseForm(std::string_view body) {
  Form form;
  while (!body.empty()) {
    const auto amp = body.find('&');
    std::string_view pair = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    // Name and value are decoded only after splitting, so an encoded "%26" inside a value cannot
    // start a new pair.
    std::string name = strings::FormDecode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : strings::FormDecode(pair.substr(eq + 1));
    form.try_emplace(std::move(name), std::move(value));
  }
  return form;
}

// An absent field reads as "", and callers treat it like an empty one.
std::string Field(const Form& form, const std::string& name) {
  auto it = form.find(name);
  return it == form.end() ? std::string() : it->second;
}

// `s` escaped as a URL query component.
std::string QueryEscape(std::string_view s) {
  return strings::PercentEncode(s);
}

// The value of cookie `name` in the request's Cookie headers, or "".
std::string CookieValue(const httplib::Request& req, std::string_view name) {
  // A request may carry several Cookie headers; all are scanned in order and the first matching
  // name wins.
  const std::size_t n = req.get_header_value_count("Cookie");
  for (std::size_t i = 0; i < n; ++i) {
    const std::string header = req.get_header_value("Cookie", i);
    std::string_view rest = header;
    while (!rest.empty()) {
      const auto semi = rest.find(';');
      // Items are trimmed of blanks, the name is compared exactly (case matters), and the value is
      // returned undecoded: "a=1; vrn_session=abc" gives "abc" for "vrn_session".
      std::string_view item = strings::TrimBlanks(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      const auto eq = item.find('=');
      if (eq != std::string_view::npos && item.substr(0, eq) == name) return std::string(item.substr(eq + 1));
    }
  }
  return {};
}

// Accepts only 64 lowercase hex characters. Any other cookie value is dropped before hashing or
// taking the lock, and uppercase hex is refused too.
bool IsSessionId(std::string_view id) {
  return id.size() == 64 &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The date is in UTC; 0 becomes "1970-01-01". When gmtime_r fails the result is "", which leaves
// the table cell blank.
std::string FormatDay(std::int64_t unix_seconds) {
  const time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  if (gmtime_r(&t, &tm) == nullptr) return "";
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// User codes are short; anything longer is not one and is not passed on.
constexpr std::size_t kMaxCodeLength = 64;
// Entries kept at most in each table of failed sign-ins.
constexpr std::size_t kMaxFailureEntries = 100000;

// ---- The pages --------------------------------------------------------------------

struct BrowserSession {
  // A random token per session. Every form carries it as a hidden field, and CheckPost and Login
  // compare it in constant time.
  std::string csrf;
  std::string name;  // the signed-in account; empty before sign-in
  // Bounds the whole life of a signed-in session (session_max).
  Clock::time_point created;
  // Bounds idle time, and chooses which session EvictFor removes.
  Clock::time_point last_used;
};

// A request's browser session: found, or made for it.
struct Visit {
  // The cookie id itself is never stored, only its hash, so the table holds no value that could be
  // sent back as a cookie.
  std::string key;  // the table key (SHA-256 of the id, hex)
  // A copy taken under the lock: changes to it do not reach the table.
  BrowserSession session;
  bool SignedIn() const { return !session.name.empty(); }
};

// `count` holds the failures in the current window, `window_start` when that window began, and
// `locked_until` the point before which sign-ins are refused.
struct Failures {
  int count = 0;
  Clock::time_point window_start;
  Clock::time_point locked_until;
};

class Pages {
 public:
  // Falls back to the steady clock when no `now` is given; that option lets time be set from
  // outside.
  Pages(SignInDesk& desk, SignInPagesOptions opts) : desk_(desk), opts_(std::move(opts)) {
    if (!opts_.now) opts_.now = [] { return Clock::now(); };
    while (!opts_.origin.empty() && opts_.origin.back() == '/') opts_.origin.pop_back();
    // The __Host- prefix is used only with https, because browsers accept such a cookie only when
    // it is Secure, has Path=/ and has no Domain, which StartSession provides.
    cookie_name_ = opts_.https ? "__Host-vrn_session" : "vrn_session";
  }

  void Device(const httplib::Request& req, httplib::Response& res);
  void Account(const httplib::Request& req, httplib::Response& res);
  void Login(const httplib::Request& req, httplib::Response& res, bool for_device);
  void Decide(const httplib::Request& req, httplib::Response& res);
  void Logout(const httplib::Request& req, httplib::Response& res);
  void Stylesheet(const httplib::Request& req, httplib::Response& res);

 private:
  // Sessions.
  std::optional<Visit> FindSession(const httplib::Request& req);
  Visit StartSession(httplib::Response& res, std::string name);
  Visit FindOrStartSession(const httplib::Request& req, httplib::Response& res);
  void EndSession(const std::string& key);
  bool Expired(const BrowserSession& s, Clock::time_point now) const;
  // Runs at most once a minute and removes expired sessions and failure entries that are neither
  // locked nor inside their window.
  void Sweep(Clock::time_point now);  // mu_ held
  // Keeps each kind of session (signed in or not) to at most max_sessions.
  void EvictFor(bool signed_in);  // mu_ held

  // Attempt limits.
  bool Locked(const std::string& name, const std::string& address);
  void CountFailure(const std::string& name, const std::string& address);
  void ClearFailures(const std::string& name);

  // Checks of a POST: it comes from our origin and carries the CSRF token
  // of its browser session. Otherwise answers the refusal (403, under
  // `title`, with a link to `back`, a path of ours) and returns nullopt.
  bool FromOurOrigin(const httplib::Request& req) const;
  std::optional<Visit> CheckPost(const httplib::Request& req, httplib::Response& res, const Form& form, Lang lang,
                                 Msg title, const std::string& back);

  // Pages.
  void Send(httplib::Response& res, int status, Lang lang, const std::string& title, const std::string& body);
  void SendLoginForm(httplib::Response& res, int status, Lang lang, const Visit& v, bool for_device,
                     const std::string& code, const std::string& name, std::optional<Msg> error);
  // A page of one message; with the sign-out form above it when `signed_in`
  // is given, and a link to `back` (a path of ours) when it is not empty.
  void SendMessage(httplib::Response& res, int status, Lang lang, Msg title, Msg text, const char* id,
                   const Visit* signed_in = nullptr, const std::string& back = "");
  void SendConfirm(httplib::Response& res, Lang lang, const Visit& v, const PendingDevice& p);
  void SendCodeForm(httplib::Response& res, Lang lang);
  std::string SignOutForm(Lang lang, const Visit& v) const;

  // Held by reference, so the desk must outlive the pages.
  SignInDesk& desk_;
  SignInPagesOptions opts_;
  std::string cookie_name_;

  // Desk calls are made outside this lock; only the in-memory tables are under it.
  std::mutex mu_;  // guards sessions_, by_name_, by_address_, last_sweep_
  std::unordered_map<std::string, BrowserSession> sessions_;
  std::unordered_map<std::string, Failures> by_name_;
  std::unordered_map<std::string, Failures> by_address_;
  Clock::time_point last_sweep_;
};

// Headers of every page: no script, no framing, no caching, no referrer.
void SecurityHeaders(httplib::Response& res) {
  // default-src 'none' rules out scripts. style-src 'self' admits only /static/signin.css, and
  // form-action 'self' keeps every form posting to this origin.
  res.set_header("Content-Security-Policy",
                 "default-src 'none'; style-src 'self'; img-src 'self'; form-action 'self'; "
                 "frame-ancestors 'none'; base-uri 'none'");
  res.set_header("X-Frame-Options", "DENY");
  res.set_header("X-Content-Type-Options", "nosniff");
  // The pages carry CSRF tokens and account figures, so they are not to be stored by any cache.
  res.set_header("Cache-Control", "no-store");
  // This is why our own forms post with Origin "null" (see FromOurOrigin).
  res.set_header("Referrer-Policy", "no-referrer");
}

// A session still signed out has only the idle limit pre_session_idle. A signed-in one ends at
// session_idle of idleness or session_max after creation, whichever comes first. Both bounds count
// as reached when equal.
bool Pages::Expired(const BrowserSession& s, Clock::time_point now) const {
  if (s.name.empty()) return now - s.last_used >= opts_.pre_session_idle;
  return now - s.last_used >= opts_.session_idle || now - s.created >= opts_.session_max;
}

// Throttled through last_sweep_, which starts at the clock's epoch, so the first call does sweep.
// A failure entry is dropped only once its lock is over and its window has run out.
void Pages::Sweep(Clock::time_point now) {
  if (now - last_sweep_ < std::chrono::minutes(1)) return;
  last_sweep_ = now;
  std::erase_if(sessions_, [&](const auto& kv) { return Expired(kv.second, now); });
  auto over = [&](const auto& kv) {
    return now >= kv.second.locked_until && now - kv.second.window_start >= opts_.window;
  };
  std::erase_if(by_name_, over);
  std::erase_if(by_address_, over);
}

// Counts only sessions of the kind about to be added and, when that count has reached
// max_sessions, removes the least recently used of them. A flood of signed-out sessions therefore
// never pushes out signed-in ones. One removal per call keeps the kind at max_sessions after the
// insert.
void Pages::EvictFor(bool signed_in) {
  std::size_t same_kind = 0;
  auto oldest = sessions_.end();
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
    // For signed_in == true, a signed-out session has an empty name, the test holds and it is
    // skipped; the reverse holds for signed_in == false.
    if (it->second.name.empty() == signed_in) continue;
    ++same_kind;
    if (oldest == sessions_.end() || it->second.last_used < oldest->second.last_used) oldest = it;
  }
  // Nothing is removed below the limit or when there is no session of this kind.
  if (same_kind < opts_.max_sessions || oldest == sessions_.end()) return;
  sessions_.erase(oldest);
}

// Hashes the cookie outside the lock. An expired entry is removed as soon as it is seen, and a
// found one has last_used moved to now, so the idle limit slides with each visit.
std::optional<Visit> Pages::FindSession(const httplib::Request& req) {
  const std::string id = CookieValue(req, cookie_name_);
  if (!IsSessionId(id)) return std::nullopt;
  std::string key = crypto::Hex(crypto::Sha256(id));
  const auto now = opts_.now();
  std::lock_guard lock(mu_);
  Sweep(now);
  auto it = sessions_.find(key);
  if (it == sessions_.end()) return std::nullopt;
  if (Expired(it->second, now)) {
    sessions_.erase(it);
    return std::nullopt;
  }
  it->second.last_used = now;
  return Visit{std::move(key), it->second};
}

// Each call makes a new id, stores only its hash, and sweeps and evicts before inserting. The
// cookie has no Max-Age, so the browser drops it when it closes, and the server-side limits in
// Expired decide the rest.
Visit Pages::StartSession(httplib::Response& res, std::string name) {
  const std::string id = crypto::RandomHex(32);
  Visit v;
  v.key = crypto::Hex(crypto::Sha256(id));
  const auto now = opts_.now();
  v.session = BrowserSession{crypto::RandomHex(32), std::move(name), now, now};
  {
    std::lock_guard lock(mu_);
    Sweep(now);
    EvictFor(v.SignedIn());
    sessions_[v.key] = v.session;
  }
  // HttpOnly keeps the id from page scripts; SameSite=Strict keeps the browser from sending it
  // with requests started by other sites.
  std::string cookie = cookie_name_ + "=" + id + "; Path=/; HttpOnly; SameSite=Strict";
  if (opts_.https) cookie += "; Secure";
  res.set_header("Set-Cookie", cookie);
  return v;
}

// A visit without a valid session gets a signed-out one, so the sign-in form it is shown carries a
// CSRF token bound to a cookie.
Visit Pages::FindOrStartSession(const httplib::Request& req, httplib::Response& res) {
  if (auto v = FindSession(req)) return *v;
  return StartSession(res, "");
}

// Erasing a key that is no longer there does nothing.
void Pages::EndSession(const std::string& key) {
  std::lock_guard lock(mu_);
  sessions_.erase(key);
}

// Refuses when either the name or the address is locked. Login checks this before the password, so
// a refused attempt neither runs the hash nor counts.
bool Pages::Locked(const std::string& name, const std::string& address) {
  const auto now = opts_.now();
  std::lock_guard lock(mu_);
  auto locked = [&](const auto& table, const std::string& k) {
    auto it = table.find(k);
    return it != table.end() && now < it->second.locked_until;
  };
  return locked(by_name_, name) || locked(by_address_, address);
}

// One failure counts against both tables, each with its own limit.
void Pages::CountFailure(const std::string& name, const std::string& address) {
  const auto now = opts_.now();
  std::lock_guard lock(mu_);
  auto count = [&](std::unordered_map<std::string, Failures>& table, const std::string& k, int limit) {
    // A full table makes room for a new key by dropping the entry whose window began earliest,
    // found by a linear scan under the lock.
    if (!table.contains(k) && table.size() >= kMaxFailureEntries) {
      auto oldest = std::min_element(table.begin(), table.end(), [](const auto& a, const auto& b) {
        return a.second.window_start < b.second.window_start;
      });
      table.erase(oldest);
    }
    Failures& f = table[k];
    // A new window starts when none is running (count 0, also right after a lock) or when the old
    // one has run out.
    if (f.count == 0 || now - f.window_start >= opts_.window) {
      f.count = 0;
      f.window_start = now;
    }
    // With a limit of 5, the fifth failure inside one window locks the key for one window and
    // resets the count, so the first failure after the lock starts a new window.
    if (++f.count >= limit) {
      f.locked_until = now + opts_.window;
      f.count = 0;
    }
  };
  count(by_name_, name, opts_.max_failures_per_name);
  count(by_address_, address, opts_.max_failures_per_address);
}

// Only the name's counter is cleared; the address keeps its count, so failures against many names
// from one address still add up.
void Pages::ClearFailures(const std::string& name) {
  std::lock_guard lock(mu_);
  by_name_.erase(name);
}

// The expected origin is the configured one (trailing '/' stripped in the constructor) or the
// scheme plus the Host header. With neither configured origin nor Host, the post passes only when
// it carries no Origin and no Referer.
bool Pages::FromOurOrigin(const httplib::Request& req) const {
  std::string expected = opts_.origin;
  if (expected.empty()) {
    const std::string host = req.get_header_value("Host");
    if (host.empty()) return !req.has_header("Origin") && !req.has_header("Referer");
    expected = (opts_.https ? "https://" : "http://") + host;
  }
  // "null" tells nothing: it is what a browser sends for any form posted
  // from a page with Referrer-Policy: no-referrer, ours included. The CSRF
  // token and the SameSite cookie still hold then.
  const std::string origin = req.get_header_value("Origin");
  // An exact match, ignoring case.
  if (req.has_header("Origin") && origin != "null") return strings::EqualFold(origin, expected);
  if (req.has_header("Referer")) {
    const std::string referer = req.get_header_value("Referer");
    return strings::EqualFold(referer, expected) ||
           (referer.size() > expected.size() && strings::StartsWithFold(referer, expected) &&
            (referer[expected.size()] == '/' || referer[expected.size()] == '?'));
  }
  // Reached with no Origin, or Origin "null", and no Referer: the post passes, and the CSRF token
  // and cookie remain the check.
  return true;
}

// The origin is checked first, then the session and token; both refusals answer 403. A signed-out
// session passes, so callers that need a signed-in one check that themselves.
std::optional<Visit> Pages::CheckPost(const httplib::Request& req, httplib::Response& res, const Form& form,
                                      Lang lang, Msg title, const std::string& back) {
  if (!FromOurOrigin(req)) {
    SendMessage(res, 403, lang, title, Msg::kBadOrigin, "refused", nullptr, back);
    return std::nullopt;
  }
  auto v = FindSession(req);
  // An absent csrf field reads as "" and cannot equal a session's token.
  if (!v || !crypto::ConstantTimeEqual(Field(form, "csrf"), v->session.csrf)) {
    SendMessage(res, 403, lang, title, Msg::kBadForm, "refused", nullptr, back);
    return std::nullopt;
  }
  return v;
}

// ---- Rendering --------------------------------------------------------------------

void Pages::Send(httplib::Response& res, int status, Lang lang, const std::string& title, const std::string& body) {
  // Every rendered page gets the security headers, error pages included.
  SecurityHeaders(res);
  std::string html;
  html += "<!doctype html>\n<html lang=\"";
  html += lang == Lang::kRu ? "ru" : "en";
  html += "\"><head><meta charset=\"utf-8\">"
          "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
          "<title>";
  // `title` and `body` go in as HTML unescaped; every caller passes text already escaped through
  // T, HtmlEscape or HiddenField.
  html += title;
  html += "</title><link rel=\"stylesheet\" href=\"/static/signin.css\"></head>\n<body><main>\n<h1>";
  html += title;
  html += "</h1>\n";
  html += body;
  html += "</main></body></html>\n";
  res.status = status;
  res.set_content(html, "text/html; charset=utf-8");
}

// Escapes name and value, so a quote in a code or token cannot end the attribute.
std::string HiddenField(std::string_view name, std::string_view value) {
  return "<input type=\"hidden\" name=\"" + HtmlEscape(name) + "\" value=\"" + HtmlEscape(value) + "\">";
}

// The action path carries the flow to Login, and the code goes along as a hidden field so that a
// successful sign-in can redirect back to /device?code=. The typed name is shown again, escaped;
// the password never is.
void Pages::SendLoginForm(httplib::Response& res, int status, Lang lang, const Visit& v, bool for_device,
                          const std::string& code, const std::string& name, std::optional<Msg> error) {
  std::string body;
  body += "<p>" + T(lang, for_device ? Msg::kSignInToApprove : Msg::kSignInForAccount) + "</p>\n";
  // The code is shown only in the device flow, and only when there is one.
  if (for_device && !code.empty()) {
    body += "<p>" + T(lang, Msg::kCode) + ": <strong id=\"user-code\">" + HtmlEscape(code) + "</strong></p>\n";
  }
  if (error) body += "<p class=\"error\" id=\"error\">" + T(lang, *error) + "</p>\n";
  body += std::string("<form method=\"post\" action=\"") + (for_device ? "/device/login" : "/account/login") +
          "\" id=\"sign-in-form\">";
  body += HiddenField("csrf", v.session.csrf);
  if (for_device) body += HiddenField("code", code);
  body += "<label for=\"name\">" + T(lang, Msg::kName) + "</label>"
          "<input id=\"name\" name=\"name\" autocomplete=\"username\" required value=\"" + HtmlEscape(name) + "\">";
  body += "<label for=\"password\">" + T(lang, Msg::kPassword) + "</label>"
          "<input id=\"password\" name=\"password\" type=\"password\" autocomplete=\"current-password\" required>";
  body += "<button type=\"submit\" id=\"sign-in\">" + T(lang, Msg::kSignIn) + "</button></form>\n";
  Send(res, status, lang, T(lang, for_device ? Msg::kTitleDevice : Msg::kTitleAccount), body);
}

// `id` goes into the page unescaped; every caller passes a literal.
void Pages::SendMessage(httplib::Response& res, int status, Lang lang, Msg title, Msg text, const char* id,
                        const Visit* signed_in, const std::string& back) {
  std::string body = signed_in ? SignOutForm(lang, *signed_in) : std::string();
  body += std::string("<p id=\"") + id + "\">" + T(lang, text) + "</p>\n";
  // `back` is escaped; callers build it from fixed paths or QueryEscape(code).
  if (!back.empty()) body += "<p><a href=\"" + HtmlEscape(back) + "\" id=\"back\">" + T(lang, Msg::kTryAgain) + "</a></p>\n";
  Send(res, status, lang, T(lang, title), body);
}

std::string Pages::SignOutForm(Lang lang, const Visit& v) const {
  return "<form method=\"post\" action=\"/logout\" class=\"sign-out\">" + HiddenField("csrf", v.session.csrf) +
         "<p>" + T(lang, Msg::kSignedInAs) + " <strong id=\"account-name\">" + HtmlEscape(v.session.name) +
         "</strong> <button type=\"submit\" id=\"sign-out\">" + T(lang, Msg::kSignOut) + "</button></p></form>\n";
}

// Shows and posts back the code as the desk stores it, not as typed, so Decide is given the stored
// form.
void Pages::SendConfirm(httplib::Response& res, Lang lang, const Visit& v, const PendingDevice& p) {
  std::string body = SignOutForm(lang, v);
  body += "<p class=\"code\">" + T(lang, Msg::kCheckCode) + " <strong id=\"user-code\">" + HtmlEscape(p.user_code) +
          "</strong></p>\n";
  body += "<p>" + T(lang, Msg::kApproveOnlyYours) + "</p>\n";
  body += "<form method=\"post\" action=\"/device/decide\" id=\"decide-form\">" + HiddenField("csrf", v.session.csrf) +
          HiddenField("code", p.user_code);
  body += "<button type=\"submit\" name=\"decision\" value=\"approve\" id=\"approve\">" + T(lang, Msg::kApprove) +
          "</button> ";
  body += "<button type=\"submit\" name=\"decision\" value=\"decline\" id=\"decline\" class=\"secondary\">" +
          T(lang, Msg::kDecline) + "</button></form>\n";
  Send(res, 200, lang, T(lang, Msg::kTitleDevice), body);
}

// A GET form, so the entered code arrives in the query string, where Device reads it.
void Pages::SendCodeForm(httplib::Response& res, Lang lang) {
  std::string body = "<form method=\"get\" action=\"/device\" id=\"code-form\"><p>" + T(lang, Msg::kEnterCode) +
                     "</p><label for=\"code\">" + T(lang, Msg::kCode) +
                     "</label><input id=\"code\" name=\"code\" autocomplete=\"off\" required>"
                     "<button type=\"submit\" id=\"continue\">" +
                     T(lang, Msg::kContinue) + "</button></form>\n";
  Send(res, 200, lang, T(lang, Msg::kTitleDevice), body);
}

// ---- Handlers ---------------------------------------------------------------------

void Pages::Device(const httplib::Request& req, httplib::Response& res) {
  const Lang lang = LangOf(req);
  // Read from the query string; surrounding spaces are dropped.
  const std::string code(strings::TrimSpace(req.get_param_value("code")));
  // Without a code, only the code form is shown and no session is started.
  if (code.empty()) return SendCodeForm(res, lang);
  const Visit v = FindOrStartSession(req, res);
  // An over-long code gets the same 404 answer as an unknown one, without reaching the desk.
  if (code.size() > kMaxCodeLength) return SendMessage(res, 404, lang, Msg::kTitleDevice, Msg::kUnknownOrExpired, "result");
  // A signed-out visitor gets the sign-in form with the code, answered 200, without any lookup.
  if (!v.SignedIn()) return SendLoginForm(res, 200, lang, v, true, code, "", std::nullopt);
  // The code is looked up only for a signed-in user, so that the page is no
  // oracle for guessing pending codes.
  auto pending = desk_.FindPending(code);
  // FindPending gives nullopt for unknown and expired codes alike, so one answer covers both.
  if (!pending) return SendMessage(res, 404, lang, Msg::kTitleDevice, Msg::kUnknownOrExpired, "result", &v);
  SendConfirm(res, lang, v, *pending);
}

void Pages::Account(const httplib::Request& req, httplib::Response& res) {
  const Lang lang = LangOf(req);
  const Visit v = FindOrStartSession(req, res);
  if (!v.SignedIn()) return SendLoginForm(res, 200, lang, v, false, "", "", std::nullopt);
  auto summary = desk_.Account(v.session.name);
  // A desk error gives a 500 page that still offers the sign-out form.
  if (!summary) return SendMessage(res, 500, lang, Msg::kTitleAccount, Msg::kAccountUnavailable, "error", &v);
  const AccountSummary& a = *summary;
  std::string body = SignOutForm(lang, v);
  body += "<dl id=\"account\">";
  body += "<dt>" + T(lang, Msg::kName) + "</dt><dd id=\"name\">" + HtmlEscape(a.name) + "</dd>";
  body += "<dt>" + T(lang, Msg::kSubscription) + "</dt><dd id=\"subscription\">" +
          T(lang, a.subscription ? Msg::kSubscriptionYes : Msg::kSubscriptionNo) + "</dd>";
  // Counts are printed as plain decimal numbers.
  body += "<dt>" + T(lang, Msg::kRequests) + "</dt><dd id=\"requests\">" + std::to_string(a.requests) + "</dd>";
  body += "<dt>" + T(lang, Msg::kPromptTokens) + "</dt><dd id=\"prompt-tokens\">" + std::to_string(a.prompt_tokens) +
          "</dd>";
  body += "<dt>" + T(lang, Msg::kCompletionTokens) + "</dt><dd id=\"completion-tokens\">" +
          std::to_string(a.completion_tokens) + "</dd>";
  body += "</dl>\n<h2>" + T(lang, Msg::kKeys) + "</h2>\n";
  if (a.keys.empty()) {
    body += "<p id=\"no-keys\">" + T(lang, Msg::kNoKeys) + "</p>\n";
  } else {
    body += "<table id=\"keys\"><thead><tr><th>" + T(lang, Msg::kName) + "</th><th>" + T(lang, Msg::kKeyHint) +
            "</th><th>" + T(lang, Msg::kKeyCreated) + "</th><th>" + T(lang, Msg::kKeyState) +
            "</th></tr></thead><tbody>";
    for (const MaskedKey& k : a.keys) {
      // Name and hint are escaped; the creation time is shown as a UTC day.
      body += "<tr><td>" + HtmlEscape(k.name) + "</td><td><code>" + HtmlEscape(k.hint) + "</code></td><td>" +
              FormatDay(k.created_at) + "</td><td>" + T(lang, k.revoked ? Msg::kKeyRevoked : Msg::kKeyActive) +
              "</td></tr>";
    }
    body += "</tbody></table>\n";
  }
  Send(res, 200, lang, T(lang, Msg::kTitleAccount), body);
}

void Pages::Login(const httplib::Request& req, httplib::Response& res, bool for_device) {
  // The optional request_read hook sees the request before the body is parsed.
  if (opts_.request_read) opts_.request_read(req);
  const Lang lang = LangOf(req);
  const Form form = ParseForm(req.body);
  std::string code(strings::TrimSpace(Field(form, "code")));
  // An over-long code is dropped rather than refused, so the sign-in still goes ahead and the
  // redirect leads to /device without a code, where the code form is shown.
  if (code.size() > kMaxCodeLength) code.clear();
  const std::string name(strings::TrimSpace(Field(form, "name")));
  // Unlike the name, the password is not trimmed.
  const std::string password = Field(form, "password");
  if (!FromOurOrigin(req)) {
    return SendMessage(res, 403, lang, for_device ? Msg::kTitleDevice : Msg::kTitleAccount, Msg::kBadOrigin,
                       "refused");
  }
  auto v = FindSession(req);
  // For a stale or wrong token the answer sets a new session cookie; the old session is left to
  // expire.
  if (!v || !crypto::ConstantTimeEqual(Field(form, "csrf"), v->session.csrf)) {
    // A stale or forged form: a fresh one (with a fresh pre-sign-in session)
    // lets a real user simply try again.
    const Visit fresh = StartSession(res, "");
    return SendLoginForm(res, 403, lang, fresh, for_device, code, name, Msg::kBadForm);
  }
  // Answered 400 under the same session, so the form's token stays valid.
  if (name.empty() || password.empty()) {
    return SendLoginForm(res, 400, lang, *v, for_device, code, name, Msg::kMissingFields);
  }
  // Counted by the name as typed, case folded, so that "Alice" and "alice"
  // share one limit whatever the desk makes of them.
  const std::string name_key = strings::AsciiLower(name);
  // The address key puts all IPv6 addresses of one /64 under a single counter.
  const std::string address = AttemptAddressKey(req.remote_addr);
  // Answered 429 before the password is checked, and without counting a failure.
  if (Locked(name_key, address)) return SendLoginForm(res, 429, lang, *v, for_device, code, name, Msg::kLocked);
  const std::optional<std::string> account = desk_.CheckPassword(name, password);
  if (!account) {
    // The failure counts against the name and the address, and the 401 page reads the same whether
    // the name is unknown or the password wrong.
    CountFailure(name_key, address);
    return SendLoginForm(res, 401, lang, *v, for_device, code, name, Msg::kWrong);
  }
  ClearFailures(name_key);
  // A new session id at sign-in: an id planted in the browser before it
  // (session fixation) never becomes a signed-in one.
  EndSession(v->key);
  StartSession(res, *account);
  // 303 makes the browser follow with a GET; the device redirect carries the code, escaped.
  res.status = 303;
  res.set_header("Location", for_device ? "/device?code=" + QueryEscape(code) : std::string("/account"));
  // Even the body-less redirect gets the security headers.
  SecurityHeaders(res);
}

void Pages::Decide(const httplib::Request& req, httplib::Response& res) {
  if (opts_.request_read) opts_.request_read(req);
  const Lang lang = LangOf(req);
  const Form form = ParseForm(req.body);
  std::string code(strings::TrimSpace(Field(form, "code")));
  if (code.size() > kMaxCodeLength) code.clear();
  // A session that ended meanwhile (or a stale page) sends the user back to
  // the page of this code, to sign in again.
  const std::string back = "/device?code=" + QueryEscape(code);
  auto v = CheckPost(req, res, form, lang, Msg::kTitleDevice, back);
  if (!v) return;
  // A signed-out session with a valid token is still refused, with the link back to sign in.
  if (!v->SignedIn()) return SendMessage(res, 403, lang, Msg::kTitleDevice, Msg::kBadForm, "refused", nullptr, back);
  const std::string decision = Field(form, "decision");
  // Any other value is answered 400, without the back link.
  if (decision != "approve" && decision != "decline") {
    return SendMessage(res, 400, lang, Msg::kTitleDevice, Msg::kBadDecision, "refused");
  }
  // An empty code (also one dropped for length) is answered 404 without asking the desk.
  if (code.empty()) {
    return SendMessage(res, 404, lang, Msg::kTitleDevice, Msg::kUnknown, "result", &*v);
  }
  const bool approve = decision == "approve";
  // Decides for the session's account.
  auto decided = desk_.Decide(code, v->session.name, approve);
  if (decided) {
    return SendMessage(res, 200, lang, Msg::kTitleDevice, approve ? Msg::kApproved : Msg::kDeclined, "result",
                       &*v);
  }
  // Each refusal gets its own status: unknown 404, expired 410, already decided 409, ineligible
  // 403.
  switch (decided.error()) {
    case DecideRefusal::kUnknown:
      return SendMessage(res, 404, lang, Msg::kTitleDevice, Msg::kUnknown, "result", &*v);
    case DecideRefusal::kExpired:
      return SendMessage(res, 410, lang, Msg::kTitleDevice, Msg::kExpired, "result", &*v);
    case DecideRefusal::kDecided:
      return SendMessage(res, 409, lang, Msg::kTitleDevice, Msg::kDecided, "result", &*v);
    case DecideRefusal::kIneligible:
      return SendMessage(res, 403, lang, Msg::kTitleDevice, Msg::kIneligible, "result", &*v);
  }
  // Reached only for a value outside the four enumerators.
  SendMessage(res, 500, lang, Msg::kTitleDevice, Msg::kUnknown, "result", &*v);
}

void Pages::Logout(const httplib::Request& req, httplib::Response& res) {
  if (opts_.request_read) opts_.request_read(req);
  const Lang lang = LangOf(req);
  const Form form = ParseForm(req.body);
  // CheckPost accepts signed-out sessions too, so a valid token ends a session of either kind.
  auto v = CheckPost(req, res, form, lang, Msg::kTitleAccount, "/account");
  if (!v) return;
  EndSession(v->key);
  // Clears the cookie with Max-Age=0 and the same Path and flags, which a __Host- cookie needs to
  // be replaced.
  std::string cookie = cookie_name_ + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict";
  if (opts_.https) cookie += "; Secure";
  res.set_header("Set-Cookie", cookie);
  // This page has no sign-out form, since the session is gone.
  SendMessage(res, 200, lang, Msg::kTitleAccount, Msg::kSignedOut, "result");
}

// Served as a file of our own because the CSP allows styles only from 'self', and no inline style.
constexpr const char* kStylesheet = R"(body{font-family:system-ui,sans-serif;margin:0;background:#f5f5f5;color:#222}
main{max-width:32rem;margin:3rem auto;padding:1.5rem 2rem;background:#fff;border-radius:8px;box-shadow:0 1px 4px #0002}
h1{font-size:1.4rem}label{display:block;margin-top:.8rem}
input{display:block;width:100%;box-sizing:border-box;padding:.5rem;margin-top:.2rem;font-size:1rem}
button{margin-top:1rem;padding:.5rem 1.2rem;font-size:1rem;border:0;border-radius:4px;background:#1f6feb;color:#fff;cursor:pointer}
button.secondary,.sign-out button{background:#6e7781}.sign-out button{margin:0 0 0 .5rem;padding:.2rem .6rem;font-size:.85rem}
.code strong{font-family:monospace;font-size:1.5rem;letter-spacing:.1em}.error{color:#b42318}
dl{display:grid;grid-template-columns:auto 1fr;gap:.3rem 1rem}dd{margin:0}
table{border-collapse:collapse;width:100%}td,th{text-align:left;padding:.2rem .4rem;border-bottom:1px solid #ddd}
)";

// Unlike the pages, the stylesheet is cacheable publicly for an hour and gets only nosniff.
void Pages::Stylesheet(const httplib::Request&, httplib::Response& res) {
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Cache-Control", "public, max-age=3600");
  res.set_content(kStylesheet, "text/css; charset=utf-8");
}

}  // namespace

// Escapes the five characters that matter in text and in quoted attributes, so `a"<b` becomes
// `a&quot;&lt;b`. Every other byte, UTF-8 included, passes unchanged.
std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Text that is not IPv6 (IPv4 or anything else) comes back unchanged.
std::string AttemptAddressKey(std::string_view addr) {
  std::string text(addr);
  in6_addr a6{};
  if (::inet_pton(AF_INET6, text.c_str(), &a6) != 1) return text;
  if (IN6_IS_ADDR_V4MAPPED(&a6)) {
    char v4[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a6.s6_addr[12], v4, sizeof v4);
    return v4;
  }
  // Zeroes the low 64 bits: "2001:db8::1" and "2001:db8::2" both give "2001:db8::/64".
  std::fill(std::begin(a6.s6_addr) + 8, std::end(a6.s6_addr), 0);
  char v6[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, &a6, v6, sizeof v6);
  return std::string(v6) + "/64";
}

void RegisterSignInPages(httplib::Server& server, SignInDesk& desk, SignInPagesOptions options) {
  // Every handler holds a copy of the shared pointer, so the Pages object lives as long as the
  // server keeps its handlers; the desk is still held by reference.
  auto pages = std::make_shared<Pages>(desk, std::move(options));
  server.Get("/device", [pages](const auto& q, auto& r) { pages->Device(q, r); });
  server.Post("/device/login", [pages](const auto& q, auto& r) { pages->Login(q, r, true); });
  server.Post("/device/decide", [pages](const auto& q, auto& r) { pages->Decide(q, r); });
  server.Get("/account", [pages](const auto& q, auto& r) { pages->Account(q, r); });
  server.Post("/account/login", [pages](const auto& q, auto& r) { pages->Login(q, r, false); });
  server.Post("/logout", [pages](const auto& q, auto& r) { pages->Logout(q, r); });
  server.Get("/static/signin.css", [pages](const auto& q, auto& r) { pages->Stylesheet(q, r); });
}

}  // namespace vrn::backend
